// The one Qt application object of a test program. Code under test that posts to the main thread or
// uses Qt's sockets needs one; a process may hold only one, so every test file of a program shares it.
#pragma once

#include <QCoreApplication>

namespace lkvtest {

inline QCoreApplication& coreApp() {
  static int argc = 1;
  static char name[] = "test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* a = new QCoreApplication(argc, argv);
  return *a;
}

}  // namespace lkvtest
