/*
 * Carries out command lines written for xdotool inside the test process, talking to the X server
 * through Xlib and the XTest extension. An entry point takes the mutex and opens or reuses a
 * connection, runOn sets up a fresh Xdo with a deadline, and Xdo::run works through the words from
 * left to right. A search leaves its windows in the stack, where later commands of the same line
 * find them, and text gathers in out until runOn hands it over. Waits throw SyncTimeout when the
 * deadline has passed, which reaches the caller as -999 or false. The X error handler belongs to
 * the whole process, so it is swapped only while the mutex is held.
 */
#include "xdo.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <regex.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace lkvtest {

namespace {

using Clock = std::chrono::steady_clock;

// What starting xdotool took before its command acted.
constexpr int kLeadInMs = 20;

// A window that goes away while it is read is no error of the command: its calls fail and are
// skipped, as they are in xdotool's search.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

// Thrown by syncRound to leave a wait from any depth of run; runOn turns it into -999,
// xdoWaitForWindowManager into false.
struct SyncTimeout {};

// The state of one command line. A new object is made for each run, so windows found by one call
// are not known to the next.
struct Xdo {
  Display* dpy = nullptr;
  Window root = 0;
  std::vector<Window> stack;  // what the last search or getactivewindow found
  std::string out;
  Clock::time_point deadline;

  static void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  // One more round of a --sync wait, or the end of the command when its time is up.
  void syncRound() {
    // One deadline serves all the waits of a command line together, and it is looked at only here:
    // sleep, typing and click delays can run past it.
    if (Clock::now() > deadline) throw SyncTimeout{};
    pause(10);
  }
  // XSync returns once the server has handled all requests sent so far, so a pause after it starts
  // when the event has been made, not while it still sits in the client's buffer.
  void flush() { XSync(dpy, False); }

  Atom atom(const char* name) { return XInternAtom(dpy, name, False); }

  std::string windowName(Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string name;
    // The length is counted in 32-bit units, so up to 256 KiB of name are read. The data itself is
    // in bytes, which makes count the length of the name.
    if (XGetWindowProperty(dpy, w, atom("_NET_WM_NAME"), 0, 1 << 16, False, atom("UTF8_STRING"), &type, &format,
                           &count, &after, &data) == Success &&
        data && count > 0)
      name.assign(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
    if (!name.empty()) return name;
    // Windows that set no UTF-8 name may still have the older WM_NAME. A window with neither, or
    // one that is gone, gets an empty name, which a pattern such as ".*" still matches.
    XTextProperty text{};
    if (XGetWMName(dpy, w, &text) && text.value) {
      name.assign(reinterpret_cast<char*>(text.value), text.nitems);
      XFree(text.value);
    }
    return name;
  }

  bool viewable(Window w) {
    XWindowAttributes a;
    // IsViewable asks for more than being mapped: a mapped window inside an unmapped parent does
    // not count as visible.
    return XGetWindowAttributes(dpy, w, &a) && a.map_state == IsViewable;
  }

  // xdotool's walk: the children of a window are matched first, then each child's own children.
  void find(Window parent, const regex_t& name, bool onlyVisible, std::vector<Window>& found) {
    Window r = 0, p = 0, *children = nullptr;
    unsigned count = 0;
    // A window that closed since its parent was listed ends the walk of this branch only; the rest
    // of the tree is still searched.
    if (!XQueryTree(dpy, parent, &r, &p, &children, &count)) return;
    const std::vector<Window> kids(children, children + count);
    if (children) XFree(children);
    for (Window w : kids) {
      if (onlyVisible && !viewable(w)) continue;
      if (regexec(&name, windowName(w).c_str(), 0, nullptr, 0) == 0) found.push_back(w);
    }
    // With A and B under the root, A1 under A and B1 under B, the order is A, B, A1, B1. The order
    // matters because the first window found is the default target of later commands. Children
    // skipped as not visible are walked too, but nothing below them can be viewable.
    for (Window w : kids) find(w, name, onlyVisible, found);
  }

  // A window the root names in one of its EWMH properties; 0 when it names none.
  Window rootWindowProperty(const char* name) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Window w = 0;
    // Xlib hands 32-bit property items over as longs, the size of a Window, so the cast below
    // reads exactly one item.
    if (XGetWindowProperty(dpy, root, atom(name), 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) ==
            Success &&
        data && count == 1)
      w = *reinterpret_cast<Window*>(data);
    if (data) XFree(data);
    return w;
  }

  // The window a window manager names on the root once it manages the screen; 0 before.
  Window windowManagerCheck() { return rootWindowProperty("_NET_SUPPORTING_WM_CHECK"); }

  Window activeWindow() { return rootWindowProperty("_NET_ACTIVE_WINDOW"); }

  // Where a window's origin is on the screen, and its size.
  bool geometry(Window w, int& x, int& y, int& width, int& height) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy, w, &a)) return false;
    Window r = 0, parent = 0, *children = nullptr, child = 0;
    unsigned count = 0;
    XQueryTree(dpy, w, &r, &parent, &children, &count);
    if (children) XFree(children);
    // A direct child of the root already has screen coordinates. A window manager usually puts a
    // window into a frame, and then a.x and a.y count from that frame, so the origin has to be
    // translated to the root.
    if (parent == a.root) {
      x = a.x;
      y = a.y;
    } else {
      XTranslateCoordinates(dpy, w, a.root, 0, 0, &x, &y, &child);
    }
    width = a.width;
    height = a.height;
    return true;
  }

  // Reads the pointer's place on the screen. The window given back is the root's direct child
  // there, so for a framed window it is the frame and not the window inside; 0 over the bare root.
  void pointer(int& x, int& y, Window& under) {
    Window r = 0;
    int wx = 0, wy = 0;
    unsigned mask = 0;
    under = 0;
    XQueryPointer(dpy, root, &r, &under, &x, &y, &wx, &wy, &mask);
  }

  // A key name as xdotool takes it: its modifier aliases, else an X keysym name.
  KeySym keysym(const std::string& name) {
    static const std::pair<const char*, const char*> aliases[] = {
        {"alt", "Alt_L"},     {"ctrl", "Control_L"}, {"control", "Control_L"},
        {"meta", "Meta_L"},   {"super", "Super_L"},  {"shift", "Shift_L"}};
    for (const auto& [alias, sym] : aliases)
      if (strcasecmp(name.c_str(), alias) == 0) return XStringToKeysym(sym);
    KeySym sym = XStringToKeysym(name.c_str());
    // Punctuation has keysym names such as "plus", so "+" itself is not found by name. The keysym
    // of a printable ASCII character equals its code, which makes the character usable directly.
    if (sym == NoSymbol && name.size() == 1) sym = static_cast<unsigned char>(name[0]);
    return sym;
  }

  // The key that types `sym` and whether Shift is needed for it; false when the keyboard has none.
  bool keyFor(KeySym sym, KeyCode& code, bool& shift) {
    code = XKeysymToKeycode(dpy, sym);
    if (code == 0) return false;
    // Shift is needed when the symbol is missing from the key's plain level but present on its
    // shifted one: for "A" the levels are a and A, so shift is true; for "a" it is false.
    shift = XkbKeycodeToKeysym(dpy, code, 0, 0) != sym && XkbKeycodeToKeysym(dpy, code, 0, 1) == sym;
    return true;
  }

  void keyEvent(KeyCode code, bool down, int delayMs) {
    XTestFakeKeyEvent(dpy, code, down ? True : False, CurrentTime);
    flush();
    pause(delayMs);
  }

  // Presses the keys of "ctrl+shift+a" in order and releases them in reverse.
  bool combo(const std::string& text, bool press, bool release, int delayMs) {
    std::vector<std::pair<KeyCode, bool>> keys;
    size_t start = 0;
    for (;;) {
      // The search starts one past the beginning of the part, so a plus sign in first place is
      // taken as the key itself: "ctrl++" splits into "ctrl" and "+".
      const size_t plus = text.find('+', start + 1);
      const std::string part = text.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
      KeyCode code = 0;
      bool shift = false;
      // All names are resolved before the first event is sent, so an unknown name leaves no
      // modifier held down.
      if (!keyFor(keysym(part), code, shift)) {
        out += "(symbol) No such key name '" + part + "'. Ignoring it.\n";
        return false;
      }
      keys.emplace_back(code, shift);
      if (plus == std::string::npos) break;
      start = plus + 1;
    }
    const KeyCode shiftKey = XKeysymToKeycode(dpy, XK_Shift_L);
    bool shiftDown = false;
    for (const auto& [code, shift] : keys) shiftDown = shiftDown || code == shiftKey;
    // Shift is added for a lone symbol only: "A" becomes Shift down, a down, a up, Shift up, while
    // "ctrl+A" sends just Control and the a key. A keydown of "A" lets Shift go again at once and
    // keeps the key down; a keyup never touches Shift.
    const bool addShift = press && !shiftDown && keys.size() == 1 && keys[0].second;
    if (addShift) keyEvent(shiftKey, true, delayMs);
    if (press)
      for (const auto& key : keys) keyEvent(key.first, true, delayMs);
    if (release)
      for (auto key = keys.rbegin(); key != keys.rend(); ++key) keyEvent(key->first, false, delayMs);
    if (addShift) keyEvent(shiftKey, false, delayMs);
    return true;
  }

  // Types the text byte by byte. It stops at the first character it cannot type, and what came
  // before that has already reached the window.
  bool typeText(const std::string& text, int delayMs) {
    const KeyCode shiftKey = XKeysymToKeycode(dpy, XK_Shift_L);
    for (unsigned char c : text) {
      const KeySym sym = c == '\n' ? XK_Return : c == '\t' ? XK_Tab : static_cast<KeySym>(c);
      KeyCode code = 0;
      bool shift = false;
      // Bytes from 0x80 up are parts of multi-byte UTF-8 characters and have no keysym of their
      // own here, so they are refused.
      if (c >= 0x80 || !keyFor(sym, code, shift)) {
        out += std::string("no key types '") + static_cast<char>(c) + "'\n";
        return false;
      }
      if (shift) keyEvent(shiftKey, true, 0);
      // The key is held for half the delay and the rest follows the release, so the two add up to
      // delayMs even when it is odd: 5 gives 2 and 3.
      keyEvent(code, true, delayMs / 2);
      keyEvent(code, false, 0);
      if (shift) keyEvent(shiftKey, false, 0);
      pause(delayMs - delayMs / 2);
    }
    return true;
  }

  // The window a command names ("%1", "%@" or an id), or the first found.
  Window target(const std::vector<std::string>& args, size_t& i) {
    // Only a word that begins with a digit or "%" is taken as a window. Any other word stays
    // unread for the caller, so in "windowactivate key a" the word "key" is still seen as the next
    // command.
    const bool named = i < args.size() && !args[i].empty() &&
                       (std::isdigit(static_cast<unsigned char>(args[i][0])) || args[i][0] == '%');
    if (named) {
      const std::string a = args[i++];
      // Base 0 accepts decimal ids as search prints them and hexadecimal ones with 0x.
      if (a[0] != '%') return std::strtoul(a.c_str(), nullptr, 0);
      if (stack.empty()) return 0;
      if (a == "%@" || a == "%1") return stack.front();
      if (a == "%-1") return stack.back();
      const long n = std::strtol(a.c_str() + 1, nullptr, 10);
      // The numbers count from 1: with three windows found, "%2" is the second, while "%0" and
      // "%4" give 0, which the callers treat as no window.
      return n >= 1 && static_cast<size_t>(n) <= stack.size() ? stack[static_cast<size_t>(n - 1)] : 0;
    }
    return stack.empty() ? 0 : stack.front();
  }

  // Takes the option `flag` when it is the next word.
  static bool takeFlag(const std::vector<std::string>& args, size_t& i, const char* flag) {
    if (i >= args.size() || args[i] != flag) return false;
    ++i;
    return true;
  }

  // Tells where the word lists of key, type and windowmove end, and whether another command
  // follows. Each command that run handles has to be listed here, or its name would be pressed or
  // typed as an argument of the command before it.
  static bool isCommand(const std::string& word) {
    static const std::set<std::string> commands{"search",         "windowactivate", "getactivewindow",
                                                "getwindowname",  "getwindowgeometry", "getmouselocation",
                                                "mousemove",      "click",          "mousedown",
                                                "mouseup",        "key",            "keydown",
                                                "keyup",          "type",           "sleep",
                                                "windowmove"};
    return commands.count(word) > 0;
  }

  // Returns 0 when all commands went through and 1 at the first that fails; the ones after it are
  // not run, and the text gathered so far stays in out.
  int run(const std::vector<std::string>& args) {
    size_t i = 0;
    while (i < args.size()) {
      const std::string cmd = args[i++];
      // Window ids are printed only when no command follows. "search --name x" prints them, while
      // "search --name x windowactivate" passes them on through the stack alone.
      const bool last = [&] {
        for (size_t k = i; k < args.size(); ++k)
          if (isCommand(args[k])) return false;
        return true;
      }();
      // A command that acts as the user starts about as late as the program did: steps a test takes
      // one after the other stay apart as a hand's are (two clicks 400 ms apart make no double click).
      static const std::set<std::string> input{"mousemove", "click", "mousedown", "mouseup",
                                               "key",       "keydown", "keyup",   "type"};
      if (input.count(cmd)) pause(kLeadInMs);
      if (cmd == "search") {
        bool sync = false, onlyVisible = false;
        while (i < args.size() && args[i].rfind("--", 0) == 0) {
          const std::string opt = args[i++];
          if (opt == "--sync") {
            sync = true;
          } else if (opt == "--onlyvisible") {
            onlyVisible = true;
          } else if (opt == "--name") {
            // The pattern follows the options.
          } else {
            out += "search: unknown option " + opt + "\n";
            return 1;
          }
        }
        if (i >= args.size()) {
          out += "search: no pattern\n";
          return 1;
        }
        const std::string pattern = args[i++];
        // The destructor frees the pattern on each way out, including a SyncTimeout thrown from
        // the loop below. After a failed regcomp there is nothing to free, hence the ok flag.
        struct Regex {
          regex_t re;
          bool ok;
          explicit Regex(const std::string& p)
              : ok(regcomp(&re, p.c_str(), REG_EXTENDED | REG_ICASE | REG_NOSUB) == 0) {}
          ~Regex() {
            if (ok) regfree(&re);
          }
        } regex(pattern);
        if (!regex.ok) {
          out += "search: bad regular expression " + pattern + "\n";
          return 1;
        }
        std::vector<Window> found;
        // Each round walks the whole tree again, since windows may have come or gone. Without
        // --sync there is exactly one walk, and finding nothing makes the command fail.
        for (;;) {
          found.clear();
          find(root, regex.re, onlyVisible, found);
          if (!found.empty() || !sync) break;
          syncRound();
        }
        stack = found;
        if (found.empty()) return 1;
        if (last)
          for (Window w : found) out += std::to_string(w) + "\n";
      } else if (cmd == "windowactivate") {
        const bool sync = takeFlag(args, i, "--sync");
        const Window w = target(args, i);
        if (!w) return 1;
        const auto ask = [&] {
          // Activation is asked of the window manager, not done here: by the EWMH convention the
          // message names the window but is sent to the root, with the substructure masks that
          // reach the manager.
          XEvent ev{};
          ev.xclient.type = ClientMessage;
          ev.xclient.display = dpy;
          ev.xclient.window = w;
          ev.xclient.message_type = atom("_NET_ACTIVE_WINDOW");
          ev.xclient.format = 32;
          ev.xclient.data.l[0] = 2;  // from a pager
          ev.xclient.data.l[1] = CurrentTime;
          XSendEvent(dpy, root, False, SubstructureNotifyMask | SubstructureRedirectMask, &ev);
          flush();
        };
        ask();
        // The window manager lets a request pass while it is busy with another (a window going to or from
        // full screen under load): asked again each second, as a user clicks again on a window that did
        // not come up.
        for (auto askedAt = Clock::now(); sync && activeWindow() != w; syncRound()) {
          // The active window is checked about every 10 ms, but the request is repeated only after
          // a full second, so a manager that is slow to answer is not flooded.
          if (Clock::now() - askedAt >= std::chrono::seconds(1)) {
            ask();
            askedAt = Clock::now();
          }
        }
      } else if (cmd == "getactivewindow") {
        const Window w = activeWindow();
        if (!w) return 1;
        // The active window replaces what an earlier search found, so the commands that follow act
        // on it by default.
        stack = {w};
        if (last) out += std::to_string(w) + "\n";
      } else if (cmd == "getwindowname") {
        const Window w = target(args, i);
        if (!w) return 1;
        out += windowName(w) + "\n";
      } else if (cmd == "getwindowgeometry") {
        const bool shell = takeFlag(args, i, "--shell");
        const Window w = target(args, i);
        int x = 0, y = 0, width = 0, height = 0;
        if (!w || !geometry(w, x, y, width, height)) return 1;
        if (shell) {
          out += "WINDOW=" + std::to_string(w) + "\nX=" + std::to_string(x) + "\nY=" + std::to_string(y) +
                 "\nWIDTH=" + std::to_string(width) + "\nHEIGHT=" + std::to_string(height) + "\nSCREEN=0\n";
        } else {
          out += "Window " + std::to_string(w) + "\n  Position: " + std::to_string(x) + "," + std::to_string(y) +
                 " (screen: 0)\n  Geometry: " + std::to_string(width) + "x" + std::to_string(height) + "\n";
        }
      } else if (cmd == "getmouselocation") {
        // The option is accepted and dropped: the output has the KEY=value form either way.
        takeFlag(args, i, "--shell");
        int x = 0, y = 0;
        Window under = 0;
        pointer(x, y, under);
        out += "X=" + std::to_string(x) + "\nY=" + std::to_string(y) + "\nSCREEN=0\nWINDOW=" + std::to_string(under) +
               "\n";
      } else if (cmd == "mousemove") {
        bool sync = false;
        Window relative = 0;
        while (i < args.size() && args[i].rfind("--", 0) == 0) {
          const std::string opt = args[i++];
          if (opt == "--sync") {
            sync = true;
          } else if (opt == "--window" && i < args.size()) {
            relative = std::strtoul(args[i++].c_str(), nullptr, 0);
          } else {
            out += "mousemove: unknown option " + opt + "\n";
            return 1;
          }
        }
        if (i + 2 > args.size()) {
          out += "mousemove: needs x and y\n";
          return 1;
        }
        int x = std::atoi(args[i].c_str()), y = std::atoi(args[i + 1].c_str());
        i += 2;
        // The given point counts from the window's origin: 10,20 in a window whose origin is at
        // 100,50 becomes 110,70 on the screen.
        if (relative) {
          Window child = 0;
          int rx = 0, ry = 0;
          XTranslateCoordinates(dpy, relative, root, x, y, &rx, &ry, &child);
          x = rx;
          y = ry;
        }
        // The old position has to be read before the motion is sent, because --sync recognises the
        // move by comparing with it.
        int fromX = 0, fromY = 0;
        Window under = 0;
        pointer(fromX, fromY, under);
        XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
        flush();
        if (sync && (fromX != x || fromY != y)) {
          for (;;) {
            int nowX = 0, nowY = 0;
            pointer(nowX, nowY, under);
            // Any change from the starting position ends the wait; it does not compare with the
            // requested point.
            if (nowX != fromX || nowY != fromY) break;
            syncRound();
          }
        }
      } else if (cmd == "click" || cmd == "mousedown" || cmd == "mouseup") {
        int repeat = 1, delay = 100;
        while (cmd == "click" && i + 1 < args.size() && (args[i] == "--repeat" || args[i] == "--delay")) {
          (args[i] == "--repeat" ? repeat : delay) = std::atoi(args[i + 1].c_str());
          i += 2;
        }
        if (i >= args.size()) {
          out += cmd + ": needs a button\n";
          return 1;
        }
        const unsigned button = static_cast<unsigned>(std::atoi(args[i++].c_str()));
        // With --repeat 2 --delay 50 the button goes down, up after 12 ms, and down again 50 ms
        // later. A mousedown leaves the button held until a mouseup, which may come in a later
        // call.
        for (int n = 0; n < repeat; ++n) {
          if (n > 0) pause(delay);
          if (cmd != "mouseup") {
            XTestFakeButtonEvent(dpy, button, True, CurrentTime);
            flush();
          }
          if (cmd == "click") pause(12);
          if (cmd != "mousedown") {
            XTestFakeButtonEvent(dpy, button, False, CurrentTime);
            flush();
          }
        }
      } else if (cmd == "windowmove") {
        // Takes "x y" or "window x y". The coordinates are the last two words in both forms, and
        // without a window the first one found is moved.
        std::vector<std::string> words;
        while (i < args.size() && !isCommand(args[i]) && words.size() < 3) words.push_back(args[i++]);
        if (words.size() < 2) {
          out += "windowmove: needs x and y\n";
          return 1;
        }
        size_t w = 0;
        const Window window = words.size() == 3 ? target(words, w) : (stack.empty() ? 0 : stack.front());
        if (!window) return 1;
        XMoveWindow(dpy, window, std::atoi(words[words.size() - 2].c_str()), std::atoi(words.back().c_str()));
        flush();
      } else if (cmd == "key" || cmd == "keydown" || cmd == "keyup") {
        bool any = false;
        while (i < args.size() && !isCommand(args[i])) {
          // Each word is a combination of its own. key presses and releases it, keydown only
          // presses, keyup only releases, with 6 ms after each event and 12 ms more after the
          // word.
          if (!combo(args[i++], cmd != "keyup", cmd != "keydown", 6)) return 1;
          any = true;
          pause(12);
        }
        if (!any) {
          out += cmd + ": needs a key\n";
          return 1;
        }
      } else if (cmd == "type") {
        int delay = 12;
        if (i + 1 < args.size() && args[i] == "--delay") {
          delay = std::atoi(args[i + 1].c_str());
          i += 2;
        }
        bool any = false;
        // The words are typed one after the other with nothing between them: "type a b" types
        // "ab", so a text with spaces has to be one argument.
        while (i < args.size() && !isCommand(args[i])) {
          if (!typeText(args[i++], delay)) return 1;
          any = true;
        }
        if (!any) {
          out += "type: needs text\n";
          return 1;
        }
      } else if (cmd == "sleep") {
        if (i >= args.size()) return 1;
        // The time is in seconds and may be a fraction: "0.5" waits 500 ms.
        pause(static_cast<int>(std::atof(args[i++].c_str()) * 1000));
      } else {
        out += "Unknown command: " + cmd + "\n";
        return 1;
      }
    }
    return 0;
  }
};

}  // namespace

namespace {

// Held by each entry point for its whole run, which keeps threads from mixing their input and from
// restoring each other's error handler.
std::mutex& xdoMutex() {
  static std::mutex mutex;
  return mutex;
}

int cannotOpen(std::string& output) {
  output = "Error: Can't open display: " + std::string(std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "") + "\n";
  return 1;
}

// Runs one command line on an open connection, which stays open and belongs to the caller. The
// output is set after a timeout as well, with what was gathered until then.
int runOn(Display* dpy, const std::vector<std::string>& args, std::string& output, int ms) {
  XErrorHandler old = XSetErrorHandler(ignoreErrors);
  Xdo xdo;
  xdo.dpy = dpy;
  xdo.root = DefaultRootWindow(dpy);
  xdo.deadline = Clock::now() + std::chrono::milliseconds(ms);
  int rc = 0;
  try {
    rc = xdo.run(args);
  } catch (const SyncTimeout&) {
    rc = -999;
  }
  // Errors of requests still on their way must arrive while they are being ignored; Xlib's default
  // handler would end the whole process.
  XSync(dpy, False);
  XSetErrorHandler(old);
  output = xdo.out;
  return rc;
}

}  // namespace

// Opens the connection on the first call and keeps it for the later ones. When opening fails the
// pointer stays null, so the next call tries again.
int xdoRun(const std::vector<std::string>& args, std::string& output, int ms) {
  static Display* dpy = nullptr;
  std::lock_guard<std::mutex> lock(xdoMutex());
  if (!dpy) dpy = XOpenDisplay(nullptr);
  if (!dpy) return cannotOpen(output);
  return runOn(dpy, args, output, ms);
}

// Polls on a connection of its own until the root names a window manager. Without a display it
// returns false at once and does not wait for one to appear.
bool xdoWaitForWindowManager(int ms) {
  std::lock_guard<std::mutex> lock(xdoMutex());
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return false;
  XErrorHandler old = XSetErrorHandler(ignoreErrors);
  Xdo xdo;
  xdo.dpy = dpy;
  xdo.root = DefaultRootWindow(dpy);
  xdo.deadline = Clock::now() + std::chrono::milliseconds(ms);
  bool up = true;
  try {
    while (!xdo.windowManagerCheck()) xdo.syncRound();
  } catch (const SyncTimeout&) {
    up = false;
  }
  XSetErrorHandler(old);
  XCloseDisplay(dpy);
  return up;
}

// Gives the command line a connection of its own, so the server sees a client come and go around
// it. The mutex is needed even so, because the error handler is shared by all connections.
int xdoRunAsNewClient(const std::vector<std::string>& args, std::string& output, int ms) {
  std::lock_guard<std::mutex> lock(xdoMutex());
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return cannotOpen(output);
  const int rc = runOn(dpy, args, output, ms);
  XCloseDisplay(dpy);
  return rc;
}

}  // namespace lkvtest
