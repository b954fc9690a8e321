// Desktop shortcuts on a desktop folder of the test's own ($HOME/Desktop of a temporary home): file
// names, the launcher file's program, arguments and icon, the icon files, refused guest names and the
// removal at uninstall; the icon writer against golden bytes.
#include <gtest/gtest.h>

#include <QFile>
#include <QImage>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "appc/appc.h"
#include "conf/conf.h"
#include "log_capture.h"
#include "plr/plr.h"
#include "plr/apps/plr_desktop_shortcuts.h"
#include "plr/guest/plr_handlers.h"
#include "plr_test_data.h"
#include "test_support.h"
#include "utl/utl.h"

namespace fs = std::filesystem;

namespace {

class DesktopShortcuts : public ::testing::Test {
 protected:
  std::string dataDir;
  std::string desktop;

  void SetUp() override {
    const std::string home = lkvtest::makeTempDir("home");
    ASSERT_EQ(setenv("HOME", home.c_str(), 1), 0);
    ASSERT_EQ(setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1), 0);
    desktop = home + "/Desktop";
    xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale_" LKV_EDITION, "InstallDir", lkvtest::installDir());
    ASSERT_NO_FATAL_FAILURE(plrtest::makeDataDir(
        "lkv.instance.Pie64.display_name=\"Pie64\"\nlkv.instance.Rvc64.display_name=\"Second One\"\n"
        "lkv.installed_images=\"Pie64,Rvc64\"\n",
        &dataDir));
    confDiscard();
    useInstance("Pie64");
  }

  void useInstance(const char* name) {
    ASSERT_EQ(confSetCurrentInstance(name), 0);
    plrCtx()->instanceName = name;
    appcInit(name);
  }
  fs::path cacheDir() { return appcGetInstance()->cacheDir(); }
  // An app in the cache, with a small PNG icon of its own.
  void cacheApp(const std::string& package, const std::string& label) {
    ASSERT_EQ(appcGetInstance()->addPackage(package, package + ".Main", label, 1, "1", "", false, false), 0);
    QImage icon(4, 4, QImage::Format_ARGB32);
    icon.fill(Qt::red);
    ASSERT_TRUE(icon.save(QString::fromStdString((cacheDir() / (package + ".png")).string())));
  }
  std::set<std::string> names() {
    std::set<std::string> out;
    if (fs::exists(desktop))
      for (const auto& e : fs::directory_iterator(desktop)) out.insert(e.path().filename().string());
    return out;
  }
  std::string field(const std::string& file, const std::string& key) {
    const std::string text = lkvtest::readFile(desktop + "/" + file);
    const size_t at = text.find("\n" + key + "=");
    if (at == std::string::npos) return "<none>";
    const size_t start = at + key.size() + 2;
    return text.substr(start, text.find('\n', start) - start);
  }
};

TEST_F(DesktopShortcuts, FileNamesFromLabelsCountersAndInstances) {
  cacheApp("com.a.game", "Game");
  plrCreateDesktopShortcut("com.a.b", "A/B: D?", "com.a.game.png");
  plrCreateDesktopShortcut("com.a.game", "Game", "com.a.game.png");
  // Label and icon missing: both come from the cache.
  cacheApp("com.b.game", "Game");
  plrCreateDesktopShortcut("com.b.game", "", "");
  plrCreateDesktopShortcut("com.c.game", "Game", "com.a.game.png");
  EXPECT_EQ(names(), (std::set<std::string>{"AB D.desktop", "Game.desktop", "Game (1).desktop", "Game (2).desktop"}));
  EXPECT_EQ(utlGetShortcutArguments(desktop + "/Game (1).desktop").back(), "com.b.game");
  EXPECT_EQ(field("AB D.desktop", "Name"), "AB D");

  // Not the first installed image: its display name follows the label.
  useInstance("Rvc64");
  cacheApp("com.a.game", "Game");
  plrCreateDesktopShortcut("com.a.game", "Game", "com.a.game.png");
  EXPECT_TRUE(names().count("Game - Second One.desktop"));
  // With no list of images, no instance counts as the first.
  confSetList("lkv.installed_images", {});
  useInstance("Pie64");
  plrCreateDesktopShortcut("com.d.game", "Game", "com.a.game.png");
  EXPECT_TRUE(names().count("Game - Pie64.desktop"));
}

// A guest's label never makes a hidden launcher, nor one whose name holds controls or is shown
// reversed: those characters go, and a label left empty names the launcher by its package.
TEST_F(DesktopShortcuts, LabelsMakeVisibleNamesWithoutControls) {
  cacheApp("com.a.game", "Game");
  const struct {
    const char* package;
    const char* label;
    const char* file;
  } cases[] = {
      {"com.x.hidden", ".hidden", "hidden.desktop"},
      {"com.x.dot", ".", "com.x.dot.desktop"},
      {"com.x.dots", "...", "com.x.dots.desktop"},
      {"com.x.blank", " . spaced ", "spaced.desktop"},
      {"com.x.escape", "Red\x1b[31m\r\tGame", "Red[31mGame.desktop"},
      {"com.x.reversed", "\xe2\x80\xae" "exe.gpj", "exe.gpj.desktop"},
      {"com.x.next", "Next\xc2\x85" "Line\xe2\x80\xa8", "NextLine.desktop"},
      {"com.x.word", "Caf\xc3\xa9 \xe6\xbc\xa2", "Caf\xc3\xa9 \xe6\xbc\xa2.desktop"},
  };
  std::set<std::string> expected;
  for (const auto& c : cases) {
    plrCreateDesktopShortcut(c.package, c.label, "com.a.game.png");
    expected.insert(c.file);
  }
  EXPECT_EQ(names(), expected);
}

// The guest's launchers on the desktop are bounded in all: past the bound no new one is made (a W line),
// and the ones there are still refreshed.
TEST_F(DesktopShortcuts, AnInstanceMakesABoundedNumberOfLaunchers) {
  cacheApp("com.a.game", "Game");
  for (int k = 0; k < kPlrMaxDesktopShortcuts; ++k)
    plrCreateDesktopShortcut(("com.many.app" + std::to_string(k)).c_str(), ("App " + std::to_string(k)).c_str(), "com.a.game.png");
  ASSERT_EQ(names().size(), size_t(kPlrMaxDesktopShortcuts));
  lkvtest::LogCapture log;
  plrCreateDesktopShortcut("com.many.more", "More", "com.a.game.png");
  EXPECT_FALSE(names().count("More.desktop"));
  EXPECT_TRUE(log.contains(XLOG_W, "launchers on the desktop already"));
  fs::remove(desktop + "/App 0.desktop");
  plrCreateDesktopShortcut("com.many.app1", "App 1", "com.a.game.png");
  plrCreateDesktopShortcut("com.many.more", "More", "com.a.game.png");
  EXPECT_TRUE(names().count("More.desktop")) << "a place freed";
  EXPECT_EQ(names().size(), size_t(kPlrMaxDesktopShortcuts));
}

TEST_F(DesktopShortcuts, LauncherStartsThePlayerForTheAppWithItsIcon) {
  cacheApp("com.a.game", "Game");
  lkvtest::LogCapture log(lkvtest::kLogAnyTag, XLOG_I);
  plrCreateDesktopShortcut("com.a.game", "Game", "com.a.game.png");
  const std::string ico = (cacheDir() / "com.a.game.ico").string();
  EXPECT_TRUE(log.contains("Shortcut icon file path: " + (cacheDir() / "com.a.game.png").string()));
  EXPECT_TRUE(log.contains("Shortcut created for app: Game"));
  EXPECT_EQ(field("Game.desktop", "Icon"), ico);
  EXPECT_EQ(utlGetShortcutArguments(desktop + "/Game.desktop"),
            (std::vector<std::string>{"--instance", "Pie64", "--cmd", "launchApp", "--package", "com.a.game"}));
  EXPECT_EQ(field("Game.desktop", "Exec").rfind("\"" + (utlInstallDir() / "KV-Player").string() + "\" ", 0), 0u);
  // The icon file holds the app's icon.
  QImage shown(QString::fromStdString(ico), "ico");
  EXPECT_EQ(shown.size(), QSize(4, 4));
  EXPECT_EQ(shown.pixelColor(1, 1), QColor(Qt::red));

  // A repeat refreshes the app's launcher, under the name the user gave it.
  fs::rename(desktop + "/Game.desktop", desktop + "/Renamed.desktop");
  confSetBool("lkv.enable_lvx_app_shortcuts", true);
  plrCreateDesktopShortcut("com.a.game", "Game", "com.a.game.png");
  EXPECT_EQ(names(), std::set<std::string>{"Renamed.desktop"});
  EXPECT_EQ(utlGetShortcutArguments(desktop + "/Renamed.desktop"),
            (std::vector<std::string>{"--instance", "Pie64", "--hidden", "--cmd", "launchAppWithLvx", "--package",
                                      "com.a.game"}));

  // An icon that is not a PNG names an icon file that is never written.
  plrCreateDesktopShortcut("com.a.web", "Web", "x.webp");
  EXPECT_EQ(field("Web.desktop", "Icon"), (cacheDir() / "x.ico").string());
  EXPECT_FALSE(fs::exists(cacheDir() / "x.ico"));
}

TEST_F(DesktopShortcuts, GuestNamesOutsideTheirGrammarMakeNothing) {
  struct Case {
    const char* package;
    const char* icon;
    const char* logged;  // null: nothing logged
  } cases[] = {
      {"", "a.png", nullptr},
      {"com.never.cached", "", nullptr},  // the cache does not know it
      {"com.a.b\" --cmd x", "a.png", "not a package name"},
      {"../com.a", "a.png", "not a package name"},
      {"com.a.b", "../../etc.png", "Refused name"},
      {"com.a.b", "sub/a.png", "Refused name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.package + std::string(" ") + c.icon);
    lkvtest::LogCapture log(lkvtest::kLogAnyTag, XLOG_D);
    plrCreateDesktopShortcut(c.package, "App", c.icon);
    EXPECT_TRUE(names().empty());
    if (c.logged) {
      EXPECT_TRUE(log.contains(c.logged)) << log.text(XLOG_TAG_PLR);
    } else {
      EXPECT_TRUE(log.entries().empty());
    }
  }
}

// A guest asking a thousand times for the same app's launcher gets one, refreshed; launchers an earlier
// version left twice are folded into it.
TEST_F(DesktopShortcuts, OneLauncherPerAppHoweverOftenTheGuestAsks) {
  cacheApp("com.a.game", "Game");
  const std::string player = (utlInstallDir() / "KV-Player").string();
  ASSERT_EQ(utlCreateShortcut(player, desktop + "/Old copy.desktop",
                              {"--instance", "Pie64", "--cmd", "launchApp", "--package", "com.a.game"}, ""), 0);
  ASSERT_EQ(utlCreateShortcut(player, desktop + "/Game.desktop",
                              {"--instance", "Pie64", "--cmd", "launchApp", "--package", "com.a.game"}, ""), 0);
  for (int k = 0; k < 1000; ++k) plrCreateDesktopShortcutHcall("com.a.game");
  ASSERT_EQ(names().size(), 1u);
  const std::string kept = *names().begin();
  EXPECT_EQ(field(kept, "Icon"), (cacheDir() / "com.a.game.ico").string()) << "refreshed";
}

TEST_F(DesktopShortcuts, UninstallRemovesThisInstancesShortcutsOfThePackageOnly) {
  cacheApp("com.a.game", "Game");
  plrCreateDesktopShortcut("com.a.game", "Game", "com.a.game.png");
  plrCreateDesktopShortcut("com.a.game2", "Other", "com.a.game.png");
  const std::string player = (utlInstallDir() / "KV-Player").string();
  // The launcher variant of this instance's shortcut, made by an earlier setting.
  ASSERT_EQ(utlCreateShortcut(player, desktop + "/Game lvx.desktop",
                              {"--instance", "Pie64", "--hidden", "--cmd", "launchAppWithLvx", "--package", "com.a.game"},
                              ""), 0);
  // Another instance's, one naming the package without an instance, and a look-alike text argument.
  ASSERT_EQ(utlCreateShortcut(player, desktop + "/Rvc.desktop",
                              {"--instance", "Rvc64", "--cmd", "launchApp", "--package", "com.a.game"}, ""), 0);
  ASSERT_EQ(utlCreateShortcut(player, desktop + "/Plain.desktop", {"--package", "com.a.game", "Pie64"}, ""), 0);
  ASSERT_EQ(utlCreateShortcut(player, desktop + "/Text.desktop",
                              {"--instance Pie64", "--package \"com.a.game\""}, ""), 0);
  lkvtest::writeFile(desktop + "/notes.txt", "--instance Pie64 --package com.a.game");

  plrRemoveDesktopShortcuts("com.a.game");
  EXPECT_EQ(names(),
            (std::set<std::string>{"Other.desktop", "Rvc.desktop", "Plain.desktop", "Text.desktop", "notes.txt"}));
}

TEST(PlrIconFile, GoldenBytesOfTwoImages) {
  QImage wide(256, 1, QImage::Format_ARGB32);
  wide.fill(QColor(0, 0, 255, 128));
  QImage small(2, 2, QImage::Format_RGB888);
  small.fill(QColor(0, 255, 0));
  const std::string dir = lkvtest::makeTempDir("ico");
  const QString path = QString::fromStdString(dir + "/two.ico");
  ASSERT_TRUE(plrWriteIconFile({wide, small}, path));
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const std::string golden =
      // Header: reserved 0, type 1 (icon), two images.
      "000001000200"
      // 256 x 1 (256 written as 0), no palette, 1 plane, 32 bits, 99 bytes at 38.
      "00010000010020006300000026000000"
      // 2 x 2, 24 bits, 100 bytes at 137.
      "02020000010018006400000089000000"
      // The PNG data of both, in list order.
      "89504e470d0a1a0a0000000d494844520000010000000001080600000031597077000000097048597300000f6100000f"
      "6101a83fa7690000001549444154388d636460f8dfc0300a46c1281891000000de01817f5a87f10000000049454e44ae"
      "426082"
      "89504e470d0a1a0a0000000d4948445200000002000000020802000000fdd49a73000000097048597300000f6100000f"
      "6101a83fa769000000164944415408996364f8cfc0c0c0c0c4c0c0c0c0c000000c1e010362861df30000000049454e44"
      "ae426082";
  EXPECT_EQ(file.readAll().toHex().toStdString(), golden);

  EXPECT_FALSE(plrWriteIconFile({small}, QString::fromStdString(dir + "/missing/x.ico")));
}

}  // namespace
