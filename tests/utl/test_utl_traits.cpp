/*
 * Tests the table of Android image traits and the helpers built on it. An instance name is reduced
 * to its image name, which finds one shared record; an unknown image stops the process. The ABI
 * helpers turn a bit mask into a list of names and back, consulting the image record only when a
 * 64-bit bit is set. A last test fixes the form of the image download address.
 */
#include "utl/utl.h"

#include <gtest/gtest.h>

#include "log_capture.h"
#include "xpl/xpl.h"

namespace {

// The second name for this fixture ends in DeathTest because GoogleTest runs suites named that way
// first, before other tests can start threads that make forking risky.
class UtlTraitsTest : public ::testing::Test {
 protected:
  // Log lines go to stderr, where the death-test matchers and the captures look for them.
  lkvtest::LogCapture log_{lkvtest::kLogAnyTag, XLOG_V, &lkvtest::LogCapture::echoToStderr};
};
using UtlTraitsDeathTest = UtlTraitsTest;

using Strings = std::vector<std::string>;

}  // namespace

TEST_F(UtlTraitsTest, InstanceNamesFindTheirImageRecord) {
  struct Case {
    const char* name;
    const char* image;
  };
  const Case cases[] = {
      {"Nougat32", "Nougat32"}, {"Nougat32_7", "Nougat32"}, {"Nougat64", "Nougat64"},
      {"Pie64", "Pie64"},       {"Pie64_3", "Pie64"},       {"Pie64_", "Pie64"},
      {"Rvc64_1_2", "Rvc64"},
  };
  for (const Case& c : cases) {
    // The part before the first underscore is the key: "Rvc64_1_2" gives "Rvc64", and "Pie64_"
    // gives "Pie64".
    const UtlAndroidImageTrait& t = UtlAndroidImageTraits::get(c.name);
    EXPECT_EQ(t.imageName, c.image) << c.name;
    // The record itself, not a copy, lives for the process.
    EXPECT_EQ(&t, &UtlAndroidImageTraits::get(c.image)) << c.name;
  }

  const UtlAndroidImageTrait& n32 = UtlAndroidImageTraits::get("Nougat32_7");
  EXPECT_FALSE(n32.is64Bit);
  EXPECT_EQ(n32.guestOs, "Nougat");
  EXPECT_EQ(n32.displayName, "Nougat 32-bit");
  EXPECT_EQ(n32.shortDisplayName, "N32");
  EXPECT_EQ(n32.supportedHypervisors, Strings{"vbox"});
  EXPECT_EQ(n32.supportedGraphicsEngines, (Strings{"aga", "pga"}));

  const UtlAndroidImageTrait& n64 = UtlAndroidImageTraits::get("Nougat64");
  EXPECT_TRUE(n64.is64Bit);
  EXPECT_EQ(n64.supportedHypervisors, (Strings{"vbox", "hyperv"}));
  EXPECT_EQ(n64.supportedGraphicsEngines, (Strings{"aga", "pga"}));

  const UtlAndroidImageTrait& p64 = UtlAndroidImageTraits::get("Pie64");
  EXPECT_TRUE(p64.is64Bit);
  EXPECT_EQ(p64.guestOs, "Pie");
  EXPECT_EQ(p64.displayName, "Pie 64-bit");
  EXPECT_EQ(p64.shortDisplayName, "P64");
  EXPECT_EQ(p64.supportedHypervisors, (Strings{"vbox", "hyperv"}));
  EXPECT_EQ(p64.supportedGraphicsEngines, Strings{"aga"});

  const UtlAndroidImageTrait& r64 = UtlAndroidImageTraits::get("Rvc64");
  EXPECT_TRUE(r64.is64Bit);
  EXPECT_EQ(r64.guestOs, "Rvc");
  EXPECT_EQ(r64.displayName, "Android 11 (Beta)");
  EXPECT_EQ(r64.shortDisplayName, "Android 11");
  EXPECT_EQ(r64.supportedHypervisors, Strings{"vbox"});
  EXPECT_EQ(r64.supportedGraphicsEngines, Strings{"aga"});
}

// The key must match exactly, including case. "_Pie64" has an empty key, "Pie64-3" has no
// underscore and is looked up whole, and "Pie6" and "Pie644" show that a near match is not enough.
TEST_F(UtlTraitsDeathTest, UnknownImageIsAFatalStop) {
  for (const char* name : {"_Pie64", "pie64", "Pie64-3", "Pie6", "Pie644", ""})
    EXPECT_DEATH(UtlAndroidImageTraits::get(name), "UtlAndroidImageTraits::get") << name;
}

// The bits are x86 1, x64 2, arm 4 and arm64 8. Mask 10 gives "x64,arm64" on a 64-bit image, but
// on a 32-bit one both are dropped without a log line. Masks outside 1 to 15 are logged and give
// an empty list before the image is looked up, so -1 with an unknown image does not stop the
// process.
TEST_F(UtlTraitsTest, AbiMaskToList) {
  struct Case {
    int abi;
    const char* image;
    const char* list;
    bool logged;
  };
  const Case cases[] = {
      {15, "Nougat32", "x86,arm", false},
      {15, "Pie64_2", "x86,x64,arm,arm64", false},
      {10, "Nougat64", "x64,arm64", false},
      {2, "Nougat32", "", false},
      {10, "Nougat32_1", "", false},
      {5, "NoSuchImage", "x86,arm", false},  // only the 64-bit flags need the image
      {1, "Rvc64", "x86", false},
      {0, "Pie64", "", true},
      {16, "Pie64", "", true},
      {-1, "NoSuchImage", "", true},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    const std::string list = utlGetAbiListFromAbiInt(c.abi, c.image);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(list, c.list) << c.abi << " " << c.image;
    // Compares the whole captured text, so an extra log line fails the row as well.
    EXPECT_EQ(err, c.logged ? fmt::format("Invalid ABI value {} for imageName {}\n", c.abi, c.image) : "")
        << c.abi << " " << c.image;
  }
}

TEST_F(UtlTraitsDeathTest, SixtyFourBitFlagOfUnknownImageIsAFatalStop) {
  EXPECT_DEATH(utlGetAbiListFromAbiInt(8, "NoSuchImage"), "UtlAndroidImageTraits::get");
  EXPECT_DEATH(utlGetAbiListFromAbiInt(2, "_Pie64"), "UtlAndroidImageTraits::get");
}

// Names match exactly: "ARM", "mips" and names with spaces add nothing, so the first list gives 8
// + 1 = 9. A repeated x86 sets the same bit again, and the total stays 15.
TEST_F(UtlTraitsTest, AbiListToMask) {
  EXPECT_EQ(utlAbiListToMask({"arm64", "x86", "ARM", "mips"}), 9);
  EXPECT_EQ(utlAbiListToMask({"x86", "x64", "arm", "arm64", "x86"}), 15);
  EXPECT_EQ(utlAbiListToMask({" x86", "x86 ", ""}), 0);
  EXPECT_EQ(utlAbiListToMask({}), 0);
}

// The image name appears twice, as the folder and as the file name.
TEST_F(UtlTraitsTest, ImageDownloadUrl) {
  EXPECT_EQ(utlGetImageDownloadUrl("Pie64"),
            "https://cdn.larkvale.example/downloads/windows/zyn/5.11.40.1003/3f9c2a7e5b1d4c8a9e6f0b2d7a4c1e58/"
            "Android/Pie64/Pie64.exe");
}
