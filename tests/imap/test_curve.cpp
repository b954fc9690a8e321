// Curves: the natural cubic spline, the row/column spline set and the calibration grid reader.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "imap/imap.h"
#include "log_capture.h"

namespace {

// Log lines are compared whole, so the trailing blank is part of the expected text.
constexpr const char* kMissing = "Cannot find cubic spline because data is missing ";

// The natural ends have c = 0, so the middle one solves 4c = 3 × ((0 - 1) - (1 - 0)) = -6, which
// gives c = -1.5 at knot 1.
ImapSpline threePoints() {
  ImapSpline s;
  s.setData({0, 1, 2}, {0, 1, 0});
  return s;
}

TEST(Spline, ThreePointsGiveTheNaturalSpline) {
  const ImapSpline s = threePoints();
  // A segment is a + b·t + c·t² + d·t³ with t = x - knot. No interval starts at the last knot, so
  // its entry has its own a but repeats b, c and d of the one before.
  const struct {
    double knot, a, b, c, d;
  } want[] = {{0, 0, 1.5, 0, -0.5}, {1, 1, 0, -1.5, 0.5}, {2, 0, 0, -1.5, 0.5}};
  ASSERT_EQ(s.segments.size(), 3u);
  auto it = s.segments.begin();
  for (const auto& w : want) {
    EXPECT_DOUBLE_EQ(it->first, w.knot);
    EXPECT_DOUBLE_EQ(it->second.a, w.a) << w.knot;
    EXPECT_DOUBLE_EQ(it->second.b, w.b) << w.knot;
    EXPECT_DOUBLE_EQ(it->second.c, w.c) << w.knot;
    EXPECT_DOUBLE_EQ(it->second.d, w.d) << w.knot;
    ++it;
  }
  // Outside the knots the end entries are extended: x = 3 gives t = 1 from knot 2 and 0 - 1.5 +
  // 0.5 = -1; x = -1 gives t = -1 from knot 0 and -1.5 + 0.5 = -1.
  const struct {
    double x, y;
  } values[] = {{0.5, 0.6875}, {3, -1}, {-1, -1}, {0, 0}, {1, 1}, {2, 0}, {1.5, 0.6875}};
  for (const auto& v : values) EXPECT_DOUBLE_EQ(s.evaluate(v.x), v.y) << v.x;
}

TEST(Spline, UnusableKnotsBuildNothing) {
  // The refusals cover unequal counts, fewer than two knots and knots that do not strictly rise.
  // NaN needs its own case because its comparisons are false, so a plain "next <= previous" test
  // would let it through.
  const struct {
    std::vector<double> xs, ys;
  } cases[] = {
      {{0, 1}, {0}},
      {{0}, {0}},
      {{}, {}},
      {{0, 1, 1, 2}, {0, 1, 2, 3}},  // equal knots would divide by zero
      {{0, 2, 1}, {0, 1, 2}},
      {{0, std::nan(""), 2}, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    lkvtest::LogCapture log(XLOG_TAG_IMAP, XLOG_I);
    ImapSpline s;
    s.setData(c.xs, c.ys);
    EXPECT_TRUE(s.segments.empty()) << c.xs.size();
    EXPECT_EQ(log.at(XLOG_I), std::vector<std::string>{kMissing});
    EXPECT_EQ(s.evaluate(0.5), 0.0);  // an empty curve is a safe 0
  }
}

TEST(BicubicSpline, PicksTheLineBelowAndKeepsTheFirstSplineOfAKey) {
  ImapBicubicSpline curve;
  EXPECT_EQ(curve(3, 4), std::make_pair(0.0, 0.0));  // no lines yet
  imapAddBicubicLine(curve, 0, {0, 10}, {0, 10}, true);     // row y >= 0: identity
  imapAddBicubicLine(curve, 50, {0, 10}, {0, 20}, true);    // row y >= 50: doubles
  imapAddBicubicLine(curve, 50, {0, 10}, {0, 99}, true);    // same key: ignored
  imapAddBicubicLine(curve, -100, {0, 10}, {0, -10}, false);  // every column: negates
  ASSERT_EQ(curve.rows.size(), 2u);
  ASSERT_EQ(curve.columns.size(), 1u);
  // xv comes from the row line picked by y and read at x, yv from the column line picked by x and
  // read at y. At (4, 60) row 50 gives 8 and column -100 gives -60. With no key at or below the
  // value the lowest line serves: y = -30 still uses row 0, x = -200 uses column -100.
  const struct {
    double x, y, xv, yv;
  } cases[] = {{4, 10, 4, -10}, {4, 60, 8, -60}, {4, -30, 4, 30}, {-200, 50, -400, -50}};
  for (const auto& c : cases) {
    const auto [xv, yv] = curve(c.x, c.y);
    EXPECT_NEAR(xv, c.xv, 1e-9) << c.x << "," << c.y;
    EXPECT_NEAR(yv, c.yv, 1e-9) << c.x << "," << c.y;
  }
}

struct GridCase {
  std::vector<float> data;
  const char* error;  // "" when accepted
};

TEST(BicubicGrid, SizesAndCountsAreChecked) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The sizes overwrite the first two values, so count must be at least 2.
  auto withCount = [](float m, float n, size_t count) {
    std::vector<float> d(count, 1.0f);
    d[0] = m;
    d[1] = n;
    return d;
  };
  // An accepted count is rows × columns × 4 + 2, so 2 × 2 needs 18. Both 19 and 22 miss it, but 22
  // leaves whole groups of four after the sizes and gets the other message.
  const GridCase cases[] = {
      {withCount(0, 5, 2), ""},
      {withCount(2, 2, 18), ""},
      {withCount(2, 2, 19), "Incorrect bicubic data format"},
      {withCount(2, 2, 22), "Not enough bicubic data"},
      {{}, "Incorrect bicubic data format"},
      {withCount(-1, -2, 10), "Incorrect bicubic data format"},  // -1 × -2 × 4 + 2 = 10
      {withCount(nan, 2, 10), "Incorrect bicubic data format"},
      {withCount(2, inf, 10), "Incorrect bicubic data format"},
      {withCount(65536, 65536, 2), "Incorrect bicubic data format"},  // 4 × 2^32 + 2 wraps to 2
      {withCount(1.9f, 2.7f, 10), ""},                              // sizes truncate toward zero
  };
  for (const GridCase& c : cases) {
    lkvtest::LogCapture log(XLOG_TAG_IMAP, XLOG_E);
    ImapBicubicGrid grid;
    ImapReadBicubicData(grid, c.data.data(), static_cast<uint32_t>(c.data.size()));
    const std::string error = c.error;
    if (error.empty()) {
      EXPECT_TRUE(log.at(XLOG_E).empty()) << c.data.size();
      EXPECT_EQ(grid.rowFirst.size(), static_cast<size_t>(grid.rows));
      EXPECT_EQ(grid.columnSecond.size(), static_cast<size_t>(grid.columns));
    } else {
      EXPECT_EQ(log.at(XLOG_E), std::vector<std::string>{error}) << c.data.size();
      // A refused read must leave no partly filled lists behind.
      EXPECT_TRUE(grid.rowFirst.empty() && grid.rowThird.empty() && grid.columnSecond.empty() &&
                  grid.columnFourth.empty() && grid.rowKeys.empty() && grid.columnKeys.empty());
    }
  }
}

TEST(BicubicGrid, EmptyRowsGiveColumnsOfDefaultKeys) {
  const float data[] = {0, 5};
  ImapBicubicGrid grid;
  ImapReadBicubicData(grid, data, 2);
  EXPECT_EQ(grid.rows, 0);
  EXPECT_EQ(grid.columns, 5);
  EXPECT_TRUE(grid.rowFirst.empty() && grid.rowKeys.empty());
  EXPECT_EQ(grid.columnSecond, std::vector<std::vector<double>>(5));
  EXPECT_EQ(grid.columnFourth, std::vector<std::vector<double>>(5));
  EXPECT_EQ(grid.columnKeys, std::vector<double>(5, -100));
}

TEST(BicubicGrid, RecordsSplitIntoRowsAndColumns) {
  // Two rows of two records; row 1's fourth values are all below -100.
  const double data[] = {2, 2,
                         0, 1, 2, 3, 4, 5, 6, 7,
                         10, 11, 12, -300, 14, 15, 16, -200};
  ImapBicubicGrid grid;
  ImapReadBicubicData(grid, data, 18);
  EXPECT_EQ(grid.rowFirst, (std::vector<std::vector<double>>{{0, 4}, {10, 14}}));
  EXPECT_EQ(grid.rowThird, (std::vector<std::vector<double>>{{2, 6}, {12, 16}}));
  EXPECT_EQ(grid.columnSecond, (std::vector<std::vector<double>>{{1, 11}, {5, 15}}));
  EXPECT_EQ(grid.columnFourth, (std::vector<std::vector<double>>{{3, -300}, {7, -200}}));
  // Row keys match the row's largest fourth value, but no less than -100: 3 and 7 give 7, while
  // -300 and -200 give -100. Column keys match the largest third value down the column: 2 and 12
  // give 12.
  EXPECT_EQ(grid.rowKeys, (std::vector<double>{7, -100}));
  EXPECT_EQ(grid.columnKeys, (std::vector<double>{12, 16}));
}

}  // namespace
