// UI events reach the macro module, which performs, mirrors and records them. Until recording and sync
// exist here the events are only logged.
#include "mns/mns.h"

#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_MNS;

void mnsOnUiEvent(const std::string& event) { XLOGF_D("{}({}): not built into this player", __func__, event); }

void mnsOnUiVolumeSetEvent(bool muted, int level, int maxLevel) {
  XLOGF_D("{}({}, {}, {}): not built into this player", __func__, muted, level, maxLevel);
}

void mnsSetSelfInstanceDisplayName(const std::string& name) {
  XLOGF_D("{}({}): not built into this player", __func__, name);
}

void mnsOnUiShakeEvent(int event) { XLOGF_D("{}({}): not built into this player", __func__, event); }
