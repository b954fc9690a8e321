// The macro shortcuts when the macro folder (which the guest can write) holds a macro whose shortcut text
// has 5,000,000 names: "WinCmd" (the Win key), then Alt, Shift and Ctrl in turn, then the key F8 last.
// The reader finds the key at the end and must read every name before it, as only the first holds the
// fourth modifier.
//   reading    the text read when its record is set, against one pass over the same characters that
//              splits it at each "+" and compares each name with the four modifier names, ignoring case
//              (nothing of the player's): at most 2x, the median of interleaved rounds' ratios.
//   key press  a press that matches no macro (Ctrl+F9) through the player's handler with that macro
//              listed, against the bare checks any handler of a press must make, nothing of the
//              player's: a press and not a release, on the main thread, no shortcut being edited, the
//              player's two hooks asked (a text field edited, shortcuts on), then a look-up of the press
//              in a list of the same one shortcut as numbers (its key and modifier word): at most 1.5x,
//              the median of interleaved rounds' ratios.
#include <QCoreApplication>
#include <QString>

#include <chrono>
#include <cstdio>
#include <memory>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "mns/mns.h"
#include "mns/mns_context.h"
#include "mns/mns_macro.h"
#include "mns/mns_view_model.h"
#include "ui/ui.h"

#include "bench_support.h"

namespace {

constexpr int kNames = 5'000'000;

// "WinCmd+Alt+Shift+Ctrl+Alt+...+F8": kNames names, the key last.
QString hugeShortcutText() {
  static const char* const modifiers[] = {"Ctrl", "Alt", "Shift"};
  std::string text = "WinCmd";
  text.reserve(static_cast<size_t>(kNames) * 5);
  for (int i = 1; i < kNames - 1; ++i) (text += '+') += modifiers[i % 3];
  text += "+F8";
  return QString::fromStdString(text);
}

// ASCII letters compared without case; the modifier names are ASCII.
bool sameNameIgnoringCase(const char16_t* name, size_t length, const char* modifier) {
  size_t k = 0;
  for (; k < length && modifier[k] != 0; ++k)
    if ((name[k] | 0x20) != (static_cast<char16_t>(modifier[k]) | 0x20)) return false;
  return k == length && modifier[k] == 0;
}

// The floor of the reading: one pass over the text's characters that finds each name's end and compares
// the name with the four modifier names; the modifiers met and the last name's place.
struct BarePass {
  bool held[4] = {false, false, false, false};
  size_t keyAt = 0;
};
BarePass barePass(const QString& text) {
  static const char* const names[4] = {"Ctrl", "Alt", "Shift", "WinCmd"};
  BarePass pass;
  const auto* chars = reinterpret_cast<const char16_t*>(text.utf16());
  const size_t size = static_cast<size_t>(text.size());
  size_t start = 0;
  for (size_t i = 0; i <= size; ++i) {
    if (i < size && chars[i] != u'+') continue;
    for (int m = 0; m < 4; ++m)
      if (sameNameIgnoringCase(chars + start, i - start, names[m])) {
        pass.held[m] = true;
        break;
      }
    pass.keyAt = start;
    start = i + 1;
  }
  return pass;
}

double microsOf(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// The floor of the key press: each check a handler of the press must make and no more, then the press
// compared with each listed shortcut's key and modifier word.
struct BareShortcut {
  uint32_t key;
  uint16_t modifiers;
};
struct BarePress {
  std::thread::id mainThread = std::this_thread::get_id();
  bool editing = false;
  std::function<bool()> isEditingTextfield, isShortcutsEnabled;
  std::vector<BareShortcut> list;
  const BareShortcut* press(uint32_t action, uint32_t key, uint16_t modifiers) const {
    if (action != 1 || std::this_thread::get_id() != mainThread || editing) return nullptr;
    if (isEditingTextfield() || !isShortcutsEnabled()) return nullptr;
    const uint16_t held = modifiers & 0x1E;
    for (const BareShortcut& s : list)
      if (s.key == key && s.modifiers == held) return &s;
    return nullptr;
  }
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  MnsPlayerHooks hooks;
  hooks.isEditingTextfield = [] { return false; };
  hooks.isShortcutsEnabled = [] { return true; };
  mnsSetPlayerHooks(hooks);

  const QString text = hugeShortcutText();
  const uint32_t f8 = uiKeyCodeFromName("F8"), f9 = uiKeyCodeFromName("F9");
  constexpr uint16_t kCtrl = 0x02, kAll = 0x02 | 0x04 | 0x08 | 0x10;

  // The reader must have read the whole text: the key and all four modifiers, the first of them only at
  // its start.
  const MnsShortcut read(text);
  if (read.key() != f8 || read.modifiers() != kAll) {
    bench::printFailed("reading of the shortcut text", "the reader did not find F8 with Ctrl, Alt, Shift and Win");
    return bench::exitStatus();
  }
  const BarePass pass = barePass(text);
  if (!(pass.held[0] && pass.held[1] && pass.held[2] && pass.held[3])) {
    bench::printFailed("reading of the shortcut text", "the bare pass did not find the four modifiers");
    return bench::exitStatus();
  }
  const bench::PairedRatio reading = bench::pairedRatioOf(
      [&] { return microsOf([&] { benchmark::DoNotOptimize(MnsShortcut(text).key()); }); },
      [&] { return microsOf([&] { benchmark::DoNotOptimize(barePass(text).keyAt); }); }, 11, 41, 30);

  auto model = std::make_shared<MnsMacroViewModel>();
  auto row = std::make_shared<MnsMacroInfo>();
  row->name = QStringLiteral("Huge");
  row->shortcut = text;
  model->insertMacro(row);
  MnsContext& ctx = mnsCtx();
  ctx.macroViewModel = model;
  // The press must reach the comparison with the row and match nothing.
  if (model->rowCount() != 1 || mnsHandleMacroShortcut(nullptr, 1, f9, kCtrl)) {
    bench::printFailed("key press with a shortcut text of 5,000,000 names", "the macro list was not set up");
    return bench::exitStatus();
  }
  BarePress bare;
  bare.isEditingTextfield = hooks.isEditingTextfield;
  bare.isShortcutsEnabled = hooks.isShortcutsEnabled;
  bare.list = {{row->shortcut.key(), row->shortcut.modifiers()}};
  benchmark::DoNotOptimize(&bare);  // its fields are not known to the compiler
  if (bare.press(1, f9, kCtrl) != nullptr || bare.press(1, f8, kAll) == nullptr) {
    bench::printFailed("key press with a shortcut text of 5,000,000 names", "the bare look-up does not find F8");
    return bench::exitStatus();
  }
  constexpr int kBatch = 2000;
  const bench::PairedRatio press = bench::pairedRatio(
      [&] { benchmark::DoNotOptimize(mnsHandleMacroShortcut(nullptr, 1, f9, kCtrl)); },
      [&] { benchmark::DoNotOptimize(bare.press(1, f9, kCtrl)); }, kBatch);
  ctx.macroViewModel.reset();

  char what[200];
  std::snprintf(what, sizeof what,
                "reading of a shortcut text of %d names (%.1f M characters, every name read) / one bare pass over the "
                "same characters",
                kNames, static_cast<double>(text.size()) / 1e6);
  bench::printRatioAim(what, reading, bench::Aim::AtMost, 2);
  bench::printRatioAim(
      "key press with that macro listed / the bare checks of a press and a look-up among the same shortcut", press,
      bench::Aim::AtMost, 1.5);
  return bench::exitStatus();
}
