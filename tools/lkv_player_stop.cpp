// Asks a running player to stop, as the product's other programs do (player request 2000):
//
//   lkv-player-stop <instance>
//
// Exits 0 once the player has taken the request, 1 with the reason on standard error when it could
// not be delivered (no player of that instance, or its server did not take the packet). Used by
// ./run.sh to end the demo player cleanly.
#include <QCoreApplication>

#include <sys/stat.h>

#include <cstdio>
#include <vector>

#include "ipc/ipc.h"
#include "plr/client/plr_client.h"
#include "utl/utl.h"
#include "vmsg/vmsg.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <instance>\n", argv[0]);
    return 2;
  }
  QCoreApplication app(argc, argv);
  const std::string serverName = utlGetObjectName(std::string("plr_") + argv[1]);
  const std::string socketPath = ipcGetSocketPath(serverName);
  struct stat st{};
  if (stat(socketPath.c_str(), &st) != 0) {
    std::fprintf(stderr, "%s: no player of instance %s is running (no socket %s)\n", argv[0], argv[1],
                 socketPath.c_str());
    return 1;
  }
  // The request as its encoder writes it, sent here directly so that the result of the send is known.
  const PlrRequestInfo* info = plrGetRequestInfo(PLR_RPC_REQUEST_SHUTDOWN);
  RpcValue onlyIfHidden;
  onlyIfHidden.i = 0;
  std::vector<uint8_t> packet(vmsgIpcPacketSize(info->signature, &onlyIfHidden));
  vmsgEncodeIpcPacket(packet.data(), static_cast<uint32_t>(packet.size()), info->opcode, info->outLen,
                      info->signature, &onlyIfHidden);
  auto client = ipcClientCreate(serverName);
  if (ipcSendToServer(client.get(), packet.data(), static_cast<uint32_t>(packet.size()), true) != 0) {
    std::fprintf(stderr, "%s: the player of instance %s did not take the stop request (socket %s)\n", argv[0],
                 argv[1], socketPath.c_str());
    return 1;
  }
  return 0;
}
