// The effects runtime with a recording sender: package switches behind the gate, detection passes that
// start, keep and stop effects, the guest's requests, accounts, shared data and the sender's limits.
#include <sys/stat.h>

#include <QCoreApplication>
#include <QObject>

#include <boost/json.hpp>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "effect_test_world.h"
#include "log_capture.h"
#include "xcs/xcs.h"

namespace {

using namespace effecttest;
using Sent = std::vector<std::string>;

// The player's main window as far as the effects see it.
class FakeWindow : public QObject {
  Q_OBJECT
 public:
  // Q_INVOKABLE lets the method be called by name on a plain QObject pointer, which needs the moc
  // output included at the end. The tests run processEvents() before reading the counter, so a
  // call that was queued is counted too.
  Q_INVOKABLE void fShowEffectUpgradeFinished() { ++shown; }
  int shown = 0;
};

// QCoreApplication keeps a reference to argc and uses argv for as long as it lives, so both are
// static here. The object is created on the first call and never deleted.
QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "test_effect";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* a = new QCoreApplication(argc, argv);
  return *a;
}

// The conditions of hit and boss exclude each other: with both coin and boss detected only hit
// holds. photo asks for a screenshot and has no entry in kEffects, and the last event has no
// condition.
const std::string kEvents = R"({"Events": [
    {"Name": "hit", "EnableCondition": "coin"},
    {"Name": "boss", "EnableCondition": "boss && !coin"},
    {"Name": "photo", "EnableCondition": "camera", "TakeScreenshot": 1},
    {"Name": "never"}]})";
const std::string kEffects = R"({"hit": {"Candidate": ["fire"], "Active": ["fire"]},
    "boss": {"Candidate": ["smoke"], "Active": ["smoke"]}})";

class Effect : public EffectWorld {
 protected:
  // The base must run first, because files() writes below the shared_ folder it creates. The
  // package is only put on disk here; a test has to call effectOnActivityDisplayed to load it.
  void SetUp() override {
    EffectWorld::SetUp();
    files({{"Effects/" + kPkg + "/events.cfg", kEvents},
           {"Effects/" + kPkg + "/effects.cfg", kEffects},
           {"Effects/Resources/fire/desc.cfg", "{}"},
           {"Effects/Resources/smoke/desc.cfg", "{}"}});
  }
  // The pass runs on the calling thread, but its messages go out through the sender thread, so
  // results are read with take(), which waits until that thread is idle.
  static int pass(std::unordered_set<std::string> tags) { return effectUpdateDetectedInfo(tags); }
};

TEST_F(Effect, DetectionStartsKeepsAndStopsEffects) {
  ASSERT_EQ(effectOnActivityDisplayed(kPkg, false), 0);
  EXPECT_EQ(recorder().take(), (Sent{"2 |", "5 " + kPkg + "|"}));
  lkvtest::LogCapture log(XLOG_TAG_EFFECT);
  pass({"coin"});
  EXPECT_EQ(recorder().take(), (Sent{"1 fire|hit"}));
  // Still detected: nothing new, once at D.
  pass({"coin", "other"});
  EXPECT_EQ(recorder().take(), Sent{});
  EXPECT_TRUE(log.contains(XLOG_D, "Ignore same Event: [hit]"));
  // Another event with a loaded effect takes over without a stop first.
  pass({"boss"});
  EXPECT_EQ(recorder().take(), (Sent{"1 smoke|boss"}));
  // Nothing holds: one stop.
  pass({});
  // Neither pass matches an event, yet only the first may send a stop: once nothing plays, a
  // further pass without a match stays silent.
  pass({"unrelated"});
  EXPECT_EQ(recorder().take(), (Sent{"2 |"}));
  EXPECT_TRUE(log.contains(XLOG_D, "Undetected Effect Event: [boss]"));
  // A screenshot event ends the pass before a later event plays; the playing state stays.
  pass({"coin"});
  // Here hit no longer holds, but the pass sends only the screenshot and no "2 |". As hit still
  // counts as playing, the coin pass after it sends nothing either.
  pass({"camera"});
  EXPECT_EQ(recorder().take(), (Sent{"1 fire|hit", "shot"}));
  pass({"coin"});
  EXPECT_EQ(recorder().take(), Sent{});
  // The same package again only logs; forced, it reloads.
  EXPECT_EQ(effectOnActivityDisplayed(kPkg, false), 0);
  EXPECT_EQ(recorder().take(), Sent{});
  EXPECT_EQ(effectOnActivityDisplayed(kPkg, true), 0);
  EXPECT_EQ(recorder().take(), (Sent{"2 |", "5 " + kPkg + "|"}));
}

TEST_F(Effect, ActiveListPicks) {
  // The manual clock stands still between advances, so two picks can be compared within exactly
  // the same second.
  XtimeManualClock clock(1'700'000'000'000'000);
  xtimeSetClock(&clock);
  // "$Normal$" is picked only when it is the sole entry. Beside other names it drops out, so
  // {"$Normal$", "b"} has to give b in every second.
  struct Case {
    std::vector<std::string> active;
    std::set<std::string> possible;
  } cases[] = {
      {{"$Normal$"}, {"$Normal$"}},
      {{"$Normal$", "b"}, {"b"}},
      {{"a", "$Normal$", "b"}, {"a", "b"}},
      {{"a", "b", "c"}, {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    std::set<std::string> seen;
    // Over 40 successive seconds the names seen must equal the possible set: each one has to turn
    // up, and no other may.
    for (int second = 0; second < 40; ++second) {
      std::string first, again;
      EXPECT_EQ(effectPickActiveEffect(first, c.active), 0);
      effectPickActiveEffect(again, c.active);
      EXPECT_EQ(first, again) << "one second, one pick";
      seen.insert(first);
      clock.advanceUs(1'000'000);
    }
    EXPECT_EQ(seen, c.possible);
  }
  std::string none;
  EXPECT_EQ(effectPickActiveEffect(none, {}), 2);
  EXPECT_EQ(none, "");
  // The clock is a local object, so it has to be detached before it goes out of scope.
  xtimeSetClock(nullptr);
}

TEST_F(Effect, AnUnloadedPickIsNamedAndSkipped) {
  // Replaces the file from SetUp before the package is loaded. Only fire is a candidate, while the
  // active list can yield nothing but "$Normal$", so the pick names an effect that was not loaded.
  files({{"Effects/" + kPkg + "/effects.cfg", R"({"hit": {"Candidate": ["fire"], "Active": ["$Normal$"]}})"}});
  effectOnActivityDisplayed(kPkg, false);
  recorder().take();
  lkvtest::LogCapture log(XLOG_TAG_EFFECT);
  pass({"coin"});
  EXPECT_EQ(recorder().take(), Sent{});
  EXPECT_TRUE(log.contains(XLOG_W, "Effect [$Normal$] not found!"));
}

TEST_F(Effect, ClosedGateClearsTheTableAndTheNextDisplayLoads) {
  effectOnActivityDisplayed(kPkg, false);
  pass({"coin"});
  recorder().take();
  ASSERT_EQ(confSetBool("lkv.feature.clip_forge", false), 0);
  // With the feature off, a different package and the current one are both refused with -1.
  // Request 100 then gets no "11 |", and even the effect that was playing gets no stop message.
  EXPECT_EQ(effectOnActivityDisplayed(kOther, false), -1);
  EXPECT_EQ(effectOnActivityDisplayed(kPkg, false), -1);
  effectOnEffectControl(100, "", "");
  pass({"coin"});
  pass({"camera"});
  EXPECT_EQ(recorder().take(), Sent{});
  EXPECT_EQ(effectCtx().events.size(), 0u);
  // The gate opens: nothing stale fires; the package loads at its next display.
  ASSERT_EQ(confSetBool("lkv.feature.clip_forge", true), 0);
  pass({"coin"});
  EXPECT_EQ(recorder().take(), Sent{});
  EXPECT_EQ(effectOnActivityDisplayed(kPkg, false), 0);
  pass({"coin"});
  EXPECT_EQ(recorder().take(), (Sent{"2 |", "5 " + kPkg + "|", "1 fire|hit"}));
}

TEST_F(Effect, SharedDataWithIdZeroSilencesItsPackageOnly) {
  effectOnActivityDisplayed(kPkg, false);
  recorder().take();
  effectGetShareData("0", kPkg);
  effectOnWindowActivate(true);
  pass({"coin"});
  EXPECT_EQ(recorder().take(), Sent{}) << "the shared data's own package is switched off";
  // kOther has no files on disk in this test, and displaying it still succeeds and is announced to
  // the guest.
  EXPECT_EQ(effectOnActivityDisplayed(kOther, false), 0);
  EXPECT_EQ(recorder().take(), (Sent{"2 |", "5 " + kOther + "|"}));
  EXPECT_EQ(effectOnActivityDisplayed(kPkg, false), -1);
  pass({"coin"});
  effectOnEffectControl(100, "", "");
  EXPECT_EQ(recorder().take(), Sent{});
  EXPECT_EQ(effectOnActivityDisplayed(kOther, false), 0);
  // This take covers the display and the share together. An id other than "0" reaches the guest as
  // code 13, with the id as name and the package as data.
  effectGetShareData("c7", kOther);
  EXPECT_EQ(recorder().take(), (Sent{"2 |", "5 " + kOther + "|", "13 c7|" + kOther}));
}

TEST_F(Effect, GuestRequests) {
  FakeWindow window;
  app();
  effectCtx().mainWindow = &window;
  lkvtest::LogCapture log(XLOG_TAG_EFFECT);
  // No package yet: only the log line.
  int upgrades = 0;
  // The comma expression adds 1 only when the package is kPkg and then returns 0, so upgrades
  // counts calls for the right package only.
  effectHooks().kmmOnUpgradeEffect = [&](const std::string& p) { return upgrades += p == kPkg, 0; };
  effectOnEffectControl(102, "x", "");
  EXPECT_EQ(upgrades, 0);
  EXPECT_TRUE(log.contains(XLOG_I, "[effectOnEffectControl] code:102, name:x, data:"));
  // Request 100 is answered even while no package is displayed, unlike the upgrade request above.
  effectOnEffectControl(100, "", "");
  EXPECT_EQ(recorder().take(), (Sent{"11 |"}));
  effectOnActivityDisplayed(kPkg, false);
  recorder().take();
  // Upgrade without a name: reloaded, no popup.
  effectOnEffectControl(102, "", "");
  EXPECT_EQ(recorder().take(), (Sent{"2 |", "5 " + kPkg + "|"}));
  EXPECT_EQ(upgrades, 1);
  // The marker takes the first popup; the next upgrade shows it.
  files({{"Effects/UserFiles/" + kPkg + "/cs_init", ""}});
  // The upgrade hook runs for this request as well as the next, which brings the count from 1 to
  // 3, though only the second shows the popup.
  effectOnEffectControl(102, "done", "");
  QCoreApplication::processEvents();
  EXPECT_EQ(window.shown, 0);
  effectOnEffectControl(102, "done", "");
  QCoreApplication::processEvents();
  EXPECT_EQ(window.shown, 1);
  EXPECT_EQ(upgrades, 3);
  effectOnEffectControl(7, "a", "b");
  recorder().take();
  // The hook captures upgrades by reference and mainWindow points at a local, so both are cleared
  // before the test returns. The take() before it lets the sender finish first.
  effectHooks().kmmOnUpgradeEffect = nullptr;
  effectCtx().mainWindow = nullptr;
}

TEST_F(Effect, AccountsReachTheGuestButNeverTheLog) {
  effectOnActivityDisplayed(kPkg, false);
  recorder().take();
  lkvtest::LogCapture log;
  effectCheckUpdate("uid-secret", "tok-secret");
  EXPECT_EQ(recorder().take(), (Sent{"10 uid-secret|tok-secret"}));
  const std::string file = shared_ + "/cs_user.cfg";
  EXPECT_EQ(boost::json::parse(lkvtest::readFile(file)), boost::json::parse(R"({"uid": "uid-secret", "token": "tok-secret"})"));
  // Comparing parsed JSON ignores layout, so this checks the text itself: rfind with position 0 is
  // a starts-with test for the four-space indent and uid as first key.
  EXPECT_EQ(lkvtest::readFile(file).rfind("{\n    \"uid\"", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  effectOnAccountRefresh("uid-2", "tok-2");
  EXPECT_EQ(xcsUserGetId(), "uid-2");
  EXPECT_EQ(recorder().take(), (Sent{"10 uid-2|tok-2"}));
  effectOnWindowActivate(false);
  EXPECT_EQ(recorder().take(), Sent{});
  effectOnWindowActivate(true);
  EXPECT_EQ(recorder().take(), (Sent{"10 |"}));
  // "secret" covers both uid-secret and tok-secret, so the three strings stand for both accounts
  // used above.
  for (const lkvtest::LogEntry& e : log.entries())
    for (const char* secret : {"secret", "tok-2", "uid-2"}) EXPECT_EQ(e.text.find(secret), std::string::npos) << e.text;
  EXPECT_TRUE(log.contains(XLOG_I, "[effectCheckUpdate] uid:***, token:***"));
  // A file that cannot be written: logged, nothing sent.
  fs::remove(file);
  // A directory that is not empty takes the file's place, so the path can neither be opened for
  // writing nor simply removed. The failed write must also hold back the code 10 message.
  fs::create_directory(file);
  lkvtest::writeFile(file + "/x", "");
  effectCheckUpdate("uid-secret", "tok-secret");
  EXPECT_EQ(recorder().take(), Sent{});
  EXPECT_TRUE(log.contains(XLOG_E, "cs_user.cfg not written"));
}

TEST_F(Effect, TextsUpToTheChannelsLimitAreSent) {
  effectOnActivityDisplayed(kPkg, false);
  recorder().take();
  lkvtest::LogCapture log(XLOG_TAG_EFFECT);
  const std::string name(4000, 'n');
  // The limit applies to name and data together: 4000 + 74 = 4074 bytes pass, while one byte more
  // is dropped with a warning.
  effectSendControl(3, name, std::string(74, 'd'));
  effectSendControl(3, name, std::string(75, 'd'));
  const Sent sent = recorder().take();
  ASSERT_EQ(sent.size(), 1u);
  // The recorded line is "3 " (2 characters), the 4074 bytes of text and the "|" between them.
  EXPECT_EQ(sent[0].size(), 2u + 4074u + 1u);
  EXPECT_TRUE(log.contains(XLOG_W, "code 3 dropped: its texts hold 4075 bytes"));
}

TEST_F(Effect, AFullQueueDropsItsOldestMessage) {
  effectOnActivityDisplayed(kPkg, false);
  recorder().take();
  // The guest takes nothing until released.
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> entered{0};
  auto saved = effectHooks().sendControl;
  effectHooks().sendControl = [&](uint32_t code, const std::string& name, const std::string& data) {
    // Only the first call blocks, since entered is 0 just once; the later ones record at once.
    if (entered++ == 0) {
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return release; });
    }
    recorder().add(std::to_string(code) + " " + name + "|" + data);
  };
  lkvtest::LogCapture log(XLOG_TAG_EFFECT);
  // The loop below waits until the sender is inside the hook with this message, so it no longer
  // takes up a place in the queue.
  effectSendCode9("first");
  while (entered.load() == 0) std::this_thread::yield();
  // Queues 0 to kEffectMaxQueued, one more than fits, so "0" is dropped. What arrives is "first"
  // and then 1 to kEffectMaxQueued, kEffectMaxQueued + 1 messages in all.
  for (size_t k = 0; k <= kEffectMaxQueued; ++k) effectSendCode9(std::to_string(k));
  EXPECT_EQ(log.count(XLOG_W, "the oldest (code 9) dropped"), 1);
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  const Sent sent = recorder().take();
  ASSERT_EQ(sent.size(), kEffectMaxQueued + 1);
  EXPECT_EQ(sent[0], "9 first|");
  EXPECT_EQ(sent[1], "9 1|");
  EXPECT_EQ(sent.back(), "9 " + std::to_string(kEffectMaxQueued) + "|");
  // The replacement hook refers to locals of this test, so the saved one goes back once take() has
  // seen the sender idle.
  effectHooks().sendControl = saved;
}

TEST_F(Effect, InitReadsTheLaunchersVersionAndMakesTheMediaFolder) {
  lkvtest::LogCapture log(XLOG_TAG_EFFECT);
  xregDeleteValue(HKEY_CURRENT_USER, kXcsLauncherKey, "version");
  EXPECT_EQ(effectInit(nullptr), 0);
  // The separate launcher product not installed is no error.
  EXPECT_TRUE(log.contains(XLOG_I, "initLauncherVersion: can not find lvx version "));
  EXPECT_FALSE(log.contains(XLOG_E, ""));
  xregSetString(HKEY_CURRENT_USER, kXcsLauncherKey, "version", "7.1.2");
  EXPECT_EQ(effectInit(nullptr), 0);
  EXPECT_EQ(confGetString("lkv.launcher_version"), "7.1.2");
  EXPECT_FALSE(confIsPropModified("lkv.launcher_version")) << "committed";
  // Puts the context back on this test's shared folder after the two effectInit calls.
  reset(shared_);
  // The screenshot folder: the configured one, else the pictures location's product folder.
  const std::string media = lkvtest::makeTempDir("media") + "/shots/deep";
  ASSERT_EQ(confSetString("lkv.media_folder", media), 0);
  EXPECT_EQ(effectGetMediaFolder().toStdString(), media);
  EXPECT_EQ(effectTakeScreenshot(), 0);
  EXPECT_EQ(recorder().take(), (Sent{"shot"}));
  EXPECT_TRUE(fs::is_directory(media));
  ASSERT_EQ(confSetString("lkv.media_folder", ""), 0);
  EXPECT_TRUE(effectGetMediaFolder().endsWith("/Larkvale"));
}

// Detection passes on one thread (as the renderer's, under its own lock) while another switches
// packages and hands over shared data: run under ThreadSanitizer too.
TEST_F(Effect, PassesRunWhileAnotherThreadSwitchesAndShares) {
  files({{"Effects/" + kOther + "/events.cfg", kEvents}, {"Effects/" + kOther + "/effects.cfg", kEffects}});
  std::atomic<bool> stop{false};
  // Only the renderer thread takes this lock, so it gives no protection against the main thread;
  // that has to come from the effects code itself.
  std::mutex imapLock;
  std::thread renderer([&] {
    const std::unordered_set<std::string> sets[] = {{"coin"}, {"boss"}, {}, {"coin", "boss"}};
    for (int k = 0; !stop.load(); ++k) {
      std::lock_guard<std::mutex> lock(imapLock);
      effectUpdateDetectedInfo(sets[k % 4]);
    }
  });
  for (int k = 0; k < 60; ++k) {
    effectOnActivityDisplayed(k % 2 ? kPkg : kOther, false);
    // Every third round shares id "0", which silences kOther, and the others share "c1", so passes
    // meet both states.
    effectGetShareData(k % 3 ? "c1" : "0", kOther);
    effectReload();
  }
  stop = true;
  renderer.join();
  effectGetShareData("", "");
  // What was sent depends on how the threads interleaved, so the messages are drained and not
  // compared.
  recorder().take();
}

}  // namespace

#include "test_effect.moc"
