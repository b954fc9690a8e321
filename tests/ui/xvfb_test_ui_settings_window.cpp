// The settings window in another program of the product (no player backend): a page's save commits,
// tells the launcher about a changed instance configuration (notice 3006) and closes the window.
#include <gtest/gtest.h>

#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>

#include <boost/json.hpp>

#include <filesystem>
#include <memory>

#include "conf/conf.h"
#include "ipc_test_util.h"
#include "launcher_notices.h"
#include "test_support.h"
#include "ui/ui.h"
#include "ui/ui_backend.h"
#include "ui/ui_types.h"
#include "ui_test_support.h"
#include "utl/utl.h"

namespace {

TEST(UiSettingsWindowElsewhere, GraphicsEngineChangeIsCommittedNotifiedAndCloses) {
  lkvtest::uiTestApp();
  const std::string confPath = lkvtest::makeTempDir("conf") + "/larkvale.conf";
  // The file starts with engine "pga", so choosing "aga" further down is a real change that the
  // save has to commit.
  lkvtest::writeFile(confPath,
                     "lkv.instance.Pie64.graphics_engine=\"pga\"\n"
                     "lkv.instance.Pie64.graphics_renderer=\"gl\"\n"
                     "lkv.instance.Pie64.fb_width=\"1280\"\n");
  ASSERT_EQ(confInit(confPath, false, false), 0);
  const std::string out = lkvtest::makeTempDir("launcher") + "/notices.jsonl";
  // A separate process plays the launcher and records the notices it receives in the file `out`,
  // which the test reads back at the end.
  ipctest::Child launcher({LKV_FAKE_LAUNCHER, out});
  ASSERT_GT(launcher.pid, 0);
  // The launcher process starts on its own time. Its socket file has to exist before the page
  // saves, or the notice could be sent with nobody there to receive it.
  ASSERT_TRUE(ipctest::waitFor(
      [] { return std::filesystem::exists(ipcGetSocketPath(utlGetObjectName("launcher_bridge"))); }));

  uiInit();
  auto* backend = new UiBackend(nullptr);  // like a program's: lives as long as the process
  backend->confSetInstance(QStringLiteral("Pie64"));
  uiSetContextProperty(QStringLiteral("uiBackend"), backend);

  QQmlComponent component(uiGetQmlEngine());
  component.setData(R"(
    import QtQuick 2.15
    import SettingElementModel 1.0
    import SettingElementModelList 1.0
    SettingElementModelList {
      SettingElementModel {
        pButtonId: "graphics"; pButtonText: "Graphics"; pQmlSource: "qrc:/UiGraphicsSetting.qml"
        pComponentArgs: { "pVmName": "Pie64" }
      }
    })",
                    QUrl());
  // `items` keeps the list alive for the whole test; `list` below is only a borrowed view of the
  // same object, still read after the window has gone.
  std::unique_ptr<QObject> items(component.create());
  ASSERT_NE(items, nullptr) << component.errorString().toStdString();
  auto* list = qobject_cast<UiSettingElementModelList*>(items.get());
  ASSERT_NE(list, nullptr);

  QQmlComponent windowComponent(uiGetQmlEngine(), QUrl(QStringLiteral("qrc:/UiSettingsWindow.qml")));
  QVariantMap props{{QStringLiteral("pSettingsItems"), QVariant::fromValue<QObject*>(list)}};
  // The QPointer turns null when the window is deleted, which is how the last wait notices the end
  // of its life.
  QPointer<QObject> window = windowComponent.createWithInitialProperties(props);
  ASSERT_NE(window, nullptr) << windowComponent.errorString().toStdString();
  // An object created from C++ belongs to C++ by default, and QML's destroy() refuses to delete
  // such an object.
  QQmlEngine::setObjectOwnership(window, QQmlEngine::JavaScriptOwnership);  // it destroys itself on close
  QMetaObject::invokeMethod(window, "fOpenTab", Q_ARG(QVariant, QStringLiteral("graphics")));
  ASSERT_TRUE(ipctest::waitFor([&] { return list->settingElements()[0]->componentObj() != nullptr; }));
  QObject* page = list->settingElements()[0]->componentObj();
  EXPECT_FALSE(page->property("pIsPlayer").toBool());
  EXPECT_EQ(qobject_cast<QQuickWindow*>(window.data())->title(), QStringLiteral("Settings"));
  // The window has to be exposed before it is grabbed for the screenshot.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(qobject_cast<QWindow*>(window.data())));
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(qobject_cast<QQuickWindow*>(window.data())->grabWindow(),
                                         QStringLiteral("settings_graphics_elsewhere"))
                   .empty());

  QMetaObject::invokeMethod(page, "fChooseEngine", Q_ARG(QVariant, QStringLiteral("aga")));
  EXPECT_TRUE(page->property("pEnableSave").toBool());
  QMetaObject::invokeMethod(page, "fSave");
  // Nothing is left uncommitted in memory, and the file itself is read next to prove that the new
  // value reached the disk.
  EXPECT_FALSE(confIsModified());
  EXPECT_NE(lkvtest::readFile(confPath).find("lkv.instance.Pie64.graphics_engine=\"aga\""), std::string::npos);
  // The notice crosses a process boundary, so it is polled for.
  ASSERT_TRUE(ipctest::waitFor([&] { return lkvtest::readLauncherNotices(out).size() == 1; }));
  EXPECT_EQ(lkvtest::readLauncherNotices(out)[0],
            boost::json::parse(R"({"opcode":3006,"notice":"OnInstanceConfigurationChanged","args":["Pie64"]})"));
  // The window closed and went.
  ASSERT_TRUE(ipctest::waitFor([&] {
    // processEvents() does not by itself carry out a deleteLater() posted outside a running event
    // loop, so deferred deletions are sent explicitly on each round.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    return window.isNull();
  }));
  // The list outlives the window, so its element must no longer point to the page that went with
  // it.
  EXPECT_EQ(list->settingElements()[0]->componentObj(), nullptr);
}

}  // namespace
