// The folder dialog and its native dialog base on a virtual display: result and signal rules, one open
// at a time, the folder properties, the parent window found on completion, and the widget folder
// dialog that stands in for the platform's, driven as a user would (screenshot under
// build/artifacts/ui/). Runs with a QApplication: the stand-in is a widget dialog.
#include <gtest/gtest.h>

#include <QApplication>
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

#include "ui/ui.h"
#include "ui/ui_folder_dialog.h"
#include "ui_test_support.h"
#include "wait_until.h"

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

// A widget file dialog (the APK picker's, when the platform has none of its own) shows its list's dates
// and sizes whole: those columns are as wide as their texts, the name takes the rest.
TEST_F(UiFolderDialogTest, AFileDialogShowsItsDatesWhole) {
  QTemporaryDir dir;
  for (const char* name : {"game.apk", "a-much-longer-name-of-an-app-package-to-install.apk"}) {
    QFile file(QDir(dir.path()).filePath(QString::fromLatin1(name)));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("PK");
  }
  QFileDialog dialog(nullptr, QStringLiteral("Install APK"), dir.path(), QStringLiteral("APK files (*.apk)"));
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setViewMode(QFileDialog::Detail);
  // The size a window manager may give it at first, narrower than the columns' own widths.
  dialog.resize(440, 380);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  auto* list = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
  ASSERT_NE(list, nullptr);
  // The folder is read on a thread of the dialog's model: wait for its two files.
  ASSERT_TRUE(lkvtest::waitUntil([&] {
    QCoreApplication::processEvents();
    return list->model()->rowCount(list->rootIndex()) == 2;
  }, 10000));
  QCoreApplication::processEvents();
  QHeaderView* header = list->header();
  // Each shown text of the size, type and date columns, with the cell's margins, fits its column.
  for (int column = 1; column < header->count(); ++column) {
    if (header->isSectionHidden(column)) continue;
    for (int row = 0; row < 2; ++row) {
      const QString text = list->model()->index(row, column, list->rootIndex()).data().toString();
      EXPECT_GE(header->sectionSize(column), list->fontMetrics().horizontalAdvance(text) + 6)
          << "\"" << text.toStdString() << "\" is cut";
    }
  }
  EXPECT_FALSE(lkvtest::uiSaveScreenshot(dialog.grab().toImage(), QStringLiteral("file_dialog_apk")).empty());
  dialog.reject();
}

}  // namespace
