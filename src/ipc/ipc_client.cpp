// Client side of the local-socket packets: one thread per process owns every client socket; callers
// hand it their send or read and wait for the result.
#include <QLocalSocket>
#include <QMetaObject>
#include <QThread>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "ipc/ipc.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_IPC;

namespace {

class IpcClientThread : public QThread {
 public:
  IpcClientThread() { setObjectName("IpcClientThread"); }
  void run() override {
    XLOG_D("%s: IpcClientThread run method called", __func__);
    exec();
  }
};

std::mutex g_clientThreadMutex;
// Made by the first client of the process and never stopped: sockets of long-lived clients (the
// launcher bridge) stay on it until the process ends.
IpcClientThread* g_clientThread = nullptr;

std::string ipcSocketErrorText(QLocalSocket* socket) { return socket->errorString().toStdString(); }

// Runs `work` on the client thread and waits for its result.
template <class F>
int ipcRunOnClientThread(IpcClient* client, F work) {
  // A blocking invocation from the client thread onto itself would wait for ever.
  XPL_ASSERT(QThread::currentThread() != g_clientThread);
  int result = -1;
  QMetaObject::invokeMethod(
      client->socket, [&result, &work] { result = work(); }, Qt::BlockingQueuedConnection);
  return result;
}

int ipcSendOnClientThread(IpcClient* client, const uint8_t* data, uint32_t dataLength, bool disconnect) {
  QLocalSocket* socket = client->socket;
  const int64_t startUs = xtimeSteadyUs();
  const std::string path = ipcGetSocketPath(client->serverName);
  const char* server = client->serverName.c_str();
  int result = -1;
  if (dataLength == 0 || dataLength > INT32_MAX) {
    XLOG_W("%s called with invalid data size %d for server %s", __func__, static_cast<int>(dataLength), server);
    return -1;
  }
  XLOG_D("%s: check if we are already connected to server: %s", __func__, server);
  if (socket->state() != QLocalSocket::UnconnectedState && socket->serverName().toStdString() != path) {
    XLOG_W("%s: disconnecting from server: %s, orig server: %s", __func__, socket->serverName().toUtf8().constData(),
           server);
    ipcDisconnectFromServer(socket);
  }
  if (socket->state() != QLocalSocket::ConnectedState) {
    if (socket->state() != QLocalSocket::UnconnectedState) socket->abort();
    XLOG_D("%s: connecting to server: %s", __func__, server);
    socket->connectToServer(QString::fromStdString(path), QIODevice::ReadWrite);
  }
  if (socket->state() == QLocalSocket::UnconnectedState) {
    XLOG_D("%s: Socket in unconnected state, server: %s, socket error: %d(%s)", __func__, server,
           static_cast<int>(socket->error()), ipcSocketErrorText(socket).c_str());
  } else if (socket->state() != QLocalSocket::ConnectedState && !socket->waitForConnected(kIpcWaitMs)) {
    XLOG_W("%s: cannot connect to server: %s, socket error: %d(%s)", __func__, server, static_cast<int>(socket->error()),
           ipcSocketErrorText(socket).c_str());
  } else {
    XLOG_D("%s: successfully connected to server: %s, send data of size %d", __func__, server,
           static_cast<int>(dataLength));
    uint32_t written = 0;
    while (written < dataLength) {
      const int remaining = static_cast<int>(dataLength - written);
      XLOG_D("%s: writing data of size %d to server %s", __func__, remaining, server);
      const qint64 n = socket->write(reinterpret_cast<const char*>(data + written), remaining);
      if (n < 0) {
        XLOG_W("%s: ERROR: writing data of size %d to server %s failed", __func__, remaining, server);
        break;
      }
      socket->flush();
      // flush() may already have handed every byte to the kernel; only wait for what is still queued.
      if (socket->bytesToWrite() > 0 && !socket->waitForBytesWritten(kIpcWaitMs)) {
        XLOG_W("%s: ERROR: writing data of size %d to server %s failed, state: %d", __func__, remaining, server,
               static_cast<int>(socket->state()));
        break;
      }
      written += static_cast<uint32_t>(n);
    }
    if (written == dataLength) {
      result = 0;
      XLOG_D("%s: total data of size %d written successfully for server %s", __func__, static_cast<int>(dataLength),
             server);
    }
  }
  if (disconnect) ipcDisconnectFromServer(socket);
  const uint64_t tookNs = static_cast<uint64_t>(xtimeSteadyUs() - startUs) * 1000u;
  if (tookNs > kIpcSlowSendNs)
    XLOG_W("%s: function took %llu nsecs, err = %d, data size = %d, server = %s", __func__,
           static_cast<unsigned long long>(tookNs), result, static_cast<int>(dataLength), server);
  return result;
}

int ipcReadOnClientThread(IpcClient* client, uint8_t* out, uint32_t outLength) {
  QLocalSocket* socket = client->socket;
  const char* server = client->serverName.c_str();
  if (outLength == 0 || outLength > INT32_MAX) {
    XLOG_E("%s called with invalid out data size %d for server %s", __func__, static_cast<int>(outLength), server);
    return -1;
  }
  std::memset(out, 0, outLength);
  if (socket->state() != QLocalSocket::ConnectedState && socket->bytesAvailable() == 0) {
    XLOG_E("%s: Unconnected state : %s", __func__, server);
    return -1;
  }
  XLOG_D("%s: check if we are already connected to server: %s", __func__, server);
  if (socket->serverName().toStdString() != ipcGetSocketPath(client->serverName)) {
    XLOG_E("%s: server mismatch, server: %s, orig server: %s", __func__, socket->serverName().toUtf8().constData(),
           server);
    return -1;
  }
  // The whole reply is waited for within one time limit: a reply split by the kernel is still read whole.
  const int64_t deadlineUs = xtimeSteadyUs() + xtimeMsToUs(kIpcWaitMs);
  while (socket->bytesAvailable() < static_cast<qint64>(outLength)) {
    const int64_t leftMs = xtimeUsToMs(deadlineUs - xtimeSteadyUs());
    if (leftMs <= 0 || !socket->waitForReadyRead(static_cast<int>(leftMs))) break;
  }
  if (socket->bytesAvailable() < static_cast<qint64>(outLength)) {
    XLOG_E("%s: Unable to read from server: %s (%lld of %u bytes)", __func__, server,
           static_cast<long long>(socket->bytesAvailable()), outLength);
    return -1;
  }
  socket->read(reinterpret_cast<char*>(out), outLength);
  ipcDisconnectFromServer(socket);
  return 0;
}

}  // namespace

IpcClient::~IpcClient() {
  XLOG_D("%s called for server: %s", "~IpcClient", serverName.c_str());
  if (socket) socket->deleteLater();
  socket = nullptr;
  serverName.clear();
}

std::unique_ptr<IpcClient> ipcClientCreate(const std::string& serverName) {
  auto client = std::make_unique<IpcClient>();
  ipcClientInit(client.get(), serverName);
  return client;
}

int ipcClientInit(IpcClient* client, const std::string& serverName) {
  XLOG_D("%s called for server: %s", __func__, serverName.c_str());
  qRegisterMetaType<QLocalSocket::LocalSocketError>("QLocalSocket::LocalSocketError");
  client->serverName = serverName;
  {
    std::lock_guard<std::mutex> lock(g_clientThreadMutex);
    if (!g_clientThread) {
      g_clientThread = new IpcClientThread();
      XLOG_D("%s: creating ipcClientThread, thread = %p", __func__, static_cast<void*>(g_clientThread));
      g_clientThread->start(QThread::InheritPriority);
    }
  }
  client->socket = new QLocalSocket();
  client->socket->moveToThread(g_clientThread);
  return 0;
}

int ipcSendToServer(IpcClient* client, const uint8_t* data, uint32_t dataLength, bool disconnect) {
  return ipcRunOnClientThread(client, [&] { return ipcSendOnClientThread(client, data, dataLength, disconnect); });
}

int ipcReadFromServer(IpcClient* client, uint8_t* out, uint32_t outLength) {
  return ipcRunOnClientThread(client, [&] { return ipcReadOnClientThread(client, out, outLength); });
}

int ipcDisconnectFromServer(QLocalSocket* socket) {
  if (socket->state() == QLocalSocket::UnconnectedState) return 0;
  const std::string name = socket->serverName().toStdString();
  XLOG_D("%s called for server: %s", __func__, name.c_str());
  XLOG_D("Before disconnectFromServer serverName: %s toWrite: %d state: %d", name.c_str(),
         static_cast<int>(socket->bytesToWrite()), static_cast<int>(socket->state()));
  socket->disconnectFromServer();
  XLOG_D("After disconnectFromServer serverName: %s toWrite: %d state: %d", name.c_str(),
         static_cast<int>(socket->bytesToWrite()), static_cast<int>(socket->state()));
  if (socket->state() == QLocalSocket::UnconnectedState) return 0;
  if (socket->waitForDisconnected(kIpcWaitMs)) return 0;
  XLOG_W("%s: cannot disconnect from server: %s, socket error: %d(%s)", __func__, name.c_str(),
         static_cast<int>(socket->error()), ipcSocketErrorText(socket).c_str());
  return -1;
}

std::string ipcFormatCall(const char* function, const char* signature, const RpcValue* values, uint32_t hiddenMask) {
  std::string text = function;
  text += '(';
  for (size_t k = 0; signature[k]; ++k) {
    if (k) text += ", ";
    if (k < 32 && (hiddenMask >> k) & 1u) {
      text += "***";
      continue;
    }
    char number[64];
    switch (signature[k]) {
      case 'i':
      case 'b':
        std::snprintf(number, sizeof number, "%d", values[k].i);
        text += number;
        break;
      case 'd':
        std::snprintf(number, sizeof number, "%lf", values[k].d);
        text += number;
        break;
      case 's':
        text += values[k].s ? values[k].s : "";
        break;
      default:
        XPL_FATAL();
    }
  }
  text += ')';
  return text;
}

int ipcSendRpc(IpcClient* client, int logTag, const char* function, uint32_t opcode, const char* signature,
                const RpcValue* values, uint32_t hiddenMask) {
  const bool logD = xlogGetLogger()->isEnabled(logTag, XLOG_D);
  std::string call;
  if (logD) {
    call = ipcFormatCall(function, signature, values, hiddenMask);
    XLOG_AT(logTag, XLOG_D, "%s", call.c_str());
  }
  int rc = -1;
  const uint64_t size = vmsgIpcPacketSize(signature, values);
  if (size > kIpcMaxPacketLen) {
    XLOG_AT(logTag, XLOG_E, "%s: packet of %llu bytes is too large, opcode = %d", function,
            static_cast<unsigned long long>(size), static_cast<int>(opcode));
  } else {
    std::unique_ptr<uint8_t[]> packet(new uint8_t[size]);
    const uint32_t length =
        vmsgEncodeIpcPacket(packet.get(), static_cast<uint32_t>(size), opcode, 0, signature, values);
    if (length != 0 && ipcSendToServer(client, packet.get(), length, true) == 0) rc = 0;
    else
      XLOG_AT(logTag, XLOG_E, "%s: ipcSendToServer command failed, opcode = %d", function, static_cast<int>(opcode));
  }
  if (logD) XLOG_AT(logTag, XLOG_D, "returning from %s", call.c_str());
  return rc;
}
