// The layout probe of end-to-end tests: a shown window writes its visible named items' screen
// rectangles as a JSON line, and again only when they moved, changed size or were disabled or enabled.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <memory>

#include "test_support.h"
#include "ui/ui_probe.h"
#include "ui_test_support.h"

namespace {

std::vector<QJsonObject> probeLines(const std::string& path) {
  std::vector<QJsonObject> lines;
  for (const QByteArray& line : QByteArray::fromStdString(lkvtest::readFile(path)).split('\n'))
    if (!line.isEmpty()) lines.push_back(QJsonDocument::fromJson(line).object());
  return lines;
}

// Runs the event loop until the probe has written `count` lines, for a time (processEvents returns at
// once when nothing is queued, so a count of its calls waits for no time at all).
bool waitForLines(const std::string& path, size_t count) {
  return lkvtest::uiWaitFor([&] { return probeLines(path).size() >= count; });
}

TEST(UiProbeTest, AShownWindowWritesItsNamedItemsWhenTheyChange) {
  lkvtest::uiTestApp();
  const std::string path = lkvtest::makeTempDir("probe") + "/layout.jsonl";
  qputenv("LKV_UI_PROBE", QByteArray::fromStdString(path));
  uiStartProbe();
  QQmlEngine engine;
  QQmlComponent component(&engine);
  component.setData(R"(
    import QtQuick 2.15
    import QtQuick.Window 2.15
    Window {
      objectName: "iProbeWindow"; x: 40; y: 50; width: 200; height: 100
      flags: Qt.Window | Qt.FramelessWindowHint
      Item { x: 5; y: 6; width: 100; height: 80
        Rectangle { objectName: "iShown"; x: 10; y: 20; width: 30; height: 40 }
        Rectangle { objectName: "iHidden"; visible: false; width: 10; height: 10 }
        Rectangle { width: 10; height: 10 }
      }
    })", QUrl());
  std::unique_ptr<QObject> root(component.create());
  auto* window = qobject_cast<QQuickWindow*>(root.get());
  ASSERT_TRUE(window) << component.errorString().toStdString();
  ASSERT_TRUE(lkvtest::uiShowAndWait(window));
  ASSERT_TRUE(waitForLines(path, 1));
  QJsonObject line = probeLines(path).back();
  EXPECT_EQ(line.value("window").toString(), "iProbeWindow");
  const QPoint origin = window->mapToGlobal(QPoint(0, 0));
  QJsonArray items = line.value("items").toArray();
  ASSERT_EQ(items.size(), 1) << QJsonDocument(line).toJson().toStdString();
  QJsonObject item = items[0].toObject();
  EXPECT_EQ(item.value("name").toString(), "iShown");
  EXPECT_EQ(item.value("x").toInt(), origin.x() + 15);
  EXPECT_EQ(item.value("y").toInt(), origin.y() + 26);
  EXPECT_EQ(item.value("w").toInt(), 30);
  EXPECT_EQ(item.value("h").toInt(), 40);

  // A frame that changes nothing writes nothing; a change writes one line more.
  const size_t before = probeLines(path).size();
  window->update();
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_EQ(probeLines(path).size(), before);
  window->contentItem()->childItems()[0]->childItems()[0]->setWidth(50);
  ASSERT_TRUE(waitForLines(path, before + 1));
  EXPECT_EQ(probeLines(path).back().value("items").toArray()[0].toObject().value("w").toInt(), 50);

  // A disabled item says so, until it is enabled again.
  QQuickItem* shown = window->contentItem()->childItems()[0]->childItems()[0];
  for (const bool enabled : {false, true}) {
    const size_t lines = probeLines(path).size();
    shown->setEnabled(enabled);
    window->update();
    ASSERT_TRUE(waitForLines(path, lines + 1)) << enabled;
    EXPECT_EQ(probeLines(path).back().value("items").toArray()[0].toObject().value("enabled").toBool(true), enabled);
  }
}

}  // namespace
