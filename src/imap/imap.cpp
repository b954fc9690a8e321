// The input mapping runtime's start.
#include "imap/imap.h"

#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_IMAP;

int imapInit() {
  XLOG_D("%s", __func__);
  return 0;
}
