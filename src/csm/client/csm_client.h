// The instance-state notice that player processes exchange over their local-socket servers.
#pragma once

#include <cstdint>

#include "ipc/ipc.h"

enum CsmOpcode : uint32_t { CSM_ON_INSTANCE_STATE_CHANGED = 4000 };

// Wire layout of the notice: string instance, int32 state, string extraData.
inline constexpr const char* kCsmNoticeSignature = "sis";

// Sends this instance's name, state and extra data to the player that `client` is bound to; a failed
// send is one E line.
void csmOnInstanceStateChangedRpc(IpcClient* client, const char* instance, int state, const char* extraData);
