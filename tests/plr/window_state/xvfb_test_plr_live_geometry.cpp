// The real player on a 1920 x 1200 virtual display of its own under a window manager (openbox), driven
// with xdotool as a user would: the guest's rotation and the rotate shortcut, the cursor lock holding
// the pointer in the render window across a rotation, dragging the window's corners, maximize and full
// screen. The windows' geometry is read from the X server; screenshots go to build/screenshots/.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <QImage>

#include <xcb/xcb.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "player_process.h"
#include "test_support.h"

using namespace e2e;

namespace {

constexpr int kWaitMs = 30000;

bool waitUntil(const std::function<bool()>& done, int ms = kWaitMs) {
  for (int waited = 0; waited < ms; waited += 100) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

struct XRect {
  int x = 0, y = 0, w = 0, h = 0;
};

// A display of the test's own: Xvfb with openbox, and an X connection to read window geometry.
struct LiveDisplay {
  std::string dir;
  std::string name;
  Child xvfb, wm;
  xcb_connection_t* conn = nullptr;

  bool start() {
    dir = lkvtest::makeTempDir("display");
    // Xvfb takes a free display number itself and writes it to its output (-displayfd): a number
    // chosen here from the lock files could be taken by another test's server at the same moment,
    // whose socket this test would then use.
    const std::string out = dir + "/xvfb.txt";
    // Without auto-repeat (-r): a key the test taps is one press however late a loaded machine lets
    // xdotool send its release. With it, a release later than the repeat delay made the server repeat
    // the press, and the window manager's maximize or the player's rotate and full-screen shortcuts ran
    // twice, undoing themselves.
    xvfb = startProgram("/usr/bin/Xvfb", {"-displayfd", "1", "-screen", "0", "1920x1200x24", "-nolisten", "tcp", "-r"}, out);
    const auto displayNumber = [&] {
      for (const std::string& line : readLines(out))
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) return line;
      return std::string();
    };
    if (!waitUntil([&] { return !displayNumber().empty(); })) return false;
    name = ":" + displayNumber();
    for (int i = 0; i < 50 && !conn; ++i) {
      conn = xcb_connect(name.c_str(), nullptr);
      if (xcb_connection_has_error(conn)) {
        xcb_disconnect(conn);
        conn = nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    // Maximize and restore on Super+M, as a user's window manager offers it.
    lkvtest::writeFile(dir + "/rc.xml", R"(<?xml version="1.0"?>
<openbox_config xmlns="http://openbox.org/3.4/rc"><keyboard>
<keybind key="W-m"><action name="ToggleMaximize"/></keybind>
</keyboard></openbox_config>
)");
    wm = startProgram("/usr/bin/env", {"DISPLAY=" + name, "openbox", "--config-file", dir + "/rc.xml"}, dir + "/openbox.txt");
    return conn != nullptr && waitUntil([&] { return windowManagerRuns(); });
  }
  ~LiveDisplay() {
    if (conn) xcb_disconnect(conn);
    wm.kill();
    xvfb.kill();
  }

  // Whether a window manager has taken the screen (it names itself on the root window).
  bool windowManagerRuns() {
    static constexpr char kCheck[] = "_NET_SUPPORTING_WM_CHECK";
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, sizeof kCheck - 1, kCheck), nullptr);
    if (!atom) return false;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
    xcb_get_property_reply_t* p =
        xcb_get_property_reply(conn, xcb_get_property(conn, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
    const bool runs = p && xcb_get_property_value_length(p) > 0;
    std::free(p);
    std::free(atom);
    return runs;
  }

  // Runs a program on the display and answers its output.
  std::string run(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> all{"DISPLAY=" + name, program};
    all.insert(all.end(), args.begin(), args.end());
    const std::string out = dir + "/run.txt";
    std::filesystem::remove(out);  // the output is appended to
    Child c = startProgram("/usr/bin/env", all, out);
    c.wait(kWaitMs);
    c.kill();  // one that hangs is not left behind
    return lkvtest::readFile(out);
  }
  std::string xdotool(const std::vector<std::string>& args) { return run("xdotool", args); }

  // A window's rectangle on the screen, and a child's rectangle in its parent.
  XRect screenRect(uint32_t window) {
    xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(conn, xcb_get_geometry(conn, window), nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
    xcb_translate_coordinates_reply_t* t =
        xcb_translate_coordinates_reply(conn, xcb_translate_coordinates(conn, window, root, 0, 0), nullptr);
    XRect r;
    if (g && t) r = {t->dst_x, t->dst_y, g->width, g->height};
    free(g);
    free(t);
    return r;
  }
  XRect childRect(uint32_t window) {
    xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(conn, xcb_get_geometry(conn, window), nullptr);
    XRect r;
    if (g) r = {g->x, g->y, g->width, g->height};
    free(g);
    return r;
  }
  // The first mapped child window (the render window inside the main window).
  uint32_t mappedChild(uint32_t window) {
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(conn, xcb_query_tree(conn, window), nullptr);
    uint32_t found = 0;
    if (tree) {
      const xcb_window_t* kids = xcb_query_tree_children(tree);
      for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
        xcb_get_window_attributes_reply_t* a =
            xcb_get_window_attributes_reply(conn, xcb_get_window_attributes(conn, kids[i]), nullptr);
        if (a && a->map_state == XCB_MAP_STATE_VIEWABLE) found = kids[i];
        free(a);
      }
    }
    free(tree);
    return found;
  }
  // Whether no client holds the pointer now: the window manager holds it while it moves or resizes a
  // window, so a drag is over (and the window manager takes its key bindings again) once it is free.
  bool pointerFree() {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
    xcb_grab_pointer_reply_t* g = xcb_grab_pointer_reply(
        conn, xcb_grab_pointer(conn, 0, root, 0, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
        nullptr);
    const bool free = g && g->status == XCB_GRAB_STATUS_SUCCESS;
    std::free(g);
    if (free) {
      xcb_ungrab_pointer(conn, XCB_CURRENT_TIME);
      xcb_flush(conn);
    }
    return free;
  }
  // What the server and the window manager hold now, for a failure's message: the active window, the
  // keyboard focus, whether a client holds the keyboard, and the window's state atoms.
  std::string describe(uint32_t window) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
    const auto atom = [&](const char* name) {
      xcb_intern_atom_reply_t* a = xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, std::strlen(name), name), nullptr);
      const xcb_atom_t id = a ? a->atom : xcb_atom_t(XCB_ATOM_NONE);
      std::free(a);
      return id;
    };
    std::ostringstream out;
    xcb_get_property_reply_t* active =
        xcb_get_property_reply(conn, xcb_get_property(conn, 0, root, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 0, 1), nullptr);
    if (active && xcb_get_property_value_length(active) >= 4)
      out << "active 0x" << std::hex << *static_cast<uint32_t*>(xcb_get_property_value(active)) << std::dec;
    std::free(active);
    xcb_get_input_focus_reply_t* focus = xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr);
    if (focus) out << ", focus 0x" << std::hex << focus->focus << std::dec;
    std::free(focus);
    xcb_grab_keyboard_reply_t* g = xcb_grab_keyboard_reply(
        conn, xcb_grab_keyboard(conn, 0, root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr);
    const bool keyboardFree = g && g->status == XCB_GRAB_STATUS_SUCCESS;
    std::free(g);
    if (keyboardFree) xcb_ungrab_keyboard(conn, XCB_CURRENT_TIME);
    out << ", keyboard " << (keyboardFree ? "free" : "grabbed") << ", window 0x" << std::hex << window << std::dec << " state";
    xcb_get_property_reply_t* state =
        xcb_get_property_reply(conn, xcb_get_property(conn, 0, window, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 0, 32), nullptr);
    if (state) {
      const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(state));
      for (int i = 0; i < xcb_get_property_value_length(state) / 4; ++i) {
        xcb_get_atom_name_reply_t* n = xcb_get_atom_name_reply(conn, xcb_get_atom_name(conn, atoms[i]), nullptr);
        if (n) out << " " << std::string(xcb_get_atom_name_name(n), xcb_get_atom_name_name_length(n));
        std::free(n);
      }
    }
    std::free(state);
    return out.str();
  }
  std::pair<int, int> pointer() {
    std::istringstream in(xdotool({"getmouselocation", "--shell"}));
    std::string line;
    int x = -1, y = -1;
    while (std::getline(in, line)) {
      if (line.rfind("X=", 0) == 0) x = std::stoi(line.substr(2));
      if (line.rfind("Y=", 0) == 0) y = std::stoi(line.substr(2));
    }
    return {x, y};
  }
};

// The render area inside the player's frame (margins 1, 33, 33, 1 at 96 dpi).
XRect glContainer(const XRect& main) { return {1, 33, main.w - 34, main.h - 34}; }

std::string text(const XRect& r) {
  return std::to_string(r.w) + "x" + std::to_string(r.h) + "+" + std::to_string(r.x) + "+" + std::to_string(r.y);
}

// Saves the display as build/screenshots/<name>.png and checks it is not blank.
// The shot is taken into the test's own folder and then renamed into place, so that another copy of
// the test shooting at the same moment never leaves this one a half-written file.
void screenshot(LiveDisplay& d, const std::string& name) {
  std::filesystem::create_directories(LKV_SCREENSHOT_DIR);
  const std::string path = std::string(LKV_SCREENSHOT_DIR) + "/" + name + ".png";
  const std::string shot = d.dir + "/" + name + ".png";
  d.run("/usr/bin/env", {"QT_QPA_PLATFORM=xcb", LKV_SCREENSHOT_TOOL, shot});
  QImage image(QString::fromStdString(shot));
  ASSERT_FALSE(image.isNull()) << shot;
  std::error_code ec;
  std::filesystem::copy_file(shot, path + ".part-" + std::to_string(getpid()), std::filesystem::copy_options::overwrite_existing, ec);
  if (!ec) std::filesystem::rename(path + ".part-" + std::to_string(getpid()), path, ec);
  EXPECT_FALSE(ec) << path << ": " << ec.message();
  bool varied = false;
  const QRgb first = image.pixel(0, 0);
  for (int y = 0; y < image.height() && !varied; y += 7)
    for (int x = 0; x < image.width() && !varied; x += 7) varied = image.pixel(x, y) != first;
  EXPECT_TRUE(varied) << path << " is blank";
}

TEST(PlayerLiveGeometry, RotationLockDragsMaximizeAndFullScreen) {
  LiveDisplay d;
  ASSERT_TRUE(d.start());
  PlayerSetup setup = makePlayerSetup();
  writeConf(setup, {"Pie64"});
  writeMachine(setup, "Pie64");
  const std::string guestLog = setup.dataDir + "/guest.jsonl";
  const std::string scenario = setup.dataDir + "/scenario.json";
  // The guest draws its demo frame and soon turns its display to orientation 3 (portrait).
  lkvtest::writeFile(scenario, R"({"boot": true, "demo_frame": true, "steps": [{"sleep_ms": 2000}, {"call": 7, "args": [3]}]})");
  Child player = startProgram("/usr/bin/env",
                              {"DISPLAY=" + d.name, "QT_QPA_PLATFORM=xcb", "QT_FONT_DPI=96", "LKV_GUEST_LOG=" + guestLog,
                               "LKV_GUEST_SCENARIO=" + scenario, LKV_PLAYER, "--instance", "Pie64"},
                              setup.dataDir + "/player-output.txt");
  struct KillAtEnd {
    Child& child;
    ~KillAtEnd() { child.kill(); }
  } killPlayer{player};
  ASSERT_TRUE(waitForText(setup.logPath(), "Player state: ready", kWaitMs)) << lkvtest::readFile(setup.logPath());
  ASSERT_TRUE(waitForText(setup.logPath(), "orientation 0 -> 3", kWaitMs)) << lkvtest::readFile(setup.logPath());
  const std::string ids = d.xdotool({"search", "--onlyvisible", "--name", "^Pie64 shown$"});
  ASSERT_FALSE(ids.empty());
  const uint32_t mainWin = static_cast<uint32_t>(std::stoul(ids));
  const uint32_t renderWin = d.mappedChild(mainWin);
  ASSERT_NE(renderWin, 0u);
  d.xdotool({"windowactivate", "--sync", std::to_string(mainWin)});

  // Portrait: the render window covers the render area of a taller-than-wide window, once the window
  // manager has applied the size the player asked for before its log line and the player has laid the
  // render window out for it.
  XRect portrait, renderArea;
  EXPECT_TRUE(waitUntil([&] {
    portrait = d.screenRect(mainWin);
    renderArea = d.childRect(renderWin);
    return portrait.w < portrait.h && text(renderArea) == text(glContainer(portrait));
  })) << "the render window " << text(renderArea) << " in the window " << text(portrait);

  // Lock the cursor, then rotate back with the shortcut: the guest is asked for orientation 0 and the
  // pointer stays inside the new render window even when something warps it outside.
  d.xdotool({"mousemove", std::to_string(portrait.x + portrait.w / 2), std::to_string(portrait.y + portrait.h / 2)});
  d.xdotool({"key", "ctrl+shift+F8"});
  ASSERT_TRUE(waitForText(setup.logPath(), "mouse cursor locked", kWaitMs));
  d.xdotool({"key", "ctrl+shift+4"});
  ASSERT_TRUE(waitForText(setup.logPath(), "orientation 3 -> 0", kWaitMs)) << lkvtest::readFile(setup.logPath());
  EXPECT_TRUE(waitUntil([&] {
    const auto calls = guestCalls(guestLog, 1005);
    return !calls.empty() && calls.back().at(0).to_number<int>() == 0;
  })) << lkvtest::readFile(guestLog);
  // The player confines the pointer on its main thread, after the log line: wait for the landscape
  // window and for a warp outside to end inside the render window.
  const auto inside = [](const std::pair<int, int>& p, const XRect& r) {
    return p.first >= r.x && p.first < r.x + r.w && p.second >= r.y && p.second < r.y + r.h;
  };
  EXPECT_TRUE(waitUntil([&] { return d.screenRect(mainWin).w > d.screenRect(mainWin).h; })) << text(d.screenRect(mainWin));
  XRect renderOnScreen;
  std::pair<int, int> at;
  EXPECT_TRUE(waitUntil([&] {
    renderOnScreen = d.screenRect(renderWin);
    d.xdotool({"mousemove", "1910", "1190"});
    at = d.pointer();
    return inside(at, renderOnScreen);
  })) << at.first << "," << at.second << " outside " << text(renderOnScreen);
  d.xdotool({"key", "ctrl+shift+F8"});
  ASSERT_TRUE(waitForText(setup.logPath(), "mouse cursor unlocked", kWaitMs));
  EXPECT_TRUE(waitUntil([&] {
    d.xdotool({"mousemove", "1910", "1190"});
    return d.pointer() == std::pair<int, int>(1910, 1190);
  })) << "the lock is off: the pointer goes anywhere";

  // Drag the bottom-right corner out, then the top-left corner in: the render area stays 16:9 within
  // one pixel and the opposite corner stays where it was.
  const auto drag = [&](int fromX, int fromY, int dx, int dy) {
    const XRect start = d.screenRect(mainWin);
    d.xdotool({"mousemove", std::to_string(fromX), std::to_string(fromY)});
    d.xdotool({"mousedown", "1"});
    // The player hands the press to the window manager, which resizes as the pointer moves after it
    // took over: the first step is repeated a pixel apart until the window has changed size, so that a
    // hand-over later than the step (a loaded machine, a sanitizer build) still sees the pointer move.
    int nudge = 0;
    EXPECT_TRUE(waitUntil([&] {
      d.xdotool({"mousemove", std::to_string(fromX + dx / 5 + nudge++ % 2), std::to_string(fromY + dy / 5)});
      const XRect now = d.screenRect(mainWin);
      return now.w != start.w || now.h != start.h;
    })) << "the window manager never resized " << text(start);
    for (int i = 2; i <= 5; ++i)
      d.xdotool({"mousemove", std::to_string(fromX + dx * i / 5), std::to_string(fromY + dy * i / 5)});
    d.xdotool({"mouseup", "1"});
    EXPECT_TRUE(waitUntil([&] { return d.pointerFree(); })) << "the window manager still resizes";
  };
  // `ended` tells the size the drag's last step asks for.
  const auto checkRatio = [&](const char* what, const std::function<bool(const XRect&)>& ended) {
    // Settled: the window has the size of the drag's last step and the render window has followed it.
    // The player follows the pointer and lays the render window out on its main thread, which a loaded
    // machine or a sanitizer build runs seconds late: a render window that fits an earlier step's size
    // is no end. A window or render window that never gets there is the fault this looks for.
    XRect window, area;
    EXPECT_TRUE(waitUntil([&] {
      window = d.screenRect(mainWin);
      area = d.childRect(renderWin);
      return ended(window) && text(area) == text(glContainer(window));
    })) << what << ": the render window stayed " << text(area) << " in the window " << text(window);
    EXPECT_NEAR(area.w * 9.0 / 16.0, area.h, 1.0) << what << " " << text(area);
  };
  // The landscape window laid out before the first press.
  checkRatio("landscape", [](const XRect&) { return true; });
  XRect before = d.screenRect(mainWin);
  drag(before.x + before.w - 2, before.y + before.h - 2, 160, 40);
  // The right edge follows the pointer and the height the ratio.
  checkRatio("bottom-right", [&](const XRect& w) { return w.w == before.w + 160; });
  XRect after = d.screenRect(mainWin);
  EXPECT_GT(after.w, before.w);
  EXPECT_EQ(after.x, before.x);
  EXPECT_EQ(after.y, before.y);
  before = d.screenRect(mainWin);
  drag(before.x + 1, before.y + 1, 120, 60);
  // The top edge follows the pointer and the width the ratio.
  checkRatio("top-left", [&](const XRect& w) { return w.h == before.h - 60; });
  after = d.screenRect(mainWin);
  EXPECT_LT(after.w, before.w);
  EXPECT_EQ(after.x + after.w, before.x + before.w) << text(before) << " -> " << text(after);
  EXPECT_EQ(after.y + after.h, before.y + before.h);
  // The renderer repaints the guest's picture at the new size within half a second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  screenshot(d, "geometry-normal");

  // Maximized and full screen: the render window is letterboxed, centred in the render area, once the
  // player has laid it out for the new state (seconds after the window manager's answer in a loaded
  // sanitizer build).
  const auto checkLetterbox = [&](const char* what, const std::function<XRect()>& renderArea) {
    XRect r, area;
    EXPECT_TRUE(waitUntil([&] {
      area = renderArea();
      r = d.childRect(renderWin);
      return std::abs(r.w * 9.0 / 16.0 - r.h) <= 1.0 && r.x == area.x && r.w == area.w &&
             std::abs((r.y - area.y) - (area.y + area.h - r.y - r.h)) <= 1;
    })) << what << ": the render window " << text(r) << " is not letterboxed in " << text(area);
  };
  ASSERT_TRUE(waitUntil([&] { return d.pointerFree(); })) << "the window manager still resizes";
  // The window manager's shortcut acts on the active window.
  d.xdotool({"windowactivate", "--sync", std::to_string(mainWin)});
  d.xdotool({"key", "super+m"});
  ASSERT_TRUE(waitUntil([&] { return d.screenRect(mainWin).w == 1920; }))
      << text(d.screenRect(mainWin)) << " " << d.describe(mainWin);
  checkLetterbox("maximized", [&] { return glContainer(d.screenRect(mainWin)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // the repaint, for the screenshot only
  screenshot(d, "geometry-maximized");
  d.xdotool({"key", "super+m"});
  ASSERT_TRUE(waitUntil([&] { return d.screenRect(mainWin).w < 1920; })) << text(d.screenRect(mainWin));

  d.xdotool({"key", "F11"});
  ASSERT_TRUE(waitUntil([&] {
    const XRect r = d.screenRect(mainWin);
    return r.w == 1920 && r.h == 1200;
  })) << text(d.screenRect(mainWin));
  // 1920 x 1080 centred on the screen.
  checkLetterbox("full screen", [] { return XRect{0, 0, 1920, 1200}; });
  EXPECT_EQ(text(d.childRect(renderWin)), "1920x1080+0+60");
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // the repaint, for the screenshot only
  screenshot(d, "geometry-fullscreen");
  d.xdotool({"key", "F11"});
  ASSERT_TRUE(waitUntil([&] { return d.screenRect(mainWin).w < 1920; })) << text(d.screenRect(mainWin));

  requestStop("Pie64");
  EXPECT_EQ(exitCodeOf(player.wait(kWaitMs)), 0);
}

}  // namespace
