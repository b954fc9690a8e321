// A stand-in for another instance, Pie64_1, that drives the player Pie64 in sync: it holds Pie64_1's
// status mutex (so the player's instance monitor knows it as running) and starts a sync naming Pie64,
// after which the player takes the input mirrored to it. The configuration must name Pie64_1.
#pragma once

#include <memory>
#include <string>

#include "ipc/ipc.h"
#include "player_process.h"
#include "plr/client/plr_client.h"
#include "utl/utl.h"
#include "xpl/xpl.h"

namespace e2e {

class MirrorSource {
 public:
  // True once the player is Pie64_1's sync target.
  bool drive(const PlayerSetup& setup, IpcClient* player, int waitMs) {
    if (!locked_) {
      if (status_.init(utlGetGlobalObjectName("plr_Pie64_1_status")) != 0) return false;
      status_.lock();
      locked_ = true;
    }
    if (!waitForText(setup.logPath(), "instance = Pie64_1, state = 0", waitMs)) return false;
    plrMnsSyncStartRpc(player, "Pie64_1", "Pie64");
    return waitForText(setup.logPath(), "this instance is a target of Pie64_1's sync", waitMs);
  }
  ~MirrorSource() {
    if (locked_) status_.unlock();
  }

 private:
  XmutexNamed status_;
  bool locked_ = false;
};

}  // namespace e2e
