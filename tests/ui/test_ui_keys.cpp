// The key vocabulary: names, virtual keys, scan codes, texts and display names.
#include <gtest/gtest.h>

#include <QString>

#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ui/ui.h"

namespace {

// Checks the lookups between key codes, names, virtual keys, scan codes and texts, and then the
// reader, writer and matcher of key combinations built on them. Expectations mix literal code
// numbers, which pin the numbering itself, with round trips that compare one lookup against its
// inverse. Code 0 is the empty name and code 1 is Undefined, the answer for names and virtual keys
// that match nothing. The tests share no state of their own, but the lookup tables stay built once
// a test has used them.
TEST(UiKeys, EveryCodeRoundTripsThroughItsNameInAnyCase) {
  std::set<std::string> seen;
  for (UiKeyCode code = 0; code < kUiKeyCodeCount; ++code) {
    const std::string name = uiKeyNameFromCode(code);
    EXPECT_TRUE(seen.insert(name).second) << "duplicate name " << name;
    EXPECT_EQ(uiKeyCodeFromName(name), code) << name;
    std::string lower, upper;
    for (char c : name) lower += char(tolower(c)), upper += char(toupper(c));
    EXPECT_EQ(uiKeyCodeFromName(lower), code) << lower;
    EXPECT_EQ(uiKeyCodeFromName(upper), code) << upper;
  }
}

TEST(UiKeys, NamesAndCodesAtTheEdges) {
  struct Case {
    const char* name;
    UiKeyCode code;
  };
  // Gamepad names repeat in blocks of 24 codes, with the pad number as suffix: GamepadDpadUp is
  // 138 and GamepadDpadUp.1 is 138 + 24 = 162, while GamepadRTrigger.3 is 161 + 3 * 24 = 233.
  // Suffix .4 names no pad and gives 1. An empty name gives 0, not 1, and a single name is not
  // trimmed, so "A " is unknown.
  const Case cases[] = {
      {"", 0},
      {"Undefined", 1},
      {"NoSuchKey", 1},
      {"pgup", 21},
      {"Backspace", 2},
      {"A", 46},
      {"WinCmd", 72},
      {"OemBackSlash", 129},
      {"MouseLButton", 130},
      {"Shake", 135},
      {"MouseWheelDown", 137},
      {"GamepadDpadUp", 138},
      {"GamepadRTrigger", 161},
      {"gamepada.1", 172},
      {"GamepadDpadUp.1", 162},
      {"GamepadRTrigger.3", 233},
      {"GamepadA.4", 1},
      {"A ", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(uiKeyCodeFromName(c.name), c.code) << '"' << c.name << '"';
  EXPECT_EQ(uiKeyNameFromCode(0), "");
  EXPECT_EQ(uiKeyNameFromCode(172), "GamepadA.1");
  // 234 is one past GamepadRTrigger.3, and the largest unsigned value is tried too: codes out of
  // range must give a name instead of an index past the table.
  EXPECT_EQ(uiKeyNameFromCode(234), "Undefined");
  EXPECT_EQ(uiKeyNameFromCode(0xFFFFFFFFu), "Undefined");
}

TEST(UiKeys, VirtualKeysAndScanCodes) {
  struct Case {
    const char* name;
    uint32_t vk;
    uint32_t scan;
  };
  // Zero means that there is no such value. Separator has a virtual key but no scan code; mouse,
  // shake and gamepad keys have neither.
  const Case cases[] = {
      {"Backspace", 0x08, 0x0E}, {"Enter", 0x0D, 0x1C}, {"Shift", 0x10, 0x2A},   {"Ctrl", 0x11, 0x1D},
      {"Alt", 0x12, 0x38},       {"Esc", 0x1B, 0x01},   {"Space", 0x20, 0x39},   {"Left", 0x25, 0x4B},
      {"0", 0x30, 0x0B},         {"1", 0x31, 0x02},     {"A", 0x41, 0x1E},       {"B", 0x42, 0x30},
      {"Z", 0x5A, 0x2C},         {"WinCmd", 0x5B, 0x5B}, {"Num0", 0x60, 0x52},   {"Div", 0x6F, 0x35},
      {"F1", 0x70, 0x3B},        {"F12", 0x7B, 0x58},   {"F24", 0x87, 0x76},     {"NumLock", 0x90, 0x45},
      {"Oem1", 0xBA, 0x27},      {"OemMinus", 0xBD, 0x0C}, {"Oem7", 0xDE, 0x28}, {"OemBackSlash", 0xE2, 0x56},
      {"Separator", 0x6C, 0},    {"MouseLButton", 0, 0}, {"Shake", 0, 0},        {"GamepadA", 0, 0},
      {"", 0, 0},                {"Undefined", 0, 0},
  };
  for (const Case& c : cases) {
    const UiKeyCode code = uiKeyCodeFromName(c.name);
    EXPECT_EQ(uiKeyCodeToVirtualKey(code), c.vk) << c.name;
    EXPECT_EQ(uiKeyCodeToScanCode(code), c.scan) << c.name;
  }
  // Virtual keys ascend with the codes of the keyboard keys, and map back to them.
  uint32_t last = 0;
  // Starting from 0 and demanding a strict rise also proves that each of these keys has a nonzero
  // virtual key shared with no other, which the mapping back relies on.
  for (UiKeyCode code = 2; code <= 129; ++code) {
    const uint32_t vk = uiKeyCodeToVirtualKey(code);
    EXPECT_GT(vk, last) << code;
    last = vk;
    EXPECT_EQ(uiVirtualKeyToKeyCode(vk), code) << code;
  }
  // Both Windows keys, 0x5B left and 0x5C right, fold into code 72, which maps forward to 0x5B
  // only. So 0x5C does not survive a round trip.
  EXPECT_EQ(uiVirtualKeyToKeyCode(0x5C), 72u);
  EXPECT_EQ(uiVirtualKeyToKeyCode(0x5B), 72u);
  EXPECT_EQ(uiKeyCodeToVirtualKey(72), 0x5Bu);
  // The sided Shift and Alt codes (0xA0, 0xA1, 0xA5) are not folded into Shift and Alt, unlike the
  // right Windows key, and 0x10000 must not be cut down to its low bits.
  for (uint32_t vk : {0x00u, 0x01u, 0x16u, 0x5Eu, 0xA0u, 0xA1u, 0xA5u, 0xFFu, 0x10000u})
    EXPECT_EQ(uiVirtualKeyToKeyCode(vk), 1u) << std::hex << vk;
}

TEST(UiKeys, TextsAndDisplayNamesOnTheUsLayout) {
  struct Case {
    const char* name;
    const char* text;
    const char* display;
  };
  // The display name is not simply the text: Oem keys show what they type, so Oem8, which types
  // nothing, shows nothing. A and Num5 show their names although they type "a" and "5", and Delete
  // has a wording of its own.
  const Case cases[] = {
      {"OemMinus", "-", "-"},       {"Oem1", ";", ";"},         {"Oem5", "\\", "\\"},
      {"Oem8", "", ""},             {"A", "a", "A"},            {"7", "7", "7"},
      {"Num5", "5", "Num5"},        {"Mul", "*", "Mul"},        {"Space", " ", "Space"},
      {"Delete", "", "Delete key"}, {"PgUp", "", "PgUp"},       {"F5", "", "F5"},
      {"GamepadA.1", "", "GamepadA.1"}, {"MouseLButton", "", "MouseLButton"},
      {"Undefined", "", "Undefined"}, {"", "", ""},
  };
  for (const Case& c : cases) {
    const UiKeyCode code = uiKeyCodeFromName(c.name);
    EXPECT_EQ(uiKeyCodeToText(code), c.text) << c.name;
    EXPECT_EQ(uiKeyDisplayName(code), c.display) << c.name;
  }
}

TEST(UiKeys, CharacterKeys) {
  std::set<UiKeyCode> expected = {20, 85, 86, 88, 90};
  // The letters A (46) to Z (71) close this range; WinCmd follows at 72 and must stay out.
  for (UiKeyCode c = 36; c <= 71; ++c) expected.insert(c);
  for (UiKeyCode c = 75; c <= 84; ++c) expected.insert(c);
  for (UiKeyCode c = 117; c <= 128; ++c) expected.insert(c);
  // Running to 299 passes the last named code, 233, so codes out of range must also answer false.
  for (UiKeyCode code = 0; code < 300; ++code)
    EXPECT_EQ(uiKeyIsCharacter(code), expected.count(code) == 1) << uiKeyNameFromCode(code);
}

TEST(UiKeys, FirstUseFromManyThreadsAgrees) {
  // Each lookup builds its table on first use; eight threads racing to that first use must all see
  // the complete tables.
  std::vector<std::thread> threads;
  // Sized before the threads start, so that each thread writes only its own element and needs no
  // lock.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      for (UiKeyCode code = 0; code < kUiKeyCodeCount; ++code) {
        // The offset starts each thread at a different code, 29 apart, so the first lookups differ
        // between threads while each still visits every code.
        const UiKeyCode probe = (code + 29 * t) % kUiKeyCodeCount;
        if (uiKeyCodeFromName(uiKeyNameFromCode(probe)) != probe) ++failures[t];
        const uint32_t vk = uiKeyCodeToVirtualKey(probe);
        // Keys without a virtual key are skipped, because 0 maps back to Undefined and not to the
        // key.
        if (vk && uiVirtualKeyToKeyCode(vk) != probe) ++failures[t];
        if (!uiKeyDisplayName(probe).empty() != (probe != 0 && uiKeyNameFromCode(probe) != "Oem8")) ++failures[t];
      }
    });
  }
  // Joining first makes the counts final and safe to read, and keeps the vector alive while the
  // threads hold a reference to it.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

// What the writer writes the reader reads back, for every key and every set of modifiers, and a press
// matches it exactly: the shortcut field and the shortcuts never disagree on a combination.
TEST(UiKeys, CombinationTextsReadBackWhatWasWritten) {
  for (UiKeyCode code = kUiKeyUndefined + 1; code < kUiKeyCodeCount; ++code) {
    // A modifier's name is read back as a modifier bit, not as the key, so these four cannot round
    // trip as keys.
    if (code == kUiKeyCtrl || code == kUiKeyAlt || code == kUiKeyShift || code == kUiKeyWinCmd) continue;
    // Steps of 2 up to 0x1E give the 16 sets of the four modifier bits and leave bit 0 clear.
    for (UiKeyModifiers mods = 0; mods <= 0x1E; mods += 2) {
      const std::string text = uiKeyComboText(code, mods);
      // Preset to a nonempty value, to prove that the reader clears it when each part is known.
      std::string_view unknown = "x";
      const UiKeyCombo combo = uiKeyComboFromText(text, &unknown);
      ASSERT_EQ(combo.key, code) << text;
      ASSERT_EQ(combo.modifiers, mods) << text;
      ASSERT_TRUE(unknown.empty()) << text;
      ASSERT_TRUE(uiKeyComboMatches(combo, code, UiKeyModifiers(mods | kUiModRepeat))) << text;
      // Flipping the Win bit adds it where it is missing and removes it where it is set, so both
      // an extra and a missing modifier must prevent a match.
      ASSERT_FALSE(uiKeyComboMatches(combo, code, UiKeyModifiers(mods ^ kUiModWin))) << text;
    }
  }
  EXPECT_EQ(uiKeyComboText(kUiKeyNone, kUiModCtrl | kUiModWin), "Ctrl + WinCmd + ");
  std::string_view unknown;
  // Blank parts between plus signs are skipped, and "ctl" sets no modifier. "Nope" is unknown as
  // well but does not replace "ctl" in the report, and the later "f5" still becomes the key.
  const UiKeyCombo odd = uiKeyComboFromText(" ctl+ +shift ++ Nope + f5 +", &unknown);
  EXPECT_EQ(odd.key, uiKeyCodeFromName("F5"));
  EXPECT_EQ(odd.modifiers, kUiModShift);
  EXPECT_EQ(unknown, "ctl") << "the first unknown part, wherever it stands";
  // A combination with an unknown key, or with modifiers alone, must match no press, even one
  // whose code is itself Undefined or none.
  EXPECT_FALSE(uiKeyComboMatches(uiKeyComboFromText("Ctrl + Nope"), kUiKeyUndefined, kUiModCtrl));
  EXPECT_FALSE(uiKeyComboMatches(uiKeyComboFromText("Ctrl"), kUiKeyNone, kUiModCtrl));
}

// Qt's texts are read where they lie, as UTF-16: the same combination as their UTF-8 spelling, the same
// first unknown part; a name with a letter outside ASCII names no key.
TEST(UiKeys, CombinationTextsReadTheSameInEitherEncoding) {
  const char* const texts[] = {"Ctrl + Shift + X", " ctl+ +shift ++ Nope + f5 +", "WINCMD+alt+a", "Shift", "",
                               "+", "F5 + Ctrl + A", "Ctrl + Alt + Eff5", "Ctrl + \xc3\xa9", "Ctrl + Wïn"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    // Held in a named string because the unknown part comes back as a view, which must still be
    // readable at the end of the loop body.
    const std::u16string wide = QString::fromUtf8(text).toStdU16String();
    std::string_view unknown;
    std::u16string_view wideUnknown;
    const UiKeyCombo narrow = uiKeyComboFromText(text, &unknown);
    const UiKeyCombo fromWide = uiKeyComboFromText(std::u16string_view(wide), &wideUnknown);
    EXPECT_EQ(fromWide.key, narrow.key);
    EXPECT_EQ(fromWide.modifiers, narrow.modifiers);
    EXPECT_EQ(QString::fromStdU16String(std::u16string(wideUnknown)).toStdString(), std::string(unknown));
  }
  EXPECT_EQ(uiKeyComboFromText(u"Ctrl + \u00e9").key, kUiKeyUndefined);
}

// The one table of modifier keys: each key's bit, in the order texts name them; no other key has one.
TEST(UiKeys, EachModifierKeyHasItsBitAndNoOtherKeyHasOne) {
  std::string names;
  UiKeyModifiers all = 0;
  for (const UiModifierKey& m : kUiModifierKeys) {
    names += uiKeyNameFromCode(m.key) + " ";
    EXPECT_EQ(uiModifierBit(m.key), m.bit);
    all |= m.bit;
  }
  EXPECT_EQ(names, "Ctrl Alt Shift WinCmd ");
  EXPECT_EQ(all, kUiModifierBits);
  EXPECT_EQ(kUiModifierBits, kUiModCtrl | kUiModAlt | kUiModShift | kUiModWin);
  for (UiKeyCode code = 0; code < kUiKeyCodeCount; ++code) {
    const bool modifier = code == kUiKeyCtrl || code == kUiKeyAlt || code == kUiKeyShift || code == kUiKeyWinCmd;
    EXPECT_EQ(uiIsModifierKey(code), modifier) << code;
  }
}

// What a user reads for a combination: display texts, modifiers in their order, the key last.
TEST(UiKeys, CombinationDisplayTextsNameTheModifiersThenTheKey) {
  // Order and case of the input are lost: "Shift + ctrl + x" is shown as "Ctrl + Shift + X". Of
  // two keys the last one wins, so F5 gives way to A.
  const std::pair<const char*, const char*> cases[] = {
      {"Shift + ctrl + x", "Ctrl + Shift + X"},
      {"Ctrl + Shift", "Ctrl + Shift"},
      {"F5 + Alt + A", "Alt + A"},
      {"", ""},
      {"Nope", "Undefined"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(uiKeyComboDisplayText(uiKeyComboFromText(text)), shown) << text;
}

}  // namespace
