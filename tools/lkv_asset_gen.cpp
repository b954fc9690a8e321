// Draws the images of the program's resource: one small SVG per asset name and state that
// src/res/assets.list names, and the Qt resource file that lists them under "qrcAssets/".
//
//   lkv-asset-gen <assets.list> <output folder> <icon theme folder> <icon theme licence file>
//
// An asset whose list line names an icon of the theme ("<name> <kind> <icon>") is that icon's symbolic
// SVG ("<icon>-symbolic.svg" in a folder under the theme's scalable/), replayed through Qt SVG into a
// vector drawing that fills its box alike for every icon, in the colour of each state; the others are
// glyphs drawn here. Every drawing stays a vector drawing, so the interface draws it at the size its
// control shows it. The theme's licence is copied beside
// the images as qrcAssets/icon-theme-copyright.txt and ships in the resource with them.
//
// Writes <output folder>/qrcAssets/<file>.svg (<file>.jpg for pictures) and <output folder>/lkv_assets.qrc. A file whose content
// would not change is left untouched, so a rebuild recompiles nothing. Exits 1 with a message naming
// the line on a malformed list (unknown kind, a name that is not one path component, a repeated file,
// an icon the theme lacks or Qt SVG cannot draw).
#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QRadialGradient>
#include <QSvgGenerator>
#include <QSvgRenderer>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Colours of the theme the placeholders take theirs from.
constexpr const char* kNormal = "#B6B8CD";   // primary20
constexpr const char* kHover = "#F7FAFF";    // primary10
constexpr const char* kClick = "#1A90FF";    // accentNormal
constexpr const char* kAccentHover = "#2EA4FF";
constexpr const char* kWarning = "#FFB54D";
constexpr const char* kTrack = "#565977";    // primary40
constexpr const char* kTrackHover = "#7F82A0";

enum class State { Normal, Hover, Click };

struct AssetFile {
  std::string file;  // file name without ".svg"
  std::string base;  // the asset name of the list line
  State state = State::Normal;
  int on = -1;       // check kind: 1 "On", 0 "Off"; -1 for the other kinds
  bool picture = false;  // a JPEG picture rather than an SVG drawing
  bool png = false;      // a picture saved as PNG (a name the program asks for with ".png")
  std::string icon;      // the theme's SVG file drawn for it; empty for a glyph drawn here
  std::string extension() const { return png ? ".png" : picture ? ".jpg" : ".svg"; }
};


bool contains(const std::string& text, const char* word) { return text.find(word) != std::string::npos; }

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The colour of a line drawing: a colouring suffix of the name wins, else the state's colour.
std::string strokeColour(const AssetFile& a) {
  if (endsWith(a.base, "_white")) return "#FFFFFF";
  if (endsWith(a.base, "_bright")) return kHover;
  if (endsWith(a.base, "_normal")) return kNormal;
  if (endsWith(a.base, "_colored")) {
    if (contains(a.base, "Warning")) return kWarning;
    if (contains(a.base, "Error")) return "#EB553E";
    return kClick;
  }
  // Images that show in a colour of their own whatever the state.
  if (endsWith(a.base, "Color")) return kClick;
  if (contains(a.base, "Yellow")) return kWarning;
  switch (a.state) {
    case State::Hover: return kHover;
    case State::Click: return kClick;
    default: return kNormal;
  }
}

std::string svg(int w, int h, const std::string& body) {
  std::ostringstream out;
  out << "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"" << w << "\" height=\"" << h << "\" viewBox=\"0 0 " << w
      << ' ' << h << "\">\n"
      << body << "</svg>\n";
  return out.str();
}

std::string line(const std::string& d, const std::string& colour, double width) {
  std::ostringstream out;
  out << "  <path d=\"" << d << "\" fill=\"none\" stroke=\"" << colour << "\" stroke-width=\"" << width
      << "\" stroke-linecap=\"round\" stroke-linejoin=\"round\"/>\n";
  return out.str();
}

std::string pngBytes(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, "PNG")) return {};
  return bytes.toStdString();
}

// The pictures of keys and controls that the key overlay and the editor share (the arrow keys, the
// gamepad's D-pad, the mouse buttons, the MOBA pad, the rotate arrows, the free look's keyboard and
// mouse): light line drawings on a transparent ground, at twice or more the size they are shown at, so
// they read on the dark key chips and over the game. Empty for any other name.
std::string keyPicture(const AssetFile& a) {
  const std::string& n = a.base;
  const QColor light(kHover), accent(kClick), shade(8, 10, 31, 150);
  const auto pen = [&](QPainter& p, const QColor& c, double w) {
    p.setPen(QPen(c, w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  };
  const auto canvas = [](int w, int h) {
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
  };
  // The direction a name ends with: 0 up, 1 right, 2 down, 3 left; -1 for none.
  const auto direction = [&]() {
    if (endsWith(n, "Up")) return 0;
    if (endsWith(n, "Right")) return 1;
    if (endsWith(n, "Down")) return 2;
    if (endsWith(n, "Left")) return 3;
    return -1;
  };
  // A mouse seen from above, w x h, with one of its buttons ("L", "R", "M") filled; "" for none.
  const auto mouse = [&](QPainter& p, QRectF body, const std::string& button) {
    const double r = body.width() / 2;
    QPainterPath shape;
    shape.addRoundedRect(body, r, r);
    p.fillPath(shape, shade);
    const double split = body.top() + body.height() * 0.42;
    if (button == "L" || button == "R") {
      QPainterPath half;
      const QRectF side = button == "L" ? QRectF(body.left(), body.top(), body.width() / 2, split - body.top())
                                        : QRectF(body.center().x(), body.top(), body.width() / 2, split - body.top());
      half.addRect(side);
      p.fillPath(shape.intersected(half), accent);
    }
    pen(p, light, body.width() / 10);
    p.drawPath(shape);
    p.drawLine(QPointF(body.left(), split), QPointF(body.right(), split));
    p.drawLine(QPointF(body.center().x(), body.top()), QPointF(body.center().x(), split));
    const QRectF wheel(body.center().x() - body.width() / 12, body.top() + body.height() * 0.12, body.width() / 6,
                       body.height() * 0.18);
    p.setBrush(button == "M" ? accent : light);
    p.drawRoundedRect(wheel, wheel.width() / 2, wheel.width() / 2);
    p.setBrush(Qt::NoBrush);
  };

  QImage image;
  if (n.rfind("Imap_Mouse", 0) == 0) {
    // 15 x 19 on the chip.
    image = canvas(60, 76);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    mouse(p, QRectF(6, 4, 48, 68), std::string(1, n[std::string("Imap_Mouse").size()]));
  } else if (n.rfind("Imap_GamepadDpad", 0) == 0) {
    // The gamepad's cross, the arm of the key filled.
    image = canvas(64, 64);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath cross;
    cross.addRoundedRect(QRectF(22, 4, 20, 56), 4, 4);
    cross.addRoundedRect(QRectF(4, 22, 56, 20), 4, 4);
    cross = cross.simplified();
    p.fillPath(cross, shade);
    const QRectF arms[] = {{22, 4, 20, 18}, {42, 22, 18, 20}, {22, 42, 20, 18}, {4, 22, 18, 20}};
    QPainterPath arm;
    arm.addRect(arms[direction()]);
    p.fillPath(cross.intersected(arm), accent);
    pen(p, light, 4);
    p.drawPath(cross);
  } else if (n == "Imap_MOBADpad") {
    // 65 x 65 on the screen: a ring, the hero's stick in its middle and four marks for the directions.
    image = canvas(130, 130);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(shade);
    pen(p, light, 6);
    p.drawEllipse(QPointF(65, 65), 58, 58);
    p.setBrush(accent);
    pen(p, light, 4);
    p.drawEllipse(QPointF(65, 65), 20, 20);
    p.setBrush(light);
    p.setPen(Qt::NoPen);
    for (int k = 0; k < 4; ++k) {
      p.save();
      p.translate(65, 65);
      p.rotate(90.0 * k);
      p.drawPolygon(QPolygonF({QPointF(0, -50), QPointF(-9, -38), QPointF(9, -38)}));
      p.restore();
    }
  } else if (n == "overlay_left_arrow" || n == "overlay_right_arrow") {
    // A round arrow: counter-clockwise for the left one, clockwise for the right one.
    image = canvas(48, 48);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const bool clockwise = n == "overlay_right_arrow";
    if (!clockwise) p.setTransform(QTransform(-1, 0, 0, 1, 48, 0));
    pen(p, light, 5);
    p.drawArc(QRectF(8, 8, 32, 32), 150 * 16, -240 * 16);
    // From the upper left over the top and round to the bottom; the head there points on, to the left.
    p.setBrush(light);
    p.setPen(Qt::NoPen);
    p.drawPolygon(QPolygonF({QPointF(13, 40), QPointF(26, 31), QPointF(26, 49)}));
  } else if (n == "overlay_keyboard") {
    // A keyboard with its arrow keys lit, for a free look moved by keys.
    image = canvas(128, 128);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF body(8, 36, 112, 56);
    p.setBrush(shade);
    pen(p, light, 4);
    p.drawRoundedRect(body, 8, 8);
    p.setPen(Qt::NoPen);
    for (int row = 0; row < 3; ++row)
      for (int col = 0; col < 8; ++col) {
        const bool arrow = (row == 1 && col == 6) || (row == 2 && col >= 5 && col <= 7);
        p.setBrush(arrow ? accent : light);
        p.drawRoundedRect(QRectF(16 + col * 12.5, 44 + row * 14, 9, 10), 2, 2);
      }
    p.setBrush(light);
    p.drawRoundedRect(QRectF(28, 86 - 0.5, 56, 2.5), 1, 1);
  } else if (n == "overlay_mouse") {
    // 32 x 30 on the screen: the mouse that looks around while its key is held.
    image = canvas(64, 60);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    mouse(p, QRectF(14, 4, 36, 52), "");
  } else if (n.rfind("Imap_", 0) == 0 && direction() >= 0) {
    // An arrow key: an arrow pointing its way.
    image = canvas(64, 64);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(32, 32);
    p.rotate(90.0 * direction());
    pen(p, light, 7);
    p.drawLine(QPointF(0, 22), QPointF(0, -14));
    p.setBrush(light);
    p.setPen(Qt::NoPen);
    p.drawPolygon(QPolygonF({QPointF(0, -26), QPointF(-16, -6), QPointF(16, -6)}));
  } else {
    return {};
  }
  return pngBytes(image);
}

// A picture (the boot screen's backgrounds): a dark blue gradient with soft light, as large as a screen
// in the orientation its name says, JPEG-encoded.
std::string picture(const AssetFile& a) {
  if (a.png) {
    if (std::string drawn = keyPicture(a); !drawn.empty()) return drawn;
  }
  const bool portrait = contains(a.base, "Potrait") || contains(a.base, "Portrait");
  QImage image(portrait ? QSize(540, 960) : QSize(960, 540), QImage::Format_RGB32);
  QPainter painter(&image);
  QLinearGradient base(0, 0, image.width(), image.height());
  base.setColorAt(0, QColor("#1B1E38"));
  base.setColorAt(1, QColor("#080A1F"));
  painter.fillRect(image.rect(), base);
  QRadialGradient glow(image.width() * 0.7, image.height() * 0.3, image.width() * 0.6);
  glow.setColorAt(0, QColor(26, 144, 255, 90));
  glow.setColorAt(1, QColor(26, 144, 255, 0));
  painter.fillRect(image.rect(), glow);
  QRadialGradient glow2(image.width() * 0.2, image.height() * 0.8, image.width() * 0.5);
  glow2.setColorAt(0, QColor(108, 72, 106, 110));
  glow2.setColorAt(1, QColor(108, 72, 106, 0));
  painter.fillRect(image.rect(), glow2);
  painter.end();
  if (a.png) return pngBytes(image);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, "JPG", 85)) return {};
  return bytes.toStdString();
}

// The share of its square box that an image's drawing spans, along its longer side: the theme's icons
// leave wide and uneven margins (a close cross spans half of its icon), so each is cut to what it draws
// and scaled to this share, and every icon reads alike at the small sizes the controls show them.
constexpr double kIconShare = 0.75;
constexpr int kIconBox = 24;

// The part of an SVG's canvas that it draws on with at least the given opacity (0 to 255), as fractions
// of the canvas; empty when it draws nothing.
QRectF inkBounds(QSvgRenderer& renderer, int minAlpha) {
  constexpr int kProbe = 512;
  QImage probe(kProbe, kProbe, QImage::Format_ARGB32_Premultiplied);
  probe.fill(Qt::transparent);
  {
    QPainter painter(&probe);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(0, 0, kProbe, kProbe));
  }
  int left = kProbe, top = kProbe, right = -1, bottom = -1;
  for (int y = 0; y < kProbe; ++y)
    for (int x = 0; x < kProbe; ++x)
      if (qAlpha(probe.pixel(x, y)) > minAlpha) {
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
  if (right < 0) return {};
  return QRectF(double(left) / kProbe, double(top) / kProbe, double(right + 1 - left) / kProbe,
                double(bottom + 1 - top) / kProbe);
}

// A theme icon in the colour of its state ("on" states of a name with "Active" in the accent colour),
// kept a vector drawing so that it is drawn sharp at whatever size its control shows it: the icon is
// replayed through Qt SVG into an SVG of the 24-pixel box, cut to what it draws and scaled to
// kIconShare of the box, and every colour it paints with becomes the state's (the theme's symbolic
// icons are drawn in one colour; their opacities stay).
std::string themed(const AssetFile& a) {
  QSvgRenderer renderer(QString::fromStdString(a.icon));
  if (!renderer.isValid()) return {};
  // The share is of the solid drawing; faint parts around it (shadows of a shape, an empty slot) may
  // reach further but stay inside the box.
  const QRectF ink = inkBounds(renderer, 127);
  const QRectF all = inkBounds(renderer, 0);
  if (ink.isEmpty() || all.isEmpty()) return {};
  const bool on = contains(a.base, "Active");
  const std::string colour = !on ? strokeColour(a) : a.state == State::Hover ? kAccentHover : kClick;
  // The whole canvas drawn at this size puts the ink's longer side at the share, its centre in the box's.
  const double canvas = std::min(kIconBox * kIconShare / std::max(ink.width(), ink.height()),
                                 kIconBox * 0.95 / std::max(all.width(), all.height()));
  const QRectF target(kIconBox / 2.0 - all.center().x() * canvas, kIconBox / 2.0 - all.center().y() * canvas, canvas,
                      canvas);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QSvgGenerator generator;
  generator.setOutputDevice(&buffer);
  generator.setSize(QSize(kIconBox, kIconBox));
  generator.setViewBox(QRectF(0, 0, kIconBox, kIconBox));
  {
    QPainter painter(&generator);
    renderer.render(&painter, target);
  }
  std::string text = bytes.toStdString();
  // The drawing without the generator's own frame (its size is in millimetres) and title.
  const size_t open = text.find("<svg");
  const size_t bodyStart = open == std::string::npos ? open : text.find('>', open);
  const size_t bodyEnd = text.rfind("</svg>");
  if (bodyStart == std::string::npos || bodyEnd == std::string::npos || bodyEnd < bodyStart) return {};
  std::string body = text.substr(bodyStart + 1, bodyEnd - bodyStart - 1);
  body = std::regex_replace(body, std::regex("<title>[^<]*</title>|<desc>[^<]*</desc>"), "");
  // The generator writes the painter's font into every group ("font-size" -1 for none): drawings have no
  // text, and Qt SVG warns about such a size each time it draws one.
  body = std::regex_replace(body, std::regex("\\s*font-(family|size|weight|style)=\"[^\"]*\""), "");
  body = std::regex_replace(body, std::regex("(fill|stroke)=\"#[0-9A-Fa-f]{6}\""), "$1=\"" + colour + "\"");
  return svg(kIconBox, kIconBox, body);
}

std::string drawing(const AssetFile& a) {
  if (!a.icon.empty()) return themed(a);
  const std::string c = strokeColour(a);
  const bool hover = a.state == State::Hover;
  const std::string& n = a.base;
  if (contains(n, "Toggle")) {
    const std::string track = a.on == 1 ? (hover ? kAccentHover : kClick) : (hover ? kTrackHover : kTrack);
    return svg(28, 14,
               "  <rect x=\"0\" y=\"0\" width=\"28\" height=\"14\" rx=\"7\" fill=\"" + track + "\"/>\n" +
                   "  <circle cx=\"" + std::string(a.on == 1 ? "21" : "7") + "\" cy=\"7\" r=\"5\" fill=\"" + kHover +
                   "\"/>\n");
  }
  if (contains(n, "Checkbox")) {
    if (a.on == 1)
      return svg(24, 24,
                 "  <rect x=\"1.5\" y=\"1.5\" width=\"21\" height=\"21\" rx=\"3\" fill=\"" +
                     std::string(hover ? kAccentHover : kClick) + "\"/>\n" + line("M6 12.5 L10 16.5 L18 8", kHover, 2.5));
    return svg(24, 24,
               "  <rect x=\"2.5\" y=\"2.5\" width=\"19\" height=\"19\" rx=\"3\" fill=\"none\" stroke=\"" + c +
                   "\" stroke-width=\"2\"/>\n");
  }
  if (contains(n, "Radio")) {
    const std::string ring = a.on == 1 ? (hover ? kAccentHover : kClick) : c;
    std::string body = "  <circle cx=\"12\" cy=\"12\" r=\"10\" fill=\"none\" stroke=\"" + ring + "\" stroke-width=\"2\"/>\n";
    if (a.on == 1) body += "  <circle cx=\"12\" cy=\"12\" r=\"5\" fill=\"" + ring + "\"/>\n";
    return svg(24, 24, body);
  }
  // A ring that turns, three quarters of it drawn.
  if (contains(n, "Loader"))
    return svg(24, 24,
               "  <circle cx=\"12\" cy=\"12\" r=\"9\" fill=\"none\" stroke=\"" + c +
                   "\" stroke-opacity=\"0.25\" stroke-width=\"2.5\"/>\n" + line("M12 3 A9 9 0 1 1 3 12", c, 2.5));
  // The player's bars: simple pictograms by the word in the name.
  if (contains(n, "Logo"))
    return svg(24, 24, "  <circle cx=\"12\" cy=\"12\" r=\"10\" fill=\"" + std::string(kClick) + "\"/>\n" +
                           line("M9 7 L9 17 L16 17", kHover, 2.5));
  if (contains(n, "Expand")) return svg(24, 24, line("M13 4 L5 12 L13 20 M20 4 L12 12 L20 20", c, 2));
  if (contains(n, "Collapse")) return svg(24, 24, line("M11 4 L19 12 L11 20 M4 4 L12 12 L4 20", c, 2));
  if (contains(n, "Shake"))
    return svg(24, 24, "  <rect x=\"8\" y=\"4\" width=\"8\" height=\"16\" rx=\"1.5\" fill=\"none\" stroke=\"" + c +
                           "\" stroke-width=\"2\"/>\n" + line("M4.5 8 L3 12 L4.5 16 M19.5 8 L21 12 L19.5 16", c, 1.8));
  // Any other asset: a rounded frame with a dot, transparent in its corners.
  return svg(24, 24, "  <rect x=\"3\" y=\"3\" width=\"18\" height=\"18\" rx=\"4\" fill=\"none\" stroke=\"" + c +
                         "\" stroke-width=\"2\"/>\n  <circle cx=\"12\" cy=\"12\" r=\"3\" fill=\"" + c + "\"/>\n");
}

// The files of one list line.
bool expand(const std::string& name, const std::string& kind, std::vector<AssetFile>& out) {
  auto add = [&](std::string file, State state, int on) { out.push_back({std::move(file), name, state, on, false, false, {}}); };
  if (kind == "jpeg" || kind == "png") {
    add(name, State::Normal, -1);
    out.back().picture = true;
    out.back().png = kind == "png";
  } else if (kind == "image") {
    add(name, State::Normal, -1);
  } else if (kind == "hover") {
    add(name, State::Normal, -1);
    add(name + "_hover", State::Hover, -1);
  } else if (kind == "button") {
    add(name, State::Normal, -1);
    add(name + "_hover", State::Hover, -1);
    add(name + "_click", State::Click, -1);
  } else if (kind == "check") {
    for (int on : {1, 0}) {
      const std::string stem = name + (on ? "On" : "Off");
      add(stem, State::Normal, on);
      add(stem + "_hover", State::Hover, on);
    }
  } else {
    return false;
  }
  return true;
}

// Writes the file only when its content differs from what is there.
bool writeIfChanged(const fs::path& path, const std::string& content) {
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::ostringstream old;
      old << in.rdbuf();
      if (old.str() == content) return true;
    }
  }
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!(out << content)) return false;
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  return !ec;
}

constexpr const char* kLicenceFile = "icon-theme-copyright.txt";

// The symbolic SVG of a theme icon: "<icon>-symbolic.svg" in one of the folders under the theme's
// scalable/ (actions, devices, status and so on); "" when the theme has none.
std::string themeIcon(const fs::path& themeDir, const std::string& icon) {
  std::error_code ec;
  for (const auto& context : fs::directory_iterator(themeDir / "scalable", ec)) {
    const fs::path file = context.path() / (icon + "-symbolic.svg");
    if (fs::is_regular_file(file, ec)) return file.string();
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: lkv-asset-gen <assets.list> <output folder> <icon theme folder> <icon theme licence file>\n";
    return 2;
  }
  const fs::path themeDir = argv[3];
  std::ifstream list(argv[1]);
  if (!list) {
    std::cerr << "lkv-asset-gen: cannot read " << argv[1] << "\n";
    return 1;
  }
  // Asset names become file names: one path component of letters, digits and "_".
  const std::regex nameGrammar("^[A-Za-z0-9_]+$");
  // Theme icons are named like "view-fullscreen".
  const std::regex iconGrammar("^[a-z0-9][a-z0-9-]*$");
  const std::regex sizeGrammar("^@[1-9][0-9]*$");
  std::vector<AssetFile> files;
  std::set<std::string> seen;
  std::string text;
  for (int lineNo = 1; std::getline(list, text); ++lineNo) {
    if (const auto hash = text.find('#'); hash != std::string::npos) text.erase(hash);
    std::istringstream fields(text);
    std::string name, kind, icon, field;
    if (!(fields >> name)) continue;
    fields >> kind;
    // The optional "@<pixels>", the smallest size a control shows the asset at, is for the image test.
    bool wellFormed = !kind.empty() && std::regex_match(name, nameGrammar);
    while (fields >> field) {
      if (std::regex_match(field, sizeGrammar)) continue;
      wellFormed = wellFormed && icon.empty() && std::regex_match(field, iconGrammar);
      icon = field;
    }
    if (!wellFormed) {
      std::cerr << argv[1] << ":" << lineNo << ": expected \"<name> <kind> [<theme icon>] [@<pixels>]\"\n";
      return 1;
    }
    std::string iconFile;
    if (!icon.empty()) {
      iconFile = themeIcon(themeDir, icon);
      if (iconFile.empty()) {
        std::cerr << argv[1] << ":" << lineNo << ": the icon theme " << themeDir << " has no \"" << icon << "\"\n";
        return 1;
      }
    }
    const size_t before = files.size();
    if (!expand(name, kind, files)) {
      std::cerr << argv[1] << ":" << lineNo << ": unknown kind \"" << kind << "\"\n";
      return 1;
    }
    for (size_t i = before; i < files.size(); ++i) {
      files[i].icon = iconFile;
      if (!seen.insert(files[i].file + files[i].extension()).second) {
        std::cerr << argv[1] << ":" << lineNo << ": \"" << files[i].file << files[i].extension() << "\" is listed twice\n";
        return 1;
      }
    }
  }

  const fs::path out = argv[2];
  const fs::path assetDir = out / "qrcAssets";
  std::error_code ec;
  fs::create_directories(assetDir, ec);
  std::ostringstream qrc;
  qrc << "<!DOCTYPE RCC>\n<RCC version=\"1.0\">\n  <qresource prefix=\"/\">\n";
  for (const AssetFile& a : files) {
    const fs::path path = assetDir / (a.file + a.extension());
    const std::string content = a.picture ? picture(a) : drawing(a);
    if (content.empty()) {
      std::cerr << "lkv-asset-gen: cannot draw " << path << (a.icon.empty() ? "" : " from " + a.icon) << "\n";
      return 1;
    }
    if (!writeIfChanged(path, content)) {
      std::cerr << "lkv-asset-gen: cannot write " << path << "\n";
      return 1;
    }
    qrc << "    <file alias=\"qrcAssets/" << a.file << a.extension() << "\">" << path.string() << "</file>\n";
  }
  // The theme's licence beside the images it drew, in the resource with them.
  {
    std::ifstream in(argv[4], std::ios::binary);
    std::ostringstream licence;
    const fs::path path = assetDir / kLicenceFile;
    if (!in || !(licence << in.rdbuf()) || !writeIfChanged(path, licence.str())) {
      std::cerr << "lkv-asset-gen: cannot copy the icon theme's licence " << argv[4] << " to " << path << "\n";
      return 1;
    }
    seen.insert(kLicenceFile);
    qrc << "    <file alias=\"qrcAssets/" << kLicenceFile << "\">" << path.string() << "</file>\n";
  }
  // Files of assets no longer listed go, so the resource never keeps a stale picture.
  for (const auto& entry : fs::directory_iterator(assetDir, ec)) {
    const std::string file = entry.path().filename().string();
    if (!seen.count(file)) fs::remove(entry.path(), ec);
  }
  qrc << "  </qresource>\n</RCC>\n";
  if (!writeIfChanged(out / "lkv_assets.qrc", qrc.str())) {
    std::cerr << "lkv-asset-gen: cannot write " << (out / "lkv_assets.qrc") << "\n";
    return 1;
  }
  return 0;
}
