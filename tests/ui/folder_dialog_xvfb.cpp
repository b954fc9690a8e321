// The folder dialog and its native dialog base on a virtual display: result and signal rules, one open
// at a time, the folder properties, the parent window found on completion, and the widget folder
// dialog that stands in for the platform's, driven as a user would (screenshot under
// build/artifacts/ui/). Runs with a QApplication: the stand-in is a widget dialog.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTime>
#include <QGuiApplication>
#include <QScreen>
#include <QSettings>
#include <QStyle>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QTreeView>
#include <QLineEdit>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <string>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ui/ui.h"
#include "ui/ui_folder_dialog.h"
#include "child_guard.h"
#include "ui_test_support.h"
#include "wait_until.h"
#include "xdo.h"

namespace {

QApplication& folderTestApp() {
  static int argc = 1;
  static char name[] = "ui_folder_dialog_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

// The stand-in's widget while one is shown, else null.
QFileDialog* shownStandIn() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == QLatin1String("UiFolderDialogStandIn") && w->isVisible()) return qobject_cast<QFileDialog*>(w);
  return nullptr;
}

class UiFolderDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folderTestApp();
    uiInit();
  }
  void TearDown() override { QTest::qWait(1); }
};

TEST_F(UiFolderDialogTest, DoneStoresTheResultAndSignalsOnlyAcceptedAndRejected) {
  UiFolderDialog dialog;
  QSignalSpy accepted(&dialog, &UiFolderDialogBase::accepted);
  QSignalSpy rejected(&dialog, &UiFolderDialogBase::rejected);
  QSignalSpy result(&dialog, &UiFolderDialogBase::resultChanged);
  dialog.open();
  ASSERT_TRUE(dialog.isVisible());
  dialog.done(2);
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(dialog.result(), 2);
  EXPECT_EQ(result.count(), 1);
  EXPECT_EQ(accepted.count() + rejected.count(), 0);

  dialog.setResult(1);
  result.clear();
  dialog.done(1);
  EXPECT_EQ(accepted.count(), 1);
  EXPECT_EQ(result.count(), 0);
  dialog.reject();
  EXPECT_EQ(rejected.count(), 1);
  EXPECT_EQ(dialog.result(), 0);
}

TEST_F(UiFolderDialogTest, ASecondOpenAndAnUnopenedCloseDoNothing) {
  UiFolderDialog dialog;
  QSignalSpy visible(&dialog, &UiFolderDialogBase::visibleChanged);
  dialog.setVisible(false);
  EXPECT_EQ(visible.count(), 0);
  EXPECT_EQ(dialog.handle(), nullptr);
  dialog.open();
  QPlatformDialogHelper* handle = dialog.handle();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(visible.count(), 1);
  dialog.open();
  dialog.setVisible(true);
  EXPECT_EQ(visible.count(), 1);
  dialog.close();
  EXPECT_EQ(visible.count(), 2);
  dialog.open();  // shown again with the same platform object
  EXPECT_EQ(dialog.handle(), handle);
  dialog.close();
}

TEST_F(UiFolderDialogTest, FolderAndLabelWritesSignalOnlyChanges) {
  UiFolderDialog dialog;
  const QUrl folder = QUrl::fromLocalFile(QDir::tempPath());
  QSignalSpy folderChanged(&dialog, &UiFolderDialog::folderChanged);
  QSignalSpy currentChanged(&dialog, &UiFolderDialog::currentFolderChanged);
  dialog.setFolder(folder);
  EXPECT_EQ(folderChanged.count(), 1);
  dialog.setFolder(folder);
  EXPECT_EQ(folderChanged.count(), 1);
  // Before any platform dialog, the current folder is the last one written.
  EXPECT_EQ(dialog.currentFolder(), folder);
  const QUrl other = QUrl::fromLocalFile(QDir::homePath());
  dialog.setCurrentFolder(other);
  EXPECT_EQ(dialog.currentFolder(), other);
  EXPECT_EQ(dialog.folder(), folder);
  EXPECT_EQ(currentChanged.count(), 0);

  QSignalSpy accept(&dialog, &UiFolderDialog::acceptLabelChanged);
  dialog.resetAcceptLabel();
  EXPECT_EQ(accept.count(), 0);
  dialog.setAcceptLabel(QStringLiteral("Choose"));
  dialog.setAcceptLabel(QStringLiteral("Choose"));
  EXPECT_EQ(accept.count(), 1);
  dialog.resetAcceptLabel();
  EXPECT_EQ(dialog.acceptLabel(), QString());
  EXPECT_EQ(accept.count(), 2);

  QSignalSpy options(&dialog, &UiFolderDialog::optionsChanged);
  dialog.setOptions(QFileDialogOptions::ShowDirsOnly);
  dialog.setOptions(QFileDialogOptions::ShowDirsOnly);
  EXPECT_EQ(options.count(), 1);
}

TEST_F(UiFolderDialogTest, DontUseNativeDialogMeansNoDialogAtAll) {
  UiFolderDialog dialog;
  QSignalSpy visible(&dialog, &UiFolderDialogBase::visibleChanged);
  dialog.setOptions(QFileDialogOptions::DontUseNativeDialog);
  dialog.open();
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(dialog.handle(), nullptr);
  EXPECT_EQ(visible.count(), 0);
  EXPECT_EQ(shownStandIn(), nullptr);
}

TEST_F(UiFolderDialogTest, ParentWindowComesFromTheEnclosingItemUnlessGiven) {
  QQmlEngine engine;
  QQmlComponent component(&engine);
  component.setData(R"(
    import QtQuick 2.15
    import QtQuick.Window 2.15
    import UiFolderDialog 1.0
    Window {
      property alias inItem: iInItem
      property alias given: iGiven
      Window { id: iOther; objectName: "other" }
      Item {
        UiFolderDialog { id: iInItem }
        UiFolderDialog { id: iGiven; parentWindow: iOther }
      }
    })",
                    QUrl());
  std::unique_ptr<QObject> root(component.create());
  ASSERT_NE(root, nullptr) << component.errorString().toStdString();
  auto* window = qobject_cast<QWindow*>(root.get());
  auto* inItem = root->property("inItem").value<UiFolderDialog*>();
  auto* given = root->property("given").value<UiFolderDialog*>();
  ASSERT_TRUE(window && inItem && given);
  EXPECT_EQ(inItem->parentWindow(), window);
  EXPECT_EQ(given->parentWindow()->objectName(), QStringLiteral("other"));
}

TEST_F(UiFolderDialogTest, TheStandInDialogPicksAFolderAsAUserDoes) {
  QTemporaryDir dir;
  ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("Screenshots")));
  const QString chosen = QDir(dir.path()).filePath(QStringLiteral("Screenshots"));

  QQuickWindow parent;
  parent.resize(640, 480);
  ASSERT_TRUE(lkvtest::uiShowAndWait(&parent));
  UiFolderDialog dialog;
  dialog.setParentWindow(&parent);
  dialog.setTitle(QStringLiteral("Choose the media folder"));
  dialog.setFolder(QUrl::fromLocalFile(dir.path()));
  QSignalSpy accepted(&dialog, &UiFolderDialogBase::accepted);
  QSignalSpy folderChanged(&dialog, &UiFolderDialog::folderChanged);

  dialog.open();
  ASSERT_TRUE(dialog.isVisible());
  QFileDialog* widget = shownStandIn();
  ASSERT_NE(widget, nullptr);
  EXPECT_EQ(widget->fileMode(), QFileDialog::Directory);
  EXPECT_EQ(widget->windowTitle(), QStringLiteral("Choose the media folder"));
  EXPECT_EQ(QDir(widget->directory()).canonicalPath(), QDir(dir.path()).canonicalPath());
  EXPECT_TRUE(QTest::qWaitForWindowExposed(widget));
  // The user types the folder's name into the dialog's name field.
  auto* nameEdit = widget->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  ASSERT_NE(nameEdit, nullptr);
  QTest::keyClicks(nameEdit, QStringLiteral("Screenshots"));
  QTest::qWait(200);
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(widget->grab().toImage(), QStringLiteral("folder_dialog_stand_in")).empty());

  QMetaObject::invokeMethod(widget, "accept");  // the user's "Choose"
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(accepted.count(), 1);
  EXPECT_EQ(folderChanged.count(), 1);
  EXPECT_EQ(QDir(dialog.folder().toLocalFile()).canonicalPath(), QDir(chosen).canonicalPath());
  EXPECT_EQ(dialog.result(), 1);

  // Cancelling rejects and keeps the folder.
  QSignalSpy rejected(&dialog, &UiFolderDialogBase::rejected);
  dialog.open();
  ASSERT_NE(shownStandIn(), nullptr);
  shownStandIn()->reject();
  EXPECT_EQ(rejected.count(), 1);
  EXPECT_EQ(QDir(dialog.folder().toLocalFile()).canonicalPath(), QDir(chosen).canonicalPath());
}

// A file dialog given no folder starts in the user's home folder, not in the program's working folder,
// and after a choice in the folder the user chose in: Qt's labs file dialog (the import's "Select
// files", the APK picker) and the folder dialog alike.
TEST_F(UiFolderDialogTest, ADialogWithNoFolderStartsInTheUsersFolderNotTheWorkingOne) {
  QTemporaryDir working, home, chosen;
  ASSERT_TRUE(QFile(QDir(chosen.path()).filePath(QStringLiteral("one.json"))).open(QIODevice::WriteOnly));
  const QString oldWorking = QDir::currentPath();
  const QByteArray oldHome = qgetenv("HOME");
  ASSERT_TRUE(QDir::setCurrent(working.path()));
  qputenv("HOME", home.path().toUtf8());
  struct Restore {
    QString working;
    QByteArray home;
    ~Restore() {
      QDir::setCurrent(working);
      qputenv("HOME", home);
    }
  } restore{oldWorking, oldHome};
  const auto canonical = [](const QString& path) { return QDir(path).canonicalPath().toStdString(); };

  QQmlEngine engine;
  QQmlComponent component(&engine);
  component.setData(R"qml(
    import QtQml 2.15
    import Qt.labs.platform 1.1 as Platform
    Platform.FileDialog { title: "Select files"; fileMode: Platform.FileDialog.OpenFiles })qml",
                    QUrl());
  const auto shown = [] {
    QFileDialog* dialog = nullptr;
    lkvtest::waitUntil([&] {
      QCoreApplication::processEvents();
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) dialog = d;
      return dialog != nullptr;
    }, 10000);
    return dialog;
  };
  std::unique_ptr<QObject> first(component.create());
  ASSERT_NE(first, nullptr) << component.errorString().toStdString();
  QMetaObject::invokeMethod(first.get(), "open");
  QFileDialog* dialog = shown();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(canonical(dialog->directory().path()), canonical(home.path()));
  // The user goes to another folder and types a file's name there.
  dialog->setDirectory(chosen.path());
  auto* nameEdit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  ASSERT_NE(nameEdit, nullptr);
  nameEdit->setText(QStringLiteral("one.json"));
  QMetaObject::invokeMethod(dialog, "accept");
  ASSERT_TRUE(lkvtest::waitUntil([&] {
    QCoreApplication::processEvents();
    return !dialog->isVisible();
  }, 10000));

  std::unique_ptr<QObject> second(component.create());
  QMetaObject::invokeMethod(second.get(), "open");
  dialog = shown();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(canonical(dialog->directory().path()), canonical(chosen.path()))
      << "home " << canonical(home.path()) << ", working " << canonical(working.path());
  QMetaObject::invokeMethod(second.get(), "close");

  QQuickWindow parent;
  parent.resize(640, 480);
  ASSERT_TRUE(lkvtest::uiShowAndWait(&parent));
  UiFolderDialog folders;
  folders.setParentWindow(&parent);
  folders.open();
  ASSERT_NE(shownStandIn(), nullptr);
  EXPECT_EQ(canonical(shownStandIn()->directory().path()), canonical(chosen.path()));
  shownStandIn()->reject();
}

// The APK picker as the player makes it (Qt's labs file dialog, which is the widget file dialog here),
// at its own size under a window manager, on the screen the program runs with (LKV_XVFB_SCREEN: 1920x1080
// and 1366x768): its list's sizes, types and dates show whole. The files' dates are the widest texts the
// locale's format makes (every month, the 28th, a time with two-digit hours), each column's width must
// hold the widest text shown in it with the cell's margins, and the name takes what is left.
TEST_F(UiFolderDialogTest, TheApkPickerShowsItsDatesWhole) {
  const std::string rc = QDir::temp().filePath(QStringLiteral("lkv-apk-openbox-%1.xml")).arg(getpid()).toStdString();
  {
    QFile file(QString::fromStdString(rc));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"(<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc"><keyboard></keyboard><mouse></mouse></openbox_config>
)");
  }
  const char* openboxArgv[] = {"openbox", "--sm-disable", "--config-file", rc.c_str(), nullptr};
  const pid_t openbox = lkvtest::spawnGuarded("/usr/bin/openbox", const_cast<char* const*>(openboxArgv), environ,
                                              -1, -1, false);
  ASSERT_GT(openbox, 0);
  struct EndOpenbox {
    pid_t pid;
    std::string rc;
    ~EndOpenbox() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      QFile::remove(QString::fromStdString(rc));
    }
  } endOpenbox{openbox, rc};
  ASSERT_TRUE(lkvtest::xdoWaitForWindowManager(30000));

  QTemporaryDir dir;
  QStringList names{QStringLiteral("a-much-longer-name-of-an-app-package-to-install.apk")};
  QList<QDateTime> dates{QDateTime(QDate(2026, 12, 16), QTime(20, 12, 57))};
  for (int month = 1; month <= 12; ++month) {
    names << QStringLiteral("app-%1.apk").arg(month, 2, 10, QLatin1Char('0'));
    dates << QDateTime(QDate(2026, month, 28), QTime(month % 2 ? 20 : 10, 58, 58));
  }
  for (int k = 0; k < names.size(); ++k) {
    QFile file(QDir(dir.path()).filePath(names[k]));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(k * 1000, 'P'));
    ASSERT_TRUE(file.flush());  // else the write at the close would date the file now
    ASSERT_TRUE(file.setFileTime(dates[k], QFileDevice::FileModificationTime));
  }

  // Qt's file dialogs keep their list's column state in the user's settings and take it back at the next
  // dialog: a state another program's dialog left there must not decide what this one shows.
  QTemporaryDir settings;
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());

  QQmlEngine engine;
  QQmlComponent component(&engine);
  component.setData(R"qml(
    import QtQml 2.15
    import Qt.labs.platform 1.1 as Platform
    Platform.FileDialog {
      title: "Install APK"
      nameFilters: ["APK files (*.apk)"]
    })qml",
                    QUrl());
  std::unique_ptr<QObject> picker(component.create());
  ASSERT_NE(picker, nullptr) << component.errorString().toStdString();
  picker->setProperty("folder", QUrl::fromLocalFile(dir.path()));
  QMetaObject::invokeMethod(picker.get(), "open");

  QFileDialog* dialog = nullptr;
  QTreeView* list = nullptr;
  // Shown, framed by the window manager, and the folder's files read (the model reads the folder on a
  // thread of its own and adds the rows as they come).
  ASSERT_TRUE(lkvtest::waitUntil([&] {
    QCoreApplication::processEvents();
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) dialog = d;
    list = dialog ? dialog->findChild<QTreeView*>(QStringLiteral("treeView")) : nullptr;
    return list && list->isVisible() && dialog->windowHandle() && dialog->windowHandle()->isExposed() &&
           dialog->frameGeometry() != dialog->geometry() && list->model()->rowCount(list->rootIndex()) == names.size();
  }, 30000)) << (dialog ? "the dialog's list lacks files" : "no dialog shown");
  ASSERT_TRUE(lkvtest::waitUntil([&] {
    QCoreApplication::processEvents();
    return !list->model()->index(0, 3, list->rootIndex()).data().toString().isEmpty();
  }, 10000));
  QTest::qWait(100);

  QHeaderView* header = list->header();
  const int margins = 2 * (list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list) + 1);
  const QFontMetrics metrics = list->fontMetrics();
  for (int column = 1; column < header->count(); ++column) {
    if (header->isSectionHidden(column)) continue;
    QString widest;
    for (int row = 0; row < names.size(); ++row) {
      const QString text = list->model()->index(row, column, list->rootIndex()).data().toString();
      if (metrics.horizontalAdvance(text) > metrics.horizontalAdvance(widest)) widest = text;
    }
    EXPECT_GE(header->sectionSize(column), metrics.horizontalAdvance(widest) + margins)
        << "\"" << widest.toStdString() << "\" is cut in column " << column;
  }
  // The name column keeps the room the others leave: the list needs no sideways scrolling.
  EXPECT_LE(header->length(), list->viewport()->width());

  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  const QString size = QStringLiteral("%1x%2").arg(screen.width()).arg(screen.height());
  EXPECT_FALSE(lkvtest::uiGrabScreen(dialog->frameGeometry(), QStringLiteral("file_dialog_apk_") + size).isNull());
  QMetaObject::invokeMethod(picker.get(), "close");
}

}  // namespace
