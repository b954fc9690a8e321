// Starting, arranging, reloading and muting every configured instance from one player.
#include "plr/core/plr_instances.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QQuickWindow>
#include <QScreen>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>

#include "conf/conf.h"
#include "ipc/ipc.h"
#include "plr/client/plr_client.h"
#include "plr/core/plr_core.h"
#include "ui/ui.h"
#include "utl/utl.h"
#include "xpl/xpl.h"

// Walks the configured instance names and, for each one, starts a player, computes a window place
// or sends a request to that player's local-socket server. A full start reloads the configuration,
// launches the players one by one on a detached thread, then picks grid or cascade. The two layout
// functions are pure geometry: they return places in the order of their input, and the sender
// pairs them with names by index. Program starts, the screen lookup and window moves pass through
// one replaceable table; the reload and mute requests open their IPC clients directly.
static constexpr int kLogTag = XLOG_TAG_PLR;

namespace {

// Pause between two instance starts, whatever the configuration says.
constexpr int kMinStartIntervalMs = 1000;
// Offset of one cascade window from the one before, on both axes.
constexpr int kCascadeStep = 40;
// The window's frame and top bar: pixels that do not scale with the guest picture.
constexpr int kFrameLeft = 1, kFrameTop = 33, kFrameRight = 33, kFrameBottom = 1;
// These minimums win over the cell size, so a crowded grid overlaps its windows instead of
// shrinking them further.
constexpr double kGridMinWidth = 300;
constexpr double kGridMinHeight = 185;

// Must build the same name as the single-instance protocol's "plr_" base, or requests go to a
// socket on which no player listens.
std::string serverOf(const std::string& instance) { return utlGetObjectName("plr_" + instance); }

// May be called from any thread. Off the main thread it blocks until the main event loop has run
// the lookup, so the main thread must not be waiting for the caller.
std::optional<PlrRect> defaultAvailableArea() {
  QCoreApplication* app = QCoreApplication::instance();
  // The cast also gives null when there is no application object, so one test covers both cases.
  if (!qobject_cast<QGuiApplication*>(app)) return std::nullopt;
  std::optional<PlrRect> area;
  auto read = [&area] {
    QScreen* screen = nullptr;
    if (QQuickWindow* window = plrCtx()->mainWindow) screen = window->screen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect a = screen->availableGeometry();
    area = PlrRect{a.x(), a.y(), a.width(), a.height()};
  };
  // Screens belong to the main thread.
  if (QThread::currentThread() == app->thread()) read();
  else QMetaObject::invokeMethod(app, read, Qt::BlockingQueuedConnection);
  return area;
}

// A player that cannot be reached is skipped without a retry. One that is hidden or stopping
// ignores the geometry but still receives the front request.
void defaultMoveWindow(const std::string& instance, const PlrRect& w) {
  IpcClient client;
  if (ipcClientInit(&client, serverOf(instance)) != 0) return;
  plrResizeWindowRpc(&client, w.x, w.y, w.width, w.height);
  plrBringToFront(&client);
}

PlrInstanceOps makeOps() {
  PlrInstanceOps ops;
  ops.startProgram = [](const std::vector<std::string>& args) { return xprocCreate(nullptr, args); };
  ops.availableArea = defaultAvailableArea;
  ops.moveWindow = defaultMoveWindow;
  return ops;
}

// The set gives unique names in sorted order. Each call reads the configuration again, so a caller
// that pairs names with windows must use one list for both.
std::vector<std::string> instanceNames() {
  const std::set<std::string> names = confGetInstanceNames();
  return {names.begin(), names.end()};
}

// The area to arrange the windows in; without a screen nothing is arranged (logged).
std::optional<PlrRect> arrangementArea() {
  std::optional<PlrRect> area = plrInstanceOps().availableArea();
  if (!area) XLOG_W("%s: no screen to arrange the windows on", "plrArrangeInstances");
  return area;
}

// Moves each instance that has a window to its place, in name order.
void sendArrangement(const std::vector<std::string>& names, const std::vector<std::optional<PlrRect>>& windows) {
  // Stops at the shorter list: the empty result of a refused grid moves nothing, and a nullopt
  // entry leaves that one window alone.
  for (size_t i = 0; i < names.size() && i < windows.size(); ++i)
    if (windows[i]) plrInstanceOps().moveWindow(names[i], *windows[i]);
}

}  // namespace

// The table is never destroyed, so the detached start thread can still use it while the process
// exits. It has no lock: replace entries only while no other thread calls through it.
PlrInstanceOps& plrInstanceOps() {
  static PlrInstanceOps* ops = new PlrInstanceOps(makeOps());
  return *ops;
}

void plrInstanceOpsReset() { plrInstanceOps() = makeOps(); }

// ---- Instance manager and starts ----------------------------------------------------------------------

void plrLaunchMultiInstanceManager() {
  const std::string exe = (utlInstallDir() / "KV-MultiInstanceManager.exe").string();
  // A plain start: the manager never needs more rights than the player has.
  if (int rc = plrInstanceOps().startProgram({exe}); rc != 0)
    XLOG_E("Failed to launch Multi-instance Manager: %d", rc);
}

void plrLaunchAndArrangeAllInstances() {
  // A failed reload is only logged; the start goes on with the configuration at hand.
  if (int rc = confReload(); rc != 0) XLOG_E("%s: confReload failed: err %d", __func__, rc);
  try {
    // Nobody joins this thread. The constructor throws when the system has no thread to give, and
    // the catch turns that into a log line.
    std::thread([] { xthrSetName("plr-instances"); plrStartAndArrangeInstances(); }).detach();
  } catch (const std::system_error& e) {
    XLOG_E("%s: no thread to start the instances: %s", __func__, e.what());
  }
}

void plrStartAndArrangeInstances() {
  // A configured 200 becomes 1000, while 5000 stays as it is.
  const int interval = std::max(confGetI32("lkv.mim.batch_operation_interval"), kMinStartIntervalMs);
  const std::string exe = (utlInstallDir() / "KV-Player.exe").string();
  // A running instance takes the start as a hand-over and only comes to the front.
  for (const std::string& name : instanceNames()) {
    plrInstanceOps().startProgram({exe, "--instance", name});
    // The pause also follows the last start, giving that player time to open its server before the
    // arrangement. Five instances at the minimum take at least five seconds.
    xtimeSleepUs(xtimeMsToUs(interval));
  }
  plrArrangeInstances();
}

// ---- Arrangements -------------------------------------------------------------------------------------

std::vector<PlrRect> plrCascadeLayout(const PlrRect& area, size_t count) {
  // Integer thirds: an area of 1920 x 1040 gives windows of 640 x 346. There the 18th window
  // starts at y 680 and ends at 1026; the next would end at 1066, so the 19th goes to (40, 0).
  const int w = area.width / 3;
  const int h = area.height / 3;
  std::vector<PlrRect> out;
  int x = area.x, y = area.y;
  for (size_t i = 0; i < count; ++i) {
    out.push_back({x, y, w, h});
    x += kCascadeStep;
    y += kCascadeStep;
    // The next window must fit whole; otherwise a new pass starts at the top.
    if (y + h > area.y + area.height || x + w > area.x + area.width) {
      // Later passes share this start, so windows of a third pass cover those of the second.
      x = area.x + kCascadeStep;
      y = area.y;
    }
  }
  return out;
}

std::vector<std::optional<PlrRect>> plrGridLayout(const PlrRect& area, int perRow,
                                                  const std::vector<PlrGridInstance>& instances) {
  const size_t n = instances.size();
  // Five instances at three per row need two rows. Dividing as double lets a zero perRow yield
  // infinity or NaN instead of trapping; the test below then refuses it, as it does an empty
  // instance list.
  const double rows = std::ceil(static_cast<double>(n) / perRow);
  if (perRow <= 0 || !(rows > 0)) {
    XLOGF_E("Arrange window incorrect row/column rows: {}, columns: {}", rows, perRow);
    return {};
  }
  const double x0 = area.x, y0 = area.y, W = area.width, H = area.height;
  XLOGF_I("screen x:y {}:{} width:height {}:{} right:bottom {}:{}", x0, y0, W, H, x0 + W, y0 + H);
  const double cellW = W / perRow;
  const double cellH = H / rows;
  std::vector<std::optional<PlrRect>> out;
  size_t i = 0;
  double y = y0;
  for (int row = 0; row < rows && i < n; ++row) {
    double x = x0;
    // Starting from the full height makes a row of nothing but empty cells advance by a whole
    // cell.
    double rowMin = H;
    for (int col = 0; col < perRow && i < n; ++col, ++i) {
      const PlrGridInstance& inst = instances[i];
      XLOGF_I("Instance name={}  conf width={}  conf height={}", inst.name, inst.fbWidth, inst.fbHeight);
      if (inst.fbWidth <= 0 || inst.fbHeight <= 0) {
        // No aspect ratio to size the window by: the instance keeps its window and its cell stays empty.
        XLOGF_W("Instance name={} has no frame-buffer size: its window is not arranged", inst.name);
        // The placeholder keeps the result aligned with the instance list; without it every later
        // window would go to the wrong player.
        out.push_back(std::nullopt);
        x += cellW;
        continue;
      }
      const double r = static_cast<double>(inst.fbWidth) / inst.fbHeight;
      auto heightFor = [r](double w) { return uiMapWindowToGuest(w, kFrameLeft, kFrameRight, kFrameTop, kFrameBottom, r); };
      auto widthFor = [r](double h) { return uiMapGuestToWindow(h, kFrameLeft, kFrameRight, kFrameTop, kFrameBottom, r); };
      // Tries the full cell width first, and falls back to the full cell height when that makes
      // the window too tall.
      double width = cellW;
      double height = heightFor(width);
      if (height > cellH) {
        height = cellH;
        width = widthFor(height);
      }
      if (width < kGridMinWidth) {
        width = kGridMinWidth;
        height = heightFor(width);
      }
      // Runs after the width minimum: raising the height widens the window too, so the width stays
      // at or above its own minimum.
      if (height < kGridMinHeight) {
        height = kGridMinHeight;
        width = widthFor(height);
      }
      // Fractions are dropped only here, not in the running x and y. With seven columns on 1000
      // pixels the last starts at 857, where whole-pixel cells of 142 would put it at 852.
      const PlrRect window{static_cast<int>(x), static_cast<int>(y), static_cast<int>(width), static_cast<int>(height)};
      out.push_back(window);
      XLOGF_I("calculated window properties: x={} y={} width={} height={}", window.x, window.y, window.width,
              window.height);
      // A narrow window pulls its right neighbour closer, while one wider than its cell is
      // overlapped: ten columns on 1920 pixels advance by 192 although windows are at least 300
      // wide.
      x += std::min(cellW, width);
      rowMin = std::min(rowMin, height);
    }
    // The shortest window sets the step: with heights of 400 and 300 in a 520-pixel cell, the next
    // row starts 300 lower and may cover the bottom of the taller one.
    y += std::min(cellH, rowMin);
  }
  return out;
}

void plrArrangeInstancesInCascade() {
  const std::optional<PlrRect> area = arrangementArea();
  if (!area) return;
  const std::vector<std::string> names = instanceNames();
  const std::vector<PlrRect> windows = plrCascadeLayout(*area, names.size());
  sendArrangement(names, {windows.begin(), windows.end()});
}

void plrArrangeInstancesInGrid() {
  const std::optional<PlrRect> area = arrangementArea();
  if (!area) return;
  const std::vector<std::string> names = instanceNames();
  std::vector<PlrGridInstance> instances;
  for (const std::string& name : names) {
    const std::string key = "lkv.instance." + name + ".";
    instances.push_back({name, confGetI32(key + "fb_width"), confGetI32(key + "fb_height")});
  }
  // A columns setting of zero or less is refused inside the layout, and no window moves.
  sendArrangement(names, plrGridLayout(*area, confGetI32("lkv.mim.instances_per_row"), instances));
}

void plrArrangeInstances() {
  if (confGetString("lkv.mim.instance_arrangement_layout") == "grid") plrArrangeInstancesInGrid();
  else plrArrangeInstancesInCascade();
}

// ---- Requests to every player -------------------------------------------------------------------------

void plrReloadConfInAllInstances(bool reloadForCurrentInstanceOnly) {
  const std::string current = confGetCurrentInstance();
  for (const std::string& name : instanceNames()) {
    // Skips when flag and match differ: with the flag set only the current name passes, without it
    // only the others do.
    if (reloadForCurrentInstanceOnly != (name == current)) continue;
    const std::string server = serverOf(name);
    IpcClient client;
    if (int err = ipcClientInit(&client, server); err != 0) {
      XLOG_E("IPC client for %s init failed: err %d", server.c_str(), err);
      continue;
    }
    // The request carries no values; the receiver reloads the configuration itself.
    plrOnConfChangedRpc(&client);
  }
}

void plrMuteAllInstances(bool mute) {
  for (const std::string& name : instanceNames()) {
    IpcClient client;
    // Unreachable players are passed over silently, unlike in the reload above.
    if (ipcClientInit(&client, serverOf(name)) == 0) plrMuteMediaRpc(&client, mute);
  }
}
