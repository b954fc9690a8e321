// The key-mapping editor in the real player as the editor's end-to-end tests drive it: the player on a
// virtual X display with a window manager and, when asked, a compositing manager; the editor's window
// and the render area found on the screen; drags and clicks through xdotool; the Taps of a scheme file.
// It includes X11 headers: include it after every Qt header.
#pragma once

#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QPoint>
#include <QScreen>
#include <boost/json.hpp>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kmm_player.h"
#include "wait_until.h"
#include "player_on_display.h"
#include "player_process.h"
#include "test_support.h"
// After the Qt headers: X11's define names Qt uses.
#include "x11_player_windows.h"

namespace kmmtest {

using namespace e2e;

inline constexpr char kLauncher[] = "com.android.launcher3";

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  int px(double percent) const { return x + int(w * percent / 100); }
  int py(double percent) const { return y + int(h * percent / 100); }
};

// The keyboard and gamepad tabs of the side panel, found on the screen as the highest band of the
// accent colour (the selected tab) in the panel's left half; y is 0 when none shows.
inline QPoint bindingTab(const QImage& screen, const Rect& editor, bool gamepad) {
  const int x = editor.x + editor.w - 260 + 12 + 6;  // clear of the tab's text
  for (int y = editor.y; y < editor.y + editor.h; ++y) {
    const QColor c = screen.pixelColor(x, y);
    if (c.red() > 60 || c.green() < 120 || c.green() > 170 || c.blue() < 230) continue;
    int end = y;
    while (end < editor.y + editor.h && screen.pixelColor(x, end) == c) ++end;
    if (end - y >= 20) return {editor.x + editor.w - 260 + 12 + (gamepad ? 177 : 59), (y + end) / 2};
    y = end;
  }
  return {0, 0};
}
struct EditorPlayer : KmmPlayer {
  Child compositor;
  Display* display = nullptr;

  ~EditorPlayer() {
    if (display) XCloseDisplay(display);
    compositor.kill();
  }
  void startWithCompositor(bool withCompositor = true) {
    if (withCompositor) compositor = startProgram("/usr/bin/xcompmgr", {}, setup.dataDir + "/xcompmgr.txt");
    ASSERT_NO_FATAL_FAILURE(start());
    display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    ASSERT_TRUE(waitForText(setup.logPath(), "kmmApplyActiveScheme: package " + std::string(kLauncher), kWaitMs));
  }
  // Whether the window is mapped and viewable now.
  bool viewable(unsigned long w) {
    XWindowAttributes a{};
    return w && XGetWindowAttributes(display, w, &a) && a.map_state == IsViewable;
  }
  // The id of the newest visible window whose name matches; 0 when none comes.
  unsigned long windowNamed(const std::string& pattern) {
    if (xdotoolSearch({"--sync", "--onlyvisible", "--name", pattern}, xdo) != 0) return 0;
    std::string ids = lkvtest::readFile(xdo);
    while (!ids.empty() && ids.back() == '\n') ids.pop_back();
    return std::stoul(ids.substr(ids.find_last_of('\n') + 1));
  }
  Rect geometryOf(unsigned long window) {
    XWindowAttributes a;
    Window child = 0;
    int x = 0, y = 0;
    if (!XGetWindowAttributes(display, window, &a)) return {};
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    return {x, y, a.width, a.height};
  }
  // The render area: the largest mapped child window of the main window, on the screen.
  Rect renderArea() {
    const unsigned long main = windowNamed("^Pie64 shown$");
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    Rect best;
    if (main && XQueryTree(display, main, &root, &parent, &children, &count)) {
      for (unsigned k = 0; k < count; ++k) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(display, children[k], &a) || a.map_state != IsViewable) continue;
        const Rect r = geometryOf(children[k]);
        if (r.w * r.h > best.w * best.h) best = r;
      }
    }
    if (children) XFree(children);
    return best;
  }
  // Waits until a rectangle stays put for half a second (the player window was just resized).
  template <class F>
  Rect settled(F rect) {
    Rect last = rect();
    for (int i = 0, same = 0; i < 300 && same < 10; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const Rect now = rect();
      same = now.x == last.x && now.y == last.y && now.w == last.w && now.h == last.h ? same + 1 : 0;
      last = now;
    }
    return last;
  }
  Rect settledRenderArea() { return settled([this] { return renderArea(); }); }
  void xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> all{"/usr/bin/xdotool"};
    all.insert(all.end(), args.begin(), args.end());
    ASSERT_EQ(runProgram(all, xdo), 0) << lkvtest::readFile(xdo);
  }
  // A drag with the left button in small steps, as a hand makes it.
  void drag(int fromX, int fromY, int toX, int toY) {
    xdotool({"mousemove", std::to_string(fromX), std::to_string(fromY)});
    xdotool({"mousedown", "1"});
    for (int step = 1; step <= 10; ++step)
      xdotool({"mousemove", std::to_string(fromX + (toX - fromX) * step / 10), std::to_string(fromY + (toY - fromY) * step / 10)});
    xdotool({"mouseup", "1"});
  }
  // Waits until the window manager has given `window` the keyboard focus (a click asks for it, and keys
  // typed before it took the focus would go to the window that had it).
  bool waitActive(unsigned long window) {
    for (int i = 0; i < kWaitMs / 50; ++i) {
      if (activeWindow() == window) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // The window the window manager names as active now (its own answer, not the output file's, which
  // xdotool's commands append to); 0 when none is.
  static unsigned long activeWindow() {
    std::string text;
    if (lkvtest::xdoRun({"getactivewindow"}, text, kWaitMs) != 0) return 0;
    return std::strtoul(text.c_str(), nullptr, 10);
  }
  void click(int x, int y) {
    xdotool({"mousemove", std::to_string(x), std::to_string(y)});
    xdotool({"click", "1"});
  }
  // Ctrl+Shift+A in the player's window; the editor's window once it shows.
  Rect openEditor() {
    const unsigned long main = windowNamed("^Pie64 shown$");
    xdotool({"windowactivate", "--sync", std::to_string(main)});
    xdotool({"key", "ctrl+shift+a"});
    const unsigned long editor = windowNamed("Keymap Editor$");
    EXPECT_NE(editor, 0u) << lkvtest::readFile(setup.logPath());
    const Rect r = settled([&] { return geometryOf(editor); });
    // Under a compositing manager a just-mapped window shows nothing until it has drawn a frame: the
    // editor is there for the user once its side panel shows the selected binding tab.
    const QImage shot = screenWhen([&](const QImage& s) { return bindingTab(s, r, false).y() > 0; });
    EXPECT_GT(bindingTab(shot, r, false).y(), 0) << "the editor never drew its side panel";
    return r;
  }
  bool editorGone() {
    for (int i = 0; i < kWaitMs / 50; ++i) {
      if (xdotoolSearch({"--onlyvisible", "--name", "Keymap Editor$"}, xdo) != 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  QImage screen() { return QGuiApplication::primaryScreen()->grabWindow(0).toImage(); }
  // The screen once `shown` holds of it (what the player draws shows a frame or more after the step
  // that asked for it, later on a loaded machine or in a sanitizer build); the last picture taken when
  // it never holds.
  // A full-screen grab and its looks cost more on a loaded machine, where the wait is longer too: they
  // are spaced by at least what the last one took (lkvtest::waitUntil).
  template <class F>
  QImage screenWhen(F shown) {
    QImage shot;
    lkvtest::waitUntil([&] { return shown(shot = screen()); }, kWaitMs);
    return shot;
  }
};

// The side panel's places, from its right edge and top (the panel is 260 wide).
inline QPoint paletteTile(const Rect& editor, int index) {
  const int column = index % 2, row = index / 2;
  return {editor.x + editor.w - 260 + 12 + 57 + column * 121, editor.y + 174 + 28 + row * 62};
}
inline QPoint resetButton(const Rect& editor) { return {editor.x + editor.w - 191, editor.y + editor.h - 28}; }
inline QPoint cloudUpdateButton(const Rect& editor) { return {editor.x + editor.w - 66, editor.y + 68}; }
inline QPoint saveButton(const Rect& editor) { return {editor.x + editor.w - 69, editor.y + editor.h - 28}; }
inline QPoint closeButton(const Rect& editor) { return {editor.x + editor.w - 18, editor.y + 26}; }

// The Taps of the user's copy: key, X and Y each.
struct SavedTap {
  std::string key;
  double x = -1, y = -1;
};
inline std::vector<SavedTap> savedTaps(const std::string& path) {
  std::vector<SavedTap> taps;
  const std::string text = lkvtest::readFile(path);
  if (text.empty()) return taps;
  const boost::json::value cfg = boost::json::parse(text);
  for (const boost::json::value& scheme : cfg.at("ControlSchemes").as_array())
    for (const boost::json::value& control : scheme.at("GameControls").as_array()) {
      if (control.at("Type") != "Tap") continue;
      taps.push_back({boost::json::value_to<std::string>(control.at("Key")), control.at("X").to_number<double>(),
                      control.at("Y").to_number<double>()});
    }
  return taps;
}

// How many pixels of the editor's accent colour (the items' rings) a box of the picture holds.
inline int accentPixels(const QImage& image, int cx, int cy, int half) {
  int n = 0;
  for (int y = cy - half; y <= cy + half; ++y)
    for (int x = cx - half; x <= cx + half; ++x) {
      if (!image.valid(x, y)) continue;
      const QColor c = image.pixelColor(x, y);
      n += c.blue() > 200 && c.red() < 80 && c.green() > 100 && c.green() < 190;
    }
  return n;
}

// The window manager's close of a window (its close button, Alt+F4): WM_DELETE_WINDOW.
inline void windowManagerClose(Display* display, unsigned long window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

}  // namespace kmmtest
