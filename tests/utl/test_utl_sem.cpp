// Counted semaphores: the size file, whose first writer fixes the size, and units taken up to it.
#include "utl/utl_sem.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.h"

namespace {

const std::string kName = "plr_com.example.sem_launch";

std::string sizeFile() { return lkvtest::sysRoot() + "/shm/" + kName + ".size"; }

TEST(UtlSem, TheFirstWriterFixesTheSizeAndReadersNeverWrite) {
  // A size file left by an earlier run would already have fixed the size.
  std::filesystem::remove_all(lkvtest::sysRoot() + "/shm");
  EXPECT_EQ(utlGetSemaphoreSize(kName), 1);
  EXPECT_FALSE(std::filesystem::exists(sizeFile()));
  EXPECT_EQ(utlInitSemaphoreSize(kName, 2), 2);
  EXPECT_EQ(utlInitSemaphoreSize(kName, 5), 2);
  EXPECT_EQ(utlGetSemaphoreSize(kName), 2);
  const int a = utlTryTakeSemaphoreUnit(kName, 2), b = utlTryTakeSemaphoreUnit(kName, 2);
  EXPECT_GE(a, 0);
  EXPECT_GE(b, 0);
  // Both units of size 2 are held, so a third take fails at once; giving one back lets the next
  // take succeed.
  EXPECT_EQ(utlTryTakeSemaphoreUnit(kName, 2), -1);
  utlGiveSemaphoreUnit(a);
  const int c = utlTryTakeSemaphoreUnit(kName, 2);
  EXPECT_GE(c, 0);
  utlGiveSemaphoreUnit(b);
  utlGiveSemaphoreUnit(c);
  // Zero, negative, too large, empty or partly numeric text all read as the default size 1.
  for (const char* text : {"0", "65", "2x", "", "-1"}) {
    lkvtest::writeFile(sizeFile(), text);
    EXPECT_EQ(utlGetSemaphoreSize(kName), 1) << text;
  }
  // Names with a slash are refused, as they would lead outside the directory: init answers 1, take
  // an error code.
  EXPECT_EQ(utlInitSemaphoreSize("../escape", 2), 1);
  EXPECT_EQ(utlTryTakeSemaphoreUnit("a/b", 1), kUtlSemaphoreError);
  EXPECT_FALSE(utlIsValidPackageName("../x.y"));
  EXPECT_TRUE(utlIsValidPackageName("com.example.game"));
}

}  // namespace
