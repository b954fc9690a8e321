// Key texts shown to the user (the keyboard layout's characters for punctuation keys, short labels of
// gamepad controls, translations for the rest), the keys held while the editor waits for a binding,
// and the key of the mouse-look control that the player shows once per app.
#include <QCoreApplication>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "kmm/kmm.h"
#include "kmm/kmm_cfg.h"
#include "kmm/kmm_editor.h"
#include "kmm/kmm_internal.h"
#include "ui/ui.h"

namespace {

// Holds a virtual key instead of a character, because the character depends on the keyboard layout
// and is looked up when the text is needed.
struct KmmPunctuationKey {
  const char* name;
  uint32_t virtualKey;
};

// The vocabulary's name of the key beside the left Shift (226) is "OemBackSlash".
constexpr KmmPunctuationKey kPunctuationKeys[] = {
    {"Oem1", 186},     {"Oem2", 191},     {"Oem3", 192},      {"Oem4", 219},     {"Oem5", 220},
    {"Oem6", 221},     {"Oem7", 222},     {"Oem8", 223},      {"OemBackSlash", 226}, {"OemPlus", 187},
    {"OemComma", 188}, {"OemMinus", 189}, {"OemPeriod", 190},
};

// `translated` sends the text through the translator at lookup; the other labels are shown as they
// stand in every language.
struct KmmGamepadLabel {
  const char* name;
  const char* text;
  bool translated;
};

constexpr KmmGamepadLabel kGamepadLabels[] = {
    {"GamepadDpadUp", "Up", false},
    {"GamepadDpadDown", "Down", false},
    {"GamepadDpadLeft", "Left", false},
    {"GamepadDpadRight", "Right", false},
    {"GamepadLTrigger", "LT", false},
    {"GamepadRTrigger", "RT", false},
    {"LeftStick", QT_TRANSLATE_NOOP("QObject", "Left stick"), true},
    {"RightStick", QT_TRANSLATE_NOOP("QObject", "Right stick"), true},
    {"GamepadX", "X", false},
    {"GamepadY", "Y", false},
    {"GamepadA", "A", false},
    {"GamepadB", "B", false},
    {"GamepadLeftShoulder", "LB", false},
    {"GamepadRightShoulder", "RB", false},
    {"GamepadLeftThumb", "L3", false},
    {"GamepadRightThumb", "R3", false},
    {"GamepadRStickUp", QT_TRANSLATE_NOOP("QObject", "RS Up"), true},
    {"GamepadRStickDown", QT_TRANSLATE_NOOP("QObject", "RS Down"), true},
    {"GamepadRStickLeft", QT_TRANSLATE_NOOP("QObject", "RS Left"), true},
    {"GamepadRStickRight", QT_TRANSLATE_NOOP("QObject", "RS Right"), true},
    {"GamepadLStickUp", QT_TRANSLATE_NOOP("QObject", "LS Up"), true},
    {"GamepadLStickDown", QT_TRANSLATE_NOOP("QObject", "LS Down"), true},
    {"GamepadLStickLeft", QT_TRANSLATE_NOOP("QObject", "LS Left"), true},
    {"GamepadLStickRight", QT_TRANSLATE_NOOP("QObject", "LS Right"), true},
};

// The context has to equal the one in the QT_TRANSLATE_NOOP marks, or the translator finds no
// entry and gives back the source text.
std::string kmmTranslate(const char* text) { return QCoreApplication::translate("QObject", text).toStdString(); }

// The label of a gamepad control; false for any other name.
bool kmmGamepadLabel(const std::string& name, std::string& out) {
  // `out` is written only on a match, so the caller can try a second name with the same string.
  for (const KmmGamepadLabel& label : kGamepadLabels) {
    if (name != label.name) continue;
    out = label.translated ? kmmTranslate(label.text) : label.text;
    return true;
  }
  return false;
}

}  // namespace

// Tries the whole name as a gamepad control, then the name without its last two characters, then
// the punctuation keys, then translation. "GamepadA.1" fails the first lookup, matches as
// "GamepadA" and gives "A.1".
std::string kmmKeyToUnicodeKey(const std::string& name) {
  std::string text;
  if (kmmGamepadLabel(name, text)) return text;
  // The second to fourth gamepads' controls carry ".1" to ".3" after the first gamepad's name.
  if (name.size() > 2 && kmmGamepadLabel(name.substr(0, name.size() - 2), text))
    return text + name.substr(name.size() - 2);
  if (name.compare(0, 3, "Oem") == 0) {
    for (const KmmPunctuationKey& key : kPunctuationKeys)
      if (name == key.name) return uiKeyCodeToText(uiVirtualKeyToKeyCode(key.virtualKey));
  }
  if (name == "Delete") return kmmTranslate(QT_TRANSLATE_NOOP("QObject", "Delete key"));
  // A name without a translation comes back unchanged, which also covers an "Oem" name not in the
  // table.
  return kmmTranslate(name.c_str());
}

QString kmmGetKeyList(const QString& keys) {
  QStringList parts;
  // "GamepadA+GamepadX.1" gives "A + X.1". Empty pieces are dropped by the split and blank ones
  // after trimming, so an empty text gives an empty result.
  for (const QString& piece : keys.split(QLatin1Char('+'), Qt::SkipEmptyParts)) {
    const QString name = piece.trimmed();
    if (!name.isEmpty()) parts.append(QString::fromStdString(kmmKeyToUnicodeKey(name.toStdString())));
  }
  return parts.join(QStringLiteral(" + "));
}

void kmmSetEditing(bool editing) { kmmCtx().editing = editing; }

// Keeps the held keys in the order they were pressed, which kmmGetCurrentCombo relies on. A
// repeated press of a held key adds nothing, and the result is false on every path.
bool kmmTrackPressedKey(uint32_t type, uint32_t key, uint16_t modifiers) {
  KmmContext& k = kmmCtx();
  if (!k.editing) return false;
  std::vector<uint32_t>& held = k.pressedKeys;
  const auto it = std::find(held.begin(), held.end(), key);
  // A release is handled before the filters below, so a key let go while Win is down still leaves
  // the list.
  if (type == KeyUp) {
    if (it != held.end()) held.erase(it);
  } else if (it == held.end() && key != kUiKeyUndefined && key != kUiKeyEsc && !(modifiers & kUiModWin)) {
    held.push_back(key);
  }
  return false;
}

QString kmmGetCurrentCombo() {
  const std::vector<uint32_t>& held = kmmCtx().pressedKeys;
  if (held.empty()) return {};
  if (held.size() == 1) return QString::fromStdString(uiKeyNameFromCode(held.back()));
  // Only the two keys pressed last count: with A, B and C held, the combination is B with C.
  return QString::fromStdString(imapKeyComboToString({held[held.size() - 2], held.back()}));
}

void kmmTrackGamepadKey(const std::string& name, bool pressed) {
  // Start and Back open the guest's menus and are never bound.
  if (name == "GamepadStart" || name == "GamepadBack") return;
  QStringList& held = kmmCtx().pressedGamepadKeys;
  const QString key = QString::fromStdString(name);
  if (held.contains(key)) {
    // A release ends here without assigning, so the field keeps its combination as the buttons are
    // let go. Pressing GamepadA, then GamepadX, sends "GamepadA" and then "GamepadA + GamepadX";
    // letting either go sends nothing.
    if (!pressed) {
      held.removeOne(key);
      return;
    }
  } else if (pressed) {
    held.append(key);
  }
  if (held.size() == 1) {
    kmmEditorAssignGamepadKey(held.back());
  } else if (held.size() >= 2) {
    kmmEditorAssignGamepadKey(held[held.size() - 2] + QStringLiteral(" + ") + held.back());
  }
}

// False means there is no hint to show; true with `out` untouched means the scheme has a
// mouse-look control but no key text for it.
bool kmmGetPanKeyText(std::string& out) {
  KmmContext& k = kmmCtx();
  std::string text;
  {
    std::lock_guard<std::recursive_mutex> lock(k.lock);
    KmmCfg& cfg = k.currentCfg;
    // Has to come before kmmCfgActiveScheme, since an index of -1 names no scheme.
    if (!cfg.isValid || cfg.activeSchemeIndex == -1) return false;
    const KmmScheme& scheme = kmmCfgActiveScheme(cfg);
    // A scheme driven by image detection gets no hint.
    if (!scheme.Images.empty()) return false;
    const KmmControlPan* pan = nullptr;
    // The first control of this type wins; after a loop without one, `pan` holds the null of the
    // last failed cast.
    for (const auto& control : scheme.GameControls)
      if ((pan = dynamic_cast<const KmmControlPan*>(control.get()))) break;
    if (!pan) return false;
    // Picks binding 1 only when the scheme has gamepad bindings and the package's state is 1;
    // states 0 and 3 pick binding 0. A package not seen before is entered with 0.
    const size_t binding = scheme.hasGamepadBindings && k.gamepadControls.try_emplace(cfg.package, 0).first->second == 1;
    const ImapKeyList& keys = pan->control.KeyStartStop;
    if (binding < keys.size()) text = imapKeyComboToString(keys[binding]);
  }
  // Runs after the lock is released, because `text` is a copy and the translation needs nothing
  // from the configuration.
  if (!text.empty()) out = kmmGetKeyList(QString::fromStdString(text)).toStdString();
  return true;
}
