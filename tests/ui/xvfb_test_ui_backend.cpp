/*
 * Calls the objects that QML talks to, UiBackend above all, straight from C++ and checks what
 * comes back and what reaches the configuration file, the stats recorder and a launcher process.
 * The UiBackend tests share the one object from backend(), and the configuration and the
 * remembered instance belong to the whole process. Tests that depend on configuration values
 * therefore load their own through loadConf(), and a flag changed on the shared object is put
 * back. The launcher test expects that nothing before it in the process has called
 * confSetInstance().
 */
#include <gtest/gtest.h>

#include <QMetaMethod>
#include <QPainter>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QTranslator>

#include <boost/json.hpp>

#include <filesystem>
#include <memory>

#include "launcher_notices.h"
#include "conf/conf.h"
#include "ipc_test_util.h"
#include "log_capture.h"
#include "test_support.h"
#include "ui/ui.h"
#include "ui/ui_backend.h"
#include "ui/ui_types.h"
#include "ui_test_support.h"
#include "utl/utl.h"
#include "stats_recorder.h"

namespace {

// A configuration with the instances Pie64 and Nougat64 on a file of the test's own.
std::string loadConf(const std::string& content) {
  // Initialises the configuration anew from the given content; the path is returned so that a test
  // can read back what a commit wrote.
  const std::string path = lkvtest::makeTempDir("conf") + "/larkvale.conf";
  lkvtest::writeFile(path, content);
  EXPECT_EQ(confInit(path, false, false), 0);
  return path;
}

// Made on first use, once the application object exists, and never deleted, so no destructor runs
// for it at exit. State set on it by one test is seen by the next.
UiBackend& backend() {
  lkvtest::uiTestApp();
  static UiBackend* b = new UiBackend(nullptr, QStringLiteral("Another name"));
  return *b;
}

TEST(UiBackend, ImageTraitsByInstanceName) {
  UiBackend& b = backend();
  // The loop indexes both lists with the same k, so a difference in length has to stop the test
  // here.
  ASSERT_EQ(b.imageTraits().size(), UtlAndroidImageTraits::all().size());
  for (size_t k = 0; k < b.imageTraits().size(); ++k) {
    const UiAndroidImageTrait* t = b.imageTraits()[k];
    const UtlAndroidImageTrait& record = UtlAndroidImageTraits::all()[k];
    EXPECT_EQ(t->imageName().toStdString(), record.imageName);
    EXPECT_EQ(t->property("displayName").toString().toStdString(), record.displayName);
    EXPECT_EQ(t->property("supportedHypervisors").toStringList().size(), int(record.supportedHypervisors.size()));
    // QML may take over and collect a parentless object that a method returns to it. These traits
    // stay in the backend's list, so they must be marked as owned by C++.
    EXPECT_EQ(QQmlEngine::objectOwnership(const_cast<UiAndroidImageTrait*>(t)), QQmlEngine::CppOwnership);
  }
  // The rows fit an exact, case-sensitive match of the part before the first underscore:
  // "Nougat32_1_2" gives "Nougat32", while "Pie64x_1" gives "Pie64x", which is no image, and
  // "_Pie64" gives an empty name.
  struct Case {
    const char* instance;
    const char* image;  // null: no trait
  } cases[] = {
      {"Pie64_3", "Pie64"}, {"Pie64", "Pie64"},   {"Nougat32_1_2", "Nougat32"}, {"Pie64x_1", nullptr},
      {"pie64_1", nullptr}, {"Unknown", nullptr}, {"", nullptr},                {"_Pie64", nullptr},
  };
  for (const Case& c : cases) {
    UiAndroidImageTrait* t = b.getImageTrait(c.instance);
    if (!c.image) {
      EXPECT_EQ(t, nullptr) << c.instance;
      continue;
    }
    ASSERT_NE(t, nullptr) << c.instance;
    EXPECT_EQ(t->imageName(), c.image);
  }
  // Instances of one image share one trait object, so the pointers themselves are equal.
  EXPECT_EQ(b.getImageTrait("Pie64_3"), b.getImageTrait("Pie64"));
  // The answer depends on the image as well as the engine: "pga" is refused for Pie64 and accepted
  // for Nougat64. Engine names are case-sensitive.
  EXPECT_TRUE(b.isGraphicsEngineSupported("Pie64_2", "aga"));
  EXPECT_FALSE(b.isGraphicsEngineSupported("Pie64_2", "pga"));
  EXPECT_FALSE(b.isGraphicsEngineSupported("Pie64_2", "AGA"));
  EXPECT_TRUE(b.isGraphicsEngineSupported("Nougat64", "pga"));
  // An image without a record answers false instead of stopping the process.
  EXPECT_FALSE(b.isGraphicsEngineSupported("Marshmallow_1", "aga"));
}

TEST(UiBackend, FixedNamesFlagsAndTheirSignals) {
  UiBackend& b = backend();
  // The object was made with "Another name", which must not show up here.
  EXPECT_EQ(b.property("productName").toString(), "Larkvale");
  EXPECT_EQ(b.property("oem").toString(), "zyn");
  EXPECT_TRUE(b.property("pIsShortcutsEnabled").toBool());
  EXPECT_FALSE(b.property("pIsEditingTextfield").toBool());
  QSignalSpy moving(&b, &UiBackend::flickableMovingChanged);
  EXPECT_TRUE(b.setProperty("pFlickableMoving", true));
  // Setting the value it already has succeeds but emits nothing, so the count stays at 1.
  EXPECT_TRUE(b.setProperty("pFlickableMoving", true));
  EXPECT_EQ(moving.count(), 1);
  b.setProperty("pFlickableMoving", false);
  EXPECT_EQ(moving.count(), 2);
  EXPECT_TRUE(b.setProperty("pIsShortcutsEnabled", false));
  EXPECT_FALSE(b.pIsShortcutsEnabled);
  // Other tests use the same object, so the flag goes back to true.
  b.setProperty("pIsShortcutsEnabled", true);
  EXPECT_EQ(moving.count(), 2);
  // The shortcut flags have no notify signal; the one signal comes first among the methods.
  const QMetaObject* meta = b.metaObject();
  EXPECT_FALSE(meta->property(meta->indexOfProperty("pIsShortcutsEnabled")).hasNotifySignal());
  EXPECT_FALSE(meta->property(meta->indexOfProperty("pIsEditingTextfield")).hasNotifySignal());
  // methodOffset() skips the inherited methods, so this is the first one UiBackend itself
  // declares. Qt lists signals ahead of other methods; a second signal would therefore take the
  // place where confSetInstance is expected.
  EXPECT_EQ(meta->method(meta->methodOffset()).name(), "flickableMovingChanged");
  EXPECT_EQ(meta->method(meta->methodOffset() + 1).name(), "confSetInstance");
  EXPECT_EQ(b.getMachineLogicalCpuCount(), QThread::idealThreadCount());
  EXPECT_GT(b.getMachineRAM(), 0);
  EXPECT_TRUE(b.isEcoModeAvailable());
  EXPECT_TRUE(b.is64BitOs());
  EXPECT_FALSE(b.isDirect3D11RhiSupported());
  EXPECT_FALSE(b.isOsShuttingDown());
}

TEST(UiBackend, AbiListReadsTheCurrentInstance) {
  UiBackend& b = backend();
  // Known names are translated in their stored order and matched exactly. Unknown ones vanish
  // together with their separator, so "mips,X86,x86_64" gives an empty text.
  struct Case {
    const char* stored;
    const char* readable;
  } cases[] = {
      {"x86,x64,arm64", "x86 32-bit, x86 64-bit, ARM 64-bit"},
      {"", ""},
      {"mips,X86,x86_64", ""},
      {"arm", "ARM 32-bit"},
      {"arm64,x86", "ARM 64-bit, x86 32-bit"},
  };
  for (const Case& c : cases) {
    loadConf(std::string("lkv.instance.Pie64.abi_list=\"") + c.stored + "\"\n");
    // getAbiList() takes no instance name, so the current instance is set after each load of a new
    // configuration.
    ASSERT_EQ(confSetCurrentInstance("Pie64"), 0);
    EXPECT_EQ(b.getAbiList().toStdString(), c.readable) << c.stored;
  }
}

TEST(UiBackend, ConfigurationChangesStayPendingUntilCommitted) {
  UiBackend& b = backend();
  // The two instances have different widths, so a write that went to the wrong one would show in
  // the check of Nougat64 below.
  const std::string path =
      loadConf("lkv.locale=\"en-US\"\nlkv.instance.Pie64.fb_width=\"1280\"\nlkv.instance.Nougat64.fb_width=\"800\"\n");
  ASSERT_EQ(confSetCurrentInstance("Pie64"), 0);
  EXPECT_EQ(b.confGetInstance(), "Pie64");
  EXPECT_EQ(b.confGetInstanceI32("fb_width"), 1280);
  b.confSetInstanceI32("fb_width", 1920);
  b.confSetString("lkv.locale", "de-DE");
  EXPECT_EQ(b.confGetInstanceI32("fb_width"), 1920);
  EXPECT_EQ(b.confGetI32("lkv.instance.Nougat64.fb_width"), 800);
  // The short name within the current instance and the full key have to report the same pending
  // change.
  EXPECT_TRUE(b.confIsInstancePropModified("fb_width"));
  EXPECT_TRUE(b.confIsPropModified("lkv.instance.Pie64.fb_width"));
  EXPECT_TRUE(b.confIsModified());
  // Reads see the pending value at once, but the file must not contain it before the commit.
  EXPECT_EQ(lkvtest::readFile(path).find("de-DE"), std::string::npos);
  b.confDiscard();
  EXPECT_FALSE(b.confIsModified());
  EXPECT_EQ(b.confGetString("lkv.locale"), "en-US");
  b.confSetBool("lkv.enable_adb_access", true);
  b.confSetString("lkv.locale", "fr-FR");
  b.confCommit();
  EXPECT_FALSE(b.confIsModified());
  EXPECT_NE(lkvtest::readFile(path).find("fr-FR"), std::string::npos);
  EXPECT_TRUE(b.confGetBool("lkv.enable_adb_access"));
  // Reloading after the commit shows that the value survives a fresh read and was not merely held
  // in memory.
  b.confReload();
  EXPECT_EQ(b.confGetString("lkv.locale"), "fr-FR");
}

// A picture whose columns alternate between alpha 9 and alpha 10 (even and odd columns).
std::string writeAlphaPicture() {
  // The two alphas are neighbours, so they pin the exact limit: 9 lets a click through and 10
  // takes it. PNG is lossless and stores alpha as it is, so the difference survives saving.
  QImage picture(10, 4, QImage::Format_ARGB32);
  for (int x = 0; x < 10; ++x)
    for (int y = 0; y < 4; ++y) picture.setPixel(x, y, qRgba(200, 100, 50, x % 2 ? 10 : 9));
  const std::string path = lkvtest::makeTempDir("img") + "/alpha.png";
  EXPECT_TRUE(picture.save(QString::fromStdString(path)));
  return path;
}

TEST(UiBackend, TransparentClicksFollowThePixelsAlpha) {
  UiBackend& b = backend();
  const QUrl url = QUrl::fromLocalFile(QString::fromStdString(writeAlphaPicture()));
  // A point is scaled to the picture and cut down to a whole pixel: in an item 20 wide, x = 3
  // gives 3 * 10 / 20 = 1.5, so column 1 with alpha 10, and x = 5 gives 2.5, so column 2 with
  // alpha 9. Rounding to nearest would turn the first into a refusal. A zero width or height has
  // to be refused before it is divided by.
  struct Case {
    int width, height, x, y;
    bool accepted;
  } cases[] = {
      {10, 4, 0, 0, false},    // alpha 9
      {10, 4, 1, 0, true},     // alpha 10
      {10, 4, 9, 3, true},     // last pixel
      {10, 4, 10, 0, false},   // the column equal to the image width
      {10, 4, 1, 4, false},    // the row equal to the image height
      {20, 8, 3, 2, true},     // scaled: column 1
      {20, 8, 5, 2, false},    // scaled: column 2
      {0, 4, 1, 0, false},     // no width
      {10, 0, 1, 0, false},    // no height
      {10, 4, -30, 0, false},  // left of the item
  };
  for (const Case& c : cases)
    EXPECT_EQ(b.isTransparentClickAccepted(url, c.width, c.height, c.x, c.y), c.accepted)
        << c.width << "x" << c.height << " at " << c.x << "," << c.y;
  // A picture that cannot be read, or no picture at all, refuses the click.
  EXPECT_FALSE(b.isTransparentClickAccepted(QUrl::fromLocalFile("/nonexistent/picture.png"), 10, 4, 1, 0));
  EXPECT_FALSE(b.isTransparentClickAccepted(QUrl(), 10, 4, 1, 0));
}

// An outside picture is decoded at the canvas its header gives, within its bound, whatever the decoder
// would make of the file: an SVG that shows a small size in a comment before a vast root is measured by
// its root, and one past the bound or unreadable is decoded at 1x1.
TEST(UiBackend, OutsidePicturesAreDecodedAtTheirCheckedCanvas) {
  UiBackend& b = backend();
  const std::string dir = lkvtest::makeTempDir("pictures");
  const auto file = [&dir](const char* name, const std::string& text) {
    lkvtest::writeFile(dir + "/" + name, text);
    return QUrl::fromLocalFile(QString::fromStdString(dir + "/" + name));
  };
  const QUrl png = QUrl::fromLocalFile(QString::fromStdString(writeAlphaPicture()));
  // Looking for the first "<svg" would find the 10 x 10 in the comment; the real root of 20000 is
  // past the bound of 2048 used below.
  const QUrl hidden = file("hidden.svg", "<!-- <svg width=\"10\" height=\"10\"> -->\n<svg width=\"20000\" height=\"20000\"></svg>");
  const QUrl small = file("small.svg", "<?xml version=\"1.0\"?>\n<svg width=\"300\" height=\"40\"></svg>");
  const struct {
    const char* what;
    QUrl source;
    QSize size;
  } cases[] = {
      {"a PNG", png, QSize(10, 4)},
      {"an SVG within the bound", small, QSize(300, 40)},
      {"an SVG whose comment hides its size", hidden, QSize(1, 1)},
      {"no file", QUrl::fromLocalFile("/nonexistent/picture.png"), QSize(1, 1)},
      {"no source", QUrl(), QSize()},
  };
  // No source gives an invalid QSize, unlike a source that cannot be read, which gives 1x1.
  for (const auto& c : cases) EXPECT_EQ(b.pictureCanvas(c.source, 2048), c.size) << c.what;
}

class FolderTranslator : public QTranslator {
 public:
  // A null string means "no translation here", so Qt falls back to the source text for everything
  // but this one entry.
  QString translate(const char* context, const char* text, const char*, int) const override {
    return QString(context) == "QObject" && QString(text) == "New folder" ? QStringLiteral("Neuer Ordner") : QString();
  }
  // No translation file is loaded, so the base class would call this translator empty, and
  // installTranslator() reports failure for an empty one.
  bool isEmpty() const override { return false; }
};

TEST(UiBackend, FolderNamesTranslateEveryDefaultName) {
  UiBackend& b = backend();
  EXPECT_EQ(b.translateFolderName("New folder (2)"), "New folder (2)");
  FolderTranslator translator;
  QCoreApplication::installTranslator(&translator);
  // The default name is replaced inside the longer name and the number after it is kept. The next
  // lines show that each occurrence is replaced and that case matters.
  EXPECT_EQ(b.translateFolderName("New folder (2)"), "Neuer Ordner (2)");
  EXPECT_EQ(b.translateFolderName("New folder and New folder"), "Neuer Ordner and Neuer Ordner");
  EXPECT_EQ(b.translateFolderName("new folder"), "new folder");
  EXPECT_EQ(b.translateFolderName("Macros"), "Macros");
  // The application object outlives this test, so the translator must not stay installed for later
  // ones.
  QCoreApplication::removeTranslator(&translator);
}

TEST(UiBackend, SettingStatsGoToTheCloudModule) {
  // The recorder has to exist before the call, since it is what receives the event.
  lkvtest::StatsRecorder stats;
  backend().sendSettingStats("graphics", "renderer", "OpenGL");
  // Three values are passed but the event has seven fields; the four unused ones are sent empty
  // and keep their places.
  EXPECT_EQ(stats.events(), std::vector<std::string>{"/game_deck/setting_stats: graphics, renderer, OpenGL, , , , "});
}

TEST(UiBackend, InstanceConfigChangedTellsTheLauncherTheRememberedInstance) {
  const std::string out = lkvtest::makeTempDir("launcher") + "/notices.jsonl";
  // The launcher is a separate process that writes the notices it receives to the file, which the
  // test reads back.
  ipctest::Child launcher({LKV_FAKE_LAUNCHER, out});
  ASSERT_GT(launcher.pid, 0);
  // The launcher's socket appears some time after the process starts; a notice sent before that
  // would find nobody listening.
  ASSERT_TRUE(ipctest::waitFor(
      [] { return std::filesystem::exists(ipcGetSocketPath(utlGetObjectName("launcher_bridge"))); }));
  UiBackend& b = backend();
  // No instance remembered yet in this process: the notice names none.
  ASSERT_EQ(uiBackendCtx()->rememberedInstance, "");
  b.instanceConfigChanged();
  loadConf("lkv.instance.Pie64.fb_width=\"1280\"\n");
  // confSetInstance() is what sets the remembered instance; loading a configuration that names
  // Pie64 does not count as choosing it.
  b.confSetInstance("Pie64");
  b.instanceConfigChanged();
  // A name the configuration does not list is remembered all the same.
  b.confSetInstance("Rvc64_9");
  b.instanceConfigChanged();
  // The notices cross a process boundary and arrive later, so the test waits for all three before
  // it checks their order.
  ASSERT_TRUE(ipctest::waitFor([&] { return lkvtest::readLauncherNotices(out).size() == 3; }));
  const auto notices = lkvtest::readLauncherNotices(out);
  // With no instance remembered the argument is still present, as an empty string. Comparing
  // parsed JSON leaves spacing out of the check.
  EXPECT_EQ(notices[0], boost::json::parse(R"({"opcode":3006,"notice":"OnInstanceConfigurationChanged","args":[""]})"));
  EXPECT_EQ(notices[1], boost::json::parse(R"({"opcode":3006,"notice":"OnInstanceConfigurationChanged","args":["Pie64"]})"));
  EXPECT_EQ(notices[2], boost::json::parse(R"({"opcode":3006,"notice":"OnInstanceConfigurationChanged","args":["Rvc64_9"]})"));
}

TEST(UiImageProvider, EverySetEmitsAlsoForTheSameImage) {
  UiImageProvider provider;
  QSignalSpy changed(&provider, &UiImageProvider::imageChanged);
  QImage picture(4, 4, QImage::Format_ARGB32);
  picture.fill(Qt::red);
  provider.setImage(picture);
  // Unlike the backend's pFlickableMoving, an equal value is announced again, so listeners cannot
  // take the signal to mean that the pixels differ.
  provider.setImage(picture);
  EXPECT_EQ(changed.count(), 2);
  EXPECT_EQ(provider.property("image").value<QImage>(), picture);
}

}  // namespace
