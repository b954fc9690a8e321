// The built-in controls every scheme gets (keyboard zoom, wheel pinch, shake and wheel scrolling),
// the reader of a control's two-axis curve data, and imapToLower.
#include <cctype>
#include <limits>
#include <mutex>
#include <random>

#include "imap/imap.h"
#include "xpl/xpl.h"

// Fills the shared input context with default controls that a scheme does not have to supply. Each
// definition is built, turned into its runtime object and stored beside it, all under the
// context's lock. The shake control also gets a prepared list of tilt events, varied by one random
// number. Two independent helpers sit alongside: one turns a flat array of numbers into spline
// lines, the other lowers text in place.
static constexpr int kLogTag = XLOG_TAG_IMAP;

namespace {

// A generator supplied through the services takes precedence over the local one. The mutex is
// there because drawing from the shared engine changes its state.
uint32_t randomNumber() {
  if (const auto& random = imapServices().random) return random();
  static std::mutex mutex;
  static std::mt19937 engine{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mutex);
  return engine();
}

// Adds a definition and its runtime object; the object is returned for the caller to finish.
template <typename Control>
ImapRt* addBuiltIn(ImapContext& c, std::unique_ptr<Control> control) {
  // The runtime object has to be created before the move, which leaves control empty. The returned
  // pointer is not an owner: the context's runtimes list keeps the object.
  c.runtimes.push_back(control->createRt());
  c.builtInControls.push_back(std::move(control));
  return c.runtimes.back().get();
}

}  // namespace

std::vector<ImapRawEvent> imapShakeEvents(int32_t b) {
  // Accelerations of a shake that swings wider, then dies down to rest.
  const int32_t a[20] = {-b,          b + 5,         -(b + 15),  b + 30,    -(b + 50),  b + 75,      -(b + 105),
                         b + 140,     -(b + 180),    b + 225,    -(b + 180), b + 140,    -(b + 105),  b + 75,
                         -(b + 50),   b + 30,        -(b + 15),  b + 5,      -b,         0};
  std::vector<ImapRawEvent> events(20);
  for (int i = 0; i < 20; ++i) {
    events[i].kind = "Tilt";
    // Events are 50 apart, from 0 to 950. The widest swing is entry 9 at time 450; with b = 4 its
    // value is 229.
    events[i].time = 50 * i;
    // Dividing by 9.81 expresses the acceleration in units of gravity. The final entry, 0, gives
    // about {-1, -0.02, 0.17}, the rest position.
    events[i].tilt = {-(a[i] + 9.81) / 9.81, -(a[i] + 0.23) / 9.81, (a[i] + 1.71) / 9.81};
  }
  return events;
}

void imapAddBuiltInControls() {
  ImapContext& c = *imapCtx();
  ImapLockGuard lock(c.imapLock);
  if (!c.hasSchemeZoom) {
    auto zoom = std::make_unique<ImapControlZoom>();
    zoom->KeyIn = imapMakeKeyList("OemPlus", "");
    zoom->KeyOut = imapMakeKeyList("OemMinus", "");
    zoom->KeyModifier = imapMakeKeyList("Ctrl", "");
    zoom->X1 = 30, zoom->Y1 = 50, zoom->X2 = 70, zoom->Y2 = 50;
    zoom->Speed = 1.0;
    zoom->Mode = 0;
    zoom->ResetDelay = 75;
    zoom->MinDistance = 5.0;
    addBuiltIn(c, std::move(zoom));
  }
  // Tested separately from the keyboard zoom, so a scheme that defines only one of the two still
  // gets the other built in.
  if (!c.hasSchemeMouseZoom) {
    auto zoom = std::make_unique<ImapControlMouseZoom>();
    zoom->KeyModifier = imapMakeKeyList("Ctrl", "");
    zoom->X1 = 30, zoom->Y1 = 50, zoom->X2 = 30, zoom->Y2 = 70;
    zoom->Speed = 40.0;
    zoom->Amplitude = 25.0;
    addBuiltIn(c, std::move(zoom));
  }
  auto raw = std::make_unique<ImapControlRaw>();
  raw->Key = imapMakeKeyList("Shake", "");
  // The shake control is added whatever the scheme holds. The cast relies on ImapControlRaw
  // creating an ImapRtRaw. The remainder is taken while the number is unsigned, so b stays within
  // 0 to 9.
  static_cast<ImapRtRaw*>(addBuiltIn(c, std::move(raw)))->events = imapShakeEvents(int32_t(randomNumber() % 10));
  if (!c.hasSchemeScroll) {
    auto scroll = std::make_unique<ImapControlScroll>();
    scroll->X = 0, scroll->Y = 0;
    scroll->Speed = 100.0;
    scroll->Amplitude = 20.0;
    scroll->Override = true;
    addBuiltIn(c, std::move(scroll));
  }
}

void readBicubicData(ImapBicubicSpline& curve, const std::vector<double>& data, int32_t& rows, int32_t& columns,
                     std::vector<double>& rowMax, std::vector<double>& columnMax) {
  // The reader takes a 32-bit count, so a longer array would be cut short by the cast below.
  if (data.size() > std::numeric_limits<uint32_t>::max()) {
    XLOG_E("Incorrect bicubic data format");
    return;
  }
  ImapBicubicGrid grid;
  grid.rows = -1;  // the reader sets the sizes only once the format test passed
  ImapReadBicubicData(grid, data.data(), uint32_t(data.size()));
  if (grid.rows < 0) return;
  rows = grid.rows;
  columns = grid.columns;
  // A grid of 2 rows and 3 columns needs 4 * 2 * 3 + 2 = 26 numbers; the 64-bit product cannot
  // wrap for such sizes. On a mismatch the caller has the sizes, but curve and both maxima stay
  // untouched.
  if (data.size() != 4 * uint64_t(grid.rows) * uint64_t(grid.columns) + 2) return;
  for (int32_t r = 0; r < grid.rows; ++r) imapAddBicubicLine(curve, grid.rowKeys[r], grid.rowThird[r], grid.rowFirst[r], true);
  for (int32_t k = 0; k < grid.columns; ++k)
    imapAddBicubicLine(curve, grid.columnKeys[k], grid.columnFourth[k], grid.columnSecond[k], false);
  rowMax = grid.rowKeys;
  columnMax = grid.columnKeys;
}

void imapToLower(std::string& text) {
  // The cast matters because std::tolower is undefined for negative values other than EOF, which a
  // signed char can produce. Bytes are handled singly, so multi-byte characters are not lowered as
  // a whole.
  for (char& ch : text) ch = char(std::tolower(static_cast<unsigned char>(ch)));
}
