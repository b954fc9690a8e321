// The images of the resource: every file drawn from assets.list renders, and every asset name that a
// QML file of the resource names literally has its file.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QRegularExpression>

#include "ui/ui.h"
#include "ui_test_support.h"

namespace {

TEST(UiAssets, EveryImageRendersAndItsStatesDiffer) {
  lkvtest::uiTestApp();
  uiInit();
  int files = 0;
  for (QDirIterator it(":/qrcAssets", {"*.svg"}); it.hasNext();) {
    const QString path = it.next();
    const QImage image(path);
    ASSERT_FALSE(image.isNull()) << path.toStdString();
    EXPECT_GT(image.width(), 0) << path.toStdString();
    bool opaque = false;
    for (int y = 0; y < image.height() && !opaque; ++y)
      for (int x = 0; x < image.width() && !opaque; ++x) opaque = qAlpha(image.pixel(x, y)) == 255;
    EXPECT_TRUE(opaque) << path.toStdString();
    ++files;
  }
  EXPECT_GT(files, 40);
  // The placeholders are drawn per state: the variants of one asset differ.
  EXPECT_NE(QImage(":/qrcAssets/CloseIcon.svg"), QImage(":/qrcAssets/CloseIcon_hover.svg"));
  EXPECT_NE(QImage(":/qrcAssets/MediumCheckboxOn.svg"), QImage(":/qrcAssets/MediumCheckboxOff.svg"));
}

TEST(UiAssets, EveryAssetNamedInTheQmlFilesExists) {
  lkvtest::uiTestApp();
  uiInit();
  // asset: "X", iconAsset: "X", pImageAsset: "X", indicatorAsset: "X" and the like. Names of check
  // boxes, radio buttons and switches come with "On" and "Off".
  const QRegularExpression named(R"(\b\w*[aA]sset\s*:\s*"([A-Za-z0-9_]+)\")");
  int names = 0;
  for (QDirIterator it(":/", {"*.qml"}); it.hasNext();) {
    const QString path = it.next();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    const QString text = QString::fromUtf8(file.readAll());
    for (auto match = named.globalMatch(text); match.hasNext();) {
      const QString name = match.next().captured(1);
      const bool plain = QFile::exists(":/qrcAssets/" + name + ".svg");
      const bool checkable = QFile::exists(":/qrcAssets/" + name + "On.svg") && QFile::exists(":/qrcAssets/" + name + "Off.svg");
      EXPECT_TRUE(plain || checkable) << name.toStdString() << " named in " << path.toStdString();
      ++names;
    }
  }
  EXPECT_GT(names, 5);
}

}  // namespace
