// Prepares a demo machine for the player: the registry values that name the install and data folders
// and choose the Hyper-V path, the user's pointer acceleration curve as a desktop keeps it, a
// configuration with the instance Pie64, the instance's folder with its machine description, and the
// client's cursor pictures. Existing files are kept, so a second run changes nothing the user edited.
//
//   lkv-demo-setup <demo folder> [install folder] [--instance <name>]
//
// --instance adds a further instance of that name beside Pie64 when the configuration lacks it, with its
// folder and machine description: `./run.sh --instance Pie64_2` starts a second player that way. The
// player runs the image an instance is named after (its name up to the first "_"), so the name is
// Pie64_ followed by letters or digits. The system root is LKV_SYSROOT (the registry stand-in lives there); the
// data folder is <demo folder>/data.
#include <QColor>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "conf/conf.h"
#include "demo_machine.h"
#include "xpl/xpl.h"

namespace fs = std::filesystem;

namespace {

constexpr const char kDemoInstance[] = "Pie64";

// The keys of a demo instance and their values, in the configuration's order.
const std::pair<const char*, const char*> kInstanceKeys[] = {
    {"abi_list", "x64,arm64"}, {"cpus", "2"},       {"display_name", ""}, {"fb_height", "720"},
    {"fb_width", "1280"},      {"graphics_engine", "pga"}, {"ram", "2048"}};
// Keys that came after the first demo configurations: added to a demo instance that lacks them.
const char* const kLaterKeys[] = {"graphics_engine", "abi_list"};

// The configuration key and value of a demo instance's key (its display name is the instance's name).
std::pair<std::string, std::string> instanceEntry(const std::string& instance, const std::string& key,
                                                  const std::string& value) {
  return {"lkv.instance." + instance + "." + key, key == "display_name" ? instance : value};
}

std::string instanceLine(const std::string& instance, const std::string& key, const std::string& value) {
  const auto [fullKey, text] = instanceEntry(instance, key, value);
  return fullKey + "=\"" + text + "\"\n";
}

std::string instanceLines(const std::string& instance, const char* only = nullptr) {
  std::string text;
  for (const auto& [key, value] : kInstanceKeys)
    if (!only || std::string(only) == key) text += instanceLine(instance, key, value);
  return text;
}

// Written whole and renamed into place, so a failed write leaves the file as it was.
bool writeWhole(const fs::path& path, const std::string& text) {
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!(out << text) || !out.flush()) {
      std::error_code ec;
      fs::remove(tmp, ec);
      return false;
    }
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) fs::remove(tmp, ec);
  return !ec;
}

// The user's pointer acceleration curve under the current user's mouse settings, as a desktop's
// installation writes it: five points of 16.16 fixed-point numbers, each in 8 bytes. Kept when present.
bool writePointerCurve() {
  const char key[] = "Control Panel\\Mouse";
  const uint32_t xs[] = {0x00000000, 0x00006E15, 0x00014000, 0x0003DC29, 0x00280000};
  const uint32_t ys[] = {0x00000000, 0x00015EB8, 0x00054CCD, 0x00184CCD, 0x02380000};
  bool ok = true;
  for (const auto& [name, points] : {std::pair{"SmoothMouseXCurve", xs}, std::pair{"SmoothMouseYCurve", ys}}) {
    uint8_t present[100];
    uint32_t length = sizeof present;
    if (xregGetBinary(HKEY_CURRENT_USER, key, name, present, &length) == 0) continue;
    uint8_t bytes[8 * std::size(xs)] = {};
    for (size_t k = 0; k < std::size(xs); ++k) std::memcpy(bytes + 8 * k, &points[k], 4);
    ok = xregSetValue(HKEY_CURRENT_USER, key, name, REG_BINARY, bytes, sizeof bytes) && ok;
  }
  return ok;
}

// The client's cursor pictures (the pointer over the game, and the two aiming pointers), drawn as plain
// shapes when missing.
bool writeCursorPictures(const fs::path& assets) {
  std::error_code ec;
  fs::create_directories(assets, ec);
  bool ok = !ec;
  const auto save = [&](const char* file, const std::function<void(QPainter&)>& draw) {
    const fs::path path = assets / file;
    if (fs::exists(path, ec)) return;
    QImage image(32, 32, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
      QPainter painter(&image);
      painter.setRenderHint(QPainter::Antialiasing);
      painter.setPen(QPen(Qt::black, 1.5));
      painter.setBrush(Qt::white);
      draw(painter);
    }
    ok = image.save(QString::fromStdString(path.string()), "PNG") && ok;
  };
  save("Mouse_cursor.png", [](QPainter& p) {
    p.drawPolygon(QPolygonF({{1, 1}, {1, 22}, {6.5, 17}, {10, 25}, {13.5, 23.5}, {10, 16}, {17, 16}}));
  });
  const auto aim = [](QPainter& p) {
    p.drawEllipse(QPointF(16, 16), 10, 10);
    p.drawLine(QPointF(16, 2), QPointF(16, 30));
    p.drawLine(QPointF(2, 16), QPointF(30, 16));
  };
  save("Moba_cursor.png", aim);
  save("Moba_cursor_right.png", aim);
  return ok;
}

bool writeIfMissing(const fs::path& path, const std::string& text) {
  std::error_code ec;
  if (fs::exists(path, ec)) return true;
  fs::create_directories(path.parent_path(), ec);
  if (writeWhole(path, text)) return true;
  std::fprintf(stderr, "cannot write %s\n", path.c_str());
  return false;
}

// Brings an instance of the configuration up to the demo's keys. An instance the configuration does
// not hold is left out unless `create`: a line of it would make an instance its owner never created.
// A held instance gets the keys that later demo set-ups added (kLaterKeys) where it lacks them or holds
// them empty (the player writes every key of an instance, empty when it has no value); other lines
// stay. hasInstance tells whether the configuration holds the instance afterwards.
bool completeInstance(const fs::path& conf, const std::string& instance, bool create, bool& hasInstance) {
  std::ifstream in(conf);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  in.close();
  const std::string prefix = "lkv.instance." + instance + ".";
  std::set<std::string> keys;
  for (const std::string& line : lines)
    if (line.rfind(prefix, 0) == 0) keys.insert(line.substr(prefix.size(), line.find('=') - prefix.size()));
  hasInstance = !keys.empty() || create;
  std::string text;
  bool changed = false;
  if (keys.empty()) {
    if (!create) return true;
    for (const std::string& line : lines) text += line + "\n";
    text += instanceLines(instance);
    changed = true;
  } else {
    for (const std::string& line : lines) {
      bool filled = false;
      for (const char* key : kLaterKeys)
        if (line == prefix + key + "=\"\"") {
          text += instanceLines(instance, key);
          filled = changed = true;
        }
      if (!filled) text += line + "\n";
    }
    for (const char* key : kLaterKeys)
      if (!keys.count(key)) {
        text += instanceLines(instance, key);
        changed = true;
      }
  }
  if (!changed) return true;
  return writeWhole(conf, text);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> folders;
  std::string extra;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--instance" && i + 1 < argc)
      extra = argv[++i];
    else
      folders.push_back(argv[i]);
  }
  if (folders.empty() || folders.size() > 2) {
    std::fprintf(stderr, "usage: %s <demo folder> [install folder] [--instance <name>]\n", argv[0]);
    return 2;
  }
  // The player runs the image its instance is named after (the name up to its first "_"), and the demo
  // has the one image; the name also becomes part of file and folder names.
  if (!extra.empty() && !std::regex_match(extra, std::regex(std::string("^") + kDemoInstance + "(_[A-Za-z0-9]+)?$"))) {
    std::fprintf(stderr,
                 "%s: cannot make the instance \"%s\": the demo's instances run the image %s, so a further one is "
                 "named %s_ and letters or digits, for example %s_2\n",
                 argv[0], extra.c_str(), kDemoInstance, kDemoInstance, kDemoInstance);
    return 2;
  }
  // The player would refuse a configuration holding a line it cannot read, and every player start would
  // fail with it: an instance whose lines the configuration cannot hold is refused before anything is
  // written.
  if (!extra.empty()) {
    confBuildPropDirectory(true);
    std::string why;
    int refused = confCheckInstanceName(extra, &why);
    for (const auto& [key, value] : kInstanceKeys) {
      if (refused) break;
      const auto [fullKey, text] = instanceEntry(extra, key, value);
      refused = confCheckEntry(fullKey, text, &why);
      if (refused) why = "the instance's key " + std::string(key) + ": " + why;
    }
    if (refused) {
      std::fprintf(stderr, "%s: cannot make the instance \"%.40s...\" (%zu characters): the name is too long for the "
                           "configuration file: %s\n",
                   argv[0], extra.c_str(), extra.size(), why.c_str());
      return 2;
    }
  }
  const fs::path demo = fs::absolute(folders[0]);
  const fs::path install = folders.size() >= 2 ? fs::absolute(folders[1]) : fs::path(LKV_INSTALL_DIR);
  const fs::path data = demo / "data";
  std::error_code ec;
  fs::create_directories(data / "Logs", ec);

  bool ok = xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale_" LKV_EDITION, "InstallDir", install.string());
  ok = xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale_" LKV_EDITION, "UserDefinedDir", data.string()) && ok;
  ok = xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\LkvPlatform", "HypervisorVendor", "Microsoft Hv") && ok;
  // The further instance's folder comes first: when it cannot be made (a name too long for a file
  // name), the configuration is left as it was.
  if (!extra.empty() && !writeIfMissing(data / "Engine" / extra / "HypervVm.json", lkvDemoHypervVm(extra, 2048))) {
    std::fprintf(stderr, "%s: cannot make the folder of the instance \"%.40s\"; the configuration is unchanged\n",
                 argv[0], extra.c_str());
    return 1;
  }
  const fs::path conf = data / "larkvale.conf";
  ok = writeIfMissing(conf, std::string("lkv.installed_images=\"") + kDemoInstance + "\"\n" + instanceLines(kDemoInstance)) && ok;
  std::vector<std::string> instances{kDemoInstance};
  if (!extra.empty() && extra != kDemoInstance) instances.push_back(extra);
  for (const std::string& instance : instances) {
    bool hasInstance = false;
    ok = completeInstance(conf, instance, instance == extra, hasInstance) && ok;
    if (hasInstance)
      ok = writeIfMissing(data / "Engine" / instance / "HypervVm.json", lkvDemoHypervVm(instance, 2048)) && ok;
  }
  fs::create_directories(data / "Engine" / "UserData" / "SharedFolder", ec);
  ok = writePointerCurve() && ok;
  ok = writeCursorPictures(data / "Client" / "Assets") && ok;
  std::printf("system root: %s\ndata folder: %s\ninstall folder: %s\n", xplSysRoot().c_str(), data.c_str(),
              install.c_str());
  return ok ? 0 : 1;
}
