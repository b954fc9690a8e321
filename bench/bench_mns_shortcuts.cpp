// Cost of a key press to the macro shortcuts when the macro folder (which the guest can write) holds a
// macro whose shortcut text has 5,000,000 names (15 MB): the press that matches no macro, beside the same
// press with no macros at all (the floor). The two sides run in interleaved rounds; the medians and their
// ratio are printed. Also the one-time reading of that text when its record is set, which must stay far
// from seconds.
#include <QCoreApplication>
#include <QString>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "mns/mns.h"
#include "mns/mns_context.h"
#include "mns/mns_macro.h"
#include "mns/mns_view_model.h"
#include "ui/ui.h"

#include "bench_support.h"

namespace {

constexpr int kNames = 5'000'000;

// "Ctrl" followed by kNames - 1 times "+Zq": 15 MB of names no key has.
QString hugeShortcutText() {
  std::string text = "Ctrl";
  text.reserve(static_cast<size_t>(kNames) * 3);
  for (int i = 1; i < kNames; ++i) text += "+Zq";
  return QString::fromStdString(text);
}

std::shared_ptr<MnsMacroViewModel> modelWith(const QString& shortcut, double* readUs) {
  auto model = std::make_shared<MnsMacroViewModel>();
  auto row = std::make_shared<MnsMacroInfo>();
  row->name = QStringLiteral("Huge");
  const auto start = std::chrono::steady_clock::now();
  row->shortcut = shortcut;
  *readUs = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  model->insertMacro(row);
  return model;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  MnsPlayerHooks hooks;
  hooks.isEditingTextfield = [] { return false; };
  hooks.isShortcutsEnabled = [] { return true; };
  mnsSetPlayerHooks(hooks);

  const QString text = hugeShortcutText();
  std::vector<double> readUs;
  std::shared_ptr<MnsMacroViewModel> huge;
  for (int i = 0; i < 5; ++i) {
    double us = 0;
    huge = modelWith(text, &us);
    readUs.push_back(us);
  }
  const auto empty = std::make_shared<MnsMacroViewModel>();
  const uint32_t f8 = uiKeyCodeFromName("F8");
  const uint16_t ctrl = 0x02;
  const auto press = [&] { mnsHandleMacroShortcut(nullptr, 1, f8, ctrl); };

  // The press must reach the comparison with the rows: with the huge macro it is not one of its keys.
  MnsContext& ctx = mnsCtx();
  ctx.macroViewModel = huge;
  if (huge->rowCount() != 1 || mnsHandleMacroShortcut(nullptr, 1, f8, ctrl)) {
    bench::printFailed("key press with a shortcut text of 5,000,000 names", "the macro list was not set up");
    return bench::exitStatus();
  }
  constexpr int kBatch = 2000;
  const bench::PairedRatio r = bench::pairedRatioOf(
      [&] {
        ctx.macroViewModel = huge;
        return bench::timeBatch(press, kBatch);
      },
      [&] {
        ctx.macroViewModel = empty;
        return bench::timeBatch(press, kBatch);
      });
  ctx.macroViewModel.reset();

  std::printf("\n");
  char detail[160];
  std::snprintf(detail, sizeof detail, "%d names, %.1f MB of text, median of %zu readings", kNames,
                static_cast<double>(text.size()) / 1e6, readUs.size());
  bench::printAim("one-time reading of the shortcut text when its record is set", bench::benchMedian(readUs), " us",
                  bench::Aim::AtMost, 50000, detail);
  bench::printRatioAim("key press with that macro / the same press with no macros", r, bench::Aim::AtMost, 1.5);
  return bench::exitStatus();
}
