// Text commands from the player: performed on the guest now; mirroring to sync targets and recording
// into a running macro join them with the macro runtime.
#include "gcall/gcall.h"
#include "mns/mns.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_MNS;

void mnsOnImeEvent(const std::string& command) {
  // The command carries what the user typed: its length is all the log may show.
  const int rc = inpSendText(command);
  if (rc != 0) XLOGF_W("{}: text command of {} bytes not sent: {}", __func__, command.size(), rc);
}
