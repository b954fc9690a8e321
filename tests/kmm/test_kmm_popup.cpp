// The side bar's game-controls popup on its own copy of the saved data: the scheme list, the mouse
// sensitivity of the active scheme's Pan controls, a switch that is written and installed at once and a
// commit that writes only what changed.
#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "imap/imap.h"
#include "kmm/kmm.h"
#include "kmm/kmm_backend.h"
#include "kmm/kmm_cfg.h"
#include "kmm/kmm_popup.h"
#include "kmm_test_env.h"
#include "test_support.h"
#include "xpl/xjson.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace kmmtest;

const char kTap[] = R"([{"Type": "Tap", "X": 10, "Y": 10, "Key": "A"}])";
const char kPan[] = R"([{"Type": "Tap", "X": 20, "Y": 20, "Key": "A"},
                        {"Type": "Pan", "X": 50, "Y": 50, "Sensitivity": 1.5, "SensitivityRatioY": 1}])";

// (name, built in, Sensitivity, SensitivityRatioY of its first Pan or -1) of each scheme in the user copy.
struct Saved {
  std::string name;
  bool builtIn;
  double sensitivity;
  double ratio;
  bool operator==(const Saved&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Saved& s) {
  return os << s.name << (s.builtIn ? "*" : "") << " " << s.sensitivity << "/" << s.ratio;
}
std::vector<Saved> savedSchemes(const std::string& package) {
  std::vector<Saved> out;
  const json::value file = xjsonReadFromFile(userFile(package));
  for (const json::value& s : file.at("ControlSchemes").as_array()) {
    Saved row{std::string(s.at("Name").as_string()), s.at("BuiltIn").as_bool(), -1, -1};
    for (const json::value& c : s.at("GameControls").as_array()) {
      if (c.at("Type") != "Pan") continue;
      row.sensitivity = c.at("Sensitivity").to_number<double>();
      row.ratio = c.at("SensitivityRatioY").to_number<double>();
      break;
    }
    out.push_back(row);
  }
  return out;
}

double firstTapX() {
  ImapLockGuard lock(imapCtx()->imapLock);
  for (const auto& rt : imapCtx()->runtimes)
    if (auto* tap = dynamic_cast<ImapRtTap*>(rt.get())) return tap->control->X;
  return -1;
}

class KmmPopupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    startWithoutFiles();
    kmmSetCfgFetcherForTest([](int, const std::string&, int64_t, KmmCfgReply) {});
  }
  // A package in front whose user copy holds `schemes`.
  std::string front(const std::vector<SchemeOf>& schemes) {
    static int n = 0;
    const std::string p = "com.example.popup" + std::to_string(++n);
    lkvtest::writeFile(userFile(p), schemesOfText(schemes));
    kmmOnActivityDisplayed(p);
    return p;
  }
  KmmBackend backend_;
};

TEST_F(KmmPopupTest, OpensOnTheActiveSchemeAndItsLastPan) {
  KmmPopupState& state = kmmPopupCtx();
  state.mouseSensitivityX = 7;
  state.mouseSensitivityY = 8;
  // No Pan: the row stays off and the numbers shown before stay.
  front({{"A", false, true, kTap}});
  backend_.kmmPopupStart();
  EXPECT_FALSE(backend_.hasPanControl());
  EXPECT_EQ(backend_.property("mouseSensitivityX").toDouble(), 7);
  EXPECT_EQ(backend_.property("mouseSensitivityY").toDouble(), 8);

  // The last Pan wins; the list is arranged with the built-in schemes first, the active one marked.
  front({{"Z", false, false, kTap},
         {"B", false, true,
          R"([{"Type": "Pan", "X": 1, "Y": 1, "Sensitivity": 1.5, "SensitivityRatioY": 2},
              {"Type": "Pan", "X": 2, "Y": 2, "Sensitivity": 3, "SensitivityRatioY": 0.5}])"},
         {"Y", true, false, kTap}});
  backend_.kmmPopupStart();
  EXPECT_TRUE(backend_.hasPanControl());
  EXPECT_EQ(backend_.mouseSensitivityX(), 3);
  EXPECT_EQ(backend_.mouseSensitivityY(), 1.5);
  EXPECT_EQ(backend_.property("popupSchemes").toList(), (QVariantList{1, QStringList{"Y", "B", "Z"}, 1}));
}

TEST_F(KmmPopupTest, OpeningAndClosingWithoutAChangeWritesNothing) {
  const std::string p = front({{"A", false, true, kPan}});
  // An old time, so that a rewrite within the same clock tick still shows.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(userFile(p), old);
  const std::string before = lkvtest::readFile(userFile(p));
  backend_.kmmPopupStart();
  // The row shows the stored values and hands them back on closing.
  backend_.setMouseSensitivity(backend_.mouseSensitivityX(), backend_.mouseSensitivityY());
  backend_.kmmPopupCommit();
  EXPECT_EQ(lkvtest::readFile(userFile(p)), before);
  EXPECT_EQ(fs::last_write_time(userFile(p)), old);
}

TEST_F(KmmPopupTest, SensitivityIsStoredAsARatioAndShownAsAProduct) {
  struct Case {
    const char* what;
    double x, y;
    std::vector<Saved> saved;
    double shownX, shownY;
  };
  const Case cases[] = {
      {"x 2, y 1", 2, 1, {{"A", false, 2, 0.5}}, 2, 1},
      {"x not positive: ratio 0", 0, 1, {{"A", false, 0, 0}}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string p = front({{"A", false, true, kPan}});
    backend_.kmmPopupStart();
    backend_.setMouseSensitivity(c.x, c.y);
    backend_.kmmPopupCommit();
    EXPECT_EQ(savedSchemes(p), c.saved);
    backend_.kmmPopupStart();
    EXPECT_EQ(backend_.mouseSensitivityX(), c.shownX);
    EXPECT_EQ(backend_.mouseSensitivityY(), c.shownY);
  }
  // No scheme at all: nothing to change, nothing written.
  const std::string none = "com.example.popupempty";
  kmmOnActivityDisplayed(none);
  backend_.kmmPopupStart();
  backend_.setMouseSensitivity(2, 1);
  backend_.kmmPopupCommit();
  EXPECT_FALSE(fs::exists(userFile(none)));
}

TEST_F(KmmPopupTest, ABuiltInSchemeIsChangedInItsOneUserVersion) {
  struct Case {
    const char* what;
    std::vector<SchemeOf> schemes;
    std::vector<Saved> saved;
  };
  const Case cases[] = {
      {"no user version yet: one is made",
       {{"A", true, true, kPan}, {"B", false, false, kTap}},
       {{"A", true, 1.5, 1}, {"B", false, -1, -1}, {"A", false, 2, 0.5}}},
      {"the user version is changed, no third A",
       {{"A", true, true, kPan}, {"A", false, false, kPan}},
       {{"A", true, 1.5, 1}, {"A", false, 2, 0.5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string p = front(c.schemes);
    backend_.kmmPopupStart();
    backend_.setMouseSensitivity(2, 1);
    backend_.kmmPopupCommit();
    EXPECT_EQ(savedSchemes(p), c.saved);
    // The next popup lists the name once, on the user's version.
    backend_.kmmPopupStart();
    const QVariantList list = backend_.popupSchemes();
    EXPECT_EQ(list.at(1).toStringList().count("A"), 1);
    EXPECT_EQ(list.at(0), 0);
    EXPECT_EQ(backend_.mouseSensitivityX(), 2);
    EXPECT_FALSE(kmmCfgActiveScheme(kmmPopupCtx().popupCfg).BuiltIn);
  }
}

TEST_F(KmmPopupTest, AChosenSchemeIsWrittenAndInstalledBeforeThePopupCloses) {
  const std::string p = front({{"A", false, true, kTap}, {"B", false, false, kPan}});
  backend_.kmmPopupStart();
  EXPECT_FALSE(backend_.hasPanControl());
  EXPECT_EQ(firstTapX(), 10);
  backend_.setActiveScheme(QStringLiteral("B"));
  EXPECT_EQ(firstTapX(), 20);
  const json::value file = xjsonReadFromFile(userFile(p));
  EXPECT_EQ(file.at("ControlSchemes").at(1).at("Selected"), true);
  EXPECT_EQ(file.at("ControlSchemes").at(0).at("Selected"), false);
  // The popup goes on from the saved data: B's row is on.
  EXPECT_TRUE(backend_.hasPanControl());
  EXPECT_EQ(backend_.mouseSensitivityX(), 1.5);
  EXPECT_EQ(backend_.popupSchemes().at(0), 1);
  // Closing without touching the row afterwards writes nothing more.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(userFile(p), old);
  backend_.kmmPopupCommit();
  EXPECT_EQ(fs::last_write_time(userFile(p)), old);
}

}  // namespace
