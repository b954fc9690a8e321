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

}  // namespace

// The memory the performance page lets a user give an instance at most: 4096 MB, or three quarters of
// the machine's memory when that is more.
int64_t confMaxInstanceRamMb() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGE_SIZE);
  const int64_t machineMb = pages > 0 && pageSize > 0 ? int64_t(pages) * pageSize / (1024 * 1024) : 0;
  return std::max<int64_t>(4096, machineMb * 3 / 4);
}

int64_t confRangeMax(const ConfPropInfo& info) { return info.max == kConfMaxInstanceRam ? confMaxInstanceRamMb() : info.max; }

namespace {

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
    {true, "fb_width", nullptr, "1280"},
    {true, "fb_height", nullptr, "720"},
    // Numbers: the range their row of the property directory declares, the one every path checks.
    {true, "dpi", nullptr, "240"},
    {true, "cpus", nullptr, "2"},
    {true, "ram", nullptr, "2048"},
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
  if (!s) return nullptr;
  if (s->usable) {
    if (s->usable(loaded)) return nullptr;
  } else if (const ConfPropInfo* info = confFindPropInfo(ctx, key);
             !info || confIsIntIn(loaded, info->min, confRangeMax(*info))) {
    return nullptr;
  }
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

namespace {

bool confIsOff(int32_t type, const std::string& value) {
  return type == CONF_PROP_BOOL ? value == "0" : value.empty();
}

// The host of an https URL that carries no user part, in lower case; empty for any other text. Only
// plain host names and addresses are taken: no percent escapes, blanks, back slashes or control bytes,
// which readers of URLs take apart in different ways.
std::string confHttpsHost(std::string_view url) {
  constexpr std::string_view kHttps = "https://";
  if (url.size() <= kHttps.size() ||
      !std::equal(kHttps.begin(), kHttps.end(), url.begin(),
                  [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); }))
    return {};
  for (const char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '\\') return {};
  std::string_view authority = url.substr(kHttps.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find_first_of("@%") != std::string_view::npos) return {};
  std::string_view host = authority, port;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return {};
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (host.find_first_not_of("[]0123456789abcdefABCDEF:.") != std::string_view::npos) return {};
  } else {
    const size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon);
      host = host.substr(0, colon);
    }
    if (host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") != std::string_view::npos)
      return {};
  }
  if (!port.empty() && (port.front() != ':' || port.size() < 2 || port.size() > 6 ||
                        port.find_first_not_of("0123456789", 1) != std::string_view::npos))
    return {};
  if (host.empty() || host == "[]") return {};
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower;
}

// Whether the host is one the product's cloud uses: one of the build's list, or the host of a cloud
// URL as this machine's file holds it (set by the user, the installer, or an earlier outside value
// that passed this check). Under ctx.mutex.
bool confIsCloudHost(const ConfContext& ctx, const std::string& host) {
  std::string_view hosts = LKV_CLOUD_HOSTS;
  while (!hosts.empty()) {
    const size_t comma = hosts.find(',');
    std::string_view one = hosts.substr(0, comma);
    if (!one.empty() && confHttpsHost("https://" + std::string(one)) == host) return true;
    if (comma == std::string_view::npos) break;
    hosts.remove_prefix(comma + 1);
  }
  for (const auto& [name, info] : ctx.propDirectory) {
    if (info.outside != CONF_OUTSIDE_CLOUD_URL) continue;
    const auto loaded = ctx.loadedValues.find(kConfGlobalPrefix + name);
    if (loaded != ctx.loadedValues.end() && confHttpsHost(loaded->second) == host) return true;
  }
  return false;
}

}  // namespace

const std::vector<std::string>& confShippedLocales() {
  // The languages of the preferences page, each with its translations.
  static const std::vector<std::string> locales = {"en-US", "de-DE", "es-ES", "fr-FR", "id-ID", "it-IT",
                                                   "pl-PL", "pt-BR", "ru-RU", "th-TH", "tr-TR", "vi-VN",
                                                   "ja-JP", "ko-KR", "zh-CN", "zh-TW"};
  return locales;
}

bool confIsCloudUrl(const std::string& url) {
  ConfContext& ctx = confCtx();
  Lock lock(ctx.mutex);
  const std::string host = confHttpsHost(url);
  return !host.empty() && confIsCloudHost(ctx, host);
}

ConfOutsideKind confGetOutsideKind(const std::string& key) {
  ConfContext& ctx = confCtx();
  Lock lock(ctx.mutex);
  const ConfPropInfo* info = confFindPropInfo(ctx, key);
  return info ? static_cast<ConfOutsideKind>(info->outside) : CONF_OUTSIDE_UNDECLARED;
}

std::string confRefuseFromOutside(const std::string& key, const std::string& value) {
  ConfContext& ctx = confCtx();
  Lock lock(ctx.mutex);
  const ConfPropInfo* info = confFindPropInfo(ctx, key);
  if (!info) return "not a property of the directory";
  // A number outside what the property can mean (a window millions of pixels high, a count at its
  // type's end that the next increment would wrap) is refused, never wrapped or clamped.
  if ((info->type == CONF_PROP_I32 || info->type == CONF_PROP_I64) && !value.empty()) {
    if (info->min > info->max) return "the property declares no range for a number from outside";
    if (!confIsIntIn(value, info->min, confRangeMax(*info)))
      return "[" + xlogEscape(value) + "] is outside its range " + std::to_string(info->min) + " to " +
             std::to_string(confRangeMax(*info));
  }
  switch (info->outside) {
    case CONF_OUTSIDE_SETTING:
      return std::string();
    // What the user alone gives may be taken back from outside, never given.
    case CONF_OUTSIDE_ACCESS:
      return confIsOff(info->type, value) ? std::string() : "an access right is turned on only by the user";
    case CONF_OUTSIDE_RUN:
      return confIsOff(info->type, value) ? std::string() : "what runs is chosen only by the user";
    case CONF_OUTSIDE_EXPORT:
      return confIsOff(info->type, value) ? std::string()
                                          : "what writes files or sends data elsewhere is turned on only by the user";
    // A folder inside the home folder may still be ~/.ssh.
    case CONF_OUTSIDE_PATH:
      return "a folder or path is chosen only by the user";
    case CONF_OUTSIDE_KEYS:
      return "a key binding is set only by the user";
    case CONF_OUTSIDE_NETWORK:
      return "a network address, port or device is chosen only by the user";
    case CONF_OUTSIDE_LANGUAGE: {
      const auto& shipped = confShippedLocales();
      return std::find(shipped.begin(), shipped.end(), value) != shipped.end() ? std::string()
                                                                               : "not a language the player ships";
    }
    case CONF_OUTSIDE_CLOUD_URL:
      // Requests to it carry the installation's identity.
      return confIsCloudUrl(value) ? std::string()
                                   : "a URL from outside must be https, on a host of the product's cloud, with no user part";
    case CONF_OUTSIDE_LOG_LEVELS:
      // Debug and verbose lines carry what the player exchanges with the guest and its peers.
      for (size_t colon = value.find(':'); colon != std::string::npos; colon = value.find(':', colon + 1)) {
        const char level = colon + 1 < value.size() ? value[colon + 1] : 'I';
        if (level == 'D' || level == 'V' || level == 'd' || level == 'v')
          return "levels below I are set only on this machine";
      }
      return std::string();
    default:
      return "the property declares no kind of value from outside";
  }
}
