// Curves: the natural cubic spline and the row/column spline set of a calibration grid.
#include <cmath>
#include <iterator>
#include <limits>

#include "imap/imap.h"
#include "xpl/xpl.h"

// Turns knots into piecewise cubics and picks a piece by position to get a value. setData fills
// the segments map, keyed by each piece's left knot, and evaluate reads it, so a spline without
// data yields 0. The two-dimensional curve holds separate row and column splines, which
// imapAddBicubicLine adds one at a time for operator() to look up. ImapReadBicubicData only
// unpacks a flat array into lists and keys; it builds no splines.
static constexpr int kLogTag = XLOG_TAG_IMAP;

// Expects a spline with no segments yet, since emplace keeps an entry already stored for the same
// knot. Unusable input, a NaN knot included, adds nothing.
void ImapSpline::setData(const std::vector<double>& xs, const std::vector<double>& ys) {
  bool usable = xs.size() == ys.size() && xs.size() >= 2;
  // Knots that do not ascend strictly would divide by a zero (or negative) interval below.
  for (size_t k = 0; usable && k + 1 < xs.size(); ++k) usable = xs[k + 1] > xs[k];
  if (!usable) {
    XLOG_I("Cannot find cubic spline because data is missing ");
    return;
  }
  const size_t n = xs.size() - 1;
  std::vector<double> h(n), dy(n), alpha(n + 1, 0.0), l(n + 1), mu(n + 1), z(n + 1), b(n), c(n + 1), d(n);
  for (size_t k = 0; k < n; ++k) {
    h[k] = xs[k + 1] - xs[k];
    dy[k] = ys[k + 1] - ys[k];
  }
  for (size_t k = 1; k < n; ++k) alpha[k] = 3 * (dy[k] / h[k] - dy[k - 1] / h[k - 1]);
  l[0] = 1;
  mu[0] = 0;
  z[0] = 0;
  // Forward sweep of the tridiagonal system for c, whose ends are held at 0. With two knots it
  // does not run and the result is a straight line.
  for (size_t k = 1; k < n; ++k) {
    l[k] = 2 * (xs[k + 1] - xs[k - 1]) - h[k - 1] * mu[k - 1];
    mu[k] = h[k] / l[k];
    z[k] = (alpha[k] - h[k - 1] * z[k - 1]) / l[k];
  }
  l[n] = 1;
  z[n] = 0;
  c[n] = 0;
  // Runs backwards because each piece needs c[k + 1]. Knots 0, 1, 2 with values 0, 1, 0 give c =
  // 0, -1.5, 0; the first piece gets b = 1.5 and d = -0.5, so it reaches 1 at t = 1.
  for (size_t k = n; k-- > 0;) {
    c[k] = z[k] - mu[k] * c[k + 1];
    b[k] = dy[k] / h[k] - h[k] * (c[k + 1] + 2 * c[k]) / 3;
    d[k] = (c[k + 1] - c[k]) / (3 * h[k]);
    segments.emplace(xs[k], ImapSplineSegment{ys[k], b[k], c[k], d[k]});
  }
  segments.emplace(xs[n], ImapSplineSegment{ys[n], b[n - 1], c[n - 1], d[n - 1]});
}

namespace {

// The entry with the largest key not greater than x; the first entry below all keys.
template <typename Map>
typename Map::const_iterator entryAtOrBelow(const Map& map, double x) {
  // The map must not be empty, or the result is end(). With keys 10 and 20, x = 20 finds 20, 15
  // finds 10, and 5 also finds 10.
  auto it = map.upper_bound(x);
  return it == map.begin() ? it : std::prev(it);
}

}  // namespace

double ImapSpline::evaluate(double x) const {
  if (segments.empty()) return 0.0;
  const auto it = entryAtOrBelow(segments, x);
  const ImapSplineSegment& s = it->second;
  // Negative below the first knot, where the first piece is simply extended.
  const double t = x - it->first;
  return s.a + s.b * t + s.c * std::pow(t, 2) + s.d * std::pow(t, 3);
}

// y chooses the row that is evaluated at x, and x the column evaluated at y. Neighbouring lines
// are not blended.
std::pair<double, double> ImapBicubicSpline::operator()(double x, double y) const {
  const double xValue = rows.empty() ? 0.0 : entryAtOrBelow(rows, y)->second.evaluate(x);
  const double yValue = columns.empty() ? 0.0 : entryAtOrBelow(columns, x)->second.evaluate(y);
  XLOG_D("XValue->%f", xValue);
  XLOG_D("YValue->%f", yValue);
  return {xValue, yValue};
}

void imapAddBicubicLine(ImapBicubicSpline& curve, double key, const std::vector<double>& xs,
                        const std::vector<double>& ys, bool isRow) {
  auto& lines = isRow ? curve.rows : curve.columns;
  // The first line added under a key wins, even if its data was unusable and it evaluates to 0.
  if (lines.count(key)) return;
  ImapSpline spline;
  spline.setData(xs, ys);
  lines.emplace(key, std::move(spline));
}

namespace {

// A grid size as the data gives it, truncated toward zero; false when it is not a count at all.
template <typename T>
bool gridCount(T value, int64_t* count) {
  if (!std::isfinite(value)) return false;
  const double t = std::trunc(static_cast<double>(value));
  // Checked before the cast, because converting an out-of-range double to an integer is undefined.
  if (t < 0 || t > std::numeric_limits<int32_t>::max()) return false;
  *count = static_cast<int64_t>(t);
  return true;
}

template <typename T>
void readGrid(ImapBicubicGrid& grid, const T* data, uint32_t count) {
  // Two sizes come first, then four numbers per grid point, hence the remainder of 2.
  if (count == 0 || count % 4 != 2) {
    XLOG_E("Incorrect bicubic data format");
    return;
  }
  int64_t m = 0, n = 0;
  // Negative, non-finite or huge sizes would pass the length test below through wrap-around and then
  // ask for impossible lists.
  if (!gridCount(data[0], &m) || !gridCount(data[1], &n) ||
      (m && n && static_cast<uint64_t>(m) * static_cast<uint64_t>(n) > (UINT32_MAX - 2) / 4)) {
    XLOG_E("Incorrect bicubic data format");
    return;
  }
  grid.rows = static_cast<int32_t>(m);
  grid.columns = static_cast<int32_t>(n);
  if (static_cast<uint64_t>(count) != 4 * static_cast<uint64_t>(m) * static_cast<uint64_t>(n) + 2) {
    XLOG_E("Not enough bicubic data");
    return;
  }
  // Points are stored row by row: in a 2 by 3 grid, i = 1, j = 2, k = 3 reads data[25], the last
  // of 26 numbers.
  auto value = [&](int64_t i, int64_t j, int k) { return static_cast<double>(data[2 + 4 * (i * n + j) + k]); };
  grid.rowFirst.assign(m, {});
  grid.rowThird.assign(m, {});
  grid.columnSecond.assign(n, {});
  grid.columnFourth.assign(n, {});
  grid.rowKeys.assign(m, 0.0);
  grid.columnKeys.assign(n, 0.0);
  for (int64_t i = 0; i < m; ++i) {
    // The row's key is its largest fourth number, but at least -100; a NaN never compares greater
    // and is passed over.
    double key = -100;
    for (int64_t j = 0; j < n; ++j) {
      grid.rowFirst[i].push_back(value(i, j, 0));
      grid.rowThird[i].push_back(value(i, j, 2));
      if (value(i, j, 3) > key) key = value(i, j, 3);
    }
    grid.rowKeys[i] = key;
  }
  for (int64_t j = 0; j < n; ++j) {
    // Mirrors the row pass, with the key taken from the third number instead.
    double key = -100;
    for (int64_t i = 0; i < m; ++i) {
      grid.columnSecond[j].push_back(value(i, j, 1));
      grid.columnFourth[j].push_back(value(i, j, 3));
      if (value(i, j, 2) > key) key = value(i, j, 2);
    }
    grid.columnKeys[j] = key;
  }
}

}  // namespace

void ImapReadBicubicData(ImapBicubicGrid& grid, const float* data, uint32_t count) { readGrid(grid, data, count); }

void ImapReadBicubicData(ImapBicubicGrid& grid, const double* data, uint32_t count) { readGrid(grid, data, count); }
