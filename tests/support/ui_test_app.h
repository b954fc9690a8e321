// The one application object of the UI test program, made on first use.
#pragma once

#include <QGuiApplication>

namespace lkvtest {

inline QGuiApplication& uiTestApp() {
  static int argc = 1;
  static char name[] = "ui_test";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* app = new QGuiApplication(argc, argv);
  return *app;
}

}  // namespace lkvtest
