// Key combination texts ("Ctrl + Shift + X"): the one reader, matcher and writer that the player's
// shortcuts and the macros' shortcuts share, so that a combination means the same to both.
#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "ui/ui.h"
#include "xpl/xpl.h"

namespace {

constexpr UiKeyModifiers kComboModifiers = kUiModCtrl | kUiModAlt | kUiModShift | kUiModWin;
// No key name is longer than this: a longer part is an unknown name without a look-up.
constexpr size_t kMaxKeyNameLength = 32;
// How much of an unknown part a log line shows: a part may be a file's whole size.
constexpr size_t kShownNameLength = 40;
// Texts whose unknown name was logged, remembered by their hash. A source that makes ever new texts
// (a peer's macro list, rewritten again and again) is logged for this many and then no more.
constexpr size_t kWarnedTextsLimit = 65536;

constexpr std::array<std::pair<UiKeyCode, UiKeyModifiers>, 4> kModifierKeys = {
    {{kUiKeyCtrl, kUiModCtrl}, {kUiKeyAlt, kUiModAlt}, {kUiKeyShift, kUiModShift}, {kUiKeyWinCmd, kUiModWin}}};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimmed(std::string_view part) {
  while (!part.empty() && isBlank(part.front())) part.remove_prefix(1);
  while (!part.empty() && isBlank(part.back())) part.remove_suffix(1);
  return part;
}

// The code of a name, ignoring ASCII case, without allocating: a text of millions of names is read in
// one pass. Undefined for a name the vocabulary does not hold (and for "Undefined" itself).
UiKeyCode codeOfName(std::string_view name) {
  static const auto* byName = new std::unordered_map<std::string, UiKeyCode>([] {
    std::unordered_map<std::string, UiKeyCode> m;
    for (UiKeyCode c = kUiKeyUndefined + 1; c < kUiKeyCodeCount; ++c) {
      std::string n = uiKeyNameFromCode(c);
      std::transform(n.begin(), n.end(), n.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
      m.emplace(std::move(n), c);
    }
    return m;
  }());
  if (name.size() > kMaxKeyNameLength) return kUiKeyUndefined;
  std::array<char, kMaxKeyNameLength> lower{};
  for (size_t i = 0; i < name.size(); ++i) lower[i] = char(std::tolower(static_cast<unsigned char>(name[i])));
  thread_local std::string probe;
  probe.assign(lower.data(), name.size());
  const auto it = byName->find(probe);
  return it == byName->end() ? kUiKeyUndefined : it->second;
}

struct WarnedTexts {
  std::mutex mutex;
  std::unordered_set<size_t> hashes;
  bool full = false;
};

}  // namespace

UiKeyCombo uiKeyComboFromText(std::string_view text, std::string_view* firstUnknown) {
  UiKeyCombo combo;
  if (firstUnknown) *firstUnknown = {};
  bool unknownSeen = false;
  for (size_t start = 0; start <= text.size();) {
    const size_t plus = std::min(text.find('+', start), text.size());
    const std::string_view part = trimmed(text.substr(start, plus - start));
    start = plus + 1;
    if (part.empty()) continue;
    const UiKeyCode code = codeOfName(part);
    const auto modifier = std::find_if(kModifierKeys.begin(), kModifierKeys.end(),
                                       [code](const auto& m) { return m.first == code; });
    if (modifier != kModifierKeys.end()) {
      combo.modifiers |= modifier->second;
      continue;
    }
    combo.key = code;  // the last key part wins, an unknown one too
    if (code == kUiKeyUndefined && !unknownSeen) {
      unknownSeen = true;
      if (firstUnknown) *firstUnknown = part;
    }
  }
  return combo;
}

UiKeyCombo uiKeyComboRead(std::string_view text, int logTag, const char* function) {
  std::string_view unknown;
  const UiKeyCombo combo = uiKeyComboFromText(text, &unknown);
  if (unknown.empty()) return combo;
  static auto* warned = new WarnedTexts;  // reached from threads that may outlive main
  {
    std::lock_guard<std::mutex> lock(warned->mutex);
    if (warned->full || !warned->hashes.insert(std::hash<std::string_view>{}(text)).second) return combo;
    if (warned->hashes.size() >= kWarnedTextsLimit) {
      warned->full = true;
      XLOG_AT(logTag, XLOG_W, "%s: %zu shortcut texts named unknown keys; further ones are not logged", function,
              warned->hashes.size());
    }
  }
  std::string shown(unknown.substr(0, kShownNameLength));
  if (unknown.size() > kShownNameLength) shown += "...";
  XLOG_AT(logTag, XLOG_W, "%s: Unknown shortcut key name: %s", function, xlogEscape(shown).c_str());
  return combo;
}

bool uiKeyComboMatches(const UiKeyCombo& combo, UiKeyCode key, UiKeyModifiers modifiers) {
  return key != kUiKeyNone && key != kUiKeyUndefined && key == combo.key &&
         (modifiers & kComboModifiers) == (combo.modifiers & kComboModifiers);
}

std::string uiKeyComboText(UiKeyCode key, UiKeyModifiers modifiers) {
  std::string text;
  for (const auto& [code, bit] : kModifierKeys)
    if (modifiers & bit) text += uiKeyNameFromCode(code) + " + ";
  return text + uiKeyNameFromCode(key);
}
