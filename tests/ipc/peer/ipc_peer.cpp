// A second process for the local-socket tests: serves utlGetObjectName(<base>), answers the
// bring-to-front request with the window handle given on its command line and ends on a stop request.
//   ipc_peer <server base> <handle>
#include <QCoreApplication>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ipc/ipc.h"
#include "plr/client/plr_client.h"
#include "utl/utl.h"

static uint64_t g_handle = 0;

static bool peerDecode(QLocalSocket*, const uint8_t* data, uint32_t length, uint8_t* reply, uint32_t replyLength) {
  PlrRequest request;
  if (!plrDecodeRequest(data, length, &request)) return false;
  if (request.info->opcode == PLR_RPC_BRING_TO_FRONT && reply && replyLength >= 8) std::memcpy(reply, &g_handle, 8);
  if (request.info->opcode == PLR_RPC_REQUEST_SHUTDOWN) QMetaObject::invokeMethod(qApp, "quit", Qt::QueuedConnection);
  return true;
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  QCoreApplication app(argc, argv);
  g_handle = std::strtoull(argv[2], nullptr, 0);
  IpcServerThread* server = nullptr;
  ipcServerInit(&server, utlGetObjectName(argv[1]), &peerDecode, plrMaxReplyLen());
  const int rc = app.exec();
  ipcServerFini(server);
  return rc;
}
