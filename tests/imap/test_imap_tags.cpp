// Image tags and conditions: detection reports, enable and start conditions, controls that follow an
// image, position terms, with the frames the guest receives.
#include <unordered_map>

#include "imap_fixture.h"
#include "imgd/imgd.h"
#include "log_capture.h"

namespace imaptest {
namespace {

using Tags = std::unordered_set<std::string>;

// Fixture that swaps two service hooks for recorders, so a test can see which detection reports
// were processed in full and how often the overlay was refreshed. SetUp also clears the detected
// images and the detection switch, so each test starts with detection on and nothing detected.
class ImapTagsTest : public ImapTest {
 protected:
  void SetUp() override {
    ImapTest::SetUp();
    initExprOperatorTable();
    // The hook copies the whole map on each call, so a test can still compare an earlier report
    // after the image positions have changed. It captures the fixture and is valid only while the
    // fixture lives.
    imapServices().effectUpdateDetectedInfo = [this](const std::unordered_map<std::string, std::pair<double, double>>& t) {
      effectReports.push_back(t);
    };
    imapServices().kmmPostOverlayUpdate = [this] { ++overlayUpdates; };
    imapCtx()->detectedImages.clear();
    imapCtx()->imageDetectionDisabled = 0;
  }
  // Images tracked for the scheme; call after install (installing forgets the tracked images).
  ImgdTrackedImage* track(const std::string& id, double x, double y) {
    // The fixture owns the image, and the context is handed a raw pointer. Each image is allocated
    // on its own so that growth of the vector does not move it, and a test may keep the returned
    // pointer to shift the image between reports.
    auto image = std::make_unique<ImgdTrackedImage>();
    image->ImageId = id;
    image->positionX = x;
    image->positionY = y;
    images.push_back(std::move(image));
    imapAddTrackedImage(images.back().get());
    return images.back().get();
  }
  static std::set<std::string> activeTags() {
    // Positions are dropped and the names sorted, so comparisons do not depend on the order of the
    // active tags.
    std::set<std::string> out;
    for (const auto& [tag, position] : imapCtx()->activeTags) out.insert(tag);
    return out;
  }
  static void tick() { imapTimerTick(); }

  std::vector<std::unique_ptr<ImgdTrackedImage>> images;
  std::vector<std::unordered_map<std::string, std::pair<double, double>>> effectReports;
  int overlayUpdates = 0;
};

TEST_F(ImapTagsTest, ReportsThatChangeNothingAreDropped) {
  auto guard = install({});
  ImgdTrackedImage* coin = track("coin", 30, 60);
  {
    lkvtest::LogCapture log(XLOG_TAG_IMAP, XLOG_D);
    EXPECT_EQ(imapSetTags({}), 0);  // nothing active, nothing reported
    EXPECT_TRUE(log.contains(XLOG_D, "Same tags and there are active images...exiting"));
  }
  EXPECT_TRUE(effectReports.empty());

  imapSetTags({"coin", "ghost"});  // an untracked id is ignored
  EXPECT_EQ(activeTags(), (std::set<std::string>{"coin"}));
  ASSERT_EQ(effectReports.size(), 1u);
  EXPECT_EQ(effectReports[0].at("coin"), std::make_pair(30.0, 60.0));

  lkvtest::LogCapture log(XLOG_TAG_IMAP, XLOG_D);
  imapSetTags({"coin"});
  EXPECT_EQ(log.count(XLOG_D, "Same tags"), 1);
  // The position reported last was 30, so this one differs by 0.000005 and counts as unchanged.
  coin->positionX += 0.000005;  // within 1e-5: the same
  imapSetTags({"coin"});
  EXPECT_EQ(log.count(XLOG_D, "Same tags"), 2);
  EXPECT_EQ(effectReports.size(), 1u);
  // The x is now 30.000025, which is 0.000025 away from the reported 30, so the same set of tags
  // is a change after all.
  coin->positionX += 0.00002;  // beyond 1e-5: processed in full
  imapSetTags({"coin"});
  EXPECT_EQ(log.count(XLOG_D, "Same tags"), 2);
  ASSERT_EQ(effectReports.size(), 2u);
  EXPECT_NEAR(effectReports[1].at("coin").first, 30.000025, 1e-9);

  // An active tag without a tracked record cannot be compared: a change.
  imapCtx()->trackedImages.erase("coin");
  EXPECT_FALSE(imapSameTags({"coin"}));
}

TEST_F(ImapTagsTest, ReportsWhileTheWindowIsInactiveAreDropped) {
  auto guard = install({});
  track("coin", 30, 60);
  imapCtx()->windowActive = false;
  imapSetTags({"coin"});
  EXPECT_TRUE(activeTags().empty());
  EXPECT_TRUE(effectReports.empty());
  // The dropped report is not kept for later: coin becomes active only because it is reported
  // again after the window is active.
  imapCtx()->windowActive = true;
  imapSetTags({"coin"});
  EXPECT_EQ(activeTags(), (std::set<std::string>{"coin"}));
}

TEST_F(ImapTagsTest, EnableConditionSwitchesATapOnceAndLiftsItsFinger) {
  auto tap = makeTap(50, 50, "A");
  tap->EnableCondition = "a && !b";
  auto guard = install({tap.get()});
  track("a", 10, 10);
  track("b", 20, 20);
  std::vector<bool> changes;
  ImapRt* rt = imapCtx()->runtimes[0].get();
  // The runtime's own callback is saved and called from the wrapper. Replacing it outright would
  // cut off the tap's own reaction to being switched.
  auto tapChanged = rt->onEnableChanged;
  rt->onEnableChanged = [&](ImapRt* self, bool enabled) {
    changes.push_back(enabled);
    tapChanged(self, enabled);
  };

  EXPECT_FALSE(tap->enabled);  // the installation evaluated it without tags
  imapSetTags({"a"});
  EXPECT_TRUE(tap->enabled);
  EXPECT_EQ(changes, std::vector<bool>{true});
  key(1, "A");
  ASSERT_EQ(rec().frames.size(), 1u);
  EXPECT_EQ(rec().frames[0], frameWith({{0, 16383, 16383}}));

  imapSetTags({"a", "b"});
  EXPECT_FALSE(tap->enabled);
  EXPECT_EQ(changes, (std::vector<bool>{true, false}));
  tick();  // the lifted finger goes out with the next frame
  ASSERT_EQ(rec().frames.size(), 2u);
  EXPECT_EQ(rec().frames[1], frameWith({}));

  // The repeated report and the direct update both find the condition still false, so neither may
  // call the callback again: it fires on a change, not on each evaluation.
  imapSetTags({"a", "b"});
  imapUpdateConditions();
  EXPECT_EQ(changes, (std::vector<bool>{true, false}));
  key(2, "A");
  key(1, "A");  // a disabled control takes no key
  tick();
  EXPECT_EQ(rec().frames.size(), 2u);

  imapSetTags({"a"});
  EXPECT_EQ(changes, (std::vector<bool>{true, false, true}));
}

TEST_F(ImapTagsTest, EmptyConditionsAlwaysEnableWithoutACallback) {
  auto tap = makeTap(50, 50, "A");
  auto guard = install({tap.get()});
  int calls = 0;
  imapCtx()->runtimes[0]->onEnableChanged = [&](ImapRt*, bool) { ++calls; };
  // The flag is forced off by hand to show that the update restores it. With no condition, that
  // write to enabled happens without onEnableChanged.
  tap->enabled = false;
  imapUpdateConditions();
  EXPECT_TRUE(tap->enabled);
  EXPECT_EQ(calls, 0);
}

TEST_F(ImapTagsTest, TapFollowsItsImageAndKeepsItsLastPosition) {
  auto tap = makeTap(10, 50, "A");
  tap->XExpr = "coin+2";
  auto guard = install({tap.get()});
  // Installing the scheme registers the names in its position expressions, so this holds before
  // coin is tracked.
  EXPECT_TRUE(imapIsImageUsedInPositions("coin"));
  EXPECT_FALSE(imapIsImageUsedInPositions("gem"));
  ImgdTrackedImage* coin = track("coin", 30, 70);

  // Each call yields two frames, one with the finger down and one without. Y has no expression and
  // stays at 50% throughout.
  auto pressAndRelease = [] {
    key(1, "A");
    key(2, "A");
    tick();
  };
  pressAndRelease();
  imapSetTags({"coin"});
  // Only the raw 30 is stored; the offset of 2 is added for the press alone. Storing 32 would add
  // the offset again on each evaluation.
  EXPECT_EQ(tap->X, 30.0);  // the definition holds the image's x
  pressAndRelease();
  coin->positionX = 40;
  imapSetTags({"coin"});
  pressAndRelease();
  imapSetTags({});
  EXPECT_EQ(tap->X, 40.0);
  pressAndRelease();

  // x 10%, then coin + 2 = 32%, then 42%, then the definition's x: coin's last x without the offset.
  const uint32_t xs[] = {3276, 10485, 13762, 13106};
  ASSERT_EQ(rec().frames.size(), 8u);
  for (size_t k = 0; k < 4; ++k) {
    // Percentages are scaled to 32767 and truncated: 32% gives 10485.44, sent as 10485, and 40%
    // gives 13106.8, sent as 13106.
    EXPECT_EQ(rec().frames[2 * k], frameWith({{0, xs[k], 16383}})) << k;
    EXPECT_EQ(rec().frames[2 * k + 1], frameWith({})) << k;
  }
}

TEST_F(ImapTagsTest, StateTagsSurviveReportsUnlessTheyAreImages) {
  auto guard = install({});
  track("coin", 30, 60);
  {
    // The tags are activated with imapLock held, and the scope ends before the reports below.
    ImapLockGuard lock(imapCtx()->imapLock);
    activateTag("running");
    activateTag("coin");  // an image activated by a control: its tracked position
  }
  EXPECT_EQ(imapCtx()->activeTags.at("coin"), std::make_pair(30.0, 60.0));
  // A tag with no tracked image has no position and is stored at 0, 0.
  EXPECT_EQ(imapCtx()->activeTags.at("running"), std::make_pair(0.0, 0.0));
  imapSetTags({"coin"});
  // The empty report removes coin although a control activated it, because coin is a tracked image
  // and detection decides over it. Nothing is tracked under running, so the report leaves it
  // alone.
  imapSetTags({});
  EXPECT_EQ(activeTags(), (std::set<std::string>{"running"}));
  ASSERT_FALSE(effectReports.empty());
  EXPECT_EQ(effectReports.back().count("running"), 1u);
}

TEST_F(ImapTagsTest, TagMistakesAreLoggedAndIgnored) {
  auto guard = install({});
  lkvtest::LogCapture log(XLOG_TAG_IMAP, XLOG_I);
  ImapLockGuard lock(imapCtx()->imapLock);
  activateTag("");
  deactivateTag("");
  activateTag("s");
  // Activations are not counted: the second one only logs, and a single deactivation then removes
  // the tag.
  activateTag("s");
  deactivateTag("s");
  deactivateTag("s");
  EXPECT_EQ(log.at(XLOG_E), (std::vector<std::string>{"No tag passed in ImapUtils::activateTag",
                                                       "No tag passed in ImapUtils::deactivateTag"}));
  EXPECT_EQ(log.at(XLOG_I), (std::vector<std::string>{"Tag s already exists", "Tag s doesn't exists in current tag set"}));
  EXPECT_TRUE(activeTags().empty());
}

TEST_F(ImapTagsTest, DisabledDetectionTouchesNoControlButRefreshesTheOverlay) {
  auto tap = makeTap(50, 50, "A");
  tap->EnableCondition = "boss";
  auto guard = install({tap.get()});
  EXPECT_FALSE(tap->enabled);  // the installation evaluated it
  imapCtx()->imageDetectionDisabled = 1;
  // The flag is set against its condition, since boss is not active. Any evaluation during the
  // update would turn it off again and show up here.
  tap->enabled = true;
  overlayUpdates = 0;
  imapUpdateConditions();
  EXPECT_TRUE(tap->enabled);
  EXPECT_EQ(overlayUpdates, 1);
}

TEST_F(ImapTagsTest, StartConditionsRunOverDetectedImages) {
  ProbeControl probe;
  probe.StartCondition = "coin";
  probe.EnableCondition = "coin && running";
  auto guard = install({&probe});
  track("coin", 30, 60);
  std::vector<std::pair<bool, bool>> starts;  // started, enabled at the call
  imapCtx()->runtimes[0]->onStart = [&](ImapRt* rt) { starts.emplace_back(rt->started, rt->getControl()->enabled); };
  {
    ImapLockGuard lock(imapCtx()->imapLock);
    activateTag("running");  // an active tag, but not a detected image
  }
  imapSetTags({"coin"});
  imapSetTags({});
  // onStart is called for the start and for the stop, and started tells them apart. At the stop
  // the control is still enabled, although the loss of coin breaks its enable condition too.
  EXPECT_EQ(starts, (std::vector<std::pair<bool, bool>>{{true, true}, {false, true}}));
  EXPECT_FALSE(probe.enabled);  // the update that follows the second report
}

TEST_F(ImapTagsTest, PositionTermsTakeTheFirstPlacedImage) {
  auto guard = install({});
  track("A", 0, 0);
  track("B", 40, 25);
  const std::vector<ImapExprTerm> terms = {{"A", 5}, {"B", -3}};
  double stored = 12;
  // The first argument is both input and output: it is the fallback when no term has a placed
  // image, and otherwise receives the image's raw coordinate.
  EXPECT_EQ(imapEvalPositionTerms(stored, terms, "X"), 12.0);  // nothing detected
  EXPECT_EQ(stored, 12.0);
  imapSetTags({"A", "B"});
  // A is skipped together with its offset, so the result is B's x with B's own offset, 40 - 3 =
  // 37, while 40 is stored.
  EXPECT_EQ(imapEvalPositionTerms(stored, terms, "X"), 37.0);  // A at 0 has no position
  EXPECT_EQ(stored, 40.0);
  stored = 12;
  EXPECT_EQ(imapEvalPositionTerms(stored, terms, "Y"), 22.0);
  EXPECT_EQ(stored, 25.0);
  stored = 12;
  // An axis other than X or Y leaves the stored value alone even though B is detected.
  EXPECT_EQ(imapEvalPositionTerms(stored, terms, "Z"), 12.0);
  EXPECT_EQ(stored, 12.0);
}

TEST_F(ImapTagsTest, TrackedImagesAndKeyPartners) {
  auto tap = makeTap(50, 50, "Ctrl + A");
  auto guard = install({tap.get()});
  ImgdTrackedImage first, second;
  first.ImageId = second.ImageId = "coin";
  imapAddTrackedImage(&first);
  imapAddTrackedImage(&second);
  // The first image registered under an id stays; a later one with the same id does not replace
  // it.
  EXPECT_EQ(imapCtx()->trackedImages.at("coin"), &first);

  const uint32_t ctrl = uiKeyCodeFromName("Ctrl"), a = uiKeyCodeFromName("A");
  // The relation is kept in both directions, so either key of the combination leads to the other.
  const std::map<uint32_t, std::vector<uint32_t>> pairs = {{ctrl, {a}}, {a, {ctrl}}};
  EXPECT_EQ(imapCtx()->keyPartners, pairs);
  imapUpdateConditions();  // every update adds the pairs again, without growing the lists
  imapUpdateConditions();
  EXPECT_EQ(imapCtx()->keyPartners, pairs);
}

TEST_F(ImapTagsTest, ParsedPositionExpressionsNameTheirImages) {
  auto guard = install({});
  std::vector<ImapExprTerm> terms;
  {
    ImapLockGuard lock(imapCtx()->imapLock);
    parseExprTerms("gem-4+hud", terms);
  }
  // The -4 is the offset of gem and makes no term of its own, so the expression yields two terms.
  // Parsing also registers both names as used in positions, with no control installed.
  ASSERT_EQ(terms.size(), 2u);
  EXPECT_EQ(terms[0].name, "gem");
  EXPECT_EQ(terms[1].name, "hud");
  EXPECT_TRUE(imapIsImageUsedInPositions("gem"));
  EXPECT_TRUE(imapIsImageUsedInPositions("hud"));
}

}  // namespace
}  // namespace imaptest
