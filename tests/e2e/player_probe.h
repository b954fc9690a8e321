// Where the real program's windows show their named items, read from the layout probe's lines
// (LKV_UI_PROBE, src/ui/ui_probe.h): the tests click what they find there.
#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "sanitizer_slowdown.h"
#include "test_support.h"

namespace e2e {

struct Point {
  int x = 0, y = 0;
};

// The centre of the named item in the newest probe line of a window (any window for "") showing it;
// with enabledOnly, none while that line shows the item disabled.
inline std::optional<Point> probeItem(const std::string& probe, const std::string& window, const std::string& item,
                                      bool enabledOnly = false) {
  std::optional<Point> found;
  for (const QByteArray& line : QByteArray::fromStdString(lkvtest::readFile(probe)).split('\n')) {
    const QJsonObject o = QJsonDocument::fromJson(line).object();
    if (!window.empty() && o.value("window").toString().toStdString() != window) continue;
    for (const QJsonValue& v : o.value("items").toArray()) {
      const QJsonObject i = v.toObject();
      if (i.value("name").toString().toStdString() != item) continue;
      found = Point{i.value("x").toInt() + i.value("w").toInt() / 2, i.value("y").toInt() + i.value("h").toInt() / 2};
      if (enabledOnly && !i.value("enabled").toBool(true)) found.reset();
    }
  }
  return found;
}

// probeItem once the item shows, waiting up to 30 s, three times as long in a sanitizer build: a window
// the player opens on a key or a click is drawn on its main thread, which there took 16 s for the macro
// manager on a loaded machine.
inline std::optional<Point> waitItem(const std::string& probe, const std::string& window, const std::string& item,
                                     bool enabledOnly = false) {
  for (int i = 0; i < 1500 * lkvtest::kSanitizerSlowdown; ++i) {
    if (auto p = probeItem(probe, window, item, enabledOnly)) return p;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

}  // namespace e2e
