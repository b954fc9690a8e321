// Another running player for the monitor tests: holds its status mutex, serves its player socket with
// the notice decoder, runs the monitor and appends every state change it sees to a file
// ("<instance> <state> <extra data>" lines).
//   csm_peer <configuration file> <own instance> <events file> [ms between status mutex and monitor]
#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <string>

#include "conf/conf.h"
#include "csm/csm.h"
#include "ipc/ipc.h"
#include "utl/utl.h"
#include "xpl/xpl.h"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  QCoreApplication app(argc, argv);
  const std::string own = argv[2];
  if (confInit(argv[1], false, false) != 0) return 3;
  static FILE* events = std::fopen(argv[3], "a");
  if (!events) return 4;
  XmutexNamed status;
  if (status.init(utlGetGlobalObjectName("plr_" + own + "_status")) != 0) return 5;
  status.lock();
  csmSetStateChangedCallback([](const std::string& instance, uint32_t state, const std::string& extra) {
    std::fprintf(events, "%s %u %s\n", instance.c_str(), state, extra.c_str());
    std::fflush(events);
  });
  // A player takes its status mutex early in start-up and starts its monitor later.
  if (argc > 4) std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[4])));
  IpcServerThread* server = nullptr;
  ipcServerInit(&server, utlGetObjectName("plr_" + own), &csmDecode);
  csmInit(own);
  return app.exec();
}
