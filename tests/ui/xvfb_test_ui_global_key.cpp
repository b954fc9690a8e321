// The global key shared by several instances on one X display: when its holder ends, the instances
// that watch it take it over at the same moment, and one of them gets every variant of the combination
// (each state of Caps Lock and Num Lock) while the others watch the new holder, and take it over when
// that one ends in turn. Each taker is a process of its own (this program started again), as the player
// instances are.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include "child_guard.h"
#include "ui/ui.h"
#include "ui/ui_events_internal.h"
#include "wait_until.h"

namespace {

constexpr char kTakerVariable[] = "LKV_GLOBAL_KEY_TAKER";
constexpr UiKeyModifiers kModifiers = kUiModCtrl | kUiModShift;

// A taker: asks for the combination and writes "held" or "watching" to its output at each change.
[[noreturn]] void takerMain(UiKeyCode code) {
  UiGlobalKeySource* s = uiGlobalKeyOpen();
  if (!s) _exit(2);
  bool held = uiGlobalKeyArm(s, code, kModifiers);
  const auto say = [](bool h) {
    const char* text = h ? "held\n" : "watching\n";
    if (::write(1, text, strlen(text)) < 0) _exit(3);
  };
  say(held);
  for (;;) {
    pollfd p{uiGlobalKeyFd(s), POLLIN, 0};
    ::poll(&p, 1, 50);
    uiGlobalKeyRead(s, [](UiKeyCode, UiKeyModifiers) {});
    const bool now = uiGlobalKeyArmedCode(s) != 0;
    if (now != held) say(held = now);
  }
}

// Started again as a taker, the program does only that.
const bool kIsTaker = [] {
  if (const char* code = std::getenv(kTakerVariable)) takerMain(UiKeyCode(std::strtoul(code, nullptr, 10)));
  return false;
}();

struct Taker {
  pid_t pid = -1;
  int out = -1;
  std::string said;
  // The last state the taker told of; empty before its first.
  std::string state() {
    char buffer[256];
    ssize_t n;
    while ((n = ::read(out, buffer, sizeof buffer)) > 0) said.append(buffer, size_t(n));
    if (said.empty() || said.back() != '\n') return {};
    const size_t begin = said.rfind('\n', said.size() - 2);
    return said.substr(begin == std::string::npos ? 0 : begin + 1, said.size() - 1 - (begin == std::string::npos ? 0 : begin + 1));
  }
  ~Taker() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
  }
};

void startTaker(Taker& t, UiKeyCode code) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(kTakerVariable) + "=" + std::to_string(code));
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, nullptr};
  t.pid = lkvtest::spawnGuarded("/proc/self/exe", argv, envp.data(), fds[1], -1, false);
  ::close(fds[1]);
  t.out = fds[0];
  ASSERT_GT(t.pid, 0);
  ASSERT_EQ(::fcntl(t.out, F_SETFL, O_NONBLOCK), 0);
}

int g_refused = 0;
int countRefusal(Display*, XErrorEvent* e) {
  if (e->error_code == BadAccess) ++g_refused;
  return 0;
}

unsigned numLockMask(Display* display) {
  const KeyCode numLock = XKeysymToKeycode(display, XK_Num_Lock);
  XModifierKeymap* map = XGetModifierMapping(display);
  unsigned mask = 0;
  for (int mod = 0; map && numLock && mod < 8 && !mask; ++mod)
    for (int k = 0; k < map->max_keypermod; ++k)
      if (map->modifiermap[mod * map->max_keypermod + k] == numLock) mask = 1u << mod;
  if (map) XFreeModifiermap(map);
  return mask;
}

// How many variants of ctrl+shift+F12 another client holds now, tried under a grab of the server so
// that the try takes nothing from a taker.
int variantsHeld(Display* display) {
  const KeyCode key = XKeysymToKeycode(display, XK_F12);
  const unsigned base = ControlMask | ShiftMask, num = numLockMask(display);
  std::vector<unsigned> masks{base, base | LockMask};
  if (num) masks.insert(masks.end(), {base | num, base | LockMask | num});
  const Window root = DefaultRootWindow(display);
  XGrabServer(display);
  XSync(display, False);
  XErrorHandler previous = XSetErrorHandler(countRefusal);
  int held = 0;
  for (unsigned mask : masks) {
    g_refused = 0;
    XGrabKey(display, key, mask, root, False, GrabModeAsync, GrabModeAsync);
    XSync(display, False);
    if (g_refused) ++held;
    else XUngrabKey(display, key, mask, root);
  }
  XSync(display, False);
  XSetErrorHandler(previous);
  XUngrabServer(display);
  XSync(display, False);
  return held == int(masks.size()) ? held : -held;  // negative: some variants only
}

TEST(UiGlobalKeyTakers, WhenTheHolderEndsOneTakerGetsEveryVariantAndTheOtherWatchesIt) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const UiKeyCode code = uiKeyCodeFromName("F12");
  ASSERT_NE(code, kUiKeyNone);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    UiGlobalKeySource* holder = uiGlobalKeyOpen();
    ASSERT_NE(holder, nullptr);
    ASSERT_TRUE(uiGlobalKeyArm(holder, code, kModifiers));
    Taker takers[2];
    for (Taker& t : takers) ASSERT_NO_FATAL_FAILURE(startTaker(t, code));
    ASSERT_TRUE(lkvtest::waitUntil([&] { return takers[0].state() == "watching" && takers[1].state() == "watching"; },
                                   30000))
        << takers[0].said << "|" << takers[1].said;
    uiGlobalKeyClose(holder);
    // One taker holds every variant, the other watches.
    const auto oneHolds = [&] {
      const std::string a = takers[0].state(), b = takers[1].state();
      return ((a == "held") != (b == "held")) && variantsHeld(display) > 0;
    };
    EXPECT_TRUE(lkvtest::waitUntil(oneHolds, 30000))
        << "taker 1: " << takers[0].said << "taker 2: " << takers[1].said << "variants held: " << variantsHeld(display);
    // The holder's end is handled: the one that watches stays without the grab.
    ::usleep(200 * 1000);
    EXPECT_TRUE(oneHolds()) << "taker 1: " << takers[0].said << "taker 2: " << takers[1].said;
    // The new holder ends in turn: the other one, which watches it, takes the key over.
    Taker& winner = takers[0].state() == "held" ? takers[0] : takers[1];
    Taker& other = &winner == &takers[0] ? takers[1] : takers[0];
    ::kill(winner.pid, SIGKILL);
    ::waitpid(winner.pid, nullptr, 0);
    winner.pid = -1;
    EXPECT_TRUE(lkvtest::waitUntil([&] { return other.state() == "held" && variantsHeld(display) > 0; }, 30000))
        << "the other taker: " << other.said;
  }
  XCloseDisplay(display);
}

}  // namespace
