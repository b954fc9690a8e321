// Checks on values that decide how the player starts, and on values that come from outside the program
// (the cloud, a peer).
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "conf/conf_context.h"

static constexpr int kLogTag = XLOG_TAG_CONF;

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

bool confIsOneOf(const std::string& value, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// A whole decimal integer in [min, max]; empty is "not set", which every reader already handles.
bool confIsIntIn(const std::string& value, int64_t min, int64_t max, bool emptyAllowed = true) {
  if (value.empty()) return emptyAllowed;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
  return ec == std::errc() && end == value.data() + value.size() && v >= min && v <= max;
}

// The interface scale: a plain decimal number from 1 to 3 (the settings page offers 1.00 to 3.00 in
// quarters). Qt takes it as its scale factor before any window exists: a large one makes every
// window's buffers grow with its square.
bool confIsScaleFactor(const std::string& value) {
  if (value.empty() || value.size() > 8) return false;
  double v = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v, std::chars_format::fixed);
  return ec == std::errc() && end == value.data() + value.size() && v >= 1.0 && v <= 3.0;
}

// The memory the performance page lets a user give an instance at most: 4096 MB, or three quarters of
// the machine's memory when that is more.
int64_t confMaxInstanceRamMb() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGE_SIZE);
  const int64_t machineMb = pages > 0 && pageSize > 0 ? int64_t(pages) * pageSize / (1024 * 1024) : 0;
  return std::max<int64_t>(4096, machineMb * 3 / 4);
}

struct ConfStartupSetting {
  bool instance;  // a property of the current instance, else a global key after "lkv."
  const char* name;
  bool (*usable)(const std::string&);
  const char* fallback;  // used in place of an unusable value
};

// What the display, graphics and performance pages can write: a value outside it was put into the file
// by hand or by another program, and may keep the player from starting.
const ConfStartupSetting kStartupSettings[] = {
    {false, "ui_scale_factor", confIsScaleFactor, "1.00"},
    {false, "qt_renderer",
     [](const std::string& v) { return confIsOneOf(v, {"", "Auto", "Software", "OpenGLRhi", "Direct3D11Rhi"}); }, ""},
    {true, "graphics_engine", [](const std::string& v) { return confIsOneOf(v, {"aga", "pga"}); }, "aga"},
    {true, "graphics_renderer", [](const std::string& v) { return confIsOneOf(v, {"", "gl", "dx", "vlcn"}); }, "gl"},
    // Presets run from 540 to 5120 pixels a side (ultrawide), custom sizes from 480 to 3840.
    {true, "fb_width", [](const std::string& v) { return confIsIntIn(v, 480, 5120); }, "1280"},
    {true, "fb_height", [](const std::string& v) { return confIsIntIn(v, 480, 5120); }, "720"},
    {true, "dpi", [](const std::string& v) { return confIsIntIn(v, 10, 999); }, "240"},
    {true, "cpus", [](const std::string& v) { return confIsIntIn(v, 1, 8); }, "2"},
    {true, "ram", [](const std::string& v) { return confIsIntIn(v, 600, confMaxInstanceRamMb()); }, "2048"},
};

}  // namespace

namespace {

// The setting a full key names, or null.
const ConfStartupSetting* confFindStartupSetting(std::string_view key) {
  bool instance = false;
  if (key.starts_with(kConfInstancePrefix)) {
    const size_t dot = key.find('.', kConfInstancePrefixLen);
    if (dot == std::string_view::npos) return nullptr;
    key.remove_prefix(dot + 1);
    instance = true;
  } else if (key.starts_with(kConfGlobalPrefix)) {
    key.remove_prefix(kConfGlobalPrefixLen);
  } else {
    return nullptr;
  }
  for (const ConfStartupSetting& s : kStartupSettings)
    if (s.instance == instance && key == s.name) return &s;
  return nullptr;
}

}  // namespace

const std::string* confStartupOverride(ConfContext& ctx, const std::string& key, const std::string& loaded) {
  if (!ctx.startupChecks) return nullptr;
  const ConfStartupSetting* s = confFindStartupSetting(key);
  if (!s || s->usable(loaded)) return nullptr;
  const auto known = ctx.startupOverrides.find(key);
  if (known != ctx.startupOverrides.end() && known->second.first == loaded) return &known->second.second;
  XLOG_W("%s: %s holds \"%s\", which no settings page offers; using \"%s\" (the file keeps its value)",
         "confCheckStartupSettings", key.c_str(), xlogEscape(loaded).c_str(), s->fallback);
  return &ctx.startupOverrides.insert_or_assign(key, std::make_pair(loaded, std::string(s->fallback))).first->second.second;
}

int confCheckStartupSettings() {
  ConfContext& ctx = confCtx();
  Lock lock(ctx.mutex);
  // From now on every read of these settings is checked, values a later commit or reload brings
  // included: a cloud update that lands while the player starts is read the same way.
  ctx.startupChecks = true;
  int replaced = 0;
  for (const ConfStartupSetting& s : kStartupSettings) {
    if (s.instance && ctx.currentInstancePrefix.empty()) continue;
    const std::string key = s.instance ? kConfInstancePrefix + ctx.currentInstancePrefix + s.name
                                       : kConfGlobalPrefix + std::string(s.name);
    const auto loaded = ctx.loadedValues.find(key);
    if (loaded == ctx.loadedValues.end()) continue;
    const auto known = ctx.startupOverrides.find(key);
    const bool seen = known != ctx.startupOverrides.end() && known->second.first == loaded->second;
    if (confStartupOverride(ctx, key, loaded->second) && !seen) ++replaced;
  }
  return replaced;
}

std::string confRefuseFromOutside(const std::string& key, const std::string& value) {
  std::string_view prop = key;
  if (prop.starts_with(kConfInstancePrefix)) {
    const size_t dot = prop.find('.', kConfInstancePrefixLen);
    prop = dot == std::string_view::npos ? std::string_view() : prop.substr(dot + 1);
  } else if (prop.starts_with(kConfGlobalPrefix)) {
    prop.remove_prefix(kConfGlobalPrefixLen);
  }
  const bool instance = key.starts_with(kConfInstancePrefix);
  // Access rights are the user's to give: from outside they may only be taken back.
  if ((!instance && confIsOneOf(std::string(prop), {"enable_adb_access", "enable_adb_remote_access",
                                                    "feature.rooting"})) ||
      (instance && prop == "enable_root_access"))
    return value == "0" ? std::string() : "an access right is turned on only by the user";
  // The folders the player writes into and shares with the guest are the user's choice alone: a folder
  // inside the home folder may still be ~/.ssh.
  if (!instance && (prop == "media_folder" || prop == "shared_folders"))
    return "a folder the player writes into is chosen only by the user";
  // What plays into the guest at every start, the cloud absent or not.
  if (!instance && prop == "startup_macro")
    return value.empty() ? std::string() : "what runs is chosen only by the user";
  if (!instance && prop.ends_with("_url")) {
    // "https://" and a host: requests to it carry the installation's identity.
    constexpr std::string_view kHttps = "https://";
    const std::string_view rest = std::string_view(value).substr(std::min(value.size(), kHttps.size()));
    const bool https = value.size() > kHttps.size() && std::equal(kHttps.begin(), kHttps.end(), value.begin(),
                                                                  [](char a, char b) { return a == std::tolower(b); });
    if (!https || rest.front() == '/' || rest.front() == ':' || rest.front() == '@' ||
        value.find_first_of(" \\") != std::string::npos)
      return "a URL from outside must be https";
    return std::string();
  }
  if (!instance && prop == "log_levels") {
    // Debug and verbose lines carry what the player exchanges with the guest and its peers.
    for (size_t colon = value.find(':'); colon != std::string::npos; colon = value.find(':', colon + 1)) {
      const char level = colon + 1 < value.size() ? value[colon + 1] : 'I';
      if (level == 'D' || level == 'V' || level == 'd' || level == 'v')
        return "levels below I are set only on this machine";
    }
    return std::string();
  }
  return std::string();
}
