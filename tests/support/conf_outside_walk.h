// The whole configuration directory walked key by key as a value from outside the program (the cloud's
// update, the cloud's rules, a peer) would set it. What may be set is written here by name, apart from
// the directory's own declarations: only the user's hand sets access rights, folders, what runs, key
// bindings, network addresses, ports and devices, and switches that write files or send data elsewhere;
// the language is one the player ships; a URL is https on a host of the product's cloud with no user
// part; log levels stay at I and above. Every other property takes any value of its type, a number
// within the range its row declares.
#pragma once

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "conf/conf_context.h"  // the directory itself, to walk every key it lists

namespace lkvtest {

struct OutsideProbe {
  std::string key;
  std::string value;  // as the file stores it ("0"/"1" for a switch)
  bool accepted;
};

// Lines of a configuration file for the walk: the rights and switches that may only be taken back
// from outside are on, so that taking them back changes something, and the cloud is at `cloudUrl`.
inline std::string confOutsideWalkFile(const std::string& instance, const std::string& cloudUrl) {
  const std::string i = "lkv.instance." + instance + ".";
  return "lkv.larkvale_cloud_url=\"" + cloudUrl + "\"\nlkv.enable_adb_access=\"1\"\nlkv.enable_adb_remote_access=\"1\"\n"
         "lkv.feature.rooting=\"1\"\nlkv.startup_macro=\"A\"\nlkv.image_dump_pkg=\"com.example.game\"\n" +
         i + "enable_root_access=\"1\"\n" + i + "enable_logcat_redirection=\"1\"\n" + i + "display_name=\"Pie\"\n";
}

// Every property of the directory (global ones and those of `instance`, which must exist) with a value
// that would change what it holds, and the special values of the kinds that take some values and not
// others. `cloudHost` is a host the test's configuration file names in "lkv.larkvale_cloud_url".
inline std::vector<OutsideProbe> confOutsideProbes(const std::string& instance, const std::string& cloudHost) {
  const std::set<std::string> refusedGlobal = {
      "enable_adb_access", "enable_adb_remote_access", "feature.rooting",                    // access rights
      "shared_folders", "media_folder",                                                       // folders
      "startup_macro",                                                                        // what runs
      "dns_server", "dns_server2", "microphone_device", "speaker_device",                     // network, devices
      "image_dump_pkg", "create_desktop_shortcuts", "enable_lvx_app_shortcuts", "enable_discord_integration",
  };
  const std::set<std::string> refusedInstance = {
      "enable_root_access",                                                                    // access right
      "adb_port", "status.adb_port", "status.ip_guest_addr", "status.ip_gateway_addr",          // network
      "status.ip_addr_prefix_len", "camera_device",                                             // and devices
      "enable_logcat_redirection",                                                              // copies out
  };
  const std::set<std::string> urls = {"larkvale_cdn_url", "larkvale_cloud_url", "larkvale_cloud_url2",
                                      "larkvale_eb_url"};
  std::vector<OutsideProbe> probes;
  auto walk = [&](const ConfPropMap& directory, const std::string& prefix, const std::set<std::string>& refused) {
    for (const auto& [name, info] : directory) {
      const std::string key = prefix + name;
      if (name == "locale") {
        for (const char* v : {"de-DE", "zh-TW"}) probes.push_back({key, v, true});
        for (const char* v : {"../../../tmp/x", "de-DE/../../x", "xx-YY", "de", ""}) probes.push_back({key, v, false});
        continue;
      }
      if (urls.count(name)) {
        probes.push_back({key, "https://" + cloudHost + "/v2", true});
        for (const std::string& v : {std::string("https://evil.example/v2"), "https://x@" + cloudHost + "/v2",
                                     "http://" + cloudHost + "/v2", "https://" + cloudHost + "@evil.example/",
                                     "https://" + cloudHost + ".evil.example/", "https://" + cloudHost + "%2f@evil/",
                                     std::string("https:\\\\") + cloudHost, std::string()})
          probes.push_back({key, v, false});
        continue;
      }
      if (name == "log_levels") {
        probes.push_back({key, "*:W PLR:I", true});
        probes.push_back({key, "*:I IPC:D", false});
        continue;
      }
      const bool isRefused = refused.count(name) || name.starts_with("shortcut.");
      std::string value;
      switch (info.type) {
        case CONF_PROP_BOOL: value = isRefused || info.defaultValue == "0" ? "1" : "0"; break;
        case CONF_PROP_I32:
        case CONF_PROP_I64: {
          // A number within the range the row declares, other than the default; the numbers just
          // past either end are refused whatever the kind.
          // (32 bits wide: rules write numbers of that size).
          const int64_t max = confRangeMax(info);  // a range's end may depend on the machine
          const int64_t high = std::min<int64_t>(max, INT32_MAX);
          value = std::to_string(info.defaultValue == std::to_string(high) ? info.min : high);
          const int64_t typeMax = info.type == CONF_PROP_I32 ? INT32_MAX : INT64_MAX;
          const int64_t typeMin = info.type == CONF_PROP_I32 ? INT32_MIN : INT64_MIN;
          for (const int64_t past : {max < typeMax ? max + 1 : typeMin, info.min > typeMin ? info.min - 1 : typeMax,
                                     typeMax})
            if (past > max || past < info.min) probes.push_back({key, std::to_string(past), false});
          break;
        }
        case CONF_PROP_LIST: value = "Documents,Pictures"; break;
        default: value = name.starts_with("shortcut.") ? "W" : "probe-value"; break;
      }
      probes.push_back({key, value, !isRefused});
    }
  };
  const ConfContext& ctx = confCtx();
  walk(ctx.propDirectory, "lkv.", refusedGlobal);
  walk(ctx.instancePropDirectory, "lkv.instance." + instance + ".", refusedInstance);
  // What the user alone gives may be taken back from outside: a right or a switch turned off, the
  // startup macro cleared.
  for (const char* key : {"lkv.enable_adb_access", "lkv.enable_adb_remote_access", "lkv.feature.rooting",
                          "lkv.create_desktop_shortcuts", "lkv.enable_discord_integration"})
    probes.push_back({key, "0", true});
  for (const char* prop : {"enable_root_access", "enable_logcat_redirection"})
    probes.push_back({"lkv.instance." + instance + "." + prop, "0", true});
  for (const char* key : {"lkv.startup_macro", "lkv.image_dump_pkg"}) probes.push_back({key, "", true});
  return probes;
}

}  // namespace lkvtest
