// The Qt Multimedia back end on a machine that may have no sound device: it must answer, not hang.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "aud/aud.h"

namespace {

TEST(AudWaveQt, RefusesDevicesItDoesNotHave) {
  EXPECT_EQ(audWaveCreateQtBackend(), nullptr) << "no Qt application yet";
  int argc = 1;
  char name[] = "test_aud";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  std::shared_ptr<AudWaveBackend> qt = audWaveCreateQtBackend();
  ASSERT_NE(qt, nullptr);
  EXPECT_STREQ(qt->name(), "qt");
  int outputs = qt->deviceCount(AudWaveDir::Output);
  AudWaveStream* stream = nullptr;
  AudWaveFormat format = audWaveMakeFormat(48000, 16, 2);
  EXPECT_EQ(qt->open(AudWaveDir::Output, outputs + 5, format, [](void*, AudWaveHeader*) {}, nullptr, &stream),
            AUD_WAVE_BADDEVICEID);
  EXPECT_EQ(qt->write(nullptr, nullptr), AUD_WAVE_INVALHANDLE);
  // The engines pick Qt only when it has an output; otherwise they keep time with the Null back end.
  EXPECT_STREQ(audWaveGetBackend()->name(), outputs > 0 ? "qt" : "null");
}

}  // namespace
