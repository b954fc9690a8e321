// Instance-state monitor: which other instances of the configuration are running and in which phase.
// Every second it probes each other instance's status mutex (held by a running player for its whole
// life), and it exchanges state notices with the other running players.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class QLocalSocket;
class XmutexNamed;

enum CsmInstanceState : uint32_t {
  CSM_STATE_RUNNING = 0,   // status mutex held, no notice since it came up
  CSM_STATE_STARTING = 1,  // its monitor has started
  CSM_STATE_READY = 2,     // its guest displayed its first activity
  CSM_STATE_STOPPING = 3,  // its stop sequence has begun
  CSM_STATE_NOT_RUNNING = 4,
};

// Period of the status-mutex probe, on the process clock (xtime), so tests can drive it.
inline constexpr int64_t kCsmPollPeriodUs = 1000000;

// Called under the monitor's (recursive) mutex, so it may call the setters on the same thread.
using CsmStateChangedFn =
    std::function<void(const std::string& instance, uint32_t state, const std::string& extraData)>;

// Records every other instance of the configuration and starts the monitor thread. 0.
int csmInit(const std::string& ownName);
void csmSetOwnState(uint32_t state);
void csmSetExtraData(const std::string& text);
void csmSetStateChangedCallback(CsmStateChangedFn callback);
std::vector<std::pair<std::string, uint32_t>> csmGetInstanceStates();
bool csmIsMutexHeld(XmutexNamed& mutex);
// The process of a running instance: the holder of its status mutex; 0 when none runs (or it cannot be
// told). What a peer that names an instance is checked against.
int csmGetInstancePid(const std::string& instance);

// Decoder of the notice on the player's server (tried after the request decoder). False for a short
// packet, another opcode, or arguments that run past the packet.
bool csmDecode(QLocalSocket* socket, const uint8_t* data, uint32_t length, uint8_t* reply, uint32_t replyLength);
// What a received notice does (on the server thread).
void csmOnInstanceStateChangedClbk(const char* instance, int state, const char* extraData);
// One probe pass over the records; the monitor thread runs it every kCsmPollPeriodUs.
void csmPollInstances();
