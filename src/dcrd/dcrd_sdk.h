// The rich-presence library's C interface, as this player uses it: the library exports DcrdSdkCreate's
// type under the name "DiscordCreate"; a core hands out its activity manager; callbacks are delivered
// from the core's run-callbacks call. Shared by the player and the platform stand-in of the library.
#pragma once

#include <cstdint>

extern "C" {

constexpr int32_t kDcrdSdkVersion = 2;
constexpr uint64_t kDcrdSdkNoRequireClient = 1;  // creation flag: a missing chat client is no error
constexpr int32_t kDcrdSdkOk = 0;
constexpr int kDcrdSdkTextSize = 128;

struct DcrdSdkActivity {
  int32_t type;
  int64_t startTimestamp;
  char state[kDcrdSdkTextSize];
  char details[kDcrdSdkTextSize];
  char largeImage[kDcrdSdkTextSize];
  char largeText[kDcrdSdkTextSize];
  char smallImage[kDcrdSdkTextSize];
  char smallText[kDcrdSdkTextSize];
};

using DcrdSdkResultCallback = void (*)(void* data, int32_t result);

struct DcrdSdkActivityManager {
  void (*updateActivity)(DcrdSdkActivityManager* self, const DcrdSdkActivity* activity, void* data,
                         DcrdSdkResultCallback callback);
  void (*clearActivity)(DcrdSdkActivityManager* self, void* data, DcrdSdkResultCallback callback);
};

struct DcrdSdkCore {
  void (*destroy)(DcrdSdkCore* self);
  int32_t (*runCallbacks)(DcrdSdkCore* self);
  DcrdSdkActivityManager* (*getActivityManager)(DcrdSdkCore* self);
};

struct DcrdSdkCreateParams {
  int64_t clientId;
  uint64_t flags;
};

// 0 and a new core in *core, or an error with *core null.
using DcrdSdkCreate = int32_t (*)(int32_t version, const DcrdSdkCreateParams* params, DcrdSdkCore** core);
}
