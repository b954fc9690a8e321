// Punctuation keys show the characters of the X server's keyboard layout, which the test switches on
// its own virtual display. Keys are named by position: the US layout's ";" key types "ö" in German.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QProcess>

#include <chrono>
#include <string>
#include <thread>

#include "kmm/kmm.h"
#include "ui_test_app.h"

namespace {

// The layout is read again a few seconds after it was last read: wait for the new one.
bool waitForText(const char* name, const std::string& want) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (kmmKeyToUnicodeKey(name) != want) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace

TEST(KmmKeyTextsX11, PunctuationKeysFollowTheServersLayout) {
  lkvtest::uiTestApp();
  ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
  struct Case {
    const char* layout;
    const char* oem1;
    const char* oem3;
    const char* combination;
  };
  const Case cases[] = {
      {"us", ";", "`", "Ctrl + ;"},
      {"de", "\xc3\xb6", "^", "Ctrl + \xc3\xb6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    ASSERT_EQ(QProcess::execute(QStringLiteral("setxkbmap"), {QString::fromLatin1(c.layout)}), 0);
    ASSERT_TRUE(waitForText("Oem1", c.oem1)) << kmmKeyToUnicodeKey("Oem1");
    EXPECT_EQ(kmmKeyToUnicodeKey("Oem3"), c.oem3);
    // The key beside the left Shift types "<" in both layouts: its character, not its name.
    EXPECT_EQ(kmmKeyToUnicodeKey("OemBackSlash"), "<");
    EXPECT_EQ(kmmGetKeyList(QStringLiteral("Ctrl+Oem1")).toStdString(), c.combination);
    EXPECT_EQ(kmmKeyToUnicodeKey("GamepadLeftShoulder.2"), "LB.2");
  }
}
