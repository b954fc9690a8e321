// Asks a running player to stop, as the product's other programs do (player request 2000):
//
//   lkv-player-stop <instance>
//
// Used by ./run.sh to end the demo player cleanly.
#include <QCoreApplication>
#include <cstdio>

#include "ipc/ipc.h"
#include "plr/client/plr_client.h"
#include "utl/utl.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <instance>\n", argv[0]);
    return 2;
  }
  QCoreApplication app(argc, argv);
  auto client = ipcClientCreate(utlGetObjectName(std::string("plr_") + argv[1]));
  plrRequestShutdownRpc(client.get(), false);
  return 0;
}
