// The QML backend object: its meta-object as QML sees it (signals, slots and properties in their order,
// with their types), the scheme list edit of deleteScheme, the gamepad properties read while another
// thread switches packages and announced when the data in front changes.
#include <gtest/gtest.h>

#include <QMetaMethod>
#include <QMetaProperty>
#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kmm/kmm.h"
#include "kmm/kmm_backend.h"
#include "kmm/kmm_editor.h"
#include "kmm/kmm_internal.h"
#include "kmm_test_env.h"
#include "test_support.h"
#include "ui/ui.h"

namespace {

using namespace kmmtest;

// clang-format off
// Signature, return type.
const std::vector<std::pair<const char*, const char*>> kSignals = {
  {"clipboardTextChanged()", "void"}, {"gamepadTabSelectedChanged()", "void"}, {"gamepadControlsSelectedChanged()", "void"},
  {"hasGamepadControlsChanged()", "void"},
};
// The order is part of the check: the test finds entry i of these rows at method index
// kSignals.size() + i, so a slot moved or inserted in the class must be moved or inserted here
// too. A default argument on a slot would add a further meta-object entry with the shorter
// signature, and that changes the count.
const std::vector<std::pair<const char*, const char*>> kSlots = {
  {"setActiveScheme(QString)", "bool"},
  {"saveOverlayOpacityInConf(int)", "bool"},
  {"toggleOverlayVisibility(bool,bool)", "void"},
  {"setOverlayTransparency(int)", "void"},
  {"kmmPopupStart()", "void"},
  {"kmmEditorStart()", "void"},
  {"kmmPopupCommit()", "bool"},
  {"hasPanControl()", "bool"},
  {"setMouseSensitivity(double,double)", "void"},
  {"kmmEditorDeleteControl(QObject*)", "void"},
  {"getNewControl(QQuickItem*,QString)", "void"},
  {"onOpenUserfilesFolderClick()", "void"},
  {"onSchemesExport(QUrl,QVariantList)", "void"},
  {"getImportSchemesModel(QUrl)", "bool"},
  {"onImportClick(QVariantList)", "bool"},
  {"deleteScheme(QStringList,QString,int)", "QStringList"},
  {"cloneScheme(QString)", "QVariantList"},
  {"schemeChanged(QString)", "void"},
  {"kmmEditorSave()", "bool"},
  {"kmmEditorSaveAndReload()", "bool"},
  {"kmmEditorClose()", "void"},
  {"kmmEditorResetAndReload()", "bool"},
  {"onSchemeNameChanged(QString,QString)", "QVariantList"},
  {"isSchemeNameTaken(QString,QString)", "bool"},
  {"kmmEditorCreateVisualItem(QString,QVariant)", "QQuickItem*"},
  {"kmmEditorDeleteVisualItem(QQuickItem*)", "void"},
  {"onUpdateCfgClicked()", "void"},
  // A byte string reaches QML as text.
  {"keyToUnicodeKey(QString)", "QString"},
  {"getKeyList(QString)", "QString"},
  {"getCurrentCombo()", "QString"},
  {"isEditing(bool)", "void"},
  {"kmmEditorSetVisibility(bool)", "void"},
  {"kmmEditorHideScriptTooltip()", "void"},
  {"kmmEditorValidateScriptCommands(QString)", "void"},
  {"setFocusedVisualItem(QQuickItem*)", "void"},
  {"setFocusedWindow(QQuickWindow*)", "void"},
  {"setKeyMappingState(bool)", "void"},
};
// One expected property, held as the text the meta-object gives. The notify name has no
// parentheses, unlike the signatures in kSignals, because it is compared with the signal's name
// alone.
struct PropertyRow {
  const char* name;
  const char* type;
  bool writable;
  const char* notify;  // "" for none
};
// Rows stand in declaration order, since the test pairs row i with own property i. A row with an
// empty notify also expects hasNotifySignal() to be false, so giving such a property a signal
// fails here until the row names it.
const std::vector<PropertyRow> kProperties = {
  {"clipboardText", "QString", true, "clipboardTextChanged"},
  {"gamepadConnectedState", "bool", false, ""},
  {"gamepadTabSelected", "bool", true, "gamepadTabSelectedChanged"},
  {"gamepadControlsSelected", "bool", true, "gamepadControlsSelectedChanged"},
  {"hasGamepadControls", "bool", false, "hasGamepadControlsChanged"},
  {"mouseSensitivityX", "double", false, ""},
  {"mouseSensitivityY", "double", false, ""},
  {"popupSchemes", "QVariantList", false, ""},
  {"editorSchemes", "QVariantList", false, ""},
  {"exportSchemesModel", "QVariantList", false, ""},
};
// clang-format on

TEST(KmmBackendObject, SignalsSlotsAndPropertiesInTheirOrder) {
  // Made as the player makes it, after the QML engine: QML calls no slot whose types the meta-type
  // system does not know. QQuickItem* and QQuickWindow* become known only there (the engine and
  // kmmCreateBackend register them): beside a backend built directly they are still unknown (0).
  guiApp();
  ASSERT_EQ(uiInit(), 0);
  kmmCreateBackend();
  const QMetaObject& meta = KmmBackend::staticMetaObject;
  EXPECT_STREQ(meta.superClass()->className(), "QObject");
  // Methods inherited from QObject come first in the index space, so own methods start at this
  // offset. With 4 signals and 37 slots, own index 0 is clipboardTextChanged() and own index 4 is
  // setActiveScheme(QString).
  const int first = meta.methodOffset();
  // This must stop the test on a mismatch: the loop below indexes kSlots by the meta-object's
  // count, and with more methods than rows it would read past the end.
  ASSERT_EQ(meta.methodCount() - first, int(kSignals.size() + kSlots.size()));
  for (int i = 0; i < meta.methodCount() - first; ++i) {
    const QMetaMethod m = meta.method(first + i);
    const bool isSignal = i < int(kSignals.size());
    // moc lists signals before slots, which is why one running index can serve both tables.
    const auto& [signature, returns] = isSignal ? kSignals[i] : kSlots[i - kSignals.size()];
    SCOPED_TRACE(signature);
    EXPECT_EQ(m.methodSignature(), QByteArray(signature)) << "own method " << i;
    EXPECT_EQ(m.methodType(), isSignal ? QMetaMethod::Signal : QMetaMethod::Slot);
    EXPECT_EQ(m.access(), QMetaMethod::Public);
    EXPECT_STREQ(m.typeName(), returns);
    EXPECT_NE(m.returnType(), int(QMetaType::UnknownType)) << "the return type is known";
    // Parameters are checked as well as the return type, because one unknown type in either place
    // is enough to make the slot unusable from QML.
    for (int k = 0; k < m.parameterCount(); ++k)
      EXPECT_NE(m.parameterType(k), int(QMetaType::UnknownType)) << m.parameterTypes()[k].toStdString();
  }
  EXPECT_EQ(meta.indexOfSlot("setClipboardText(QString)"), -1) << "a property's WRITE, no slot";

  // Only own properties are counted, so QObject's objectName does not shift the rows.
  ASSERT_EQ(meta.propertyCount() - meta.propertyOffset(), int(kProperties.size()));
  for (size_t i = 0; i < kProperties.size(); ++i) {
    const PropertyRow& row = kProperties[i];
    const QMetaProperty p = meta.property(meta.propertyOffset() + int(i));
    SCOPED_TRACE(row.name);
    EXPECT_STREQ(p.name(), row.name);
    EXPECT_STREQ(p.typeName(), row.type);
    EXPECT_TRUE(p.isReadable());
    EXPECT_EQ(p.isWritable(), row.writable);
    // An empty string has the terminator as its first character, so this turns the row's text into
    // the expected yes or no.
    EXPECT_EQ(p.hasNotifySignal(), *row.notify != '\0');
    if (p.hasNotifySignal()) {
      EXPECT_EQ(p.notifySignal().name(), QByteArray(row.notify));
    }
    EXPECT_TRUE(p.isDesignable() && p.isScriptable() && p.isStored());
    EXPECT_FALSE(p.isConstant());
  }
}

// The list is edited by index and the working configuration by name, independently of each other.
// Index 1 removes "Beta" from the returned list, while 5 and -1 lie outside the three entries and
// return it unchanged. In all three cases the scheme named "Beta" leaves workingCfg.
TEST(KmmBackendObject, DeleteSchemeEditsTheGivenListAndDeletesTheNamedScheme) {
  struct Case {
    int index;
    QStringList returned;
  };
  const Case cases[] = {{1, {"Alpha", "Gamma"}}, {5, {"Alpha", "Beta", "Gamma"}}, {-1, {"Alpha", "Beta", "Gamma"}}};
  KmmBackend backend;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    // This is a reference to the editor's shared state, the place deleteScheme removes from. It is
    // rebuilt for each case because the case before has already taken "Beta" out.
    KmmCfg& working = kmmEditorCtx().workingCfg;
    working = KmmCfg();
    for (const char* name : {"Alpha", "Beta", "Gamma"}) {
      KmmScheme s;
      s.Name = QString::fromLatin1(name);
      // The selected scheme matches activeSchemeIndex 0 below, so the deleted "Beta" is not the
      // active one.
      s.Selected = s.Name == "Alpha";
      working.ControlSchemes.push_back(std::move(s));
    }
    working.activeSchemeIndex = 0;
    const QStringList model{"Alpha", "Beta", "Gamma"};
    EXPECT_EQ(backend.deleteScheme(model, QStringLiteral("Beta"), c.index), c.returned);
    QStringList left;
    for (const KmmScheme& s : working.ControlSchemes) left.append(s.Name);
    EXPECT_EQ(left, (QStringList{"Alpha", "Gamma"}));
  }
  // The editor context outlives this test, so the made-up schemes are cleared for whatever runs
  // next.
  kmmEditorCtx().workingCfg = KmmCfg();
}

// The gamepad properties read the scheme data another thread replaces on a package switch: they hold
// the kmm lock (a ThreadSanitizer build reports a race otherwise, any build may crash).
TEST(KmmBackendObject, GamepadPropertiesWhileAnotherThreadSwitchesPackages) {
  startWithoutFiles();
  // The fetcher drops each request and never calls its reply, so no fetched configuration arrives
  // to replace the scheme files written below.
  kmmSetCfgFetcherForTest([](int, const std::string&, int64_t, KmmCfgReply) {});
  const char pad[] = R"([{"Type": "Tap", "X": 1, "Y": 1, "Key": "A", "Key_alt1": "GamepadA"}])";
  const char keys[] = R"([{"Type": "Tap", "X": 1, "Y": 1, "Key": "A"}])";
  // The two packages differ only in Key_alt1, so hasGamepadControls is true with padone in front
  // and false with padtwo.
  lkvtest::writeSchemeFile(dataDir(), "com.example.padone", pad, true);
  lkvtest::writeSchemeFile(dataDir(), "com.example.padtwo", keys, true);
  KmmBackend backend;
  std::atomic<bool> stop{false};
  std::atomic<int> switches{0};
  // The thread shares only the two atomics with the test body. Counting starts at 0, so padtwo
  // comes first and padone follows at every odd count.
  std::thread switcher([&] {
    while (!stop) {
      kmmOnActivityDisplayed(switches % 2 ? "com.example.padone" : "com.example.padtwo");
      ++switches;
    }
  });
  int withPad = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The loop wants both enough switches to overlap with the reads and at least one read that saw
  // padone. The deadline keeps a stalled switcher from hanging the test.
  while ((switches < 200 || withPad == 0) && std::chrono::steady_clock::now() < deadline) {
    if (backend.property("hasGamepadControls").toBool()) ++withPad;
    // The value is not used: it depends on timing, and the read itself is what has to survive the
    // switching.
    backend.property("gamepadControlsSelected").toBool();
  }
  // The flag must be set before the join, as the thread's loop has no other way to end.
  stop = true;
  switcher.join();
  // If the deadline passed without a single read that saw the gamepad binding, the failure shows
  // here.
  EXPECT_GT(withPad, 0);
  kmmOnActivityDisplayed("com.example.start");
}

// The controls popup binds its "Controls for" choice to hasGamepadControls: a switch of the app in front,
// or of its scheme, announces it on the GUI thread, also when the switch ran on another thread.
TEST(KmmBackendObject, GamepadBindingsOfTheDataInFrontAreAnnounced) {
  guiApp();
  ASSERT_EQ(uiInit(), 0);
  startWithoutFiles();
  kmmSetCfgFetcherForTest([](int, const std::string&, int64_t, KmmCfgReply) {});
  lkvtest::writeSchemeFile(dataDir(), "com.example.padone",
                           R"([{"Type": "Tap", "X": 1, "Y": 1, "Key": "A", "Key_alt1": "GamepadA"}])", true);
  lkvtest::writeSchemeFile(dataDir(), "com.example.padtwo", R"([{"Type": "Tap", "X": 1, "Y": 1, "Key": "A"}])", true);
  kmmCreateBackend();
  KmmBackend* backend = kmmCtx().backend;
  ASSERT_NE(backend, nullptr);
  int has = 0, selected = 0;
  // A lambda connected without a context object runs in the thread that emits. Plain int counters
  // are enough because the announcement is expected on the GUI thread, the one that reads them.
  const QMetaObject::Connection c1 = QObject::connect(backend, &KmmBackend::hasGamepadControlsChanged, [&has] { ++has; });
  const QMetaObject::Connection c2 =
      QObject::connect(backend, &KmmBackend::gamepadControlsSelectedChanged, [&selected] { ++selected; });
  // The steps alternate between the two packages, so the expected value flips each time: true,
  // false, true. The first runs on the GUI thread and the other two on a thread of their own.
  struct Step {
    const char* package;
    bool onAnotherThread;
    bool hasPad;
  } steps[] = {{"com.example.padone", false, true}, {"com.example.padtwo", true, false}, {"com.example.padone", true, true}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.package);
    // Cleared before the switch, so that a count above 0 can only come from signals received
    // during this step.
    has = selected = 0;
    if (step.onAnotherThread)
      std::thread([&] { kmmOnActivityDisplayed(step.package); }).join();
    else
      kmmOnActivityDisplayed(step.package);
    // An announcement posted from another thread arrives only when this thread processes events.
    // The switch has already returned or been joined, so the loop waits for delivery alone, for at
    // most 30 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (has == 0 && std::chrono::steady_clock::now() < deadline) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_GT(has, 0);
    // The wait above ends on the other signal, so this one must have been delivered by the same
    // time.
    EXPECT_GT(selected, 0);
    EXPECT_EQ(backend->property("hasGamepadControls").toBool(), step.hasPad);
  }
  // The lambdas refer to local counters and the backend is not destroyed here, so both connections
  // go before the last switch can cause another signal.
  QObject::disconnect(c1);
  QObject::disconnect(c2);
  kmmOnActivityDisplayed("com.example.start");
}

}  // namespace
