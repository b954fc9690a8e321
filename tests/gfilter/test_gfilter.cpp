// Colour filters through the real renderer library: filter files in their places, what reaches the
// renderer's table (entries 23 and 24, read back with rndGetRecorded), and what is logged.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include "conf/conf.h"
#include "gfilter/gfilter.h"
#include "gr/gr.h"
#include "imgd/imgd.h"
#include "log_capture.h"
#include "renderer/renderer.h"
#include "test_support.h"
#include "tmap/tmap.h"
#include "utl/utl.h"
#include "xcs/xcs.h"
#include "xpl/xpl.h"

namespace {

namespace fs = std::filesystem;

const std::string kPkg = "com.example.game";
const std::string kOther = "com.example.other";

struct World {
  std::string dataDir;
  ImgdCallbacks imgd{};
  TmapGlHooks tmap{};
  RndGetRecordedFn getRecorded = nullptr;
  RndResetRecordedFn resetRecorded = nullptr;
};

World& world() {
  static World* w = [] {
    auto* w = new World;
    w->dataDir = lkvtest::makeTempDir("data");
    xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale_" LKV_EDITION, "UserDefinedDir", w->dataDir);
    xplSetInstallDir(lkvtest::installDir());
    lkvtest::writeFile(w->dataDir + "/larkvale.conf", "lkv.instance.Pie64.graphics_engine=\"pga\"\n");
    EXPECT_EQ(confInit(w->dataDir + "/larkvale.conf", false, false), 0);
    EXPECT_EQ(confSetCurrentInstance("Pie64"), 0);
    EXPECT_EQ(grLibInit(nullptr, 0, 0, 640, 480, "Pie64", "plus", &w->imgd, &w->tmap), 0);
    Xlib lib("KV-Opengl-Native.dll");
    w->getRecorded = reinterpret_cast<RndGetRecordedFn>(lib.resolve("rndGetRecorded"));
    w->resetRecorded = reinterpret_cast<RndResetRecordedFn>(lib.resolve("rndResetRecorded"));
    return w;
  }();
  return *w;
}

// A German locale made for this process: its numbers use a decimal comma. Empty when it cannot be made.
std::string germanLocale() {
  static const std::string name = [] {
    const std::string dir = lkvtest::makeTempDir("locales");
    const std::string command = "localedef -i de_DE -f UTF-8 " + dir + "/de_DE.UTF-8 >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0 && !fs::exists(dir + "/de_DE.UTF-8")) return std::string();
    setenv("LOCPATH", dir.c_str(), 1);
    return std::string("de_DE.UTF-8");
  }();
  return name;
}

// Which copy a file is: S = shared folder.
enum Place { kUser, kCreator, kShare };

struct File {
  Place place;
  std::string text;
};

struct Case {
  const char* what;
  std::vector<File> files;
  std::string csid;          // with sharePackage = kPkg; empty: no share
  bool clipForge = true;
  bool germanNumbers = false;
  std::string package = kPkg;
  int32_t mode;              // what the renderer gets
  float hueAdjustment;       // and this parameter
  std::string error;         // an E line of gfilter that must come ("" : none may)
  std::string warning;       // a W line of gfilter that must come
  std::string sharePackage = kPkg;
};

class Gfilter : public ::testing::Test {
 protected:
  void SetUp() override {
    World& w = world();
    shared_ = utlGetSharedFolderDir();
    fs::remove_all(shared_);
    ASSERT_EQ(confSetBool("lkv.feature.clip_forge", true), 0);
    {
      std::lock_guard<std::recursive_mutex> guard(g_gfilter.lock);
      g_gfilter.csid.clear();
      g_gfilter.sharePackage.clear();
      g_gfilter.package.clear();
    }
    gfilterInit();
    w.resetRecorded();
  }

  std::string pathOf(Place place, const std::string& package, const std::string& csid) {
    const std::string file = package + ".filter";
    switch (place) {
      case kUser: return shared_ + "Gfilter/" + file;
      case kCreator: return shared_ + "CsUsers/" + xcsUserGetHash() + "/Gfilter/" + file;
      case kShare: return shared_ + "Share/" + csid + "/Gfilter/" + file;
    }
    return {};
  }
  void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    lkvtest::writeFile(path, text);
  }
  RndRecorded recorded() {
    RndRecorded r{};
    world().getRecorded(&r);
    return r;
  }
  // The value of the last call of entry 24 for `name`.
  std::optional<float> param(const RndRecorded& r, const std::string& name) {
    for (int k = r.filterParamCount - 1; k >= 0; --k)
      if (name == r.filterParamNames[k]) return r.filterParamValues[k];
    return std::nullopt;
  }

  std::string shared_;
};

const char* kHalfTurn = "1 0.5 1 1 1 0 1 1 0";

TEST_F(Gfilter, FilesInTheirPlacesReachTheRenderer) {
  const std::string blanks(70 * 1024, ' ');
  const Case cases[] = {
      {"user copy", {{kUser, kHalfTurn}}, "", true, false, kPkg, 1, 0.5f, "", ""},
      {"eight numbers", {{kUser, "1 0.5 1 1 1 0 1 1"}}, "", true, false, kPkg, 0, 0, "sscanf_s failed for ", ""},
      {"nan", {{kUser, "1 nan 1 1 1 0 1 1 0"}}, "", true, false, kPkg, 0, 0, "sscanf_s failed for ", ""},
      {"inf", {{kUser, "1 0 1 1 1 inf 1 1 0"}}, "", true, false, kPkg, 0, 0, "sscanf_s failed for ", ""},
      {"signs, tabs, line breaks and trailing text", {{kUser, "\t+2\n-0.25 1 1 1\r\n0 1 1 0 and more"}}, "", true,
       false, kPkg, 2, -0.25f, "", ""},
      {"creator copy before the user's", {{kUser, kHalfTurn}, {kCreator, "3 0.25 1 1 1 0 1 1 0"}}, "", true, false,
       kPkg, 3, 0.25f, "", ""},
      {"shared copy", {{kShare, "4 0.75 1 1 1 0 1 1 0"}, {kUser, kHalfTurn}}, "c42", true, false, kPkg, 4, 0.75f, "", ""},
      {"missing shared copy: no fallback", {{kUser, kHalfTurn}, {kCreator, kHalfTurn}}, "c42", true, false, kPkg, 0,
       0, "", ""},
      {"a share of another package", {{kUser, kHalfTurn}}, "c42", true, false, kPkg, 1, 0.5f, "", "", kOther},
      {"no copy: silent", {}, "", true, false, kPkg, 0, 0, "", ""},
      {"comma-decimal locale", {{kUser, kHalfTurn}}, "", true, true, kPkg, 1, 0.5f, "", ""},
      {"numbers after 70 KiB of blanks", {{kUser, blanks + kHalfTurn}}, "", true, false, kPkg, 0, 0,
       "sscanf_s failed for ", " bytes; only its first 65536 are read"},
      {"refused package", {}, "", true, false, "../x", 0, 0, "refused package name \"../x\"", ""},
      {"refused share id", {}, "../..", true, false, kPkg, 0, 0, "refused name \"../..\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    for (const File& f : c.files) write(pathOf(f.place, kPkg, c.csid), f.text);
    if (c.files.empty() && c.package == "../x") write(shared_ + "x.filter", kHalfTurn);
    if (!c.csid.empty()) gfilterOnGetShareData(c.csid, c.sharePackage);
    std::string oldLocale = std::setlocale(LC_NUMERIC, nullptr);
    if (c.germanNumbers) {
      if (germanLocale().empty() || !std::setlocale(LC_NUMERIC, germanLocale().c_str())) {
        ADD_FAILURE() << "no German locale could be made";
        continue;
      }
      float check = 0;
      // The locale reads numbers with a comma: what a scanf-based reader would have got wrong.
      EXPECT_EQ(std::sscanf("0.5", "%f", &check), 1);
      EXPECT_EQ(check, 0.0f);
    }
    lkvtest::LogCapture log;
    gfilterOnActivityDisplayed(c.package);
    std::setlocale(LC_NUMERIC, oldLocale.c_str());

    const RndRecorded r = recorded();
    EXPECT_EQ(r.filterMode, c.mode);
    EXPECT_STREQ(r.calls, "filter param param param param param param param param");
    const char* names[] = {"blue", "brightness", "contrast", "green", "hueAdjustment", "red", "saturation", "tint"};
    ASSERT_EQ(r.filterParamCount, 8);
    for (int k = 0; k < 8; ++k) EXPECT_STREQ(r.filterParamNames[k], names[k]);
    EXPECT_EQ(param(r, "hueAdjustment"), c.hueAdjustment);
    EXPECT_EQ(param(r, "red"), 1.0f);
    EXPECT_TRUE(log.contains(XLOG_I, "gfilterOnActivityDisplayed: package " + c.package));
    if (c.error.empty())
      EXPECT_TRUE(log.at(XLOG_E).empty()) << log.at(XLOG_E).front();
    else
      EXPECT_TRUE(log.contains(XLOG_E, c.error)) << log.text(XLOG_TAG_GFILTER) << log.text(XLOG_TAG_UTL);
    if (c.warning.empty())
      EXPECT_TRUE(log.at(XLOG_W).empty()) << log.at(XLOG_W).front();
    else
      EXPECT_TRUE(log.contains(XLOG_W, c.warning)) << log.text(XLOG_TAG_GFILTER);
  }
}

// The error line names the file read.
TEST_F(Gfilter, ParseErrorNamesThePath) {
  const std::string path = pathOf(kUser, kPkg, "");
  write(path, "1 2");
  lkvtest::LogCapture log(XLOG_TAG_GFILTER);
  gfilterOnActivityDisplayed(kPkg);
  EXPECT_EQ(log.at(XLOG_E), std::vector<std::string>{"sscanf_s failed for " + path});
}

// The guest can put a FIFO where the filter file goes, or a link to a file of the host: its open must
// not wait for a writer with the filter lock held, and no link below the shared folder is followed.
TEST_F(Gfilter, APipeOrALinkInTheFilesPlaceIsRefusedWithoutWaiting) {
  const std::string path = pathOf(kUser, kPkg, "");
  const std::string outside = lkvtest::makeTempDir("outside") + "/filter";
  lkvtest::writeFile(outside, kHalfTurn);
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  {
    lkvtest::LogCapture log(XLOG_TAG_GFILTER);
    gfilterOnActivityDisplayed(kPkg);
    EXPECT_EQ(log.at(XLOG_E), std::vector<std::string>{path + " refused: not a regular file"});
    EXPECT_EQ(recorded().filterMode, 0);
  }
  fs::remove(path);
  fs::create_symlink(outside, path);
  lkvtest::LogCapture log(lkvtest::kLogAnyTag, XLOG_E);
  gfilterOnActivityDisplayed(kPkg);
  EXPECT_TRUE(log.contains(XLOG_E, "refused"));
  EXPECT_EQ(recorded().filterMode, 0);
}

TEST_F(Gfilter, ShareDataAndTheCreatorGate) {
  write(pathOf(kUser, kPkg, ""), kHalfTurn);
  write(pathOf(kShare, kPkg, "c7"), "5 0.125 1 1 1 0 1 1 0");
  gfilterOnActivityDisplayed(kPkg);
  EXPECT_EQ(recorded().filterMode, 1);

  // Share id "0" for the front package: applied at once, with the gate closed: mode 0, nothing read,
  // the parameters of the last load kept.
  world().resetRecorded();
  gfilterOnGetShareData("0", kPkg);
  RndRecorded r = recorded();
  EXPECT_EQ(r.filterMode, 0);
  EXPECT_EQ(param(r, "hueAdjustment"), 0.5f);
  EXPECT_FALSE(gfilterIsEnabledFor(kPkg));
  EXPECT_TRUE(gfilterIsEnabledFor(kOther));
  // "0" again changes nothing at once.
  world().resetRecorded();
  gfilterOnGetShareData("0", kPkg);
  EXPECT_EQ(recorded().calls[0], '\0');

  // A new share applies at the next displayed activity only.
  gfilterOnGetShareData("c7", kPkg);
  EXPECT_EQ(recorded().calls[0], '\0');
  gfilterOnActivityDisplayed(kPkg);
  r = recorded();
  EXPECT_EQ(r.filterMode, 5);
  EXPECT_EQ(param(r, "hueAdjustment"), 0.125f);

  // The feature switched off: mode 0, the last parameters.
  ASSERT_EQ(confSetBool("lkv.feature.clip_forge", false), 0);
  world().resetRecorded();
  gfilterOnActivityDisplayed(kPkg);
  r = recorded();
  EXPECT_EQ(r.filterMode, 0);
  EXPECT_EQ(param(r, "hueAdjustment"), 0.125f);
  EXPECT_EQ(r.filterParamCount, 8);
}

// An activity shown before the start-up's init: its filter reaches the renderer with the init.
TEST_F(Gfilter, InitAppliesThePackageShownBeforeIt) {
  write(pathOf(kUser, kPkg, ""), kHalfTurn);
  gfilterOnActivityDisplayed(kPkg);
  world().resetRecorded();
  gfilterInit();
  const RndRecorded r = recorded();
  EXPECT_EQ(r.filterMode, 1);
  EXPECT_EQ(param(r, "hueAdjustment"), 0.5f);
  EXPECT_EQ(r.filterParamCount, 8);
}

}  // namespace
