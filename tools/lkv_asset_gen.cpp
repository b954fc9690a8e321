// Draws the placeholder images of the program's resource: one small SVG per asset name and state that
// src/res/assets.list names, and the Qt resource file that lists them under "qrcAssets/".
//
//   lkv-asset-gen <assets.list> <output folder>
//
// Writes <output folder>/qrcAssets/<file>.svg (<file>.jpg for pictures) and <output folder>/lkv_assets.qrc. A file whose content
// would not change is left untouched, so a rebuild recompiles nothing. Exits 1 with a message naming
// the line on a malformed list (unknown kind, a name that is not one path component, a repeated file).
#include <QBuffer>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>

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
    if (contains(a.base, "Warning")) return "#FFB54D";
    if (contains(a.base, "Error")) return "#EB553E";
    return kClick;
  }
  switch (a.state) {
    case State::Hover: return kHover;
    case State::Click: return kClick;
    default: return kNormal;
  }
}

std::string svg(int w, int h, const std::string& body) {
  std::ostringstream out;
  out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << w << "\" height=\"" << h << "\" viewBox=\"0 0 " << w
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

// A picture (the boot screen's backgrounds): a dark blue gradient with soft light, as large as a screen
// in the orientation its name says, JPEG-encoded.
std::string picture(const AssetFile& a) {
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
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  if (!(a.png ? image.save(&buffer, "PNG") : image.save(&buffer, "JPG", 85))) return {};
  return bytes.toStdString();
}

std::string drawing(const AssetFile& a) {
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
  if (contains(n, "Close")) return svg(24, 24, line("M6 6 L18 18 M18 6 L6 18", c, 2.5));
  if (contains(n, "Loader"))
    return svg(24, 24,
               "  <circle cx=\"12\" cy=\"12\" r=\"9\" fill=\"none\" stroke=\"" + c +
                   "\" stroke-opacity=\"0.25\" stroke-width=\"2.5\"/>\n" + line("M12 3 A9 9 0 0 1 21 12", c, 2.5));
  if (contains(n, "Arrow")) {
    const char* d = contains(n, "Up")     ? "M6 15 L12 9 L18 15"
                    : contains(n, "Down") ? "M6 9 L12 15 L18 9"
                    : contains(n, "Left") ? "M15 6 L9 12 L15 18"
                                          : "M9 6 L15 12 L9 18";
    return svg(24, 24, line(d, c, 2.5));
  }
  if (contains(n, "Warning"))
    return svg(24, 24, line("M12 3 L22 20 L2 20 Z", c, 2) + line("M12 9 L12 14", c, 2) +
                           "  <circle cx=\"12\" cy=\"17\" r=\"1.2\" fill=\"" + c + "\"/>\n");
  if (contains(n, "Error"))
    return svg(24, 24, "  <circle cx=\"12\" cy=\"12\" r=\"10\" fill=\"none\" stroke=\"" + c + "\" stroke-width=\"2\"/>\n" +
                           line("M8.5 8.5 L15.5 15.5 M15.5 8.5 L8.5 15.5", c, 2));
  if (contains(n, "Info"))
    return svg(24, 24, "  <circle cx=\"12\" cy=\"12\" r=\"10\" fill=\"none\" stroke=\"" + c + "\" stroke-width=\"2\"/>\n" +
                           line("M12 11 L12 17", c, 2) + "  <circle cx=\"12\" cy=\"7.5\" r=\"1.2\" fill=\"" + c + "\"/>\n");
  // The player's bars: simple pictograms by the word in the name.
  if (contains(n, "Logo"))
    return svg(24, 24, "  <circle cx=\"12\" cy=\"12\" r=\"10\" fill=\"" + std::string(kClick) + "\"/>\n" +
                           line("M9 7 L9 17 L16 17", kHover, 2.5));
  if (contains(n, "Minimize")) return svg(24, 24, line("M6 12 L18 12", c, 2));
  if (contains(n, "Maximize"))
    return svg(24, 24, "  <rect x=\"6\" y=\"6\" width=\"12\" height=\"12\" fill=\"none\" stroke=\"" + c +
                           "\" stroke-width=\"2\"/>\n");
  if (contains(n, "Restore"))
    return svg(24, 24, "  <rect x=\"5\" y=\"9\" width=\"10\" height=\"10\" fill=\"none\" stroke=\"" + c +
                           "\" stroke-width=\"2\"/>\n" + line("M9 9 L9 5 L19 5 L19 15 L15 15", c, 2));
  if (contains(n, "Expand")) return svg(24, 24, line("M14 6 L8 12 L14 18 M19 6 L13 12 L19 18", c, 2));
  if (contains(n, "Collapse")) return svg(24, 24, line("M10 6 L16 12 L10 18 M5 6 L11 12 L5 18", c, 2));
  if (contains(n, "Kebab"))
    return svg(24, 24, "  <circle cx=\"12\" cy=\"5\" r=\"2\" fill=\"" + c + "\"/>\n  <circle cx=\"12\" cy=\"12\" r=\"2\" fill=\"" +
                           c + "\"/>\n  <circle cx=\"12\" cy=\"19\" r=\"2\" fill=\"" + c + "\"/>\n");
  if (contains(n, "Menu")) return svg(24, 24, line("M5 7 L19 7 M5 12 L19 12 M5 17 L19 17", c, 2));
  if (contains(n, "Help"))
    return svg(24, 24, "  <circle cx=\"12\" cy=\"12\" r=\"10\" fill=\"none\" stroke=\"" + c + "\" stroke-width=\"2\"/>\n" +
                           line("M9 9.5 A3 3 0 1 1 12 12.5 L12 14", c, 2) + "  <circle cx=\"12\" cy=\"17.5\" r=\"1.2\" fill=\"" +
                           c + "\"/>\n");
  if (contains(n, "Back")) return svg(24, 24, line("M19 12 L5 12 M11 6 L5 12 L11 18", c, 2));
  if (contains(n, "Home")) return svg(24, 24, line("M4 11 L12 4 L20 11 M6 9.5 L6 20 L18 20 L18 9.5", c, 2));
  if (contains(n, "Recents"))
    return svg(24, 24, "  <rect x=\"4\" y=\"4\" width=\"16\" height=\"16\" rx=\"2\" fill=\"none\" stroke=\"" + c +
                           "\" stroke-width=\"2\"/>\n" + line("M4 12 L20 12", c, 2));
  if (contains(n, "Mute")) return svg(24, 24, line("M4 9 L8 9 L13 5 L13 19 L8 15 L4 15 Z", c, 2) + line("M16 9 L21 15 M21 9 L16 15", c, 2));
  if (contains(n, "Sound")) return svg(24, 24, line("M4 9 L8 9 L13 5 L13 19 L8 15 L4 15 Z", c, 2) + line("M16 8 A6 6 0 0 1 16 16", c, 2));
  if (contains(n, "Pause")) return svg(24, 24, line("M9 6 L9 18 M15 6 L15 18", c, 2.5));
  if (contains(n, "Play") && !contains(n, "Win")) return svg(24, 24, line("M8 5 L19 12 L8 19 Z", c, 2));
  if (contains(n, "Stop"))
    return svg(24, 24, "  <rect x=\"7\" y=\"7\" width=\"10\" height=\"10\" fill=\"" + c + "\"/>\n");
  if (contains(n, "Settings"))
    return svg(24, 24, "  <circle cx=\"12\" cy=\"12\" r=\"3.5\" fill=\"none\" stroke=\"" + c + "\" stroke-width=\"2\"/>\n" +
                           line("M12 2 L12 6 M12 18 L12 22 M2 12 L6 12 M18 12 L22 12 M5 5 L7.8 7.8 M16.2 16.2 L19 19 "
                                "M19 5 L16.2 7.8 M7.8 16.2 L5 19",
                                c, 2));
  if (contains(n, "FullScreen"))
    return svg(24, 24, line("M4 9 L4 4 L9 4 M15 4 L20 4 L20 9 M20 15 L20 20 L15 20 M9 20 L4 20 L4 15", c, 2));
  if (contains(n, "Airplane")) {
    const std::string plane = a.base.find("Active") != std::string::npos ? std::string(kClick) : c;
    return svg(24, 24, line("M12 3 L12 21 M3 13 L12 9 L21 13 M8 20 L12 18 L16 20", plane, 2));
  }
  if (contains(n, "Active")) {
    // An "on" state: the frame filled with the accent colour.
    return svg(24, 24, "  <rect x=\"3\" y=\"3\" width=\"18\" height=\"18\" rx=\"4\" fill=\"" + std::string(kClick) +
                           "\"/>\n  <circle cx=\"12\" cy=\"12\" r=\"3\" fill=\"" + kHover + "\"/>\n");
  }
  // Any other asset: a rounded frame with a dot, transparent in its corners.
  return svg(24, 24, "  <rect x=\"3\" y=\"3\" width=\"18\" height=\"18\" rx=\"4\" fill=\"none\" stroke=\"" + c +
                         "\" stroke-width=\"2\"/>\n  <circle cx=\"12\" cy=\"12\" r=\"3\" fill=\"" + c + "\"/>\n");
}

// The files of one list line.
bool expand(const std::string& name, const std::string& kind, std::vector<AssetFile>& out) {
  auto add = [&](std::string file, State state, int on) { out.push_back({std::move(file), name, state, on}); };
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: lkv-asset-gen <assets.list> <output folder>\n";
    return 2;
  }
  std::ifstream list(argv[1]);
  if (!list) {
    std::cerr << "lkv-asset-gen: cannot read " << argv[1] << "\n";
    return 1;
  }
  // Asset names become file names: one path component of letters, digits and "_".
  const std::regex nameGrammar("^[A-Za-z0-9_]+$");
  std::vector<AssetFile> files;
  std::set<std::string> seen;
  std::string text;
  for (int lineNo = 1; std::getline(list, text); ++lineNo) {
    if (const auto hash = text.find('#'); hash != std::string::npos) text.erase(hash);
    std::istringstream fields(text);
    std::string name, kind, extra;
    if (!(fields >> name)) continue;
    fields >> kind;
    if (fields >> extra || kind.empty() || !std::regex_match(name, nameGrammar)) {
      std::cerr << argv[1] << ":" << lineNo << ": expected \"<name> <kind>\"\n";
      return 1;
    }
    const size_t before = files.size();
    if (!expand(name, kind, files)) {
      std::cerr << argv[1] << ":" << lineNo << ": unknown kind \"" << kind << "\"\n";
      return 1;
    }
    for (size_t i = before; i < files.size(); ++i) {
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
    if (content.empty() || !writeIfChanged(path, content)) {
      std::cerr << "lkv-asset-gen: cannot write " << path << "\n";
      return 1;
    }
    qrc << "    <file alias=\"qrcAssets/" << a.file << a.extension() << "\">" << path.string() << "</file>\n";
  }
  qrc << "  </qresource>\n</RCC>\n";
  // Files of assets no longer listed go, so the resource never keeps a stale picture.
  for (const auto& entry : fs::directory_iterator(assetDir, ec)) {
    const std::string file = entry.path().filename().string();
    if (!seen.count(file)) fs::remove(entry.path(), ec);
  }
  if (!writeIfChanged(out / "lkv_assets.qrc", qrc.str())) {
    std::cerr << "lkv-asset-gen: cannot write " << (out / "lkv_assets.qrc") << "\n";
    return 1;
  }
  return 0;
}
