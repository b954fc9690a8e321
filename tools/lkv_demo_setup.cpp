// Prepares a demo machine for the player: the registry values that name the install and data folders
// and choose the Hyper-V path, a configuration with the instance Pie64, and the instance's folder with
// its machine description. Existing files are kept, so a second run changes nothing the user edited.
//
//   lkv-demo-setup <demo folder> [install folder]
//
// The system root is LKV_SYSROOT (the registry stand-in lives there); the data folder is
// <demo folder>/data.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "demo_machine.h"
#include "xpl/xpl.h"

namespace fs = std::filesystem;

namespace {

const char kConf[] =
    "lkv.installed_images=\"Pie64\"\n"
    "lkv.instance.Pie64.cpus=\"2\"\n"
    "lkv.instance.Pie64.display_name=\"Pie64\"\n"
    "lkv.instance.Pie64.fb_height=\"720\"\n"
    "lkv.instance.Pie64.fb_width=\"1280\"\n"
    "lkv.instance.Pie64.graphics_engine=\"pga\"\n"
    "lkv.instance.Pie64.ram=\"2048\"\n";

bool writeIfMissing(const fs::path& path, const char* text) {
  std::error_code ec;
  if (fs::exists(path, ec)) return true;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out);
}

// A demo configuration written before the renderer choice existed gets the engine line for its
// instance; other lines stay. A configuration without that instance is left alone: a line of it would
// make an instance its owner never created. hasInstance tells whether the configuration holds it.
bool addEngineIfMissing(const fs::path& conf, bool& hasInstance) {
  std::ifstream in(conf);
  std::string line;
  hasInstance = false;
  while (std::getline(in, line)) {
    if (line.rfind("lkv.instance.Pie64.", 0) == 0) hasInstance = true;
    if (line.rfind("lkv.instance.Pie64.graphics_engine=", 0) == 0) return true;
  }
  in.close();
  if (!hasInstance) return true;
  std::ofstream out(conf, std::ios::app);
  out << "lkv.instance.Pie64.graphics_engine=\"pga\"\n";
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <demo folder> [install folder]\n", argv[0]);
    return 2;
  }
  const fs::path demo = fs::absolute(argv[1]);
  const fs::path install = argc >= 3 ? fs::absolute(argv[2]) : fs::path(LKV_INSTALL_DIR);
  const fs::path data = demo / "data";
  std::error_code ec;
  fs::create_directories(data / "Logs", ec);

  bool ok = xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale_" LKV_EDITION, "InstallDir", install.string());
  ok = xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale_" LKV_EDITION, "UserDefinedDir", data.string()) && ok;
  ok = xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\LkvPlatform", "HypervisorVendor", "Microsoft Hv") && ok;
  ok = writeIfMissing(data / "larkvale.conf", kConf) && ok;
  bool hasInstance = false;
  ok = addEngineIfMissing(data / "larkvale.conf", hasInstance) && ok;
  if (hasInstance)
    ok = writeIfMissing(data / "Engine" / "Pie64" / "HypervVm.json", lkvDemoHypervVm("Pie64", 2048).c_str()) && ok;
  fs::create_directories(data / "Engine" / "UserData" / "SharedFolder", ec);
  std::printf("system root: %s\ndata folder: %s\ninstall folder: %s\n", xplSysRoot().c_str(), data.c_str(),
              install.c_str());
  return ok ? 0 : 1;
}
