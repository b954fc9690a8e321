// The images of the resource: every file drawn from assets.list renders, and every asset name that a
// QML file of the resource names literally has its file.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QRegularExpression>

#include <algorithm>
#include <vector>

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
  // Pictures a QML file names by their resource path.
  const QRegularExpression path(R"(qrc:/(qrcAssets/[A-Za-z0-9_]+\.(png|svg|jpg)))");
  int paths = 0;
  for (QDirIterator it(":/", {"*.qml", "*.js"}, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
    const QString file = it.next();
    if (file.startsWith(QLatin1String(":/qt-project.org"))) continue;
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << file.toStdString();
    for (auto match = path.globalMatch(QString::fromUtf8(f.readAll())); match.hasNext();) {
      const QString name = match.next().captured(1);
      EXPECT_TRUE(QFile::exists(":/" + name)) << name.toStdString() << " named in " << file.toStdString();
      ++paths;
    }
  }
  EXPECT_GT(paths, 5);
}

// The pictures of keys and controls that the key overlay and the editor share: small drawings on a
// transparent ground (the chips and the game show through), one of its own per key.
TEST(UiAssets, KeyPicturesAreDrawingsOfTheirOwnOnAClearGround) {
  lkvtest::uiTestApp();
  uiInit();
  const char* names[] = {"Imap_Up", "Imap_Down", "Imap_Left", "Imap_Right", "Imap_GamepadDpadUp",
                         "Imap_GamepadDpadDown", "Imap_GamepadDpadLeft", "Imap_GamepadDpadRight", "Imap_MouseLButton",
                         "Imap_MouseRButton", "Imap_MouseMButton", "Imap_MOBADpad", "overlay_left_arrow",
                         "overlay_right_arrow", "overlay_keyboard", "overlay_mouse"};
  std::vector<QImage> seen;
  for (const char* name : names) {
    const QImage image(QStringLiteral(":/qrcAssets/%1.png").arg(QLatin1String(name)));
    ASSERT_FALSE(image.isNull()) << name;
    EXPECT_LE(std::max(image.width(), image.height()), 160) << name;
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << name << ": the corner shows through";
    int drawn = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) drawn += qAlpha(image.pixel(x, y)) == 255;
    EXPECT_GT(drawn, image.width() * image.height() / 20) << name;
    for (const QImage& other : seen) EXPECT_NE(image, other) << name;
    seen.push_back(image);
  }
}

}  // namespace
