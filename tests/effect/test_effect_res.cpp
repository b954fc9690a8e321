// Creator effect files: which copy wins, what a package's files load into, the image list, the marker
// and the writers, on folder trees made per case.
#include <sys/stat.h>

#include <boost/json.hpp>

#include <functional>

#include "effect_test_world.h"
#include "log_capture.h"
#include "xcs/xcs.h"

namespace {

using namespace effecttest;

// One event with a non-empty condition and a TakeScreenshot of 0, so describe() gives it a "?" and
// no "!".
const std::string kResEvents = R"({"Events": [{"Name": "hit", "EnableCondition": "coin", "TakeScreenshot": 0}]})";
// "fire" is both a candidate and active, but it shows up between the braces just in the cases that
// also make a folder for it under a Resources folder.
const std::string kResEffects = R"({"hit": {"Candidate": ["fire"], "Active": ["fire"]}})";

// The loaded table in one line: "event[condition?]{effect ids}(active)" per event, in file order.
std::string describe(const EffectEventTable& table) {
  // For kResEvents and kResEffects with a fire folder present the result is "hit?{fire,}(fire,) ";
  // a table without events gives "".
  std::string out;
  for (const auto& e : table.ordered) {
    out += e->name + (e->condition ? "?" : "") + (e->takeScreenshot ? "!" : "") + "{";
    std::vector<std::string> ids;
    for (const auto& [id, desc] : e->effects) ids.push_back(id);
    // Sorted so that the expected text does not hang on the order the effects are stored in; the
    // active ids below keep their order, since that order is part of what is checked.
    std::sort(ids.begin(), ids.end());
    for (const std::string& id : ids) out += id + ",";
    out += "}(";
    for (const std::string& id : e->active) out += id + ",";
    out += ") ";
  }
  return out;
}

// Adds nothing to EffectWorld; the name of its own gives these cases their own suite.
class EffectRes : public EffectWorld {};

// Each case is a whole folder tree: it is written into an emptied shared folder, loaded once, and
// checked by the line describe() makes of the table and by one log line.
TEST_F(EffectRes, PackageFilesLoadWithTheirPrecedence) {
  // The places a package's file can lie in. As the cases show, the creator account's copy wins
  // over the user's and the user's over the package's own; a share counts just when it is for the
  // package being loaded.
  const std::string user = "Effects/UserFiles/" + kPkg + "/";
  const std::string own = "Effects/" + kPkg + "/";
  const std::string shared = "Share/s1/Effects/" + kPkg + "/";
  const std::string creator = "CsUsers/" + xcsUserGetHash() + "/Effects/" + kPkg + "/";
  // Paths in the tree are relative to the shared folder. An empty table text means that no event
  // may be loaded, while an empty log text means that no line is looked for.
  struct Case {
    const char* what;
    std::map<std::string, std::string> tree;
    std::string sharePackage;  // the share "s1" is for this package ("" : no share)
    std::string table;
    std::string logged;  // a line that must come
  } cases[] = {
      {"no files anywhere", {}, "", "", "[effectResLoadEvents] [events.cfg] for [" + kPkg + "] not usable!"},
      {"the package's own files",
       {{own + "events.cfg", kResEvents}, {own + "effects.cfg", kResEffects}, {"Effects/Resources/fire/desc.cfg", "{}"}},
       "", "hit?{fire,}(fire,) ", "[effectResLoadEffectForEvent] Found [1] effects for [hit], [1] exist, [1] actived!"},
      {"Enabled false turns the package off",
       {{own + "events.cfg", kResEvents}, {own + "event_data.cfg", R"({"Enabled": false})"}}, "", "",
       "Effect for [" + kPkg + "] disabled!"},
      {"Enabled 0 is no false", {{own + "events.cfg", kResEvents}, {own + "event_data.cfg", R"({"Enabled": 0})"}}, "",
       "hit?{}() ", "[effectResLoadEffects] [effects.cfg] for [" + kPkg + "] not usable!"},
      {"the user's copy over the package's",
       {{own + "events.cfg", kResEvents}, {user + "events.cfg", R"({"Events": [{"Name": "mine"}]})"}}, "", "mine{}() ",
       "Try to load json file [" + shared_ + "/" + user + "events.cfg]"},
      {"the creator account's copy over the user's",
       {{user + "events.cfg", kResEvents}, {creator + "events.cfg", R"({"Events": [{"Name": "made"}]})"}}, "",
       "made{}() ", ""},
      {"a share with only events.cfg: no effects from elsewhere",
       {{shared + "events.cfg", R"({"Events": [{"Name": "shared", "EnableCondition": "a"}]})"},
        {own + "effects.cfg", R"({"shared": {"Candidate": ["fire"]}})"}, {"Effects/Resources/fire/x", ""}},
       kPkg, "shared?{}() ", "[effectResLoadEffects] [effects.cfg] for [" + kPkg + "] not usable!"},
      {"a share's events.cfg missing: the next copy",
       {{own + "events.cfg", kResEvents}, {own + "effects.cfg", kResEffects}, {"Effects/Resources/fire/x", ""}}, kPkg,
       "hit?{}() ", ""},
      {"a share for another package is not looked at",
       {{shared + "events.cfg", R"({"Events": [{"Name": "shared"}]})"}, {own + "events.cfg", kResEvents}}, kOther,
       "hit?{}() ", ""},
      {"two events of one name: the first stays, elements that are no objects are skipped",
       {{own + "events.cfg", R"({"Events": [5, {"Name": "a", "TakeScreenshot": 2}, {"Name": "a"}, {"Name": "b",
          "TakeScreenshot": true, "EnableCondition": ""}]})"}},
       "", "a!{}() b{}() ", "[effectResLoadEvents] Found [2] events!"},
      {"ids as strings or objects with a string Id",
       {{own + "events.cfg", kResEvents},
        {own + "effects.cfg", R"({"hit": {"Active": ["fire", {"Id": "smoke"}, 5, {"Id": 3}, ""],
                                            "Candidate": ["fire", "gone"]}})"},
        {"Effects/UserFiles/Resources/fire/x", ""}},
       "", "hit?{fire,}(fire,smoke,) ", "Found [2] effects for [hit], [1] exist, [2] actived!"},
      {"no Events array", {{own + "events.cfg", R"({"Events": {}})"}}, "", "",
       "[effectResLoadEvents] Array [Events] not found!"},
      {"a broken events file", {{own + "events.cfg", "{"}}, "", "", "Parse json failed with ["},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, a file of an earlier case, such as a user's copy that wins, would decide the
    // result of a later one.
    fs::remove_all(shared_);
    files(c.tree);
    // Called for cases without a share too, so that a share set by an earlier case does not carry
    // over.
    share(c.sharePackage.empty() ? "" : "s1", c.sharePackage);
    // Made anew before each load, so that a line logged by an earlier case cannot satisfy this
    // one.
    lkvtest::LogCapture log(XLOG_TAG_EFFECT);
    EffectEventTable table;
    effectResReadCfg(kPkg, table);
    // In the case with mixed ids, 5, {"Id": 3} and "" are dropped from Active, which leaves
    // (fire,smoke,). "smoke" stays active though it has no folder, while the candidate "gone" is
    // left out of the braces for lack of one. In the case with two events named "a", the number 2
    // sets the screenshot flag but the JSON value true does not, and an empty EnableCondition
    // counts as none: "a!{}() b{}() ".
    EXPECT_EQ(describe(table), c.table);
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.contains(c.logged)) << log.text(XLOG_TAG_EFFECT);
    }
  }
}

TEST_F(EffectRes, ShareStopsTheSearchForItsOtherFiles) {
  // The share holds just events.cfg and the package's own folder just effects.cfg, so each lookup
  // below shows which of the two was searched.
  files({{"Effects/" + kPkg + "/effects.cfg", "{}"}, {"Share/s1/Effects/" + kPkg + "/events.cfg", "{}"}});
  share("s1", kPkg);
  // The first member is the status and the second the path. The package has its own effects.cfg,
  // yet with a share in force the answer is -1, so that a share's events are not mixed with
  // effects from elsewhere.
  EXPECT_EQ(effectResFindFile(kPkg, "effects.cfg").first, -1);
  EXPECT_EQ(effectResFindFile(kPkg, "events.cfg"), std::make_pair(0, shared_ + "/Share/s1/Effects/" + kPkg + "/events.cfg"));
  EXPECT_EQ(effectResFindFile(kPkg, "event_data.cfg").first, -1);
  share("s1", kOther);
  // The same file is found once the share is for another package.
  EXPECT_EQ(effectResFindFile(kPkg, "effects.cfg").first, 0);
  // A file that is in none of the searched folders gives 2, which callers can tell from the -1 of
  // a share that lacks it.
  EXPECT_EQ(effectResFindFile(kPkg, "nothing.cfg").first, 2);
  // Names from outside stay single components of their folders.
  for (const char* csid : {"..", "a/b", "../../etc"}) {
    share(csid, kPkg);
    // The package's own effects.cfg is still there, so a 0 would mean that the search either went
    // on past the share or left its folder.
    EXPECT_NE(effectResFindFile(kPkg, "effects.cfg").first, 0) << csid;
  }
  // A package name that steps out of its folder is refused with 22, not reported as a missing
  // file.
  EXPECT_EQ(effectResFindFile("../evil", "events.cfg").first, 22);
}

TEST_F(EffectRes, DescriptionsComeFromTheUsersPackageCopyFirst) {
  // "fire" has three descriptions to choose from, "loop" a broken one and a good one, and "plain"
  // one without a Description object.
  files({{"Effects/" + kPkg + "/events.cfg", kResEvents},
         {"Effects/" + kPkg + "/effects.cfg", R"({"hit": {"Candidate": ["fire", "loop", "plain"]}})"},
         {"Effects/Resources/fire/desc.cfg", R"({"Description": {"Name": "system", "FrameInterval": 10}})"},
         {"Effects/UserFiles/Resources/fire/desc.cfg", R"({"Description": {"Name": "user folder"}})"},
         {"Effects/UserFiles/" + kPkg + "/Resources/fire/desc.cfg",
          R"({"Description": {"Name": "mine", "ImageX": 4, "ImageWidth": "wide", "LoopCount": 2}})"},
         // A package copy that does not parse passes on to the effect folder's.
         {"Effects/" + kPkg + "/Resources/loop/desc.cfg", "{"},
         {"Effects/UserFiles/Resources/loop/desc.cfg", R"({"Description": {"LoopCount": 3}})"},
         {"Effects/Resources/plain/desc.cfg", R"({"NoDescription": 1})"}});
  EffectEventTable table;
  effectResReadCfg(kPkg, table);
  ASSERT_EQ(table.size(), 1u);
  const auto& effects = table.find("hit")->effects;
  ASSERT_EQ(effects.size(), 3u);
  const EffectDesc& fire = effects.at("fire");
  // The user's copy inside the package wins over both general Resources folders.
  EXPECT_EQ(fire.name, "mine");
  EXPECT_EQ(fire.imageX, 4);
  // "wide" is no number, so the field keeps its default and the rest of the description is still
  // taken.
  EXPECT_EQ(fire.imageWidth, 0);
  EXPECT_EQ(fire.loopCount, 2);
  // The default, not the 10 of the system copy: the winning description is used alone, and fields
  // it lacks are not filled in from the others.
  EXPECT_EQ(fire.frameInterval, 30);
  const EffectDesc& loop = effects.at("loop");
  EXPECT_EQ(loop.name, "");
  EXPECT_EQ(loop.frameInterval, 30);
  // The package's copy is just "{", so the 3 comes from the user's general Resources folder.
  EXPECT_EQ(loop.loopCount, 3);
  EXPECT_EQ(loop.imageX + loop.imageY + loop.imageWidth + loop.imageHeight, 0);
  // A file without a Description leaves the effect in the table with its defaults, here one loop.
  EXPECT_EQ(effects.at("plain").loopCount, 1);
  // Effects/UserFiles/Resources/fire exists as well; given this root, the lookup answers the
  // folder directly below it.
  EXPECT_EQ(effectResFindEffectDir(shared_ + "/Effects", "fire"), std::make_pair(0, shared_ + "/Effects/Resources/fire"));
}

TEST_F(EffectRes, ImagesAreTheWholeEventsFileUnlessOff) {
  // Null is the answer for a package without an events file.
  EXPECT_TRUE(effectResLoadImages(kPkg).is_null());
  files({{"Effects/" + kPkg + "/events.cfg", R"({"Images": [{"Id": "coin"}], "Events": []})"}});
  const boost::json::value images = effectResLoadImages(kPkg);
  ASSERT_TRUE(images.is_object());
  // The value is the whole document, so the array still has to be taken out of it by its key.
  EXPECT_EQ(images.at("Images").as_array().size(), 1u);
  // This copy wins over the good one written above. A winning copy that does not parse gives null
  // and an error line; the search does not fall back to the next copy.
  files({{"Effects/UserFiles/" + kPkg + "/events.cfg", "{ broken"}});
  lkvtest::LogCapture log(XLOG_TAG_EFFECT);
  EXPECT_TRUE(effectResLoadImages(kPkg).is_null());
  EXPECT_TRUE(log.contains(XLOG_E, "effectResLoadImages : failed to parse cfg data from effect resource : package " + kPkg));
  files({{"Effects/" + kPkg + "/event_data.cfg", R"({"Enabled": false})"}});
  EXPECT_TRUE(effectResLoadImages(kPkg).is_null());
}

// The guest writes these files: a FIFO in a file's place or an outsized file is refused unread, with a
// line naming it, and the load goes on as for a missing file.
TEST_F(EffectRes, PipesAndOutsizedFilesAreRefusedUnread) {
  const std::string folder = "Effects/" + kPkg + "/";
  struct Case {
    const char* file;
    bool fifo;            // else a sparse file of 120 MB
    const char* refusal;  // the E line's end
  };
  const Case cases[] = {
      {"events.cfg", true, "refused: not a regular file"},
      {"events.cfg", false, "refused: more than 8388608 bytes"},
      {"event_data.cfg", true, "refused: not a regular file"},
      {"desc.cfg", false, "refused: more than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    const std::string name = c.file;
    SCOPED_TRACE(name + (c.fifo ? " pipe" : " outsized"));
    // A fresh folder for each case. The assignment inside the argument makes shared_ the new
    // folder before the paths below are built from it.
    reset(shared_ = lkvtest::makeTempDir("shared"));
    files({{folder + "events.cfg", kResEvents}, {folder + "effects.cfg", kResEffects},
           {"Effects/Resources/fire/desc.cfg", R"({"Description": {"Name": "fire"}})"}});
    // A description lies in its effect's folder, the other files in the package's.
    const std::string file = name == "desc.cfg" ? "Effects/Resources/fire/desc.cfg" : folder + name;
    const std::string path = shared_ + "/" + file;
    // mkfifo fails on a path that already exists, so the regular file has to go first.
    fs::remove(path);
    if (c.fifo) {
      // Opening a pipe to read blocks while nobody writes to it, so a load that opened this one in
      // the plain way would hang here.
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else {
      lkvtest::writeFile(path, "");
      // 120 << 20 is 125829120 bytes, above both limits in the table; the file is extended without
      // writing data, so it need not take that room on disk.
      fs::resize_file(path, 120u << 20);
    }
    lkvtest::LogCapture log(XLOG_TAG_EFFECT, XLOG_E);
    EffectEventTable table;
    effectResReadCfg(kPkg, table);
    const boost::json::value images = effectResLoadImages(kPkg);
    EXPECT_TRUE(log.contains(XLOG_E, path + " " + c.refusal)) << log.text(XLOG_TAG_EFFECT);
    // What was refused counts as missing: no events without "events.cfg", no effect without its description.
    EXPECT_EQ(table.size(), name == "events.cfg" ? 0u : 1u);
    if (name == "desc.cfg") {
      // The effect itself stays in the table, and at() would throw if it did not. Had the
      // description been read, the name would be "fire".
      EXPECT_EQ(table.find("hit")->effects.at("fire").name, "");
    }
    // A refused event_data.cfg cannot turn the package off, so its images still load.
    EXPECT_EQ(images.is_null(), name == "events.cfg");
  }
}

TEST_F(EffectRes, MarkerAndResources) {
  EXPECT_FALSE(effectHasResources(kPkg));
  EXPECT_FALSE(effectHasResources(""));
  files({{"Effects/UserFiles/" + kPkg + "/cs_init", "x"}});
  EXPECT_TRUE(effectHasResources(kPkg));
  // The first call answers true and removes the marker, so the second answers false; asking is
  // what uses it up.
  EXPECT_TRUE(effectIsAppFirstLaunch(kPkg));
  EXPECT_FALSE(effectIsAppFirstLaunch(kPkg));
  EXPECT_FALSE(fs::exists(shared_ + "/Effects/UserFiles/" + kPkg + "/cs_init"));
}

// Comparing parsed values leaves blanks and the order of keys out of it. Text that does not parse
// throws, which fails the test.
boost::json::value readJson(const std::string& path) { return boost::json::parse(lkvtest::readFile(path)); }

TEST_F(EffectRes, WritersGoToTheUsersCopy) {
  const std::string own = "Effects/" + kPkg + "/effects.cfg";
  const std::string user = shared_ + "/Effects/UserFiles/" + kPkg + "/effects.cfg";
  // Just the package's own copy exists at first, so the writer has to start from it and save the
  // result in the user's folder. The doubled "a" and the Active that is no array are there to be
  // put right.
  files({{own, R"({"hit": {"Candidate": ["a", "b", "a"], "Active": 7}})"}});
  ASSERT_EQ(effectResCreateCfg(kPkg, "hit", "a", "Flame", 25), 0);
  // Both old entries of "a" are dropped and one is added at the end: ["a", "b", "a"] becomes ["b",
  // "a"].
  EXPECT_EQ(readJson(user).at("hit").at("Candidate"), boost::json::parse(R"(["b", "a"])"));
  // The description goes to the user's general Resources folder, not to one inside the package.
  EXPECT_EQ(readJson(shared_ + "/Effects/UserFiles/Resources/a/desc.cfg"),
            boost::json::parse(R"({"Description": {"Name": "Flame", "FrameInterval": 25}})"));
  // Four blanks of indentation, as the creator tools write.
  EXPECT_NE(lkvtest::readFile(user).find("\n    \"hit\": {\n        \"Candidate\""), std::string::npos)
      << lkvtest::readFile(user);
  // An unknown event is refused with 22 rather than added, and so is an effect id that would leave
  // the Resources folder.
  EXPECT_EQ(effectResCreateCfg(kPkg, "none", "a", "x", 1), 22);
  EXPECT_EQ(effectResCreateCfg(kPkg, "hit", "../../up", "x", 1), 22);

  ASSERT_EQ(effectResSaveEventCfg(kPkg, "hit", {"b", "a"}), 0);
  // The 7 that stood here is replaced by the ids in the order they were given.
  EXPECT_EQ(readJson(user).at("hit").at("Active"), boost::json::parse(R"(["b", "a"])"));
  EXPECT_EQ(effectResSaveEventCfg(kPkg, "none", {}), 22);

  files({{"Effects/UserFiles/" + kPkg + "/Resources/b/desc.cfg", "{}"}});
  ASSERT_EQ(effectResDeleteCfg(kPkg, "hit", "b"), 0);
  EXPECT_EQ(readJson(user).at("hit").at("Candidate"), boost::json::parse(R"(["a"])"));
  // Deleting takes the effect out of the event's candidates and also removes its folder from the
  // user's copy of the package.
  EXPECT_FALSE(fs::exists(shared_ + "/Effects/UserFiles/" + kPkg + "/Resources/b"));
  EXPECT_EQ(effectResDeleteCfg(kPkg, "none", "b"), 22);
  // No temporary file stays behind.
  for (const auto& entry : fs::directory_iterator(shared_ + "/Effects/UserFiles/" + kPkg))
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
}

// A disk that refuses the bytes at any step of a save: each writer reports it, and the user's copy
// keeps what it held.
TEST_F(EffectRes, WritersOnAFullDiskReportItAndKeepTheFile) {
  const std::string user = shared_ + "/Effects/UserFiles/" + kPkg + "/effects.cfg";
  const std::string kept = R"({"hit": {"Candidate": ["a", "b"], "Active": ["a"]}})";
  // Each call would change the kept text, so an unchanged file after a failure means that the save
  // did not go through.
  const struct {
    const char* name;
    std::function<int()> write;
  } writers[] = {
      {"create", [] { return effectResCreateCfg(kPkg, "hit", "c", "Flame", 25); }},
      {"save", [] { return effectResSaveEventCfg(kPkg, "hit", {"b"}); }},
      {"delete", [] { return effectResDeleteCfg(kPkg, "hit", "b"); }},
  };
  for (const int step : {XFILE_SAVE_WRITE, XFILE_SAVE_FLUSH, XFILE_SAVE_RENAME}) {
    // Static, so that the hook's lambda can read it without a capture. It is set on a line of its
    // own because a static's initialiser would run just once, not for each step.
    static int failAt;
    failAt = step;
    for (const auto& w : writers) {
      SCOPED_TRACE(std::string(w.name) + " failing at step " + std::to_string(step));
      files({{"Effects/UserFiles/" + kPkg + "/effects.cfg", kept}});
      // A result other than 0 makes the save fail at that step; 0 lets the other steps go on.
      xfileSetSaveHook([](const std::string&, int at) { return at == failAt ? XERR_NOSPC : 0; });
      const int result = w.write();
      // Taken out before anything is checked or written again, since the hook would go on failing
      // later saves.
      xfileSetSaveHook(nullptr);
      EXPECT_NE(result, 0);
      EXPECT_EQ(lkvtest::readFile(user), kept);
      for (const auto& entry : fs::directory_iterator(fs::path(user).parent_path()))
        EXPECT_EQ(entry.path().filename(), "effects.cfg") << "left beside it";
    }
  }
  // Unhindered, each writes.
  for (const auto& w : writers) {
    files({{"Effects/UserFiles/" + kPkg + "/effects.cfg", kept}});
    EXPECT_EQ(w.write(), 0) << w.name;
    // Shows that the failures above came from the hook, and that each writer does change this
    // content when it can.
    EXPECT_NE(lkvtest::readFile(user), kept) << w.name;
  }
}

TEST_F(EffectRes, DeleteRemovesNothingOutsideTheUsersResources) {
  const std::string outside = lkvtest::makeTempDir("outside");
  lkvtest::writeFile(outside + "/keep", "x");
  // The placeholder makes the Resources folder exist, so that "../other" from there leads to a
  // real folder that could be deleted.
  files({{"Effects/UserFiles/" + kPkg + "/effects.cfg", R"({"hit": {"Candidate": ["x"]}})"},
         {"Effects/UserFiles/" + kPkg + "/Resources/placeholder", ""},
         {"Effects/UserFiles/" + kPkg + "/other/keep", "x"}});
  // Following this link while deleting "linked" would empty a folder outside the shared one.
  fs::create_directory_symlink(outside, shared_ + "/Effects/UserFiles/" + kPkg + "/Resources/linked");
  for (const char* id : {"linked", "..", "../other", "/tmp"}) {
    SCOPED_TRACE(id);
    // The result is left unchecked here; what counts is what is still on disk afterwards.
    effectResDeleteCfg(kPkg, "hit", id);
  }
  EXPECT_TRUE(fs::exists(outside + "/keep"));
  EXPECT_TRUE(fs::exists(shared_ + "/Effects/UserFiles/" + kPkg + "/other/keep"));
  EXPECT_EQ(effectResDeleteCfg("../" + kPkg, "hit", "x"), 22);
}

}  // namespace
