// The global key on X11: no program may record the whole desktop's keyboard here, so only the one
// combination the player asks for is grabbed on the root window, through an X connection of our own.
// The X server then sends its presses to us whichever program has the focus.
//
// The server gives a combination to one client alone, and every player instance asks for it: the
// instance that holds the grab (the holder) tells the others of each press through a property of the
// root window ("_LKV_GLOBAL_KEY_PRESS": code, modifiers, a serial), and each of them answers a press of
// the combination it asked for as its own. The holder names a window of its own in the root property
// "_LKV_GLOBAL_KEY_HOLDER"; the others watch that window, which the server destroys when the holder's
// connection ends, and then try the grab again: one of them takes it over. The combination is grabbed
// once for each state of the lock keys; several instances may try at once when the holder ends, so the
// grabs and the holder's name are made under a grab of the server: one instance gets every variant and
// names itself, the others get none and watch it (separate grabs could split the variants, all the
// takers would then fail and nobody would hold the key).
//
// The holder also reads how the application's windows lie at the press, before any instance answers
// it (each hides or shows its windows as it reads the press): the active window and the windows of
// every instance, bottom to top. The press carries them to the others, so that each instance learns
// where the focus and its windows were, not where the instances that answered first left them.
#include "ui/ui_xcb.h"

#include <mutex>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "ui/ui_events_internal.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_UI;

struct UiGlobalKeySource {
  Display* display = nullptr;
  Window root = 0;
  unsigned numLockMask = 0;
  UiKeyCode code = 0;
  UiKeyModifiers modifiers = 0;
  KeyCode keycode = 0;
  unsigned mask = 0;
  bool held = false;  // the grabbed key is down: its auto-repeats are no new presses
  // The combination asked for, held or not (code 0: none).
  UiKeyCode wantedCode = 0;
  UiKeyModifiers wantedModifiers = 0;
  Window own = 0;      // names this process as the holder
  Window watched = 0;  // the holder's window, while another instance holds the grab
  Atom holderAtom = 0;
  Atom pressAtom = 0;
  uint32_t serial = 0;
};

namespace {

constexpr unsigned kModifierMasks = ControlMask | Mod1Mask | ShiftMask | Mod4Mask;

struct VkSym {
  uint32_t vk;
  KeySym sym;
};
// Keys whose place depends on the layout, found by their symbol.
constexpr VkSym kKeySyms[] = {
    {0x08, XK_BackSpace}, {0x09, XK_Tab},         {0x0D, XK_Return},      {0x10, XK_Shift_L},
    {0x11, XK_Control_L}, {0x12, XK_Alt_L},       {0x13, XK_Pause},       {0x14, XK_Caps_Lock},
    {0x1B, XK_Escape},    {0x20, XK_space},       {0x21, XK_Prior},       {0x22, XK_Next},
    {0x23, XK_End},       {0x24, XK_Home},        {0x25, XK_Left},        {0x26, XK_Up},
    {0x27, XK_Right},     {0x28, XK_Down},        {0x2C, XK_Print},       {0x2D, XK_Insert},
    {0x2E, XK_Delete},    {0x5B, XK_Super_L},     {0x5C, XK_Super_R},     {0x5D, XK_Menu},
    {0x6A, XK_KP_Multiply}, {0x6B, XK_KP_Add},    {0x6D, XK_KP_Subtract}, {0x6E, XK_KP_Decimal},
    {0x6F, XK_KP_Divide}, {0x90, XK_Num_Lock},    {0x91, XK_Scroll_Lock},
};

KeySym keySymOfVk(uint32_t vk) {
  if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');
  if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
  if (vk >= 0x60 && vk <= 0x69) return XK_KP_0 + (vk - 0x60);
  if (vk >= 0x70 && vk <= 0x87) return XK_F1 + (vk - 0x70);
  for (const VkSym& e : kKeySyms)
    if (e.vk == vk) return e.sym;
  return NoSymbol;
}

// The key that gives the code's symbol on the current layout; else the key at the code's position.
KeyCode keycodeOf(Display* display, UiKeyCode code) {
  const KeySym sym = keySymOfVk(uiKeyCodeToVirtualKey(code));
  if (sym != NoSymbol) {
    if (KeyCode kc = XKeysymToKeycode(display, sym)) return kc;
  }
  const uint32_t scan = uiKeyCodeToScanCode(code);
  return scan ? KeyCode(scan + 8) : 0;
}

unsigned xMask(UiKeyModifiers modifiers) {
  unsigned mask = 0;
  if (modifiers & kUiModCtrl) mask |= ControlMask;
  if (modifiers & kUiModAlt) mask |= Mod1Mask;
  if (modifiers & kUiModShift) mask |= ShiftMask;
  if (modifiers & kUiModWin) mask |= Mod4Mask;
  return mask;
}

UiKeyModifiers modifiersOf(unsigned state) {
  UiKeyModifiers m = 0;
  if (state & ControlMask) m |= kUiModCtrl;
  if (state & Mod1Mask) m |= kUiModAlt;
  if (state & ShiftMask) m |= kUiModShift;
  if (state & Mod4Mask) m |= kUiModWin;
  return m;
}

unsigned findNumLockMask(Display* display) {
  const KeyCode numLock = XKeysymToKeycode(display, XK_Num_Lock);
  XModifierKeymap* map = XGetModifierMapping(display);
  unsigned mask = 0;
  if (map && numLock) {
    for (int mod = 0; mod < 8 && !mask; ++mod) {
      for (int k = 0; k < map->max_keypermod; ++k) {
        if (map->modifiermap[mod * map->max_keypermod + k] == numLock) mask = 1u << mod;
      }
    }
  }
  if (map) XFreeModifiermap(map);
  return mask;
}

// The grab is refused asynchronously (BadAccess when another program holds the combination); a
// window watched may be gone already (BadWindow).
bool g_grabFailed = false;
bool g_windowGone = false;
int onGrabError(Display*, XErrorEvent* e) {
  if (e->error_code == BadAccess) g_grabFailed = true;
  if (e->error_code == BadWindow) g_windowGone = true;
  return 0;
}

// The combination with every state of Caps Lock and Num Lock, which would otherwise hide it.
template <typename Fn>
void forLockVariants(const UiGlobalKeySource* s, Fn fn) {
  const unsigned locks[] = {0u, unsigned(LockMask), s->numLockMask, LockMask | s->numLockMask};
  for (size_t k = 0; k < (s->numLockMask ? 4u : 2u); ++k) fn(s->mask | locks[k]);
}

void ungrab(UiGlobalKeySource* s) {
  if (!s->keycode) return;
  forLockVariants(s, [s](unsigned mask) { XUngrabKey(s->display, s->keycode, mask, s->root); });
  XSync(s->display, False);
  s->keycode = 0;
  s->held = false;
  s->code = 0;
  s->modifiers = 0;
}

}  // namespace

UiGlobalKeySource* uiGlobalKeyOpen() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return nullptr;
  auto* s = new UiGlobalKeySource;
  s->display = display;
  s->root = DefaultRootWindow(display);
  s->numLockMask = findNumLockMask(display);
  // Without auto-repeat detection a held key would report a release and a press for every repeat.
  XkbSetDetectableAutoRepeat(display, True, nullptr);
  s->own = XCreateSimpleWindow(display, s->root, -1, -1, 1, 1, 0, 0, 0);
  s->holderAtom = XInternAtom(display, "_LKV_GLOBAL_KEY_HOLDER", False);
  s->pressAtom = XInternAtom(display, "_LKV_GLOBAL_KEY_PRESS", False);
  XSelectInput(display, s->root, PropertyChangeMask);
  XFlush(display);
  return s;
}

namespace {

// Grabs the wanted combination; on success names this process as the holder.
bool grab(UiGlobalKeySource* s) {
  const KeyCode keycode = keycodeOf(s->display, s->wantedCode);
  if (!keycode) return false;
  s->keycode = keycode;
  s->mask = xMask(s->wantedModifiers);
  s->code = s->wantedCode;
  s->modifiers = s->wantedModifiers;
  XSync(s->display, False);
  g_grabFailed = false;
  XErrorHandler previous = XSetErrorHandler(onGrabError);
  XGrabServer(s->display);
  forLockVariants(s, [s](unsigned mask) {
    XGrabKey(s->display, s->keycode, mask, s->root, False, GrabModeAsync, GrabModeAsync);
  });
  XSync(s->display, False);
  XSetErrorHandler(previous);
  const bool failed = g_grabFailed;
  if (failed) {
    ungrab(s);
  } else {
    s->watched = 0;
    XChangeProperty(s->display, s->root, s->holderAtom, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&s->own), 1);
  }
  XUngrabServer(s->display);
  XFlush(s->display);
  return !failed;
}

// The holder's window named on the root window; 0 when none is.
Window holderWindow(UiGlobalKeySource* s) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  Window holder = 0;
  if (XGetWindowProperty(s->display, s->root, s->holderAtom, 0, 1, False, XA_WINDOW, &type, &format, &items, &after,
                         &data) == Success &&
      data && format == 32 && items == 1)
    holder = Window(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  return holder;
}

// Without the grab: watches the holder's window for its end; when it has ended already, tries the
// grab. True when the grab was taken.
bool watchHolder(UiGlobalKeySource* s) {
  if (s->keycode || !s->wantedCode) return false;
  const Window holder = holderWindow(s);
  if (!holder || holder == s->own || holder == s->watched) return false;
  XSync(s->display, False);
  g_windowGone = false;
  XErrorHandler previous = XSetErrorHandler(onGrabError);
  XSelectInput(s->display, holder, StructureNotifyMask);
  XSync(s->display, False);
  XSetErrorHandler(previous);
  s->watched = g_windowGone ? 0 : holder;
  if (!g_windowGone || !grab(s)) return false;
  XLOG_I("Global key grabbed after its holder ended");
  return true;
}

// The most windows a press carries: more than any desktop of instances shows.
constexpr size_t kMaxPressWindows = 256;

// The windows as they lay at the press being reported; read by uiGlobalKeyPressStacking meanwhile.
std::mutex g_pressStackingMutex;
UiXcbAppStacking g_pressStacking;  // under g_pressStackingMutex

// Reports a press with the windows as they lay at it.
void reportWithStacking(UiXcbAppStacking stacking, UiKeyCode code, UiKeyModifiers modifiers,
                        void (*report)(UiKeyCode, UiKeyModifiers)) {
  {
    std::lock_guard<std::mutex> lock(g_pressStackingMutex);
    g_pressStacking = std::move(stacking);
  }
  report(code, modifiers);
  std::lock_guard<std::mutex> lock(g_pressStackingMutex);
  g_pressStacking = {};
}

// The holder tells the other instances of a press, with the windows as they lie before any instance
// answers it; the same windows are returned for its own report.
UiXcbAppStacking announcePress(UiGlobalKeySource* s, UiKeyModifiers modifiers) {
  UiXcbAppStacking stacking = uiXcbAppStacking();
  if (stacking.windows.size() > kMaxPressWindows) stacking.windows.resize(kMaxPressWindows);
  std::vector<unsigned long> values{s->code, modifiers, ++s->serial, stacking.active};
  values.insert(values.end(), stacking.windows.begin(), stacking.windows.end());
  XChangeProperty(s->display, s->root, s->pressAtom, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(values.data()), int(values.size()));
  XFlush(s->display);
  return stacking;
}

// A press another instance announced: reported when it is of the combination asked for here, with the
// windows as they lay at it (none from a holder that sends no windows).
void readAnnouncedPress(UiGlobalKeySource* s, void (*report)(UiKeyCode, UiKeyModifiers)) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(s->display, s->root, s->pressAtom, 0, long(4 + kMaxPressWindows), False, XA_CARDINAL, &type,
                         &format, &items, &after, &data) == Success &&
      data && format == 32 && items >= 3) {
    const auto* v = reinterpret_cast<const unsigned long*>(data);
    UiXcbAppStacking stacking;
    if (items >= 4) {
      stacking.active = v[3];
      stacking.windows.assign(v + 4, v + items);
    }
    if (UiKeyCode(v[0]) == s->wantedCode && UiKeyModifiers(v[1]) == s->wantedModifiers)
      reportWithStacking(std::move(stacking), s->wantedCode, s->wantedModifiers, report);
  }
  if (data) XFree(data);
}

}  // namespace

bool uiGlobalKeyArm(UiGlobalKeySource* s, UiKeyCode code, UiKeyModifiers modifiers) {
  ungrab(s);
  s->wantedCode = code;
  s->wantedModifiers = modifiers;
  if (code == 0) return true;
  if (grab(s)) return true;
  // Another instance (or program) holds it: its presses come through the root window meanwhile.
  watchHolder(s);
  return s->keycode != 0;
}

UiKeyCode uiGlobalKeyArmedCode(const UiGlobalKeySource* s) { return s->code; }

UiXcbAppStacking uiGlobalKeyPressStacking() {
  std::lock_guard<std::mutex> lock(g_pressStackingMutex);
  return g_pressStacking;
}

int uiGlobalKeyFd(const UiGlobalKeySource* s) { return ConnectionNumber(s->display); }

void uiGlobalKeyRead(UiGlobalKeySource* s, void (*report)(UiKeyCode, UiKeyModifiers)) {
  while (XPending(s->display) > 0) {
    XEvent e;
    XNextEvent(s->display, &e);
    if (e.type == PropertyNotify && e.xproperty.window == s->root && !s->keycode && s->wantedCode) {
      if (e.xproperty.atom == s->pressAtom && e.xproperty.state == PropertyNewValue) readAnnouncedPress(s, report);
      else if (e.xproperty.atom == s->holderAtom) watchHolder(s);
      continue;
    }
    if (e.type == DestroyNotify && s->watched && e.xdestroywindow.window == s->watched) {
      // The holder ended: one of the others takes the grab over.
      s->watched = 0;
      if (grab(s)) XLOG_I("Global key grabbed after its holder ended");
      else watchHolder(s);
      continue;
    }
    if ((e.type != KeyPress && e.type != KeyRelease) || !s->keycode || e.xkey.keycode != s->keycode) continue;
    // The grab holds the keyboard until the key's release, which comes here too. A held key repeats
    // as presses alone (detectable auto-repeat): one press of the combination is one report, however
    // long it is held, or the boss key would hide and show the player again and again.
    if (e.type == KeyRelease) {
      s->held = false;
      continue;
    }
    if ((e.xkey.state & kModifierMasks) != s->mask || s->held) continue;
    s->held = true;
    reportWithStacking(announcePress(s, s->modifiers), s->code, modifiersOf(e.xkey.state), report);
  }
}

void uiGlobalKeyClose(UiGlobalKeySource* s) {
  if (!s) return;
  ungrab(s);
  if (s->own) XDestroyWindow(s->display, s->own);
  XCloseDisplay(s->display);
  delete s;
}
