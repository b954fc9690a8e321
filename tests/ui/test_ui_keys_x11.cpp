// Typed text of keys through the X server's keyboard layout (run under an X display, for example
// xvfb-run with QT_QPA_PLATFORM=xcb; skipped elsewhere).
#include <gtest/gtest.h>

#include "ui/ui.h"
#include "ui_test_app.h"

namespace {

TEST(UiKeysOnX, TextComesFromTheServersLayout) {
  lkvtest::uiTestApp();
  if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs an X display";
  // Keys that every Latin layout types the same, and keys whose text never depends on the layout.
  struct Case {
    const char* name;
    const char* text;
  };
  const Case cases[] = {{"A", "a"}, {"1", "1"}, {"Space", " "}, {"Num5", "5"}, {"Mul", "*"}, {"F5", ""},
                        {"Shift", ""}, {"MouseLButton", ""}};
  for (const Case& c : cases) EXPECT_EQ(uiKeyCodeToText(uiKeyCodeFromName(c.name)), c.text) << c.name;
  // The OEM keys show what the layout puts on them, never their names.
  for (const char* oem : {"OemMinus", "Oem1", "OemComma", "OemPeriod", "Oem2"}) {
    const UiKeyCode code = uiKeyCodeFromName(oem);
    EXPECT_EQ(uiKeyDisplayName(code), uiKeyCodeToText(code)) << oem;
    EXPECT_FALSE(uiKeyCodeToText(code).empty()) << oem;
  }
}

}  // namespace
