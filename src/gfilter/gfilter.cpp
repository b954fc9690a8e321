// Colour filters: the filter file's place, reading it, and handing it to the renderer.
#include "gfilter/gfilter.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "appc/appc.h"
#include "conf/conf.h"
#include "gr/gr.h"
#include "utl/utl.h"
#include "xcs/xcs.h"
#include "utl/utl_take_file.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_GFILTER;

GfilterState g_gfilter;

namespace {

namespace fs = std::filesystem;

// In the file's order after the mode.
constexpr const char* kParameterNames[8] = {"hueAdjustment", "red",      "green",      "blue",
                                            "brightness",    "contrast", "saturation", "tint"};
constexpr float kParameterDefaults[8] = {0.0f, 1.0f, 1.0f, 1.0f, 0.0f, 1.0f, 1.0f, 0.0f};

void setFolders() {
  std::string folder = utlGetSharedFolderDir();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  g_gfilter.sharedFolder = folder;
  g_gfilter.gfilterFolder = folder + "/Gfilter";
}

bool fileExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

// The file to read for the package; empty when nothing is to be read.
std::string filterPath(const std::string& package) {
  if (!appcIsValidPackageName(package)) {
    XLOGF_E("{}: refused package name \"{}\"", __func__, package);
    return {};
  }
  const std::string file = package + ".filter";
  if (!g_gfilter.csid.empty() && package == g_gfilter.sharePackage) {
    // The shared creator's copy, with no fallback to anyone else's.
    std::string path = utlPathUnder(g_gfilter.sharedFolder, {"Share", g_gfilter.csid, "Gfilter", file});
    return fileExists(path) ? path : std::string();
  }
  std::string path = utlPathUnder(g_gfilter.sharedFolder, {"CsUsers", xcsUserGetHash(), "Gfilter", file});
  if (!path.empty() && fileExists(path)) return path;
  return utlPathUnder(g_gfilter.gfilterFolder, {file});
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// One number of the text at *pos, after blanks, with an optional sign; the C locale's forms only,
// whatever locale the process runs in.
template <typename T>
bool readNumber(std::string_view text, size_t* pos, T* out) {
  size_t i = *pos;
  while (i < text.size() && isBlank(text[i])) ++i;
  if (i < text.size() && text[i] == '+') {
    ++i;
    if (i < text.size() && text[i] == '-') return false;
  }
  const char* first = text.data() + i;
  const char* last = text.data() + text.size();
  std::from_chars_result result;
  if constexpr (std::is_floating_point_v<T>)
    result = std::from_chars(first, last, *out, std::chars_format::general);
  else
    result = std::from_chars(first, last, *out);
  if (result.ec != std::errc()) return false;
  *pos = static_cast<size_t>(result.ptr - text.data());
  return true;
}

// Mode and the eight parameters from the start of the text; false unless all nine were read and
// every parameter is a finite number.
bool parseFilter(std::string_view text, int32_t* mode, float values[8]) {
  size_t pos = 0;
  if (!readNumber(text, &pos, mode)) return false;
  for (int k = 0; k < 8; ++k)
    if (!readNumber(text, &pos, &values[k]) || !std::isfinite(values[k])) return false;
  return true;
}

// The file's start as a NUL-terminated text: at most kGfilterMaxFileBytes. False after a read error.
bool readStart(void** handle, const std::string& path, std::string* text) {
  uint64_t size = 0;
  if (xfileGetSize(handle, &size) != 0) return false;
  if (size > kGfilterMaxFileBytes) {
    XLOGF_W("{} holds {} bytes; only its first {} are read", path, size, kGfilterMaxFileBytes);
    size = kGfilterMaxFileBytes;
  }
  text->assign(static_cast<size_t>(size), '\0');
  return size == 0 || xfileReadAll(handle, text->data(), text->size()) == 0;
}

}  // namespace

void gfilterInit() {
  std::lock_guard<std::recursive_mutex> guard(g_gfilter.lock);
  setFolders();
  g_gfilter.mode = 0;
  gfilterResetParams();
  // The guest may have shown its first activity before the renderer ran: what was read then never
  // reached it, so the package in front is applied again now.
  if (!g_gfilter.package.empty()) gfilterOnActivityDisplayed(g_gfilter.package);
}

bool gfilterIsEnabledFor(const std::string& package) {
  std::lock_guard<std::recursive_mutex> guard(g_gfilter.lock);
  return confGetBool("lkv.feature.clip_forge") && !(g_gfilter.csid == "0" && package == g_gfilter.sharePackage);
}

void gfilterResetParams() {
  std::lock_guard<std::recursive_mutex> guard(g_gfilter.lock);
  g_gfilter.parameters.clear();
  for (int k = 0; k < 8; ++k) g_gfilter.parameters[kParameterNames[k]] = kParameterDefaults[k];
}

void gfilterLoadCfg(const std::string& package) {
  std::lock_guard<std::recursive_mutex> guard(g_gfilter.lock);
  // An activity shown before the start-up's init still finds the files.
  if (g_gfilter.sharedFolder.empty()) setFolders();
  const std::string path = filterPath(package);
  if (path.empty()) return;
  if (g_gfilter.package.empty()) {
    XLOG_E("g_gfilter.package is empty");
    return;
  }
  // Under the filter lock: a FIFO in the file's place must not hold it (nor the caller) for good, and a
  // link below the shared folder must not make the guest's file one of the host's.
  int fd = -1;
  if (const int err = utlOpenBelow(g_gfilter.sharedFolder, path, &fd)) {
    if (err != ENOENT) XLOGF_E("{} refused: {}", path, utlTakeErrorText(err));
    return;
  }
  void* file = xfileFdHandle(fd);
  std::string text;
  if (!readStart(&file, path, &text)) {
    XLOGF_E("read failed for {}", path);
    xfileClose(&file);
    return;
  }
  xfileClose(&file);
  int32_t mode = 0;
  float values[8];
  // The text ends at its first NUL, as a C string would.
  if (!parseFilter(std::string_view(text.c_str()), &mode, values)) {
    XLOGF_E("sscanf_s failed for {}", path);
    return;
  }
  g_gfilter.mode = mode;
  for (int k = 0; k < 8; ++k) g_gfilter.parameters[kParameterNames[k]] = values[k];
}

void gfilterOnActivityDisplayed(const std::string& package) {
  XLOGF_I("{}: package {}", __func__, package);
  std::lock_guard<std::recursive_mutex> guard(g_gfilter.lock);
  g_gfilter.package = package;
  g_gfilter.mode = 0;
  if (g_gfilter.parameters.empty()) gfilterResetParams();  // shown before the start-up's init
  if (gfilterIsEnabledFor(package)) {
    gfilterResetParams();
    gfilterLoadCfg(package);
  }
  // Under the lock: the renderer gets mode and parameters of one load, never a mix of two.
  GrApi* api = grGetApi();
  if (api->setColorFilterMode) api->setColorFilterMode(g_gfilter.mode);
  if (api->setColorFilterParam)
    for (const auto& [name, value] : g_gfilter.parameters) api->setColorFilterParam(name, value);
}

void gfilterOnGetShareData(const std::string& csid, const std::string& package) {
  XLOGF_I("[{}] csid:{}, pkg:{}", __func__, csid, package);
  std::lock_guard<std::recursive_mutex> guard(g_gfilter.lock);
  const bool apply = csid == "0" && g_gfilter.csid != "0";
  g_gfilter.csid = csid;
  g_gfilter.sharePackage = package;
  if (apply) gfilterOnActivityDisplayed(package);
}
