// PlrBackend: the meta-object layout QML relies on, the notify rules of program and QML writes, the
// slots answered from configuration and state, the per-slot exception guard; and the window placement
// and clipboard arithmetic of the user-interface start-up.
#include <gtest/gtest.h>

#include <QMetaMethod>
#include <QMetaObject>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "conf/conf.h"
#include "core_app.h"
#include "gr/gr.h"
#include "log_capture.h"
#include "plr/guest/plr_guest.h"
#include "plr/plr.h"
#include "plr/windows/plr_backend.h"
#include "plr/windows/plr_windows.h"
#include "plr_test_data.h"
#include "test_support.h"
#include "utl/utl.h"

namespace {

// The backend looks for the disk-optimisation marker in the data folder when it is made.
void useDataDir() {
  // The path is dropped on purpose: callers need the folder to exist, not its name. A failed
  // ASSERT leaves only this helper, so each caller wraps the call in ASSERT_NO_FATAL_FAILURE to
  // stop as well.
  std::string dataDir;
  ASSERT_NO_FATAL_FAILURE(plrtest::makeDataDir("", &dataDir));
}

// The index counts from the first method PlrBackend declares itself. Adding methodOffset() skips
// those inherited from the base class, so a change there does not shift the numbers used below.
QString methodAt(const QMetaObject& mo, int relative) {
  return QString::fromLatin1(mo.method(mo.methodOffset() + relative).methodSignature());
}

// Pins the order in which methods are declared. The meta-object lists signals before slots, so
// indices 0 to 5 are the signals and 6 to 148 the slots. A default argument adds a shorter entry
// right after the full one: onCloseCalled(QString) is 11 and onCloseCalled() is 12. Inserting,
// removing or reordering a slot, or giving one a new default argument, moves the entries after it.
TEST(PlrBackend, MetaObjectHoldsSevenPropertiesSixSignalsAndTheSlotsInOrder) {
  const QMetaObject& mo = PlrBackend::staticMetaObject;
  ASSERT_EQ(mo.propertyCount() - mo.propertyOffset(), 7);
  const char* properties[] = {"version", "title", "glWinRect", "pExitPromotionViewModel", "pDiskOptimizationOnboarding",
                              "plrWinOffsets", "pSettingWindowInitializing"};
  for (int i = 0; i < 7; ++i) EXPECT_STREQ(mo.property(mo.propertyOffset() + i).name(), properties[i]) << i;
  const char* signalNames[] = {"versionChanged()", "titleChanged()", "glWinRectChanged()",
                               "diskOptimizationOnboardingChanged()", "plrWinOffsetsChanged()",
                               "settingWindowInitializingChanged()"};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(methodAt(mo, i), QLatin1String(signalNames[i]));
    EXPECT_EQ(mo.method(mo.methodOffset() + i).methodType(), QMetaMethod::Signal);
  }
  // Six signals and 143 slots, with each short form counted as a method of its own.
  ASSERT_EQ(mo.methodCount() - mo.methodOffset(), 149);
  for (int i = 6; i < 149; ++i) EXPECT_EQ(mo.method(mo.methodOffset() + i).methodType(), QMetaMethod::Slot) << i;
  // The first and last slot, and the short forms right after each full one.
  const std::pair<int, const char*> at[] = {
      {6, "setBackendUiParams(int,int,int,int,int)"},
      {11, "onCloseCalled(QString)"},
      {12, "onCloseCalled()"},
      {13, "onFullscreenClicked(bool)"},
      {83, "logUIAction(QString,QString)"},
      {95, "launchLarkvaleX(QString)"},
      {96, "launchLarkvaleX()"},
      {111, "reloadConfInAllInstances(bool)"},
      {112, "reloadConfInAllInstances()"},
      {119, "sendPopupStats(QString,QString,QString,QString,QString)"},
      {120, "sendPopupStats(QString,QString,QString,QString)"},
      {121, "sendPopupStats(QString,QString,QString)"},
      {122, "sendPopupStats(QString,QString)"},
      {129, "sendDisplayAdsStats(QString,QString,QString,QString,QString)"},
      {132, "sendDisplayAdsStats(QString,QString)"},
      {137, "modifyFullScreenSetting(bool,bool,QString)"},
      {138, "modifyFullScreenSetting(bool,bool)"},
      {148, "showFullScreenBlurb()"},
  };
  // The table samples positions rather than listing every slot. A slot inserted in the middle
  // shows up as a mismatch at the next sampled index, and the printed index narrows down where.
  for (const auto& [index, signature] : at) EXPECT_EQ(methodAt(mo, index), QLatin1String(signature)) << index;
}

// Counts the six change signals.
struct SignalCounts {
  // The connections below have no receiver object, so they last as long as the backend and keep
  // pointing at this instance. It must not be copied or moved, and the backend must not emit once
  // it is gone.
  int version = 0, title = 0, rect = 0, disk = 0, offsets = 0, settings = 0;
  explicit SignalCounts(PlrBackend* b) {
    QObject::connect(b, &PlrBackend::versionChanged, [this] { ++version; });
    QObject::connect(b, &PlrBackend::titleChanged, [this] { ++title; });
    QObject::connect(b, &PlrBackend::glWinRectChanged, [this] { ++rect; });
    QObject::connect(b, &PlrBackend::diskOptimizationOnboardingChanged, [this] { ++disk; });
    QObject::connect(b, &PlrBackend::plrWinOffsetsChanged, [this] { ++offsets; });
    QObject::connect(b, &PlrBackend::settingWindowInitializingChanged, [this] { ++settings; });
  }
};

// There are two ways to write a property, with different notify rules. The C++ setters emit on
// each call, even for an equal value, while a QML assignment goes through the property system and
// emits only when the value differs.
TEST(PlrBackend, ProgramSettersAlwaysEmitWhileQmlWritesEmitOnlyOnAChange) {
  ASSERT_NO_FATAL_FAILURE(useDataDir());
  lkvtest::coreApp();
  PlrBackend backend(nullptr, nullptr);
  EXPECT_EQ(backend.exitPromotionViewModel(), nullptr);
  SignalCounts counts(&backend);
  // The same title twice must count as two signals; a setter that compared first would give one.
  backend.setTitle(QStringLiteral("Pie64"));
  backend.setTitle(QStringLiteral("Pie64"));
  backend.setVersion(QString());
  backend.setGlWinRect(0, 0, 0, 0);
  backend.setPlrWinOffsets(0, 0, 0, 0);
  EXPECT_EQ(counts.title, 2);
  EXPECT_EQ(counts.version, 1);
  EXPECT_EQ(counts.rect, 1);
  EXPECT_EQ(counts.offsets, 1);

  // Declared after the backend, so it is destroyed before it and no QML object is left with a
  // dangling context property. The engine does not take ownership of the backend.
  QQmlEngine engine;
  engine.rootContext()->setContextProperty(QStringLiteral("plrBackend"), &backend);
  QQmlComponent component(&engine);
  // The source is inline, so the URL only serves as its base address and as the name in error
  // messages. Each function is later invoked by name, to make the assignments come from QML.
  component.setData(R"(
    import QtQml 2.15
    QtObject {
      function writeSame() {
        plrBackend.glWinRect = [0, 0, 0, 0]
        plrBackend.plrWinOffsets = [0, 0, 0, 0]
        plrBackend.pDiskOptimizationOnboarding = plrBackend.pDiskOptimizationOnboarding
        plrBackend.pSettingWindowInitializing = false
      }
      function writeNew() {
        plrBackend.glWinRect = [1, 33, 1280, 720]
        plrBackend.plrWinOffsets = [1, 33, 33, 1]
        plrBackend.pDiskOptimizationOnboarding = !plrBackend.pDiskOptimizationOnboarding
        plrBackend.pSettingWindowInitializing = true
      }
      function rectText() { return plrBackend.glWinRect.join(",") }
    })",
                    QUrl(QStringLiteral("qrc:/test_backend.qml")));
  std::unique_ptr<QObject> object(component.create());
  ASSERT_TRUE(object) << component.errorString().toStdString();
  // A second set of counters starts at zero, so the signals of the C++ setters above do not blur
  // the QML counts.
  SignalCounts fresh(&backend);
  QMetaObject::invokeMethod(object.get(), "writeSame");
  // The rectangle and the offsets were set to zeros above, and the disk flag is assigned its own
  // value, so none of the four writes is a change.
  EXPECT_EQ(fresh.rect + fresh.offsets + fresh.disk + fresh.settings, 0);
  QMetaObject::invokeMethod(object.get(), "writeNew");
  EXPECT_EQ(fresh.rect, 1);
  EXPECT_EQ(fresh.offsets, 1);
  EXPECT_EQ(fresh.disk, 1);
  EXPECT_EQ(fresh.settings, 1);
  // A QML function without a declared return type hands its result back as a QVariant, so the
  // return argument must be one too.
  QVariant text;
  QMetaObject::invokeMethod(object.get(), "rectText", Q_RETURN_ARG(QVariant, text));
  EXPECT_EQ(text.toString(), QStringLiteral("1,33,1280,720"));
  // Only the two lists are checked after this. writeNew negates the disk flag, so for that
  // property a second run is a real change and emits again.
  QMetaObject::invokeMethod(object.get(), "writeNew");  // the same values again
  EXPECT_EQ(fresh.rect, 1);
  EXPECT_EQ(fresh.offsets, 1);
}

TEST(PlrBackend, DiskOptimizationHintFollowsTheMarkerFileAtConstruction) {
  ASSERT_NO_FATAL_FAILURE(useDataDir());
  // The data folder is fixed for the process once read.
  const std::filesystem::path marker = utlDataDir() / "Engine" / "diskOptimization_onboarding";
  // Clears a marker left by an earlier run; removing a file that does not exist is no error here.
  std::filesystem::remove(marker);
  EXPECT_FALSE(PlrBackend(nullptr, nullptr).diskOptimizationOnboarding());
  // The file is empty because its presence alone turns the hint on. A new backend is made for each
  // check, since the marker is looked up during construction.
  lkvtest::writeFile(marker.string(), "");
  EXPECT_TRUE(PlrBackend(nullptr, nullptr).diskOptimizationOnboarding());
  // The data folder stays the same for the whole process, so a marker left here would change the
  // backends of later tests.
  std::filesystem::remove(marker);
}

TEST(PlrBackend, ShortCloseStopsTheUserWay) {
  ASSERT_NO_FATAL_FAILURE(useDataDir());
  lkvtest::coreApp();
  PlrContext* ctx = plrCtx();
  {
    // The state is guarded by stateMutex. The inner scope releases the lock before the slot runs.
    std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
    ctx->state = PLR_STATE_READY;
  }
  ctx->warmup = true;
  lkvtest::LogCapture log;
  PlrBackend backend(nullptr, nullptr);
  // Called by name without arguments, this resolves to the short entry onCloseCalled(), so the
  // default argument is tested along with the stop itself.
  ASSERT_TRUE(QMetaObject::invokeMethod(&backend, "onCloseCalled"));
  EXPECT_EQ(plrGetState(), PLR_STATE_STOPPING);
  EXPECT_TRUE(log.contains("reason Close_by_user")) << log.text(XLOG_TAG_PLR);
}

TEST(PlrBackend, SlotsAnsweredFromConfigurationAndState) {
  lkvtest::coreApp();
  std::string dataDir;
  ASSERT_NO_FATAL_FAILURE(plrtest::makeDataDir("lkv.instance.Pie64.display_name=\"Pie64\"\n", &dataDir));
  ASSERT_EQ(confSetCurrentInstance("Pie64"), 0);
  PlrBackend backend(nullptr, nullptr);
  // Zero and negative durations fall back to 30000, and from 1 upwards the stored value is
  // returned as it is. The first element spells out the pair type that the braces after it take.
  for (const auto& [stored, answered] : {std::pair{0, 30000}, {-5, 30000}, {1, 1}, {45000, 45000}}) {
    confSetInstanceI32("boot_duration", stored);
    EXPECT_EQ(backend.getBootDuration(), answered) << stored;
  }
  EXPECT_TRUE(backend.isCameraSupported(-1, QString()));
  // The order is left, top, right, bottom, then minimum width. The four margins differ in pairs
  // only, so swapping left with top would be noticed, but swapping left with bottom would not.
  backend.setBackendUiParams(1, 33, 33, 1, 244);
  const PlrContext* ctx = plrCtx();
  EXPECT_EQ(ctx->renderMarginLeft, 1);
  EXPECT_EQ(ctx->renderMarginTop, 33);
  EXPECT_EQ(ctx->renderMarginRight, 33);
  EXPECT_EQ(ctx->renderMarginBottom, 1);
  EXPECT_EQ(ctx->minimumWidth, 244);

  // A slot that commits writes its own key only: another pending change stays pending.
  confDiscard();
  confSetString("lkv.locale", "de-DE");
  backend.saveOverlayOpacityInConf(55);
  EXPECT_TRUE(confIsPropModified("lkv.locale"));
  EXPECT_FALSE(confIsPropModified("lkv.key_controls_overlay_opacity"));
  // Reads the file itself, because the in-memory configuration would also show the pending locale.
  const std::string file = lkvtest::readFile(dataDir + "/larkvale.conf");
  EXPECT_NE(file.find("lkv.key_controls_overlay_opacity=\"55\""), std::string::npos) << file;
  EXPECT_EQ(file.find("de-DE"), std::string::npos) << file;
  // Drops the pending locale so that a later commit cannot write it.
  confDiscard();
}

TEST(PlrBackend, AnExceptionInASlotIsLoggedAndTheNeutralValueReturned) {
  ASSERT_NO_FATAL_FAILURE(useDataDir());
  // A copy of the whole function table, which is shared by the process; it is put back at the end
  // so later tests get the real renderer call.
  GrApi saved = *grGetApi();
  grGetApi()->getRendererName = []() -> const char* { throw std::runtime_error("renderer gone"); };
  lkvtest::LogCapture log;
  PlrBackend backend(nullptr, nullptr);
  // Starts with text, so an empty result proves that the slot's neutral value was delivered and
  // the variable was not just left alone.
  QString name = QStringLiteral("unchanged");
  // The call still returns true: the exception is caught inside the slot, so for the meta-object
  // the invocation succeeded.
  ASSERT_TRUE(QMetaObject::invokeMethod(&backend, "getGraphicsRendererName", Q_RETURN_ARG(QString, name)));
  EXPECT_TRUE(name.isEmpty());
  EXPECT_TRUE(log.contains(XLOG_E, "getGraphicsRendererName: failed: renderer gone"));
  *grGetApi() = saved;
}

TEST(PlrBackend, ClickLoggingNamesPlaceAndButton) {
  ASSERT_NO_FATAL_FAILURE(useDataDir());
  lkvtest::LogCapture log;
  PlrBackend(nullptr, nullptr).logUIAction(QStringLiteral("Sidebar"), QStringLiteral("Rotate"));
  int seen = 0;
  for (const lkvtest::LogEntry& line : log.entries()) {
    if (line.text.find("clicked") == std::string::npos) continue;
    ++seen;
    EXPECT_EQ(line.level, XLOG_I);
    EXPECT_EQ(line.tag, XLOG_TAG_PLR);
    EXPECT_EQ(line.function, "logUIAction");
    EXPECT_EQ(line.text, "Sidebar: Rotate clicked");
  }
  // Without this count the loop would also pass when no click line was logged at all.
  EXPECT_EQ(seen, 1);
}

// ---- Placement ----

PlrPlacementInput placement(PlrRect available, int savedHeight = -1, int savedX = 0, int savedY = 0, double scale = 1.0) {
  // The margins add 34 pixels both across and down, so a 1280 by 720 picture needs a 1314 by 754
  // window. A saved height of -1 stands for never saved.
  PlrPlacementInput in;
  in.available = available;
  in.scale = scale;
  in.savedHeight = savedHeight;
  in.savedX = savedX;
  in.savedY = savedY;
  in.fbWidth = 1280;
  in.fbHeight = 720;
  in.aspectRatio = 1280.0f / 720.0f;
  in.marginLeft = 1;
  in.marginTop = 33;
  in.marginRight = 33;
  in.marginBottom = 1;
  in.minimumWidth = 244;
  return in;
}

TEST(PlrPlacement, InitialGeometryTable) {
  struct Case {
    const char* what;
    PlrPlacementInput in;
    PlrRect expected;
  } cases[] = {
      {"never saved, fits", placement({0, 0, 1920, 1040}), {303, 143, 1314, 754}},
      {"never saved, too tall", placement({0, 0, 1366, 728}), {179, 73, 1008, 582}},
      {"never saved, on a second screen", placement({1920, 0, 1920, 1040}), {2223, 143, 1314, 754}},
      // The saved point is the render area's corner relative to the available area.
      {"saved", placement({0, 0, 1920, 1040}, 500, 101, 133), {100, 100, 923, 534}},
      {"saved too wide: 0.8 of the width, centred", placement({0, 0, 1000, 1040}, 600, 10, 40), {100, 287, 800, 465}},
      {"saved too tall: 0.8 of the height, centred", placement({0, 0, 1366, 728}, 700, 0, 0), {179, 73, 1008, 582}},
      {"saved off the area: clamped into it", placement({0, 0, 1920, 1040}, 500, 5000, -300), {997, 0, 923, 534}},
      {"saved below the minimum width", placement({0, 0, 1920, 1040}, 100, 11, 43), {10, 10, 244, 152}},
      {"scale 1.5, gl_win_x 150", placement({0, 0, 1280, 693}, 400, 150, 100, 1.5), {99, 45, 497, 289}},
      {"scale 0 counts as 1", placement({0, 0, 1920, 1040}, -1, 0, 0, 0.0), {303, 143, 1314, 754}},
  };
  // Sizes follow from the picture plus margins. Too tall: 0.8 of 728 is 582, less 34 leaves 548,
  // which is 974 wide, so the window is 1008 by 582. Saved height 500 gives 889 wide, so 923 by
  // 534, and the corner 101,133 less the margins 1,33 is 100,100. At scale 1.5 saved values and
  // margins are both divided: (400 + 34) / 1.5 is 289.
  for (const Case& c : cases) EXPECT_EQ(plrComputeInitialGeometry(c.in), c.expected) << c.what;
}

TEST(PlrPlacement, SavedKeysAreTheRenderCornerAndHeight) {
  // The inverse of the initial placement: 303 + 1, 143 + 33 and 754 - 33 - 1. The last three
  // arguments are the left, top and bottom margins; the width is not saved because the aspect
  // ratio gives it back.
  const PlrSavedGeometry a = plrComputeSavedGeometry({303, 143, 1314, 754}, {0, 0, 1920, 1040}, 1.0, 1, 33, 1);
  EXPECT_EQ(a.x, 304);
  EXPECT_EQ(a.y, 176);
  EXPECT_EQ(a.height, 720);
  // Saved and reopened in the same place.
  PlrPlacementInput in = placement({0, 0, 1920, 1040}, a.height, a.x, a.y);
  EXPECT_EQ(plrComputeInitialGeometry(in), (PlrRect{303, 143, 1314, 754}));
  // Relative to the available area (a task bar at the top), in scaled pixels.
  const PlrSavedGeometry b = plrComputeSavedGeometry({100, 140, 500, 300}, {0, 40, 1280, 650}, 1.5, 1, 33, 1);
  // The area's origin is subtracted and the scale applied before the margin: 100 * 1.5 + 1 is 151,
  // (140 - 40) * 1.5 + 33 is 183, and 300 * 1.5 - 34 is 416.
  EXPECT_EQ(b.x, 151);
  EXPECT_EQ(b.y, 183);
  EXPECT_EQ(b.height, 416);
}

// A first start beside other instances: the new window's corner is not where another's is.
TEST(PlrPlacement, AFirstPlacementStepsAsideFromOtherInstances) {
  const PlrRect area{0, 0, 1920, 1040}, centred{303, 143, 1314, 754}, low{563, 263, 1314, 754};
  const struct {
    const char* what;
    PlrRect start;
    std::vector<PlrRect> others;
    PlrRect expected;
  } cases[] = {
      {"alone", centred, {}, centred},
      {"another elsewhere", centred, {{10, 10, 800, 450}}, centred},
      {"another at the same place", centred, {centred}, {343, 183, 1314, 754}},
      {"another 20 pixels off: two steps", centred, {{323, 163, 1314, 754}}, {383, 223, 1314, 754}},
      {"two cascaded", centred, {centred, {343, 183, 1314, 754}}, {383, 223, 1314, 754}},
      {"at the area's bottom: back to its corner", low, {low}, {40, 40, 1314, 754}},
  };
  // Each step is 40 pixels right and down. With another window 20 pixels off, the first step lands
  // 20 pixels past it, still too close, so a second follows; a distance of 40 is enough. From
  // 563,263 a step would put the bottom at 303 + 754 = 1057, below 1040, so the search restarts at
  // 40,40.
  for (const auto& c : cases) EXPECT_EQ(plrStepAsideFrom(c.start, c.others, area), c.expected) << c.what;
}

TEST(PlrPlacement, ScaleFactorIsReadAtEveryCall) {
  const char* old = std::getenv("QT_SCALE_FACTOR");
  // Copied because setenv may invalidate the pointer from getenv; afterwards the old pointer is
  // only tested for null.
  const std::string kept = old ? old : "";
  for (const auto& [text, value] : {std::pair{"1.5", 1.5}, {"2", 2.0}, {"abc", 0.0}, {"", 0.0}}) {
    setenv("QT_SCALE_FACTOR", text, 1);
    EXPECT_DOUBLE_EQ(plrGetQtScaleFactor(), value) << text;
  }
  unsetenv("QT_SCALE_FACTOR");
  // Unset, empty and unreadable text all give 0, which the initial placement treats as a scale of
  // 1.
  EXPECT_DOUBLE_EQ(plrGetQtScaleFactor(), 0.0);
  if (old) setenv("QT_SCALE_FACTOR", kept.c_str(), 1);
}

// ---- Clipboard ----

TEST(PlrClipboard, GuestGetsAtMost4000UnitsCutTo4000BytesAtACharacterBoundary) {
  const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");  // one character, two UTF-16 units, four bytes
  struct Case {
    const char* what;
    QString text;
    size_t bytes;
  } cases[] = {
      {"5000 ASCII characters", QString(5000, QLatin1Char('a')), 4000},
      {"two-byte characters", QString(5000, QChar(0x00E9)), 4000},
      {"three-byte characters", QString(5000, QChar(0x20AC)), 3999},
      {"a pair across the unit cut", QStringLiteral("a") + emoji.repeated(2500), 3997},
      {"short text", QStringLiteral("hello"), 5},
      {"empty", QStringLiteral(""), 0},
  };
  // Both limits apply, units first. 4000 two-byte characters are 8000 bytes, cut to 4000.
  // Three-byte ones stop at 1333 * 3 = 3999, as one more would make 4002. With the leading letter,
  // 1 + 999 * 4 is 3997, and the next emoji would reach 4001.
  for (const Case& c : cases) {
    const std::string out = plrClipboardTextForGuest(c.text);
    EXPECT_EQ(out.size(), c.bytes) << c.what;
    // Whole characters only: the bytes decode to a prefix of the text.
    const QString back = QString::fromUtf8(out.data(), static_cast<int>(out.size()));
    // U+FFFD is what the decoder puts in place of a broken sequence, so its absence shows that no
    // character was split.
    EXPECT_FALSE(back.contains(QChar(0xFFFD))) << c.what;
    EXPECT_TRUE(c.text.startsWith(back)) << c.what;
  }
  EXPECT_EQ(plrClipboardTextForGuest(QString(5000, QLatin1Char('a'))), std::string(4000, 'a'));
}

}  // namespace
