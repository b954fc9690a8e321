// The macro activity log with real players: two started together and stopped together each leave
// their Started and Stopped entries, under their display names, newest first.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <utility>

#include "player_process.h"
#include "sanitizer_slowdown.h"
#include "test_support.h"
#include "wait_until.h"

using namespace e2e;

namespace {


// The log is read afresh on each call. The space and bracket after the name keep "Pie64" from
// matching a line labelled "Pie64_1 [".
bool startedLabelled(const std::string& path, const std::string& instance) {
  return std::regex_search(lkvtest::readFile(path),
                           std::regex(instance + " \\[[A-Za-z]+\\] I: Initialization complete"));
}

}  // namespace

TEST(PlayerMacroLogs, TwoPlayersStartedAndStoppedTogetherLeaveTheirEntriesNewestFirst) {
  PlayerSetup setup = makePlayerSetup();
  writeConf(setup, {"Pie64", "Pie64_1"});
  Child pie = startPlayer(setup, {"--instance", "Pie64", "--hidden"});
  Child second = startPlayer(setup, {"--instance", "Pie64_1", "--hidden"});
  ASSERT_TRUE(lkvtest::waitUntil(
      [&] { return startedLabelled(setup.logPath(), "Pie64") && startedLabelled(setup.logPath(), "Pie64_1"); }, kStepWaitMs))
      << lkvtest::readFile(setup.logPath());
  // Both stops are requested before either wait, so the two shutdowns can overlap and both players
  // may add to the one activity log at nearly the same time.
  requestStop("Pie64");
  requestStop("Pie64_1");
  const int pieStatus = pie.wait(kStepWaitMs);
  const int secondStatus = second.wait(kStepWaitMs);
  pie.kill();
  second.kill();
  EXPECT_EQ(exitCodeOf(pieStatus), 0);
  EXPECT_EQ(exitCodeOf(secondStatus), 0) << lkvtest::readFile(setup.logPath());

  const std::string path = setup.dataDir + "/Engine/UserData/InputMapper/UserScripts/MacroLogs.json";
  const std::string text = lkvtest::readFile(path);
  boost::system::error_code ec;
  const boost::json::value file = boost::json::parse(text, ec);
  ASSERT_FALSE(ec) << text;
  const boost::json::array& logs = file.at("Logs").as_array();
  // Two players with two entries each; the checks below rely on exactly four rows.
  ASSERT_EQ(logs.size(), 4u) << text;
  std::map<std::pair<std::string, int64_t>, size_t> rowOf;  // (display name, status) -> row
  // Sorts after real timestamps, so row 0 passes. With a fixed width of 15 characters, string
  // order is time order; equal times pass too.
  std::string newer = "99999999T999999";
  for (size_t row = 0; row < logs.size(); ++row) {
    const boost::json::object& e = logs[row].as_object();
    const std::string activity(e.at("Activity").as_string());
    EXPECT_EQ(std::string(e.at("Source").as_string()), activity);
    EXPECT_TRUE(e.at("Success").as_bool());
    const std::string time(e.at("Timestamp").as_string());
    EXPECT_EQ(time.size(), 15u) << time;
    EXPECT_LE(time, newer) << "newest first:\n" << text;
    newer = time;
    // A repeated name and status overwrites its earlier row. Among four rows that leaves one of
    // the four expected pairs missing, which the lookups below catch.
    rowOf[{activity, e.at("Status").as_int64()}] = row;
  }
  for (const char* name : {"Pie64 shown", "Pie64_1 shown"}) {
    SCOPED_TRACE(name);
    // Status 0 is Started and 1 is Stopped.
    const auto started = rowOf.find({name, 0}), stopped = rowOf.find({name, 1});
    ASSERT_TRUE(started != rowOf.end() && stopped != rowOf.end()) << text;
    // A lower row is newer, such as a stop in row 1 and its start in row 3. The order between the
    // two players is left open.
    EXPECT_LT(stopped->second, started->second) << "the stop above the start:\n" << text;
  }
}
