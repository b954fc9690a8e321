/*
 * Checks how Xlib turns a library name into a loaded library and what the object reports when that
 * fails. Names ending in .dll depend on the directory set through xplSetInstallDir, which outlives
 * the call, so each test using such a name sets it before constructing the Xlib. A constructor
 * cannot return an error, so failure shows there as a null handle, while load gives the code.
 */
#include <gtest/gtest.h>

#include "helpers/xpl_log_capture.h"
#include "test_support.h"
#include "xpl/xpl.h"

TEST(Xlib, DllNameLoadsTheLibraryFromTheInstallDir) {
  xplSetInstallDir(XPL_TEST_HELPER_DIR);
  Xlib lib("xplprobe.dll");
  ASSERT_NE(lib.handle(), nullptr);
  auto answer = reinterpret_cast<int (*)()>(lib.resolve("xplProbeAnswer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  EXPECT_EQ(lib.resolve("noSuchSymbol"), nullptr);
}

TEST(Xlib, DllNameIsNotSearchedOutsideTheInstallDir) {
  // libm exists on the loader's path, but a product library name only looks in the install directory.
  xplSetInstallDir(lkvtest::makeTempDir("install"));
  Xlib lib("m.dll");
  EXPECT_EQ(lib.handle(), nullptr);
  EXPECT_EQ(lib.resolve("cos"), nullptr);
}

TEST(Xlib, OtherNamesLoadAsGiven) {
  Xlib lib("libm.so.6");
  EXPECT_NE(lib.resolve("cos"), nullptr);
}

TEST(Xlib, MissingLibraryLeavesTheObjectEmpty) {
  xplSetInstallDir(XPL_TEST_HELPER_DIR);
  Xlib lib("NoSuchLibrary.dll");
  EXPECT_EQ(lib.handle(), nullptr);
  EXPECT_EQ(lib.resolve("xplProbeAnswer"), nullptr);
  // The failed constructor leaves an object that load can be called on directly, and this call
  // gives the reason the constructor could not.
  EXPECT_EQ(lib.load("NoSuchLibrary.dll"), XERR_NOENT);
  // Loading again into the same object works once the name is right.
  EXPECT_EQ(lib.load("xplprobe.dll"), 0);
  EXPECT_EQ(lib.name(), "xplprobe.dll");
  EXPECT_NE(lib.resolve("xplProbeAnswer"), nullptr);
}

TEST(Xlib, FileThatIsNotALibraryFails) {
  const std::string dir = lkvtest::makeTempDir("install");
  // "Broken.dll" is looked up as libBroken.so, so the file is found and the failure is
  // XERR_NOEXEC, not XERR_NOENT.
  lkvtest::writeFile(dir + "/libBroken.so", "not a library");
  xplSetInstallDir(dir);
  Xlib lib("Broken.dll");
  EXPECT_EQ(lib.handle(), nullptr);
  EXPECT_EQ(lib.load("Broken.dll"), XERR_NOEXEC);
}

TEST(Xlib, FailuresLogTheirLines) {
  xplSetInstallDir(XPL_TEST_HELPER_DIR);
  XplLogCapture logs;
  Xlib missing("NoSuchLibrary.dll");
  EXPECT_EQ(missing.resolve("anything"), nullptr);  // nothing loaded: no line
  Xlib probe("xplprobe.dll");
  EXPECT_EQ(probe.resolve("noSuchSymbol"), nullptr);
  std::vector<std::string> lines;
  for (auto& l : logs.take())
    if (l.rfind(std::to_string(XLOG_TAG_XLIB) + " 0 ", 0) == 0) lines.push_back(l);  // errors only
  // The whole list is compared, so an extra error line fails the test as well.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       XplLogCapture::line(XLOG_TAG_XLIB, XLOG_E, "load", "error loading library NoSuchLibrary.dll: err 2\n"),
                       XplLogCapture::line(XLOG_TAG_XLIB, XLOG_E, "resolve",
                                           "error finding symbol noSuchSymbol in library xplprobe.dll: err 2\n"),
                   }));
}
