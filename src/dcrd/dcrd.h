// Rich presence for the chat client's profile: what the user does in the player (the store, the home
// screen, a game), through the rich-presence library in the install directory.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

struct DcrdSdkCore;
struct DcrdSdkActivity;

struct DcrdContext {
  int64_t startTime = 0;  // ms since 1970 when the integration was last enabled
  int64_t applicationId = 0;
  std::atomic<bool> enabled{false};
  std::recursive_mutex mutex;  // guards core and every call into the library
  DcrdSdkCore* core = nullptr;  // set exactly while a pump runs
};

DcrdContext& dcrdCtx();

// Reads "lkv.enable_discord_integration": when on, creates the core (unless one exists) and starts the
// callback pump; when off, the pump clears the activity and destroys the core within a second.
void dcrdInit();
// While a core exists: the activity for the package in front.
void dcrdUpdateActivity(const std::string& package);

// The pump's body (a detached thread): runs the library's callbacks once a second until the
// integration is switched off, then clears the activity and destroys the core.
void dcrdCallbackPump();
void dcrdBuildStoreActivity(DcrdSdkActivity* activity);
void dcrdBuildLobbyActivity(DcrdSdkActivity* activity);
void dcrdBuildGameActivity(DcrdSdkActivity* activity, const std::string& package, const std::string& label);
// The image key of a game: the MD5 digest of the package name, 32 lower-case hex digits.
std::string dcrdImageKey(const std::string& package);
// Copies text into a fixed field, cut to fit on a UTF-8 character boundary and NUL-terminated.
void dcrdSetText(char* field, size_t size, const std::string& text);
