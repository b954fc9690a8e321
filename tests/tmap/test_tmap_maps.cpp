// Texture and sprite map files: places, precedence, reading rules and refused names.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "conf/conf.h"
#include "log_capture.h"
#include "test_support.h"
#include "tmap/tmap.h"
#include "utl/utl.h"
#include "xcs/xcs.h"
#include "xpl/xpl.h"

namespace {

namespace fs = std::filesystem;

// A plain pointer, so a concatenation that starts from a string literal has to wrap one side in
// std::string before adding it.
const char* kPkg = "com.example.game";

// Gives each test an empty shared folder and a cleared g_tmap, while the configuration is set up
// once and shared. Tests write map files under shared_, call the loaders and read the result from
// g_tmap.images.
class TmapMaps : public ::testing::Test {
 protected:
  void SetUp() override {
    // The static runs confInit for the first test and keeps the result, so a failed start also
    // stops the later tests at the assert below.
    static const bool confReady = [] {
      const std::string data = lkvtest::makeTempDir("data");
      lkvtest::writeFile(data + "/larkvale.conf", "");
      return confInit(data + "/larkvale.conf", false, false) == 0;
    }();
    ASSERT_TRUE(confReady);
    // Set again for every test because ActivityAndShareDataDecideWhenToLoad leaves the switch off,
    // and with it off an activity loads nothing.
    ASSERT_EQ(confSetBool("lkv.feature.clip_forge", true), 0);
    shared_ = lkvtest::makeTempDir("shared");
    tmapSetSharedFolder(shared_);
    std::lock_guard<std::recursive_mutex> guard(g_tmap.lock);
    g_tmap.images.clear();
    // Must be empty for the tests that call the loaders directly: a load for a package other than
    // the one recorded here installs nothing.
    g_tmap.currentPackage.clear();
    g_tmap.csid.clear();
    g_tmap.sharePackage.clear();
  }

  // The path counts from shared_ and its parent folders are made first. Tests call this again on
  // the same path to change a file between two loads.
  void write(const std::string& relative, const std::string& text) {
    fs::create_directories(fs::path(shared_ + "/" + relative).parent_path());
    lkvtest::writeFile(shared_ + "/" + relative, text);
  }
  void writeTextureMap(const std::string& text) { write(std::string("Tmap/UserFiles/") + kPkg + "/texturemap.cfg", text); }
  // Writes the signed-in creator's copy, found by the user hash. It is the one read unless csid
  // and sharePackage point this package at a share.
  void writeUserSpriteMap(const std::string& text) {
    write("CsUsers/" + xcsUserGetHash() + "/Tmap/" + kPkg + "/spritemap.cfg", text);
  }
  // Gives null past the end of the list. The object belongs to g_tmap.images and a texture map
  // load rebuilds that list, so ask again after each load instead of keeping the pointer.
  TmapImage* image(size_t i) { return i < g_tmap.images.size() ? g_tmap.images[i].get() : nullptr; }

  std::string shared_;
};

TEST_F(TmapMaps, SourcesReadWithCrcFormsAndRectangleCheck) {
  // The first rectangle touches both far edges and is still valid: 8 + 56 = 64 and 8 + 24 = 32.
  // The others break one rule each: zero width, 60 + 5 = 65 over 64, 30 + 3 = 33 over 32, an x + w
  // too large for a 32-bit int, and a negative x.
  writeTextureMap(R"({"images": [{"imageId": "a", "flip": true, "sources": [
      {"textureCrcSW": "0x1A", "textureCrcHW": "0xdeadBEEF", "width": 64, "height": 32, "x": 8, "y": 8, "w": 56, "h": 24},
      {"textureCrcSW": "1A", "width": 64, "height": 32, "w": 0, "h": 4},
      {"textureCrcSW": "0X1A", "width": 64, "height": 32, "x": 60, "w": 5, "h": 1},
      {"width": 64, "height": 32, "y": 30, "w": 1, "h": 3},
      {"textureCrcSW": "0x1", "width": 2147483647, "height": 1, "x": 2147483647, "w": 2147483647, "h": 1},
      {"width": 4, "height": 4, "x": -1, "w": 2, "h": 2}]},
      {"imageId": "b"}]})");
  ASSERT_TRUE(tmapLoadTextureMapCfg(kPkg));
  ASSERT_EQ(g_tmap.images.size(), 2u);
  const TmapImage& a = *image(0);
  EXPECT_EQ(a.imageId, "a");
  EXPECT_TRUE(a.flip);
  EXPECT_TRUE(a.original);
  ASSERT_EQ(a.sources.size(), 6u);
  struct Expect { uint32_t crc; bool valid; };
  // A checksum needs the lowercase "0x" prefix: "0x1A" reads as 26, while "1A", "0X1A" and a
  // missing key all give 0. Neither that nor a bad rectangle drops the source; it stays in the
  // list, and valid reflects the rectangle.
  const Expect expect[] = {{26, true}, {0, false}, {0, false}, {0, false}, {1, false}, {0, false}};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(a.sources[i]->textureCrcSW, expect[i].crc) << i;
    EXPECT_EQ(a.sources[i]->valid, expect[i].valid) << i;
    EXPECT_TRUE(a.sources[i]->pending) << i;
  }
  EXPECT_EQ(a.sources[0]->textureCrcHW, 0xDEADBEEFu);
  EXPECT_EQ(a.sources[0]->x, 8);
  EXPECT_EQ(a.sources[0]->h, 24);
  // Both flip and sources may be left out; the image is then kept with false and an empty list.
  EXPECT_FALSE(image(1)->flip);
  EXPECT_TRUE(image(1)->sources.empty());
}

TEST_F(TmapMaps, ReadErrorsStopTheLoadKeepingEarlierImages) {
  // kept is the number of images in the list after the load. An image that fails part way is not
  // added and those after it are not reached, so a bad "b" between "a" and "c" leaves 1.
  struct Case { const char* text; bool result; size_t kept; };
  const Case cases[] = {
      {R"({"images": [{"imageId": "a"}, {"imageId": "b", "sources": [{"width": 64.0}]}, {"imageId": "c"}]})", false, 1},
      {R"({"images": [{"imageId": "a"}, {"flip": true}]})", false, 1},
      {R"({"images": [{"imageId": "a", "flip": "yes"}]})", false, 0},
      {R"({"images": {}})", false, 0},
      {R"([1, 2])", false, 0},
      {R"({"images": [)", false, 0},
      {R"(null)", false, 0},
      {R"({"other": 1})", false, 0},
      {R"({"images": []})", true, 0},
  };
  for (const Case& c : cases) {
    writeTextureMap(c.text);
    // A new capture for each case, since several cases log the same line and an earlier one must
    // not satisfy a later check.
    lkvtest::LogCapture log;
    EXPECT_EQ(tmapLoadTextureMapCfg(kPkg), c.result) << c.text;
    EXPECT_EQ(g_tmap.images.size(), c.kept) << c.text;
    // A file holding null and an object without "images" also fail to load, but without the parse
    // error line. An array at the top, or "images" of the wrong type, does log it.
    const bool parseError = !c.result && std::string(c.text) != "null" && std::string(c.text) != R"({"other": 1})";
    EXPECT_EQ(log.contains(XLOG_E, std::string("tmapLoadTextureMapCfg : failed to parse json cfg: package ") + kPkg),
              parseError)
        << c.text;
  }
}

TEST_F(TmapMaps, MissingTextureMapEmptiesTheListAndSaysSo) {
  // Fills the list first, so that finding it empty later shows the failed load cleared it.
  writeTextureMap(R"({"images": [{"imageId": "a"}]})");
  ASSERT_TRUE(tmapLoadTextureMapCfg(kPkg));
  lkvtest::LogCapture log;
  EXPECT_FALSE(tmapLoadTextureMapCfg("com.example.other"));
  EXPECT_TRUE(g_tmap.images.empty());
  EXPECT_TRUE(log.contains(XLOG_E, "tmapLoadTextureMapCfg: texturemap cfg file " + shared_ +
                                       "/Tmap/UserFiles/com.example.other/texturemap.cfg not exist"));
}

TEST_F(TmapMaps, SpriteMapAppliesToEveryImageOfTheIdLaterEntriesWin) {
  writeTextureMap(R"({"images": [{"imageId": "a"}, {"imageId": "b"}, {"imageId": "a"}, {"imageId": "c"}]})");
  // The second entry for "a" omits isGif. The flag must end up false, which shows that a later
  // entry replaces the whole setting instead of merging with the earlier one. The id "zzz" matches
  // no image and does not fail the load.
  writeUserSpriteMap(R"({"images": [{"imageId": "a", "sprite": "one", "isGif": true},
      {"imageId": "b", "sprite": "two", "original": true}, {"imageId": "a", "sprite": "three"},
      {"imageId": "zzz", "sprite": "four"}]})");
  ASSERT_TRUE(tmapLoadTextureMapCfg(kPkg));
  lkvtest::LogCapture log;
  ASSERT_TRUE(tmapLoadSpriteMapCfg(kPkg));
  for (size_t i : {0u, 2u}) {
    EXPECT_EQ(image(i)->sprite, "three");
    EXPECT_FALSE(image(i)->original);
    EXPECT_FALSE(image(i)->isGif);
  }
  EXPECT_EQ(image(1)->sprite, "two");
  EXPECT_TRUE(image(1)->original);
  // No entry names "c", so it keeps the defaults from the texture map load: no sprite and original
  // set.
  EXPECT_EQ(image(3)->sprite, "");
  EXPECT_TRUE(image(3)->original);
  EXPECT_TRUE(log.contains(XLOG_I, "tmapFindSpriteMapCfgPath: cs user spritemapCfgFile = " + shared_ + "/CsUsers/"));
}

// A map file of many entries: the images past the bound are left out with one W line, and the sprite
// map's entries find their images by id (each image of an id, later entries winning) however many.
TEST_F(TmapMaps, ManyEntriesAreBoundedAndAppliedByIdInOnePass) {
  const size_t n = kTmapMaxMapEntries + 500;
  std::string textures = R"({"images": [)", sprites = R"({"images": [)";
  for (size_t k = 0; k < n; ++k) {
    textures += (k ? "," : "") + fmt::format(R"({{"imageId": "i{}"}})", k % 2000);
    // Doubled braces are fmt's escape for a literal brace. Ids repeat after 2000 entries while
    // sprite names stay unique, so the name found on an image tells which entry won.
    sprites += (k ? "," : "") + fmt::format(R"({{"imageId": "i{}", "sprite": "s{}", "isGif": true}})", k % 2000, k);
  }
  writeTextureMap(textures + "]}");
  writeUserSpriteMap(sprites + "]}");
  lkvtest::LogCapture log;
  ASSERT_TRUE(tmapLoadTextureMapCfg(kPkg));
  ASSERT_TRUE(tmapLoadSpriteMapCfg(kPkg));
  ASSERT_EQ(g_tmap.images.size(), kTmapMaxMapEntries);
  // Two lines because each loader applies the bound to its own file and warns once.
  EXPECT_EQ(log.count(XLOG_W, "entries; only the first " + std::to_string(kTmapMaxMapEntries) + " are used"), 2);
  // Entries k and k + 2000 name one id: the last used entry of each id wins, on every image of it.
  const size_t last = kTmapMaxMapEntries - 1;
  // Covers both ends of the first run of ids, the first repeat and the last image kept. The bound
  // has to exceed 2000, or image(2000) would be null.
  for (size_t k : {size_t(0), size_t(1999), size_t(2000), last}) {
    const size_t id = k % 2000;
    // Climbs in steps of 2000 to the last used entry with this id. With a bound of 5000, for
    // example, last is 4999 and id 0 goes 0, 2000, 4000, so "s4000" wins.
    size_t winner = id;
    while (winner + 2000 <= last) winner += 2000;
    EXPECT_EQ(image(k)->sprite, "s" + std::to_string(winner)) << k;
    EXPECT_TRUE(image(k)->isGif);
  }
}

TEST_F(TmapMaps, SpriteMapErrorKeepsValuesAppliedBefore) {
  writeTextureMap(R"({"images": [{"imageId": "a"}, {"imageId": "b"}]})");
  // The entry for "b" has no sprite, which is an error. The load returns false, yet "a" was
  // already updated and is not rolled back.
  writeUserSpriteMap(R"({"images": [{"imageId": "a", "sprite": "one"}, {"imageId": "b"}]})");
  ASSERT_TRUE(tmapLoadTextureMapCfg(kPkg));
  lkvtest::LogCapture log;
  EXPECT_FALSE(tmapLoadSpriteMapCfg(kPkg));
  EXPECT_EQ(image(0)->sprite, "one");
  EXPECT_TRUE(image(1)->original);
  EXPECT_TRUE(log.contains(XLOG_E, "tmapLoadSpriteMapCfg : failed to parse json cfg"));
}

TEST_F(TmapMaps, SharedCopyTakesPrecedenceWithoutFallback) {
  writeTextureMap(R"({"images": [{"imageId": "a"}]})");
  writeUserSpriteMap(R"({"images": [{"imageId": "a", "sprite": "mine"}]})");
  std::string path;
  {
    std::lock_guard<std::recursive_mutex> guard(g_tmap.lock);
    g_tmap.csid = "0";
    g_tmap.sharePackage = kPkg;
  }
  // The shared copy under the folder "0" is missing: no sprite, no fallback, no error line.
  lkvtest::LogCapture log;
  EXPECT_FALSE(tmapFindSpriteMapCfgPath(kPkg, &path));
  // The path is filled in even though the call fails, so the caller can tell which file was looked
  // for.
  EXPECT_EQ(path, shared_ + "/Share/0/Tmap/" + kPkg + "/spritemap.cfg");
  EXPECT_TRUE(log.at(XLOG_E).empty());
  ASSERT_TRUE(tmapLoadTextureMapCfg(kPkg));
  EXPECT_FALSE(tmapLoadSpriteMapCfg(kPkg));
  EXPECT_EQ(image(0)->sprite, "");

  write(std::string("Share/0/Tmap/") + kPkg + "/spritemap.cfg", R"({"images": [{"imageId": "a", "sprite": "shared"}]})");
  // The texture map is not loaded again here: a sprite map load updates the images already in the
  // list.
  EXPECT_TRUE(tmapLoadSpriteMapCfg(kPkg));
  EXPECT_EQ(image(0)->sprite, "shared");
  EXPECT_TRUE(log.contains(XLOG_I, "tmapFindSpriteMapCfgPath: share spritemapCfgFile = " + path));

  // A share for another package leaves this one with the signed-in creator's copy.
  g_tmap.sharePackage = "com.example.other";
  // csid is still "0"; the package mismatch alone is enough to set the share aside.
  EXPECT_TRUE(tmapLoadSpriteMapCfg(kPkg));
  EXPECT_EQ(image(0)->sprite, "mine");
}

TEST_F(TmapMaps, MissingUserSpriteMapIsAnError) {
  writeTextureMap(R"({"images": [{"imageId": "a"}]})");
  ASSERT_TRUE(tmapLoadTextureMapCfg(kPkg));
  lkvtest::LogCapture log;
  EXPECT_FALSE(tmapLoadSpriteMapCfg(kPkg));
  // Unlike a missing share, a missing creator's copy logs an error. Nothing follows "csid = "
  // because SetUp cleared it.
  EXPECT_TRUE(log.contains(XLOG_E, "tmapFindSpriteMapCfgPath: spritemap cfg file not exist: g_tmap.csid = , xcsUserGetHash = " +
                                       xcsUserGetHash()));
}

TEST_F(TmapMaps, OutsideNamesAreRefused) {
  for (const char* bad : {"..", ".", "", "a/b", "a\\b"}) EXPECT_FALSE(utlIsSafeComponent(bad)) << bad;
  // The explicit length keeps the embedded zero byte; built from a plain literal the string would
  // end at "a" and pass.
  EXPECT_FALSE(utlIsSafeComponent(std::string("a\0b", 3)));
  EXPECT_TRUE(utlIsSafeComponent("sprite_01.png"));

  EXPECT_EQ(tmapSpritePath("../x"), "");
  EXPECT_EQ(tmapSpritePath(".."), "");
  // Nothing exists at this path yet, so a well-formed name is enough to get one.
  EXPECT_EQ(tmapSpritePath("ok"), shared_ + "/Tmap/Resources/ok/sprite");
  // A link inside the folder that leads out of it.
  fs::create_directories(shared_ + "/Tmap/Resources");
  fs::create_directory_symlink("/tmp", shared_ + "/Tmap/Resources/out");
  // "out" is an acceptable name in itself, so the refusal has to come from where the link leads.
  EXPECT_EQ(tmapSpritePath("out"), "");

  // Packages follow the package grammar; csid and hash are single components.
  EXPECT_FALSE(tmapLoadTextureMapCfg("../../etc"));
  EXPECT_FALSE(tmapLoadTextureMapCfg("com.example/../x"));
  std::string path;
  g_tmap.csid = "../0";
  // The package must match the share, otherwise csid would not be used and its bad value would go
  // untested.
  g_tmap.sharePackage = kPkg;
  EXPECT_FALSE(tmapFindSpriteMapCfgPath(kPkg, &path));
  // A refused name leaves the path empty, whereas a share file that is merely missing still
  // reports its path.
  EXPECT_EQ(path, "");

  // A sprite name with a separator is not applied; the image keeps the guest's texture.
  g_tmap.csid.clear();
  writeTextureMap(R"({"images": [{"imageId": "a"}, {"imageId": "b"}]})");
  writeUserSpriteMap(R"({"images": [{"imageId": "a", "sprite": "../x"}, {"imageId": "b", "sprite": "fine"}]})");
  ASSERT_TRUE(tmapLoadTextureMapCfg(kPkg));
  lkvtest::LogCapture log;
  // A refused sprite name skips that entry without failing the load, so "b" after it still gets
  // its sprite.
  EXPECT_TRUE(tmapLoadSpriteMapCfg(kPkg));
  EXPECT_EQ(image(0)->sprite, "");
  EXPECT_EQ(image(1)->sprite, "fine");
  EXPECT_TRUE(log.contains(XLOG_E, "refused sprite name \"../x\""));
}

// A load that finishes after another game was shown installs nothing of its package: neither its
// images nor its sprites land on the game shown.
TEST_F(TmapMaps, ALoadOfAGameNoLongerShownInstallsNothing) {
  writeTextureMap(R"({"images": [{"imageId": "a"}]})");
  writeUserSpriteMap(R"({"images": [{"imageId": "a", "sprite": "one"}]})");
  tmapOnActivityDisplayed(kPkg, false);
  ASSERT_EQ(image(0)->sprite, "one");
  g_tmap.currentPackage = "com.example.other";  // shown while the loads below read their files
  // Both files now differ from what is installed, so a stray load would show up as a second image
  // or as sprite "two".
  writeTextureMap(R"({"images": [{"imageId": "a"}, {"imageId": "b"}]})");
  writeUserSpriteMap(R"({"images": [{"imageId": "a", "sprite": "two"}]})");
  EXPECT_FALSE(tmapLoadTextureMapCfg(kPkg));
  EXPECT_FALSE(tmapLoadSpriteMapCfg(kPkg));
  EXPECT_EQ(g_tmap.images.size(), 1u);
  EXPECT_EQ(image(0)->sprite, "one");
}

TEST_F(TmapMaps, ActivityAndShareDataDecideWhenToLoad) {
  writeTextureMap(R"({"images": [{"imageId": "a"}]})");
  writeUserSpriteMap(R"({"images": [{"imageId": "a", "sprite": "one"}]})");
  lkvtest::LogCapture log;
  tmapOnActivityDisplayed(kPkg, false);
  EXPECT_TRUE(log.contains(XLOG_I, std::string("[tmapOnActivityDisplayed] package:") + kPkg + ", force:false"));
  ASSERT_EQ(image(0)->sprite, "one");

  // The same package without force changes nothing; with force both files are read again.
  writeUserSpriteMap(R"({"images": [{"imageId": "a", "sprite": "two"}]})");
  tmapOnActivityDisplayed(kPkg, false);
  EXPECT_EQ(image(0)->sprite, "one");
  tmapOnActivityDisplayed(kPkg, true);
  EXPECT_EQ(image(0)->sprite, "two");

  // Shared data other than "0" waits for the next load; "0" reloads at once from Share/0.
  write(std::string("Share/7/Tmap/") + kPkg + "/spritemap.cfg", R"({"images": [{"imageId": "a", "sprite": "seven"}]})");
  tmapOnGetShareData("7", kPkg);
  EXPECT_TRUE(log.contains(XLOG_I, std::string("[tmapOnGetShareData] csid:7, pkg:") + kPkg));
  EXPECT_EQ(image(0)->sprite, "two");
  tmapOnGetShareData("0", kPkg);
  EXPECT_EQ(g_tmap.csid, "0");
  // The reload rebuilt the images, which dropped "two", and the missing share does not fall back
  // to the creator's copy.
  EXPECT_EQ(image(0)->sprite, "");  // Share/0 has no spritemap.cfg

  // The feature switch off: nothing is loaded.
  ASSERT_EQ(confSetBool("lkv.feature.clip_forge", false), 0);
  tmapOnActivityDisplayed("com.example.other", true);
  EXPECT_EQ(g_tmap.currentPackage, kPkg);
}

}  // namespace
