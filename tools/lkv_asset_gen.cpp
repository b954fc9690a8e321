// Draws the placeholder images of the program's resource: one small SVG per asset name and state that
// src/res/assets.list names, and the Qt resource file that lists them under "qrcAssets/".
//
//   lkv-asset-gen <assets.list> <output folder>
//
// Writes <output folder>/qrcAssets/<file>.svg and <output folder>/lkv_assets.qrc. A file whose content
// would not change is left untouched, so a rebuild recompiles nothing. Exits 1 with a message naming
// the line on a malformed list (unknown kind, a name that is not one path component, a repeated file).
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
  // Any other asset: a rounded frame with a dot, transparent in its corners.
  return svg(24, 24, "  <rect x=\"3\" y=\"3\" width=\"18\" height=\"18\" rx=\"4\" fill=\"none\" stroke=\"" + c +
                         "\" stroke-width=\"2\"/>\n  <circle cx=\"12\" cy=\"12\" r=\"3\" fill=\"" + c + "\"/>\n");
}

// The files of one list line.
bool expand(const std::string& name, const std::string& kind, std::vector<AssetFile>& out) {
  auto add = [&](std::string file, State state, int on) { out.push_back({std::move(file), name, state, on}); };
  if (kind == "image") {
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
      if (!seen.insert(files[i].file).second) {
        std::cerr << argv[1] << ":" << lineNo << ": \"" << files[i].file << ".svg\" is listed twice\n";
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
    const fs::path path = assetDir / (a.file + ".svg");
    if (!writeIfChanged(path, drawing(a))) {
      std::cerr << "lkv-asset-gen: cannot write " << path << "\n";
      return 1;
    }
    qrc << "    <file alias=\"qrcAssets/" << a.file << ".svg\">" << path.string() << "</file>\n";
  }
  qrc << "  </qresource>\n</RCC>\n";
  // Files of assets no longer listed go, so the resource never keeps a stale picture.
  for (const auto& entry : fs::directory_iterator(assetDir, ec)) {
    const std::string stem = entry.path().stem().string();
    if (entry.path().extension() == ".svg" && !seen.count(stem)) fs::remove(entry.path(), ec);
  }
  if (!writeIfChanged(out / "lkv_assets.qrc", qrc.str())) {
    std::cerr << "lkv-asset-gen: cannot write " << (out / "lkv_assets.qrc") << "\n";
    return 1;
  }
  return 0;
}
