// Key combination texts ("Ctrl + Shift + X"): the one reader, matcher and writer that the player's
// shortcuts and the macros' shortcuts share, so that a combination means the same to both.
#include <QString>

#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ui/ui.h"
#include "xpl/xpl.h"

namespace {

// No key name is longer than this: a longer part is an unknown name without a look-up.
constexpr size_t kMaxKeyNameLength = 32;
// How much of an unknown part a log line shows: a part may be a file's whole size.
constexpr size_t kShownNameLength = 40;
// Texts whose unknown name was logged, remembered by their hash. A source that makes ever new texts
// (a peer's macro list, rewritten again and again) is logged for this many and then no more.
constexpr size_t kWarnedTextsLimit = 65536;

template <class Char>
bool isBlank(Char c) {
  return c == Char(' ') || c == Char('\t') || c == Char('\r') || c == Char('\n');
}

template <class Char>
char32_t lowerAscii(Char c) {
  const auto u = static_cast<char32_t>(static_cast<std::make_unsigned_t<Char>>(c));
  return u >= U'A' && u <= U'Z' ? u + (U'a' - U'A') : u;
}

// The vocabulary's names in lower case, sorted, and the modifiers' names apart: most parts of a text
// are modifiers, told by a few comparisons of characters where they lie.
struct KeyNames {
  std::vector<std::pair<std::string, UiKeyCode>> sorted;
  std::array<std::string, kUiModifierKeys.size()> modifiers;
  KeyNames() {
    auto lower = [](std::string n) {
      for (char& ch : n) ch = static_cast<char>(lowerAscii(ch));
      return n;
    };
    for (UiKeyCode c = kUiKeyUndefined + 1; c < kUiKeyCodeCount; ++c) sorted.emplace_back(lower(uiKeyNameFromCode(c)), c);
    std::sort(sorted.begin(), sorted.end());
    for (size_t m = 0; m < kUiModifierKeys.size(); ++m) modifiers[m] = lower(uiKeyNameFromCode(kUiModifierKeys[m].key));
  }
};

const KeyNames& keyNames() {
  static const KeyNames* names = new KeyNames;  // reached from threads that may outlive main
  return *names;
}

template <class Char>
bool sameName(const Char* name, size_t length, const std::string& lower) {
  if (length != lower.size()) return false;
  for (size_t i = 0; i < length; ++i)
    if (lowerAscii(name[i]) != static_cast<unsigned char>(lower[i])) return false;
  return true;
}

// The code of a name, ignoring ASCII case, without allocating. Undefined for a name the vocabulary does
// not hold (and for "Undefined" itself).
template <class Char>
UiKeyCode codeOfName(const KeyNames& names, const Char* name, size_t length) {
  if (length > kMaxKeyNameLength) return kUiKeyUndefined;
  char lower[kMaxKeyNameLength];
  for (size_t i = 0; i < length; ++i) {
    const char32_t c = lowerAscii(name[i]);
    if (c > 0x7F) return kUiKeyUndefined;  // every name is ASCII
    lower[i] = static_cast<char>(c);
  }
  const std::string_view probe(lower, length);
  const auto it = std::lower_bound(names.sorted.begin(), names.sorted.end(), probe,
                                   [](const auto& entry, std::string_view p) { return entry.first < p; });
  return it != names.sorted.end() && it->first == probe ? it->second : kUiKeyUndefined;
}

// One pass over the characters where they lie: each part between two "+" is trimmed, a modifier's name
// sets its bit, any other name is looked up and the last one is the key.
template <class Char>
UiKeyCombo readCombo(std::basic_string_view<Char> text, std::basic_string_view<Char>* firstUnknown) {
  const KeyNames& names = keyNames();
  UiKeyCombo combo;
  if (firstUnknown) *firstUnknown = {};
  bool unknownSeen = false;
  const Char* chars = text.data();
  const size_t size = text.size();
  size_t start = 0;
  for (size_t i = 0; i <= size; ++i) {
    if (i < size && chars[i] != Char('+')) continue;
    size_t from = start, to = i;
    start = i + 1;
    while (from < to && isBlank(chars[from])) ++from;
    while (to > from && isBlank(chars[to - 1])) --to;
    if (from == to) continue;
    const Char* name = chars + from;
    const size_t length = to - from;
    UiKeyModifiers bit = 0;
    for (size_t m = 0; m < kUiModifierKeys.size() && bit == 0; ++m)
      if (sameName(name, length, names.modifiers[m])) bit = kUiModifierKeys[m].bit;
    if (bit != 0) {
      combo.modifiers |= bit;
      continue;
    }
    const UiKeyCode code = codeOfName(names, name, length);
    combo.key = code;  // the last key part wins, an unknown one too
    if (code == kUiKeyUndefined && !unknownSeen) {
      unknownSeen = true;
      if (firstUnknown) *firstUnknown = text.substr(from, length);
    }
  }
  return combo;
}

struct WarnedTexts {
  std::mutex mutex;
  std::unordered_set<size_t> hashes;
  bool full = false;
};

std::string shownText(std::string_view part) { return std::string(part); }
std::string shownText(std::u16string_view part) {
  return QString::fromUtf16(part.data(), static_cast<int>(part.size())).toStdString();
}

template <class Char>
UiKeyCombo readComboLogged(std::basic_string_view<Char> text, int logTag, const char* function) {
  std::basic_string_view<Char> unknown;
  const UiKeyCombo combo = readCombo(text, &unknown);
  if (unknown.empty()) return combo;
  static auto* warned = new WarnedTexts;  // reached from threads that may outlive main
  {
    std::lock_guard<std::mutex> lock(warned->mutex);
    if (warned->full || !warned->hashes.insert(std::hash<std::basic_string_view<Char>>{}(text)).second) return combo;
    if (warned->hashes.size() >= kWarnedTextsLimit) {
      warned->full = true;
      XLOG_AT(logTag, XLOG_W, "%s: %zu shortcut texts named unknown keys; further ones are not logged", function,
              warned->hashes.size());
    }
  }
  std::string shown = shownText(unknown.substr(0, kShownNameLength));
  if (unknown.size() > kShownNameLength) shown += "...";
  XLOG_AT(logTag, XLOG_W, "%s: Unknown shortcut key name: %s", function, xlogEscape(shown).c_str());
  return combo;
}

}  // namespace

UiKeyCombo uiKeyComboFromText(std::string_view text, std::string_view* firstUnknown) {
  return readCombo(text, firstUnknown);
}

UiKeyCombo uiKeyComboFromText(std::u16string_view text, std::u16string_view* firstUnknown) {
  return readCombo(text, firstUnknown);
}

UiKeyCombo uiKeyComboRead(std::string_view text, int logTag, const char* function) {
  return readComboLogged(text, logTag, function);
}

UiKeyCombo uiKeyComboRead(std::u16string_view text, int logTag, const char* function) {
  return readComboLogged(text, logTag, function);
}

std::string uiKeyComboText(UiKeyCode key, UiKeyModifiers modifiers) {
  std::string text;
  for (const UiModifierKey& m : kUiModifierKeys)
    if (modifiers & m.bit) text += uiKeyNameFromCode(m.key) + " + ";
  return text + uiKeyNameFromCode(key);
}

std::string uiKeyComboDisplayText(const UiKeyCombo& combo) {
  std::string text;
  const auto add = [&text](UiKeyCode key) {
    if (!text.empty()) text += " + ";
    text += uiKeyDisplayName(key);
  };
  for (const UiModifierKey& m : kUiModifierKeys)
    if (combo.modifiers & m.bit) add(m.key);
  if (combo.key != kUiKeyNone) add(combo.key);
  return text;
}
