#include "dcrd/dcrd.h"

#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_DCRD;

void dcrdInit() { XLOG_D("%s: rich presence not built into this player", __func__); }

void dcrdUpdateActivity(const std::string& package) {
  XLOGF_D("{}({}): rich presence not built into this player", __func__, package);
}
