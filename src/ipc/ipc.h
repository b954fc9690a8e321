// Local-socket packets between the processes of the product: one client thread per process that owns
// every client socket, and at most one server per process that frames incoming packets by their
// header and hands each whole packet to a decode function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vmsg/vmsg.h"

class QLocalSocket;
class IpcServerThread;

// A client bound to one server name. Its socket belongs to the process's IpcClientThread and is only
// touched there; callers reach it through ipcSendToServer / ipcReadFromServer, which block until the
// client thread has done the work. Never call them from the client thread itself.
struct IpcClient {
  std::string serverName;
  int fd = -1;             // the connected socket, or -1
  std::string socketPath{};  // the socket file fd is connected to
  int connectError = 0;      // errno of the last connect, 0 when it succeeded (the client thread's)
  ~IpcClient();
};

// Waits of the client procedures, in milliseconds.
inline constexpr int kIpcWaitMs = 5000;
// Sends slower than this are reported at W.
inline constexpr uint64_t kIpcSlowSendNs = 10000000;
// Largest packet (header included) and largest reply the server accepts from a peer; a peer that
// announces more is disconnected. Each server also has its own reply bound (ipcServerInit), the
// largest reply its requests define, which is far smaller.
inline constexpr uint32_t kIpcMaxPacketLen = 16u * 1024u * 1024u;
inline constexpr uint32_t kIpcMaxReplyLen = 16u * 1024u * 1024u;
// Reply bytes one connection may leave unread; a peer that asks for replies and never reads them is
// disconnected past this.
inline constexpr uint32_t kIpcMaxQueuedReplyBytes = 64u * 1024u;
// A connection that completes no packet for this long (from its acceptance or its last packet, on
// the steady clock) is closed: a peer that stops partway through a packet holds nothing for good. Every
// sender of the product writes a whole packet right after it connects.
inline constexpr int64_t kIpcPacketTimeoutUs = 5 * 1000000LL;
// Open connections one server keeps at most (and never more than half the process's file limit).
// A new connection past the cap takes the place of the oldest idle one (nothing half-received, nothing
// unread or unsent), else of the oldest one holding a half-received packet; while none of either kind
// is open, new connections wait in the listen queue, where their senders either get served later or
// see their connect fail.
inline constexpr size_t kIpcMaxConnections = 1024;
// Bytes of half-received packets one server holds at most, over all its connections; the connection
// whose bytes pass it is closed.
inline constexpr size_t kIpcMaxBufferedBytes = 64u * 1024u * 1024u;
// How long ipcServerFini waits for the server thread to end: a stop is served within a turn of its loop,
// whatever peers do, unless a request handler is still running.
inline constexpr int kIpcServerStopWaitMs = 1500;

std::unique_ptr<IpcClient> ipcClientCreate(const std::string& serverName);
int ipcClientInit(IpcClient* client, const std::string& serverName);
// 0 when every byte was written, else -1. With disconnect false the connection stays open for
// ipcReadFromServer.
int ipcSendToServer(IpcClient* client, const uint8_t* data, uint32_t dataLength, bool disconnect);
// Reads outLength reply bytes (waiting up to kIpcWaitMs for all of them), then disconnects. 0 or -1;
// out is zero-filled first, so a failed read never leaves stale bytes.
int ipcReadFromServer(IpcClient* client, uint8_t* out, uint32_t outLength);
// Closes the client's connection (on the client thread). 0.
int ipcDisconnectFromServer(IpcClient* client);

// Decode function of a server: (socket, packet, packet length, reply buffer or null, reply length).
// The server works on plain descriptors and passes a null socket. The packet is whole (header
// included) and lives only during the call. The reply buffer arrives
// zero-filled and its bytes are sent back whatever the function returns (zeros for a packet it did not
// understand), and the connection goes on serving: the framing, not the decoder, decides where the
// next packet starts. The result only tells whether the packet was handled.
using IpcDecodeFn = bool (*)(QLocalSocket* socket, const uint8_t* data, uint32_t length, uint8_t* reply,
                             uint32_t replyLength);

// Starts the server thread and returns once it listens. A server that cannot listen is a fatal stop.
// maxReplyLen is the largest reply any request of this server has: a packet asking for more is
// refused and its connection closed. By default any reply up to kIpcMaxReplyLen is answered (unread
// replies stay bounded per connection all the same).
int ipcServerInit(IpcServerThread** serverThreadOut, const std::string& serverName, IpcDecodeFn decodeFunction,
                  uint32_t maxReplyLen = kIpcMaxReplyLen);
int ipcServerFini(IpcServerThread* serverThread);
// Called by a decode function during its call: once the call returns (with what of its reply the
// socket takes at once), the server closes the connection the packet came on and reads nothing more from it. A peer whose
// requests are being dropped so learns it at its next send.
void ipcServerCloseSender();
// The process id of the peer whose packet a decode function is handling on this thread; 0 elsewhere.
int ipcServerDecodingPeer();
// Whether a handler may log its line `what` (any number it picks, an opcode for one) for the peer being
// decoded: at most kIpcLogLinesPerWindow lines per peer and line in kIpcLogWindowUs of steady time, so
// a peer that repeats a request cannot flood the log. When true, *suppressed (when given) is the
// number of that peer's lines left out since the last one allowed, for the handler to say so.
bool ipcServerLogAllowed(uint32_t what, uint64_t* suppressed = nullptr);
inline constexpr uint32_t kIpcLogLinesPerWindow = 5;
inline constexpr int64_t kIpcLogWindowUs = 1000000;

// The socket file of a server name: <system root>/ipc/<name with unsafe characters escaped>. The ipc/
// folder is created with mode 0700.
std::string ipcGetSocketPath(const std::string& serverName);
// Removes the socket file a crashed owner left behind. Only the holder of the instance's lifetime
// mutex may call it (so no live server can own the file). Removes nothing but a socket. 0 or -1.
int ipcRemoveStaleServer(const std::string& serverName);

// Packet framing of one connection, kept apart from the socket so it can be tested and fuzzed alone.
struct IpcFrameState {
  std::vector<uint8_t> buffer;  // the packet being assembled, header included
  uint32_t packetLen = 0;       // 0 while waiting for a header
  uint32_t outLen = 0;
  uint32_t maxReplyLen = kIpcMaxReplyLen;  // the server's reply bound
};
// What the framer does with a whole packet: returns false to close the connection.
using IpcPacketFn = std::function<bool(const uint8_t* packet, uint32_t length, uint32_t outLen)>;
// Consumes `size` bytes that arrived on the connection, calling onPacket for each packet completed,
// in order. Returns false (after an E line) when the connection must be closed: a header announcing
// fewer than 12 or more than kIpcMaxPacketLen bytes or a reply above state.maxReplyLen, or onPacket
// refused a packet. Bytes after a refusal are not looked at.
bool ipcFrameFeed(IpcFrameState& state, const uint8_t* data, size_t size, const std::string& serverName,
                  const IpcPacketFn& onPacket);

// The encoder steps shared by every local-socket request and notice: log the call at D under the
// caller's tag with its arguments ("%s(...)"; arguments whose bit is set in hiddenMask are shown as
// "***"), build the packet, send it with disconnect set, log at E on failure, log "returning from".
// 0 when the packet went out, else -1.
int ipcSendRpc(IpcClient* client, int logTag, const char* function, uint32_t opcode, const char* signature,
                const RpcValue* values, uint32_t hiddenMask = 0);
// The text "name(arg, arg, ...)" of a call as the encoders log it.
std::string ipcFormatCall(const char* function, const char* signature, const RpcValue* values, uint32_t hiddenMask);

// The slot of one encoder argument, chosen by the argument's C++ type: int and bool fill i (bool as
// 0 or 1), double fills d, text fills s (null goes out as the empty string).
inline RpcValue ipcRpcValue(int32_t v) {
  RpcValue r;
  r.i = v;
  return r;
}
inline RpcValue ipcRpcValue(bool v) {
  RpcValue r;
  r.i = v ? 1 : 0;
  return r;
}
inline RpcValue ipcRpcValue(double v) {
  RpcValue r;
  r.d = v;
  return r;
}
inline RpcValue ipcRpcValue(const char* v) {
  RpcValue r;
  r.s = v ? v : "";
  return r;
}

// ipcSendRpc with the arguments passed as they are, in wire order, so a table-driven encoder is one
// line: the arguments' types must be those its signature names.
template <typename... Args>
int ipcSendRpcArgs(IpcClient* client, int logTag, const char* function, uint32_t opcode, const char* signature,
                    uint32_t hiddenMask, Args... args) {
  if constexpr (sizeof...(Args) == 0) {
    return ipcSendRpc(client, logTag, function, opcode, signature, nullptr, hiddenMask);
  } else {
    const RpcValue values[] = {ipcRpcValue(args)...};
    return ipcSendRpc(client, logTag, function, opcode, signature, values, hiddenMask);
  }
}
