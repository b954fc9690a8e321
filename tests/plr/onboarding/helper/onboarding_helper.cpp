// A second player process for the onboarding tests, on the system root and data folder its parent set:
//   count <id> <package> <n> <instance>   counts n showings of (package, id), switches off (package,
//                                          id with "-onb" replaced by "-off"), telling <instance> each time
//   hold <package> <id>                    takes the onboarding's show-once mutex, prints "held" and waits
#include <unistd.h>

#include <QCoreApplication>

#include <cstdio>
#include <string>

#include "plr/plr.h"
#include "plr/plr_onboarding.h"
#include "utl/utl.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "count" && argc == 6) {
    plrOnboardingInit("Helper");
    const std::string instance = argv[5];
    plrOnboardingHooks().otherInstances = [instance] { return std::vector<std::string>{instance}; };
    const std::string id = argv[2], package = argv[3];
    for (int i = 0, n = std::stoi(argv[4]); i < n; ++i) plrOnboardingCountShow(id, package);
    plrOnboardingSetDoNotShowAgain(id.substr(0, id.rfind("-onb")) + "-off", package);
    return 0;
  }
  if (mode == "hold" && argc == 4) {
    XmutexNamed mutex;
    if (mutex.init(utlGetGlobalObjectName(std::string("plr_onboarding_") + argv[2] + "_" + argv[3])) != 0) return 2;
    if (!mutex.try_lock()) return 3;
    std::printf("held\n");
    std::fflush(stdout);
    for (;;) pause();
  }
  return 1;
}
