// The images of the resource: every file drawn from assets.list exists in each of its states and reads
// at the sizes the controls show it, and every asset name that a QML file of the resource names has its
// file.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QRegularExpression>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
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

// The files each kind of assets.list line stands for.
std::vector<QString> uiAssetFilesOfKind(const QString& name, const std::string& kind) {
  if (kind == "image") return {name + ".svg"};
  if (kind == "hover") return {name + ".svg", name + "_hover.svg"};
  if (kind == "button") return {name + ".svg", name + "_hover.svg", name + "_click.svg"};
  if (kind == "check") return {name + "On.svg", name + "Off.svg", name + "On_hover.svg", name + "Off_hover.svg"};
  if (kind == "jpeg") return {name + ".jpg"};
  if (kind == "png") return {name + ".png"};
  return {};
}

// Every drawing of the list, in every state, at the smallest size a control shows it (the list's
// "@<pixels>", else 16: a spin box's arrows at 8, a toast's close cross at 12, the top bar's window
// buttons at 16) and at 24, loaded as the interface loads them (the SVG drawn at that size): what it
// draws spans most of its box and is more than a dot.
TEST(UiAssets, EveryListedImageExistsInEachStateAndFillsItsBox) {
  lkvtest::uiTestApp();
  uiInit();
  std::ifstream list(LKV_ASSETS_LIST);
  ASSERT_TRUE(list) << LKV_ASSETS_LIST;
  // Drawing them makes Qt say nothing (a warning would reach the player's log each time one is drawn).
  static QStringList warnings;
  warnings.clear();
  const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
    warnings << text;
  });
  int drawings = 0;
  for (std::string text; std::getline(list, text);) {
    text.erase(std::min(text.find('#'), text.size()));
    std::istringstream fields(text);
    std::string name, kind, field;
    if (!(fields >> name >> kind)) continue;
    // The smallest size a control shows it at: "@<pixels>" on its line, else 16.
    int smallest = 16;
    while (fields >> field)
      if (field[0] == '@') smallest = std::stoi(field.substr(1));
    const std::vector<QString> files = uiAssetFilesOfKind(QString::fromStdString(name), kind);
    ASSERT_FALSE(files.empty()) << name << ": kind " << kind;
    for (const QString& file : files) {
      const QString path = ":/qrcAssets/" + file;
      ASSERT_TRUE(QFile::exists(path)) << path.toStdString();
      if (!file.endsWith(QLatin1String(".svg"))) continue;
      ++drawings;
      for (const int box : {smallest, 24}) {
        QImageReader reader(path);
        reader.setScaledSize(QSize(box, box));
        const QImage image = reader.read().convertToFormat(QImage::Format_ARGB32);
        ASSERT_FALSE(image.isNull()) << path.toStdString();
        int left = box, right = -1, top = box, bottom = -1, solid = 0;
        for (int y = 0; y < box; ++y)
          for (int x = 0; x < box; ++x) {
            const int alpha = qAlpha(image.pixel(x, y));
            if (alpha >= 96) {
              left = std::min(left, x);
              right = std::max(right, x);
              top = std::min(top, y);
              bottom = std::max(bottom, y);
            }
            solid += alpha >= 160;
          }
        const int span = right < 0 ? 0 : std::max(right - left, bottom - top) + 1;
        EXPECT_GE(span * 10, box * 6) << file.toStdString() << " at " << box << " px spans " << span << " px";
        EXPECT_GE(solid * 25, box * box) << file.toStdString() << " at " << box << " px: " << solid << " solid pixels";
      }
    }
  }
  EXPECT_GT(drawings, 250);
  qInstallMessageHandler(previous);
  EXPECT_TRUE(warnings.isEmpty()) << warnings.join("\n").toStdString();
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
  // Rows of an image and a text (a pImageAsset, or the asset of a menu's model row beside its text) show
  // the "_hover" image while hovered.
  const QRegularExpression row(R"((?:\bpImageAsset\s*:|\btext\s*:.*\basset\s*:)\s*"([A-Za-z0-9_]+)\")");
  int rows = 0;
  for (QDirIterator it(":/", {"*.qml"}); it.hasNext();) {
    const QString path = it.next();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    for (auto match = row.globalMatch(QString::fromUtf8(file.readAll())); match.hasNext();) {
      const QString name = match.next().captured(1);
      EXPECT_TRUE(QFile::exists(":/qrcAssets/" + name + "_hover.svg")) << name.toStdString() << "_hover, for " << path.toStdString();
      ++rows;
    }
  }
  EXPECT_GT(rows, 5);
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
