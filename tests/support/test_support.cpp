#include "test_support.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace lkvtest {

namespace {
std::string g_root;
}

void initSysRoot() {
  char tmpl[] = "/tmp/lkv-test-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  g_root = tmpl;
  setenv("LKV_SYSROOT", g_root.c_str(), 1);
}

void removeSysRoot() {
  if (g_root.empty() || getenv("LKV_KEEP_TEST_ROOT")) return;
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
}

const std::string& sysRoot() { return g_root; }

std::string makeTempDir(const std::string& hint) {
  static std::atomic<int> n{0};
  std::string dir = g_root + "/" + hint + "-" + std::to_string(n++);
  std::filesystem::create_directories(dir);
  return dir;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t forEachFileIn(const std::string& dir, const std::function<void(const std::string&, const std::string&)>& fn) {
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string path = entry.path().string();
    fn(path, readFile(path));
    ++files;
  }
  return files;
}

void writeFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

std::string schemeFileText(const std::string& controls, const std::string& images, const std::string& name) {
  return R"({"MetaData": {"ParserVersion": "17"}, "Strings": {}, "ControlSchemes": [{"Name": ")" + name +
         R"(", "BuiltIn": false, "Selected": true, "Images": )" + images + R"(, "GameControls": )" + controls + "}]}";
}

std::string writeSchemeFile(const std::string& dataDir, const std::string& package, const std::string& controls,
                            bool userCopy, const std::string& images) {
  const std::string path =
      dataDir + "/Engine/UserData/InputMapper/" + (userCopy ? "UserFiles/" : "") + package + ".cfg";
  writeFile(path, schemeFileText(controls, images));
  return path;
}

std::vector<std::string> splitNul(const std::string& data) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\0') {
      out.push_back(data.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string installDir() {
  const char* d = getenv("LKV_INSTALL_DIR");
  return d ? d : LKV_TEST_INSTALL_DIR;
}

}  // namespace lkvtest
