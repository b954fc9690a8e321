// Cloud services: the program's only HTTP client and its cloud thread, request builders, endpoints and
// statistics. For now the module starts and stops and accepts the start-up requests and boot
// statistics without sending them; the HTTP client and endpoints join it later.
#pragma once

#include <functional>
#include <string>

// Every cloud request's callback: error (0 for success) and body (empty on failure), on the cloud thread.
using CldResponseCallback = std::function<void(int error, const std::string& body)>;

// Starts the cloud module for the instance; 0 or an error.
int cldInit(const std::string& instanceName, bool warmup);
// Waits up to 1000 ms for pending requests, then stops.
void cldFini();
void cldGetConfUpdatesAsync(CldResponseCallback callback);
void cldGetCaCodeAsync(CldResponseCallback callback);
// Store the machine's public address in *out when the look-up answers.
void cldGetIpv4(std::string* out);
void cldGetIpv6(std::string* out);
// One client boot-step record ("init", "vm_started").
void cldSendClientBootStats(const std::string& step, int glMode, int rendererType);
// One settings statistics record (event, sub-event and up to five arguments).
void cldSendSettingStats(const std::string& eventType, const std::string& subEventType, const std::string& arg1,
                         const std::string& arg2, const std::string& arg3, const std::string& arg4,
                         const std::string& arg5);
