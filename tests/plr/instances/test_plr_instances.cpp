/*
 * Checks how instance windows are arranged and how instance programs are started. The layout tests
 * call the grid and cascade functions directly with a fixed area and compare rectangles worked out
 * by hand. The other tests write a configuration, replace the hooks in plrInstanceOps() with
 * recorders and call the public operations, so window moves are recorded, not carried out. A
 * configuration has to be loaded before the operation that reads it. The start test also swaps in
 * a manual clock and runs the operation on a worker thread, so its records are guarded by the
 * fixture's mutex.
 */
#include "plr/core/plr_instances.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "conf/conf.h"
#include "core_app.h"
#include "log_capture.h"
#include "plr_test_data.h"
#include "test_support.h"
#include "utl/utl.h"

namespace {

const PlrRect kArea{0, 0, 1920, 1040};

// Instances Alpha, Bravo, ... with 1280 x 720 frame buffers, and the given extra lines.
std::string confWith(int instances, const std::string& extra = "") {
  std::string text;
  for (int i = 0; i < instances; ++i) {
    // Index 0 gives Alpha, 1 Blpha and 3 Dlpha; the tests below expect exactly these names, in
    // this order.
    const std::string name = std::string(1, char('A' + i)) + "lpha";
    text += "lkv.instance." + name + ".fb_width=\"1280\"\nlkv.instance." + name + ".fb_height=\"720\"\n";
  }
  return text + extra;
}

struct Move {
  std::string instance;
  PlrRect window;
  bool operator==(const Move&) const = default;
};

// Resets the hooks before and after each test so that no recorder, which captures this fixture,
// outlives it. Only the area and the window move are replaced here; a test that starts programs
// sets startProgram itself or uses the one the reset leaves.
struct InstancesTest : ::testing::Test {
  std::string dataDir;
  std::mutex mutex;
  std::vector<Move> moves;

  void SetUp() override {
    lkvtest::coreApp();
    xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale_" LKV_EDITION, "InstallDir", lkvtest::installDir());
    plrInstanceOpsReset();
    plrInstanceOps().availableArea = [] { return std::optional<PlrRect>(kArea); };
    plrInstanceOps().moveWindow = [this](const std::string& instance, const PlrRect& w) {
      // The start test arranges from its worker thread, so the move list is locked here.
      std::lock_guard<std::mutex> lock(mutex);
      moves.push_back({instance, w});
    };
  }
  void TearDown() override { plrInstanceOpsReset(); }
  void load(const std::string& conf) { ASSERT_NO_FATAL_FAILURE(plrtest::makeDataDir(conf, &dataDir)); }
};

std::vector<PlrGridInstance> sized(int count, int fbWidth = 1280, int fbHeight = 720) {
  std::vector<PlrGridInstance> out;
  for (int i = 0; i < count; ++i) out.push_back({"i" + std::to_string(i), fbWidth, fbHeight});
  return out;
}

TEST(PlrGridLayout, FourInstancesAtThreePerRowFillTwoRows) {
  const std::vector<std::optional<PlrRect>> w = plrGridLayout(kArea, 3, sized(4));
  ASSERT_EQ(w.size(), 4u);
  // Cells of 640 x 520: a 1280 x 720 picture in a 640-wide window is 606 / (16/9) + 34 = 374.875 high.
  EXPECT_EQ(*w[0], (PlrRect{0, 0, 640, 374}));
  EXPECT_EQ(*w[1], (PlrRect{640, 0, 640, 374}));
  EXPECT_EQ(*w[2], (PlrRect{1280, 0, 640, 374}));
  // Four instances at three per row make two rows, so a cell is 1040 / 2 = 520 high, yet the
  // second row starts at 374, where the windows above end.
  EXPECT_EQ(*w[3], (PlrRect{0, 374, 640, 374}));  // the second row starts at x0, below the lowest window
}

TEST(PlrGridLayout, CellsTooSmallOrTooFlatGrowToTheMinimumSize) {
  // Ten per row: 192-wide cells; the width goes up to 300 first.
  const auto narrow = plrGridLayout(kArea, 10, sized(2));
  // 300 wide gives 183.6 high, below 185: the height is raised and the width follows it.
  EXPECT_EQ(narrow[0]->height, 185);
  // The 34 pixels around the picture come off before scaling and go back on after: (185 - 34) * 16
  // / 9 + 34 = 302.4, cut to 302.
  EXPECT_EQ(narrow[0]->width, 302);
  EXPECT_EQ(narrow[1]->x, 192);  // the next window starts at the next cell, not after the wider window
  // A portrait picture in a wide cell: the height is the cell's and the width follows it.
  const auto portrait = plrGridLayout(kArea, 2, sized(2, 720, 1280));
  // At the full 960 cell width the window would be about 1680 high, more than the 1040 available.
  // From the height, (1040 - 34) * 9 / 16 + 34 = 599.9, cut to 599.
  EXPECT_EQ(*portrait[0], (PlrRect{0, 0, 599, 1040}));
}

TEST(PlrGridLayout, ImpossibleGridsAndMissingFrameBuffersAreLogged) {
  lkvtest::LogCapture log;
  EXPECT_TRUE(plrGridLayout(kArea, 0, sized(4)).empty());
  EXPECT_TRUE(plrGridLayout(kArea, -2, sized(4)).empty());
  EXPECT_TRUE(plrGridLayout(kArea, 3, {}).empty());
  // One error for each of the three calls above: zero columns, negative columns and no instances.
  EXPECT_EQ(log.count(XLOG_E, "Arrange window incorrect row/column rows: "), 3);
  EXPECT_TRUE(log.contains(XLOG_E, "rows: 0, columns: 3"));

  std::vector<PlrGridInstance> instances = sized(3);
  instances[1].fbHeight = 0;
  const auto w = plrGridLayout(kArea, 3, instances);
  ASSERT_EQ(w.size(), 3u);
  // The result keeps one entry per instance, so an index still matches its instance; one that
  // can't be sized is an empty optional and must be tested before use.
  EXPECT_FALSE(w[1].has_value());
  EXPECT_EQ(w[2]->x, 1280);  // its cell stays empty
  EXPECT_TRUE(log.contains(XLOG_W, "Instance name=i1 has no frame-buffer size"));
  EXPECT_TRUE(log.contains(XLOG_I, "Instance name=i0  conf width=1280  conf height=720"));
  EXPECT_TRUE(log.contains(XLOG_I, "calculated window properties: x=1280 y=0 width=640 height=374"));
  EXPECT_TRUE(log.contains(XLOG_I, "screen x:y 0:0 width:height 1920:1040 right:bottom 1920:1040"));
}

TEST(PlrCascadeLayout, EveryWindowStaysInsideTheArea) {
  // The second area has a corner away from 0,0, which shows that the positions are offset by the
  // area's own origin.
  for (const PlrRect area : {kArea, PlrRect{100, 50, 1920, 1040}, PlrRect{0, 0, 800, 600}}) {
    const std::vector<PlrRect> w = plrCascadeLayout(area, 60);
    ASSERT_EQ(w.size(), 60u);
    for (const PlrRect& r : w) {
      EXPECT_EQ(r.width, area.width / 3);
      EXPECT_EQ(r.height, area.height / 3);
      EXPECT_GE(r.x, area.x);
      EXPECT_GE(r.y, area.y);
      EXPECT_LE(r.x + r.width, area.x + area.width);
      EXPECT_LE(r.y + r.height, area.y + area.height);
    }
  }
  // 640 x 346 windows on 1920 x 1040: eighteen go down the diagonal, the nineteenth starts the next pass
  // 40 pixels right of the corner, and so does every later pass.
  const std::vector<PlrRect> w = plrCascadeLayout(kArea, 40);
  EXPECT_EQ(w[0], (PlrRect{0, 0, 640, 346}));
  // Each step is 40 pixels both ways, so index 17 is at 17 * 40 = 680. One more step would put the
  // bottom edge at 720 + 346 = 1066, beyond 1040.
  EXPECT_EQ(w[17], (PlrRect{680, 680, 640, 346}));
  EXPECT_EQ(w[18], (PlrRect{40, 0, 640, 346}));
  EXPECT_EQ(w[36], (PlrRect{40, 0, 640, 346}));
}

TEST_F(InstancesTest, TheLayoutSettingChoosesTheArrangementAndOnlyExactlyGridIsTheGrid) {
  struct Case {
    const char* layout;
    bool grid;
  };
  for (const Case c : {Case{"grid", true}, Case{"Grid", false}, Case{"cascade", false}, Case{"", false}}) {
    SCOPED_TRACE(c.layout);
    load(confWith(4, "lkv.mim.instances_per_row=\"3\"\nlkv.mim.instance_arrangement_layout=\"" +
                         std::string(c.layout) + "\"\n"));
    // The cases share one fixture, so moves of the previous layout would otherwise add to the
    // count.
    moves.clear();
    plrArrangeInstances();
    ASSERT_EQ(moves.size(), 4u);
    EXPECT_EQ(moves[0].instance, "Alpha");
    EXPECT_EQ(moves[3].instance, "Dlpha");
    // Index 3 tells the layouts apart: the grid wraps it to the second row, the cascade puts it at
    // 3 * 40 = 120 on both axes.
    EXPECT_EQ(moves[3].window, c.grid ? (PlrRect{0, 374, 640, 374}) : (PlrRect{120, 120, 640, 346}));
  }
}

TEST_F(InstancesTest, AGridWithoutColumnsMovesNothing) {
  load(confWith(4, "lkv.mim.instances_per_row=\"0\"\nlkv.mim.instance_arrangement_layout=\"grid\"\n"));
  lkvtest::LogCapture log;
  plrArrangeInstances();
  EXPECT_TRUE(moves.empty());
  // Four instances divided by zero columns give inf, so the row count is a floating-point value
  // when it is logged.
  EXPECT_TRUE(log.contains(XLOG_E, "Arrange window incorrect row/column rows: inf, columns: 0"));
}

TEST_F(InstancesTest, StartsEveryInstanceAtLeastASecondApartThenArranges) {
  // The configured interval of 200 ms is below the one-second minimum, so the starts are expected
  // 1000 ms apart.
  load(confWith(3, "lkv.mim.batch_operation_interval=\"200\"\nlkv.mim.instance_arrangement_layout=\"cascade\"\n"));
  static XtimeManualClock clock(0, 0);
  xtimeSetClock(&clock);
  struct Start {
    std::vector<std::string> args;
    int64_t atUs;
  };
  std::vector<Start> starts;
  plrInstanceOps().startProgram = [&](const std::vector<std::string>& args) {
    std::lock_guard<std::mutex> lock(mutex);
    starts.push_back({args, xtimeSteadyUs()});
    return 0;
  };
  std::atomic<bool> done{false};
  std::thread worker([&] {
    plrStartAndArrangeInstances();
    done = true;
  });
  auto startCount = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return starts.size();
  };
  auto waitFor = [](const std::function<bool()>& condition) {
    // The limit uses the real clock, because virtual time stands still until this thread advances
    // it.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition() && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return condition();
  };
  // After each start the worker sleeps: 999 ms of virtual time are not enough, the 1000th is.
  for (size_t k = 1; k <= 3; ++k) {
    // Wait until the worker is asleep on the clock before advancing. If time moved between the
    // start and the sleep, the pause would be counted from a later moment and the exact times
    // checked below would shift.
    ASSERT_TRUE(waitFor([&] { return startCount() == k && clock.waiterCount() > 0; })) << k;
    clock.advanceUs(xtimeMsToUs(999));
    // Real time for the worker to make a start that comes too early, which the next check would
    // then see.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(startCount(), k);
    clock.advanceUs(xtimeMsToUs(1));
  }
  EXPECT_TRUE(waitFor([&] { return done.load(); }));
  // After the join, starts and moves are read without the lock.
  worker.join();
  xtimeSetClock(nullptr);

  const std::string exe = (utlInstallDir() / "KV-Player.exe").string();
  ASSERT_EQ(starts.size(), 3u);
  const char* names[] = {"Alpha", "Blpha", "Clpha"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(starts[i].args, (std::vector<std::string>{exe, "--instance", names[i]}));
    // Virtual start times are 0, 1000 and 2000 ms after the first.
    EXPECT_EQ(starts[i].atUs - starts[0].atUs, xtimeMsToUs(1000 * int64_t(i)));
  }
  EXPECT_EQ(moves.size(), 3u);  // arranged after the last pause
}

TEST_F(InstancesTest, TheInstanceManagerStartsPlainlyAndAFailedStartIsLogged) {
  load(confWith(1));
  plrInstanceOpsReset();  // the real process start
  const std::string record = lkvtest::sysRoot() + "/tools/KV-MultiInstanceManager.log";
  // A record left by an earlier run would end the wait below before the new process has written
  // anything.
  std::remove(record.c_str());
  plrLaunchMultiInstanceManager();
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (lkvtest::readFile(record).empty() && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(lkvtest::readFile(record), "[]\n");  // no arguments

  lkvtest::LogCapture log;
  // A result other than 0 counts as a failed start, and its value ends up in the log line.
  plrInstanceOps().startProgram = [](const std::vector<std::string>&) { return 2; };
  plrLaunchMultiInstanceManager();
  EXPECT_TRUE(log.contains(XLOG_E, "Failed to launch Multi-instance Manager: 2"));
}

}  // namespace
