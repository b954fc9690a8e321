// The key vocabulary: names, virtual keys, scan codes, typed characters and display texts of the 234
// key codes. The tables are function-local statics, so their construction is thread-safe and happens on
// first use from whichever thread comes first; after that they are only read.
#include <QCoreApplication>
#include <QGuiApplication>
#include <QString>

#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "ui/ui.h"
#include "ui/ui_xcb.h"
#include "xpl/xpl.h"

// Turns key codes into names, virtual keys, scan codes, typed text and labels, and turns names and
// virtual keys back into codes. A key's row in the keyboard table is its code less 2, and that row
// supplies all its data; mouse and gamepad keys have only a name. Name and virtual-key lookups go
// through tables built on first use. Typed text comes from the X server's layout where that can be
// read, else from the row's US text. Labels use typed text for punctuation keys and Qt's
// translator for many others.
static constexpr int kLogTag = XLOG_TAG_UI;

namespace {

struct KeyboardKey {
  // The combination reader splits at "+", gives up on names over 32 characters and compares them
  // in lower case. A name must therefore be ASCII, hold no "+" (hence "Add" and "OemPlus") and
  // differ from the others by more than case.
  const char* name;
  uint32_t vk;
  // Not unique, so a scan code cannot be turned back into a key: Insert and Num0 share 0x52, Pause
  // and NumLock share 0x45.
  uint32_t scan;     // set-1 scan code of the virtual key, 0 when the key has none
  const char* text;  // what the key types on the US layout with no modifier held
};

// Codes 2..129 in order: ascending Windows virtual-key codes.
constexpr KeyboardKey kKeyboardKeys[] = {
    {"Backspace", 0x08, 0x0E, "\b"},  {"Tab", 0x09, 0x0F, "\t"},      {"Clear", 0x0C, 0x4C, ""},
    {"Enter", 0x0D, 0x1C, "\r"},      {"Shift", 0x10, 0x2A, ""},      {"Ctrl", 0x11, 0x1D, ""},
    {"Alt", 0x12, 0x38, ""},          {"Pause", 0x13, 0x45, ""},      {"CapsLock", 0x14, 0x3A, ""},
    {"Kana", 0x15, 0x70, ""},         {"Junja", 0x17, 0x00, ""},      {"Final", 0x18, 0x00, ""},
    {"Hanja", 0x19, 0x00, ""},        {"Esc", 0x1B, 0x01, "\x1b"},    {"Convert", 0x1C, 0x79, ""},
    {"Nonconvert", 0x1D, 0x7B, ""},   {"Accept", 0x1E, 0x00, ""},     {"Modechange", 0x1F, 0x00, ""},
    {"Space", 0x20, 0x39, " "},       {"PgUp", 0x21, 0x49, ""},       {"PgDn", 0x22, 0x51, ""},
    {"End", 0x23, 0x4F, ""},          {"Home", 0x24, 0x47, ""},       {"Left", 0x25, 0x4B, ""},
    {"Up", 0x26, 0x48, ""},           {"Right", 0x27, 0x4D, ""},      {"Down", 0x28, 0x50, ""},
    {"Select", 0x29, 0x00, ""},       {"Print", 0x2A, 0x00, ""},      {"Execute", 0x2B, 0x00, ""},
    {"Snapshot", 0x2C, 0x54, ""},     {"Insert", 0x2D, 0x52, ""},     {"Delete", 0x2E, 0x53, ""},
    {"Help", 0x2F, 0x63, ""},         {"0", 0x30, 0x0B, "0"},         {"1", 0x31, 0x02, "1"},
    {"2", 0x32, 0x03, "2"},           {"3", 0x33, 0x04, "3"},         {"4", 0x34, 0x05, "4"},
    {"5", 0x35, 0x06, "5"},           {"6", 0x36, 0x07, "6"},         {"7", 0x37, 0x08, "7"},
    {"8", 0x38, 0x09, "8"},           {"9", 0x39, 0x0A, "9"},         {"A", 0x41, 0x1E, "a"},
    {"B", 0x42, 0x30, "b"},           {"C", 0x43, 0x2E, "c"},         {"D", 0x44, 0x20, "d"},
    {"E", 0x45, 0x12, "e"},           {"F", 0x46, 0x21, "f"},         {"G", 0x47, 0x22, "g"},
    {"H", 0x48, 0x23, "h"},           {"I", 0x49, 0x17, "i"},         {"J", 0x4A, 0x24, "j"},
    {"K", 0x4B, 0x25, "k"},           {"L", 0x4C, 0x26, "l"},         {"M", 0x4D, 0x32, "m"},
    {"N", 0x4E, 0x31, "n"},           {"O", 0x4F, 0x18, "o"},         {"P", 0x50, 0x19, "p"},
    {"Q", 0x51, 0x10, "q"},           {"R", 0x52, 0x13, "r"},         {"S", 0x53, 0x1F, "s"},
    {"T", 0x54, 0x14, "t"},           {"U", 0x55, 0x16, "u"},         {"V", 0x56, 0x2F, "v"},
    {"W", 0x57, 0x11, "w"},           {"X", 0x58, 0x2D, "x"},         {"Y", 0x59, 0x15, "y"},
    {"Z", 0x5A, 0x2C, "z"},           {"WinCmd", 0x5B, 0x5B, ""},     {"Apps", 0x5D, 0x5D, ""},
    {"Sleep", 0x5F, 0x5F, ""},        {"Num0", 0x60, 0x52, "0"},      {"Num1", 0x61, 0x4F, "1"},
    {"Num2", 0x62, 0x50, "2"},        {"Num3", 0x63, 0x51, "3"},      {"Num4", 0x64, 0x4B, "4"},
    {"Num5", 0x65, 0x4C, "5"},        {"Num6", 0x66, 0x4D, "6"},      {"Num7", 0x67, 0x47, "7"},
    {"Num8", 0x68, 0x48, "8"},        {"Num9", 0x69, 0x49, "9"},      {"Mul", 0x6A, 0x37, "*"},
    {"Add", 0x6B, 0x4E, "+"},         {"Separator", 0x6C, 0x00, ""},  {"Sub", 0x6D, 0x4A, "-"},
    {"Decimal", 0x6E, 0x53, "."},     {"Div", 0x6F, 0x35, "/"},       {"F1", 0x70, 0x3B, ""},
    {"F2", 0x71, 0x3C, ""},           {"F3", 0x72, 0x3D, ""},         {"F4", 0x73, 0x3E, ""},
    {"F5", 0x74, 0x3F, ""},           {"F6", 0x75, 0x40, ""},         {"F7", 0x76, 0x41, ""},
    {"F8", 0x77, 0x42, ""},           {"F9", 0x78, 0x43, ""},         {"F10", 0x79, 0x44, ""},
    {"F11", 0x7A, 0x57, ""},          {"F12", 0x7B, 0x58, ""},        {"F13", 0x7C, 0x64, ""},
    {"F14", 0x7D, 0x65, ""},          {"F15", 0x7E, 0x66, ""},        {"F16", 0x7F, 0x67, ""},
    {"F17", 0x80, 0x68, ""},          {"F18", 0x81, 0x69, ""},        {"F19", 0x82, 0x6A, ""},
    {"F20", 0x83, 0x6B, ""},          {"F21", 0x84, 0x6C, ""},        {"F22", 0x85, 0x6D, ""},
    {"F23", 0x86, 0x6E, ""},          {"F24", 0x87, 0x76, ""},        {"NumLock", 0x90, 0x45, ""},
    {"ScrlLock", 0x91, 0x46, ""},     {"Oem1", 0xBA, 0x27, ";"},      {"OemPlus", 0xBB, 0x0D, "="},
    {"OemComma", 0xBC, 0x33, ","},    {"OemMinus", 0xBD, 0x0C, "-"},  {"OemPeriod", 0xBE, 0x34, "."},
    {"Oem2", 0xBF, 0x35, "/"},        {"Oem3", 0xC0, 0x29, "`"},      {"Oem4", 0xDB, 0x1A, "["},
    {"Oem5", 0xDC, 0x2B, "\\"},       {"Oem6", 0xDD, 0x1B, "]"},      {"Oem7", 0xDE, 0x28, "'"},
    {"Oem8", 0xDF, 0x00, ""},         {"OemBackSlash", 0xE2, 0x56, "\\"},
};
constexpr UiKeyCode kFirstKeyboardKey = 2;
// The loops in names() and vkMaps() and the range in isKeyboardKey() repeat this 128. A row put in
// the middle would also move the code of each key after it, and uiKeyIsCharacter() lists codes as
// bare numbers.
static_assert(std::size(kKeyboardKeys) == 128);

// The index is the control number handed to uiGamepadKeyCode(). The size comes from the constant,
// so a missing entry would compile and leave a null pointer, from which names() would then try to
// make a string.
constexpr const char* kGamepadControls[kUiGamepadControlCount] = {
    "GamepadDpadUp",       "GamepadDpadDown",    "GamepadDpadLeft",   "GamepadDpadRight",  "GamepadStart",
    "GamepadBack",         "GamepadLeftThumb",   "GamepadRightThumb", "GamepadLeftShoulder",
    "GamepadRightShoulder", "GamepadA",          "GamepadB",          "GamepadX",          "GamepadY",
    "GamepadLStickUp",     "GamepadLStickDown",  "GamepadLStickLeft", "GamepadLStickRight",
    "GamepadRStickUp",     "GamepadRStickDown",  "GamepadRStickLeft", "GamepadRStickRight",
    "GamepadLTrigger",     "GamepadRTrigger",
};

constexpr uint32_t kVkRightWin = 0x5C;

// True for codes 2 to 129. This must hold before keyboardKey() is called, which indexes the table
// without a check of its own.
bool isKeyboardKey(UiKeyCode code) { return code >= kFirstKeyboardKey && code < kFirstKeyboardKey + 128; }
const KeyboardKey& keyboardKey(UiKeyCode code) { return kKeyboardKeys[code - kFirstKeyboardKey]; }

// The tables below are made once and never destroyed: threads that map keys (the key-mapping worker
// applying a scheme) may still read them while the process's exit handlers run.
const std::array<std::string, kUiKeyCodeCount>& names() {
  static const auto* table = new std::array<std::string, kUiKeyCodeCount>([] {
    std::array<std::string, kUiKeyCodeCount> t;
    t[0] = "";
    t[1] = "Undefined";
    for (UiKeyCode c = 0; c < 128; ++c) t[kFirstKeyboardKey + c] = kKeyboardKeys[c].name;
    // The order fixes the codes, counted up from kUiKeyMouseLButton: the middle button comes
    // before the right one, and "Shake" takes the sixth place, between the buttons and the wheel.
    const char* mouse[] = {"MouseLButton", "MouseMButton", "MouseRButton", "MouseXButton1", "MouseXButton2",
                           "Shake",        "MouseWheelUp", "MouseWheelDown"};
    for (UiKeyCode c = 0; c < std::size(mouse); ++c) t[kUiKeyMouseLButton + c] = mouse[c];
    for (uint32_t pad = 0; pad < kUiGamepadCount; ++pad) {
      for (uint32_t control = 0; control < kUiGamepadControlCount; ++control) {
        std::string name = kGamepadControls[control];
        // The first pad's names carry no number: control "GamepadA" is "GamepadA" on pad 0 and
        // "GamepadA.1" on pad 1.
        if (pad > 0) name += "." + std::to_string(pad);
        t[uiGamepadKeyCode(pad, control)] = std::move(name);
      }
    }
    return t;
  }());
  return *table;
}

struct VkMaps {
  std::map<UiKeyCode, uint32_t> toVk;
  std::map<uint32_t, UiKeyCode> fromVk;
};

const VkMaps& vkMaps() {
  static const auto* maps = new VkMaps([] {
    VkMaps m;
    for (UiKeyCode c = 0; c < 128; ++c) {
      m.toVk.emplace(kFirstKeyboardKey + c, kKeyboardKeys[c].vk);
      m.fromVk.emplace(kKeyboardKeys[c].vk, kFirstKeyboardKey + c);
    }
    // Both Windows keys are WinCmd; the extra pair never replaces WinCmd's own virtual key.
    m.toVk.emplace(kUiKeyWinCmd, kVkRightWin);
    // With this pair 0x5C reads as WinCmd, but WinCmd goes back to 0x5B, so the right Windows key
    // does not survive a round trip.
    m.fromVk.emplace(kVkRightWin, kUiKeyWinCmd);
    return m;
  }());
  return *maps;
}

// Spacing forms of the dead keys a layout may have, for the text of a dead key.
const char* deadKeySpacing(xkb_keysym_t sym) {
  switch (sym) {
    case XKB_KEY_dead_grave: return "`";
    case XKB_KEY_dead_acute: return "\u00B4";
    case XKB_KEY_dead_circumflex: return "^";
    case XKB_KEY_dead_tilde: return "~";
    case XKB_KEY_dead_macron: return "\u00AF";
    case XKB_KEY_dead_breve: return "\u02D8";
    case XKB_KEY_dead_abovedot: return "\u02D9";
    case XKB_KEY_dead_diaeresis: return "\u00A8";
    case XKB_KEY_dead_abovering: return "\u02DA";
    case XKB_KEY_dead_doubleacute: return "\u02DD";
    case XKB_KEY_dead_caron: return "\u02C7";
    case XKB_KEY_dead_cedilla: return "\u00B8";
    case XKB_KEY_dead_ogonek: return "\u02DB";
    default: return nullptr;
  }
}

// The X server's keyboard layout, read through XKB. The keymap is fetched again when it is older than
// a few seconds, so a layout switch is seen without listening to the server's notifications.
class X11Layout {
 public:
  // The text of a set-1 scan code with no modifier held, in the server's current layout group;
  // false when the X server cannot be asked.
  bool text(uint32_t scan, std::string& out) {
    // Held through the requests to the server as well: the connection, the keymap and its fetch
    // time are shared by the threads that ask for a text, and a refresh may release the keymap
    // another call would be using.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!refresh()) return false;
    // A new state is read from the server on each call, so a switch between the groups of a known
    // keymap shows at once; only the keymap itself may be up to two seconds old.
    xkb_state* state = xkb_x11_state_new_from_device(keymap_, conn_, device_);
    if (!state) return false;
    // Keep only the active layout group: the text is that of the unmodified key.
    const xkb_layout_index_t group = xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE);
    // Clears the held, latched and locked modifiers, so that Shift or Caps Lock being on at this
    // moment does not change the text. The call replaces the layout parts too, which is why the
    // effective group is read before it and put back as the locked one.
    xkb_state_update_mask(state, 0, 0, 0, 0, 0, group);
    // Evdev key codes equal set-1 scan codes for the keys that have one; X adds 8.
    const xkb_keycode_t keycode = scan + 8;
    // For example, the A key has scan code 0x1E, which is 30, and so X key code 38; on a French
    // layout that position gives "q".
    const xkb_keysym_t sym = xkb_state_key_get_one_sym(state, keycode);
    if (const char* spacing = deadKeySpacing(sym)) {
      out = spacing;
    } else {
      char buf[16] = {};
      const int n = xkb_state_key_get_utf8(state, keycode, buf, sizeof buf);
      // The returned length is the one needed, even when the buffer was too small, so 16 or more
      // means a cut text and is dropped. A key that types nothing gives an empty text and still
      // counts as an answer: the caller does not fall back to the US text then.
      out.assign(buf, n > 0 && n < int(sizeof buf) ? size_t(n) : 0);
    }
    xkb_state_unref(state);
    return true;
  }

 private:
  // Called with the mutex held. True means keymap_ can be used. A failed connection is final,
  // while a failed keymap fetch leaves the old keymap and its time as they were, so the next call
  // tries again.
  bool refresh() {
    const auto now = std::chrono::steady_clock::now();
    if (keymap_ && now - fetched_ < std::chrono::seconds(2)) return true;
    if (!conn_) {
      // After one failed setup no further connection is tried, which also keeps the warning below
      // to a single line.
      if (failed_) return false;
      conn_ = uiXcbConnectOwn();
      if (!conn_ ||
          !xkb_x11_setup_xkb_extension(conn_, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                       XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr)) {
        XLOG_W("%s: the X server's keyboard layout cannot be read, keys show the US layout", __func__);
        uiXcbDisconnectOwn(conn_);
        conn_ = nullptr;
        failed_ = true;
        return false;
      }
      ctx_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
      device_ = xkb_x11_get_core_keyboard_device_id(conn_);
    }
    xkb_keymap* keymap = xkb_x11_keymap_new_from_device(ctx_, conn_, device_, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) return false;
    // The old keymap is released only once the new one is there, so keymap_ is either null or
    // valid.
    if (keymap_) xkb_keymap_unref(keymap_);
    keymap_ = keymap;
    fetched_ = now;
    return true;
  }

  std::mutex mutex_;
  xcb_connection_t* conn_ = nullptr;
  xkb_context* ctx_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  int32_t device_ = -1;
  bool failed_ = false;
  std::chrono::steady_clock::time_point fetched_;
};

// Asked anew each time: before the application object exists the answer is false and the US texts
// are used, but later calls can still reach the server's layout.
bool onX11() {
  return QCoreApplication::instance() && QGuiApplication::platformName() == QLatin1String("xcb");
}

}  // namespace

// Both the table's names and the one asked for go through the same lower-casing, so "capslock"
// finds CapsLock. An unknown name gives the same result as "Undefined", and callers cannot tell
// the two apart.
UiKeyCode uiKeyCodeFromName(const std::string& name) {
  static const auto* byName = new std::map<std::string, UiKeyCode>([] {
    std::map<std::string, UiKeyCode> m;
    const auto& t = names();
    for (UiKeyCode c = 0; c < kUiKeyCodeCount; ++c) m.emplace(xstrToLower(t[c]), c);
    return m;
  }());
  const auto it = byName->find(xstrToLower(name));
  return it == byName->end() ? kUiKeyUndefined : it->second;
}

// A code past the end gives "Undefined" and does not index outside the table.
std::string uiKeyNameFromCode(UiKeyCode code) {
  return code < kUiKeyCodeCount ? names()[code] : names()[kUiKeyUndefined];
}

// Returns 0 for mouse and gamepad keys. The global key relies on it: 0 matches no symbol there,
// the scan code is 0 too, and the grab is given up.
uint32_t uiKeyCodeToVirtualKey(UiKeyCode code) {
  const auto& m = vkMaps().toVk;
  const auto it = m.find(code);
  return it == m.end() ? 0 : it->second;
}

// Only virtual keys in the table, and 0x5C, are known. The codes Windows has for one side, such as
// 0xA0 for the left Shift, give Undefined.
UiKeyCode uiVirtualKeyToKeyCode(uint32_t vk) {
  const auto& m = vkMaps().fromVk;
  const auto it = m.find(vk);
  return it == m.end() ? kUiKeyUndefined : it->second;
}

// 0 means either that the code is no keyboard key or that the key has no scan code, as with
// Select.
uint32_t uiKeyCodeToScanCode(UiKeyCode code) { return isKeyboardKey(code) ? keyboardKey(code).scan : 0; }

std::string uiKeyCodeToText(UiKeyCode code) {
  if (!isKeyboardKey(code)) return "";
  const KeyboardKey& key = keyboardKey(code);
  // Numpad keys type their character whatever NumLock's state; X would give the navigation keys.
  const bool numpad = key.vk >= 0x60 && key.vk <= 0x6F;
  // Keys without a scan code have no position to ask the server about, so they keep the table's
  // text.
  if (!numpad && key.scan != 0 && onX11()) {
    // Shared by all callers, and made only when a key first needs it, so no connection is opened
    // off X11. The class has no destructor to close the connection, which therefore lasts as long
    // as the process.
    static X11Layout layout;
    std::string text;
    if (layout.text(key.scan, text)) return text;
  }
  return key.text;
}

// For showing only: the result follows the keyboard layout and the interface language, so it may
// not be readable as a key name again. Texts that are read back use uiKeyNameFromCode().
std::string uiKeyDisplayName(UiKeyCode code) {
  static const std::set<std::string> oemKeys = {"Oem1", "OemPlus", "OemComma", "OemMinus", "OemPeriod",
                                                "Oem2", "Oem3",    "Oem4",     "Oem5",     "Oem6",
                                                "Oem7", "Oem8",    "OemBackSlash"};
  // Key names shown through the translator (context "QObject"); "Delete" is looked up as "Delete key".
  static const char* const kTranslated[] = {
      QT_TRANSLATE_NOOP("QObject", "Backspace"), QT_TRANSLATE_NOOP("QObject", "Clear"),
      QT_TRANSLATE_NOOP("QObject", "Enter"),     QT_TRANSLATE_NOOP("QObject", "Pause"),
      QT_TRANSLATE_NOOP("QObject", "CapsLock"),  QT_TRANSLATE_NOOP("QObject", "Space"),
      QT_TRANSLATE_NOOP("QObject", "PgUp"),      QT_TRANSLATE_NOOP("QObject", "PgDn"),
      QT_TRANSLATE_NOOP("QObject", "End"),       QT_TRANSLATE_NOOP("QObject", "Home"),
      QT_TRANSLATE_NOOP("QObject", "Left"),      QT_TRANSLATE_NOOP("QObject", "Up"),
      QT_TRANSLATE_NOOP("QObject", "Right"),     QT_TRANSLATE_NOOP("QObject", "Down"),
      QT_TRANSLATE_NOOP("QObject", "Select"),    QT_TRANSLATE_NOOP("QObject", "Print"),
      QT_TRANSLATE_NOOP("QObject", "Execute"),   QT_TRANSLATE_NOOP("QObject", "Snapshot"),
      QT_TRANSLATE_NOOP("QObject", "Insert"),    "Delete",
      QT_TRANSLATE_NOOP("QObject", "Help"),      QT_TRANSLATE_NOOP("QObject", "Sleep"),
      QT_TRANSLATE_NOOP("QObject", "Mul"),       QT_TRANSLATE_NOOP("QObject", "Add"),
      QT_TRANSLATE_NOOP("QObject", "Separator"), QT_TRANSLATE_NOOP("QObject", "Sub"),
      QT_TRANSLATE_NOOP("QObject", "Decimal"),
  };
  static const std::set<std::string> translated(std::begin(kTranslated), std::end(kTranslated));
  const std::string name = uiKeyNameFromCode(code);
  // These names say nothing to a user, so the character is shown: Oem1 is ";" on a US layout and
  // "ö" on a German one.
  if (oemKeys.count(name)) return uiKeyCodeToText(code);
  if (translated.count(name)) {
    // Qt returns the source text when it has no translation, so Delete then shows as "Delete key",
    // while other keys show their plain name.
    const char* source = name == "Delete" ? QT_TRANSLATE_NOOP("QObject", "Delete key") : name.c_str();
    return QCoreApplication::translate("QObject", source).toStdString();
  }
  return name;
}

bool uiKeyIsCharacter(UiKeyCode code) {
  // By table row these are Space (20), the digits and letters (36 to 71), Num0 to Num9 (75 to 84),
  // Mul, Add, Sub and Div (85, 86, 88, 90), and Oem1 to Oem8 (117 to 128). Having a text is not
  // the test: Enter (5) types "\r" and is not counted.
  return code == 20 || (code >= 36 && code <= 71) || (code >= 75 && code <= 84) || code == 85 || code == 86 ||
         code == 88 || code == 90 || (code >= 117 && code <= 128);
}
