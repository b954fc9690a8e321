// The property directory: every key the configuration accepts, with its type, default and flags.
#include <algorithm>
#include <string_view>
#include <vector>

#include "conf/conf_context.h"

static constexpr int kLogTag = XLOG_TAG_CONF;

namespace {

constexpr bool kGuest = false;  // part of the guest property view
constexpr bool kHost = true;    // kept from the guest

// What a value from outside may do to the properties of a row (ConfOutsideKind). A row that says
// nothing is refused from outside.
constexpr uint8_t kSetting = CONF_OUTSIDE_SETTING;
constexpr uint8_t kAccess = CONF_OUTSIDE_ACCESS;
constexpr uint8_t kPath = CONF_OUTSIDE_PATH;
constexpr uint8_t kRun = CONF_OUTSIDE_RUN;
constexpr uint8_t kKeys = CONF_OUTSIDE_KEYS;
constexpr uint8_t kNetwork = CONF_OUTSIDE_NETWORK;
constexpr uint8_t kExport = CONF_OUTSIDE_EXPORT;
constexpr uint8_t kLanguage = CONF_OUTSIDE_LANGUAGE;
constexpr uint8_t kCloudUrl = CONF_OUTSIDE_CLOUD_URL;
constexpr uint8_t kLogLevels = CONF_OUTSIDE_LOG_LEVELS;

// One row: properties sharing type, default, view and outside kind; names separated by spaces. A row
// of numbers also declares the range a number from outside must lie in (min to max, both included;
// none declared refuses every number from outside).
struct ConfPropRow {
  int32_t type;
  const char* defaultValue;
  bool notForGuest;
  const char* names;
  uint8_t outside = CONF_OUTSIDE_UNDECLARED;
  int64_t min = 1;
  int64_t max = 0;
};

// Window positions and sizes: what the X server can place (a coordinate is 16 bits, signed).
constexpr int64_t kCoordMin = -32768;
constexpr int64_t kCoordMax = 32767;
// Counters that the player increments: far enough from their type's end that no increment wraps.
constexpr int64_t kCountMax = int64_t(1) << 30;

constexpr ConfPropRow kGlobalProps[] = {
    // A new instance's processors and memory (0: not set): what the performance page offers.
    {CONF_PROP_I32, "", kGuest, "fresh_cpu_core", kSetting, 0, 8},
    {CONF_PROP_I32, "", kGuest, "fresh_cpu_ram", kSetting, 0, kConfMaxInstanceRam},  // MB
    {CONF_PROP_I32, "", kGuest, "status.imap_schema_version", kSetting, 0, 65535},
    {CONF_PROP_I32, "-1", kGuest, "mim_win_x mim_win_y", kSetting, kCoordMin, kCoordMax},
    {CONF_PROP_I32, "-1", kGuest, "mim_win_height", kSetting, -1, kCoordMax},
    {CONF_PROP_I32, "1", kGuest, "next_vm_id", kSetting, 1, kCountMax},
    {CONF_PROP_I32, "2", kGuest, "enable_native_gamepad", kSetting, 0, 2},
    {CONF_PROP_I32, "40", kGuest, "mem_pcd_pclimit", kSetting, 0, 100},  // percent
    {CONF_PROP_I32, "96", kGuest, "mem_pcr_pclimit", kSetting, 0, 100},
    // Seconds between periodic records, 0 for none; a week at most (its reader makes a shorter period
    // than a minute one minute).
    {CONF_PROP_I32, "0", kHost, "usage_stats_interval", kSetting, 0, 604800},
    {CONF_PROP_I32, "2", kHost, "mim.instances_per_row", kSetting, 1, 64},
    {CONF_PROP_I32, "2000", kHost, "mim.batch_operation_interval", kSetting, 0, 600000},  // ms
    {CONF_PROP_I32, "60", kHost, "mim.max_fps", kSetting, 1, 240},
    {CONF_PROP_I32, "80", kHost, "key_controls_overlay_opacity", kSetting, 0, 100},
    {CONF_PROP_LIST, "", kGuest, "installed_images", kSetting},
    {CONF_PROP_LIST, "Documents,Pictures,InputMapper,LkvSharedFolder", kGuest, "shared_folders", kPath},
    {CONF_PROP_LIST, "", kHost, "custom_resolutions feedback_popup_ignored_apps", kSetting},
    {CONF_PROP_BOOL, "0", kGuest, "enable_adb_access enable_adb_remote_access", kAccess},
    {CONF_PROP_BOOL, "0", kGuest,
     "enable_navigationbar force_raw_mode mem_pcr_enabled mem_swap_enabled mute_all_instances prefer_dedicated_gpu "
     "enable_sigin_gamelaunch feature.show_cloud_instance feature.clip_forge status.raw_mode status.ssse3_available "
     "status.sse4_available",
     kSetting},
    {CONF_PROP_BOOL, "1", kGuest,
     "enable_esc_fullscreen enable_esc_mousecursor enable_gamepad_detection enable_gamepad_vibration "
     "enable_image_detection enable_mem_dedup enable_statusbar mem_pcd_enabled feature.app_install_stats",
     kSetting},
    {CONF_PROP_BOOL, "0", kHost, "feature.rooting", kAccess},
    // Launchers on the user's desktop for every app.
    {CONF_PROP_BOOL, "0", kHost, "enable_lvx_app_shortcuts", kExport},
    {CONF_PROP_BOOL, "0", kHost,
     "fixed_window_size fullscreen_blurb_shown gamepad_editing_onboarding_done raw_incompatible_cpu "
     "feature.quicklaunch feature.programmatic_ads feature.send_programmatic_ads_boot_stats "
     "feature.send_programmatic_ads_fill_stats feature.send_programmatic_ads_click_stats",
     kSetting},
    // Launchers on the user's desktop; what the user plays, told to another program.
    {CONF_PROP_BOOL, "1", kHost, "create_desktop_shortcuts enable_discord_integration", kExport},
    {CONF_PROP_BOOL, "1", kHost,
     "custom_cursor_enabled key_controls_overlay_enabled show_camera_detection_message "
     "show_gamepad_detection_message show_lvx_launch_intro_popup show_macro_delete_warning "
     "show_schedule_macro_delete_warning show_macro_folder_delete_warning show_raw_mode_warning "
     "show_scheme_delete_warning enable_programmatic_ads show_charger_warning feature.macros feature.usage_stats "
     "feature.larkvaleX feature.show_programmatic_ads_preference mim.delete_instance_in_folder_warning "
     "mim.delete_folder_warning",
     kSetting},
    {CONF_PROP_STRING, "", kGuest, "larkvale_cdn_url larkvale_cloud_url larkvale_cloud_url2 larkvale_eb_url", kCloudUrl},
    {CONF_PROP_STRING, "", kGuest, "dns_server dns_server2", kNetwork},
    {CONF_PROP_STRING, "", kGuest, "locale", kLanguage},
    {CONF_PROP_STRING, "", kGuest, "startup_macro", kRun},
    // Every texture of that package's GL contexts written out as an image.
    {CONF_PROP_STRING, "", kGuest, "image_dump_pkg", kExport},
    {CONF_PROP_STRING, "", kGuest,
     "larkvale_account_id campaign_hash country guid install_id machine_id qt_renderer version_machine_id "
     "mim_win_screen launcher_guid launcher_version install_date status.hypervisor",
     kSetting},
    {CONF_PROP_STRING, "*:I", kGuest, "log_levels", kLogLevels},
    {CONF_PROP_STRING, "0", kGuest, "mem_opt_mode", kSetting},
    {CONF_PROP_STRING, "Windows NT 10.0; Win64; x64", kGuest, "host_user_agent", kSetting},
    {CONF_PROP_STRING, "prod", kGuest, "sso_host_env", kSetting},
    {CONF_PROP_STRING, "", kHost, "media_folder", kPath},
    {CONF_PROP_STRING, "", kHost, "microphone_device speaker_device", kNetwork},
    {CONF_PROP_STRING, "", kHost, "campaign_name charger_warning_last_display_time", kSetting},
    {CONF_PROP_STRING, "1.00", kHost, "ui_scale_factor", kSetting},
    {CONF_PROP_STRING, "grid", kHost, "mim.instance_arrangement_layout", kSetting},
    {CONF_PROP_STRING, "name", kHost, "mim.instance_sort_option", kSetting},
};

// Keyboard shortcuts: host-side strings named "shortcut.<action>", key names joined by " + ". Key
// bindings are set only by the user's hand (kKeys).
struct ConfShortcutRow {
  const char* action;
  const char* keys;
};

constexpr ConfShortcutRow kShortcutProps[] = {
    {"airplane_mode", "Ctrl + Shift + H"},
    {"boss_key", "Ctrl + Shift + X"},
    {"decrease_volume", "Ctrl + Shift + Down"},
    {"enable_disable_game_controls", "Ctrl + Shift + F10"},
    {"go_back", "Ctrl + Shift + 2"},
    {"go_home", "Ctrl + Shift + 1"},
    {"increase_volume", "Ctrl + Shift + Up"},
    {"install_apk", "Ctrl + Shift + B"},
    {"mute_unmute", "Ctrl + Shift + M"},
    {"open_controls_editor", "Ctrl + Shift + A"},
    {"open_location_provider", "Ctrl + Shift + K"},
    {"open_macro_recorder", "Ctrl + Shift + 7"},
    {"open_media_folder", "Ctrl + Shift + 6"},
    {"open_mim", "Ctrl + Shift + 8"},
    {"open_recent_apps", "Ctrl + Shift + 5"},
    {"open_settings", "Ctrl + Shift + I"},
    {"open_sync_operations", "Ctrl + Shift + 9"},
    {"play_pause_sync_operations", "Ctrl + Shift + P"},
    {"pause_play_macros", "Ctrl + Shift + U"},
    {"rotate", "Ctrl + Shift + 4"},
    {"screen_translate", "Ctrl + Shift + L"},
    {"shake", "Ctrl + Shift + 3"},
    {"show_hide_on_screen_controls", "Ctrl + Shift + F6"},
    {"take_screenshot", "Ctrl + Shift + S"},
    {"toggle_eco_mode", "Ctrl + Shift + F"},
    {"toggle_fullscreen", "F11"},
    {"toggle_mouse_cursor_lock", "Ctrl + Shift + F8"},
    {"trim_memory", "Ctrl + Shift + T"},
};

constexpr ConfPropRow kInstanceProps[] = {
    // What the display and performance pages offer.
    {CONF_PROP_I32, "", kGuest, "cpus", kSetting, 1, 8},
    {CONF_PROP_I32, "", kGuest, "fb_height fb_width", kSetting, 480, 5120},
    {CONF_PROP_I32, "", kGuest, "ram", kSetting, 600, kConfMaxInstanceRam},  // MB: three quarters of the machine
    {CONF_PROP_I32, "", kGuest, "status.adb_port", kNetwork, 0, 65535},
    {CONF_PROP_I32, "-1", kGuest, "boot_duration", kSetting, -1, 86400000},  // ms
    {CONF_PROP_I32, "-1", kGuest, "gl_win_height", kSetting, -1, kCoordMax},
    {CONF_PROP_I32, "0", kGuest, "gl_win_x gl_win_y", kSetting, kCoordMin, kCoordMax},
    {CONF_PROP_I32, "0", kGuest, "app_launch_count", kSetting, 0, kCountMax},
    {CONF_PROP_I32, "240", kGuest, "dpi", kSetting, 10, 999},
    {CONF_PROP_I32, "5", kGuest, "eco_mode_max_fps", kSetting, 1, 240},
    {CONF_PROP_I32, "5555", kGuest, "adb_port", kNetwork, 1, 65535},
    {CONF_PROP_I32, "60", kGuest, "max_fps", kSetting, 1, 240},
    {CONF_PROP_I32, "-1", kHost, "macro_win_x macro_win_y settings_win_x settings_win_y sync_win_x sync_win_y", kSetting,
     kCoordMin, kCoordMax},
    {CONF_PROP_I32, "-1", kHost, "macro_win_height", kSetting, -1, kCoordMax},
    // Incremented at every start.
    {CONF_PROP_I64, "0", kGuest, "status.session_id", kSetting, 0, int64_t(1) << 53},
    {CONF_PROP_I64, "24", kGuest, "status.ip_addr_prefix_len", kNetwork, 0, 128},
    {CONF_PROP_LIST, "", kGuest, "abi_list", kSetting},
    {CONF_PROP_LIST, "", kHost, "grm_ignored_rules google_account_logins", kSetting},
    {CONF_PROP_BOOL, "0", kGuest, "enable_root_access", kAccess},
    // The guest's whole log copied out of it.
    {CONF_PROP_BOOL, "0", kGuest, "enable_logcat_redirection", kExport},
    {CONF_PROP_BOOL, "0", kGuest,
     "airplane_mode_active enable_fps_display enable_fullscreen_all_apps enable_high_fps enable_vsync "
     "google_login_popup_shown pin_to_top autohide_notifications",
     kSetting},
    {CONF_PROP_BOOL, "1", kGuest, "enable_notifications android_sound_while_tapping first_boot", kSetting},
    {CONF_PROP_BOOL, "0", kHost, "custom_resolution_selected", kSetting},
    {CONF_PROP_BOOL, "1", kHost, "show_sidebar", kSetting},
    {CONF_PROP_STRING, "", kGuest,
     "android_google_ad_id android_id device_carrier_code device_country_code device_custom_brand "
     "device_custom_manufacturer device_custom_model device_profile_code gl_win_screen graphics_engine "
     "graphics_renderer libc_mem_allocator launch_date ads_display_time",
     kSetting},
    {CONF_PROP_STRING, "10.0.2.15", kGuest, "status.ip_guest_addr", kNetwork},
    {CONF_PROP_STRING, "10.0.2.2", kGuest, "status.ip_gateway_addr", kNetwork},
    {CONF_PROP_STRING, "software", kGuest, "astc_decoding_mode", kSetting},
    {CONF_PROP_STRING, "", kHost, "airplane_mode_active_time macro_win_screen settings_win_screen sync_win_screen",
     kSetting},
    {CONF_PROP_STRING, "", kHost, "camera_device", kNetwork},
    {CONF_PROP_STRING, "Larkvale", kHost, "display_name", kSetting},
};

template <typename Fn>
void confForEachName(const ConfPropRow& row, Fn&& fn) {
  std::string_view names(row.names);
  while (!names.empty()) {
    size_t space = names.find(' ');
    std::string_view name = names.substr(0, space);
    if (!name.empty()) fn(std::string(name));
    if (space == std::string_view::npos) break;
    names.remove_prefix(space + 1);
  }
}

}  // namespace

void confRegisterProp(const std::string& name, int32_t type, const std::string& defaultValue, bool notForGuest,
                      bool deprecated) {
  ConfContext& ctx = confCtx();
  ctx.propDirectory.insert_or_assign(
      name, ConfPropInfo{type, defaultValue, uint8_t(notForGuest ? 1 : 0), uint8_t(deprecated ? 1 : 0)});
  std::string key = kConfGlobalPrefix + name;
  if (deprecated) ctx.deprecatedKeys.insert(key);
  ctx.loadedValues.insert_or_assign(std::move(key), defaultValue);
}

void confRegisterInstanceProp(const std::string& name, int32_t type, const std::string& defaultValue,
                              bool notForGuest, bool deprecated) {
  confCtx().instancePropDirectory.insert_or_assign(
      name, ConfPropInfo{type, defaultValue, uint8_t(notForGuest ? 1 : 0), uint8_t(deprecated ? 1 : 0)});
}

namespace {

struct ConfGlobalEntry {
  std::string name;
  std::string key;
  ConfPropInfo info;
};

// The global table in name order, made once: every load registers all of it again, and walking two
// ordered sequences side by side keeps that linear.
const std::vector<ConfGlobalEntry>& confSortedGlobals() {
  static const std::vector<ConfGlobalEntry> entries = [] {
    std::vector<ConfGlobalEntry> v;
    auto add = [&v](std::string name, ConfPropInfo info) {
      std::string key = kConfGlobalPrefix + name;
      v.push_back({std::move(name), std::move(key), std::move(info)});
    };
    for (const ConfPropRow& row : kGlobalProps)
      confForEachName(row, [&](std::string name) {
        add(std::move(name),
            ConfPropInfo{row.type, row.defaultValue, row.notForGuest, 0, row.outside, row.min, row.max});
      });
    for (const ConfShortcutRow& row : kShortcutProps)
      add(std::string("shortcut.") + row.action, ConfPropInfo{CONF_PROP_STRING, row.keys, kHost, 0, kKeys});
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return v;
  }();
  return entries;
}

bool confSameInfo(const ConfPropInfo& a, const ConfPropInfo& b) {
  return a.type == b.type && a.defaultValue == b.defaultValue && a.notForGuest == b.notForGuest &&
         a.deprecated == b.deprecated && a.outside == b.outside && a.min == b.min && a.max == b.max;
}

}  // namespace

void confBuildPropDirectory(bool withInstanceProps) {
  // The same as confRegisterProp for each global property, in one ordered pass over both maps.
  ConfContext& ctx = confCtx();
  auto dir = ctx.propDirectory.begin();
  auto loaded = ctx.loadedValues.begin();
  for (const ConfGlobalEntry& e : confSortedGlobals()) {
    while (dir != ctx.propDirectory.end() && dir->first < e.name) ++dir;
    if (dir != ctx.propDirectory.end() && dir->first == e.name) {
      if (!confSameInfo(dir->second, e.info)) dir->second = e.info;
      ++dir;
    } else {
      dir = std::next(ctx.propDirectory.emplace_hint(dir, e.name, e.info));
    }
    while (loaded != ctx.loadedValues.end() && loaded->first < e.key) ++loaded;
    if (loaded != ctx.loadedValues.end() && loaded->first == e.key) {
      loaded->second = e.info.defaultValue;
      ++loaded;
    } else {
      loaded = std::next(ctx.loadedValues.emplace_hint(loaded, e.key, e.info.defaultValue));
    }
  }
  if (!withInstanceProps) return;
  for (const ConfPropRow& row : kInstanceProps)
    confForEachName(row, [&](std::string name) {
      confRegisterInstanceProp(name, row.type, row.defaultValue, row.notForGuest, false);
      ConfPropInfo& info = ctx.instancePropDirectory.find(name)->second;
      info.outside = row.outside;
      info.min = row.min;
      info.max = row.max;
    });
}

int32_t confGetPropType(const std::string& name, bool instanceProp) {
  ConfContext& ctx = confCtx();
  if (instanceProp) {
    auto it = ctx.instancePropDirectory.find(name);
    if (it != ctx.instancePropDirectory.end()) return it->second.type;
  }
  auto it = ctx.propDirectory.find(name);
  return it != ctx.propDirectory.end() ? it->second.type : CONF_PROP_NONE;
}
