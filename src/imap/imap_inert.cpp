// Runtime objects of the control types whose runtimes are not built yet: an inert object that
// keeps its definition like every runtime object but registers no keys and takes no finger, so the
// scheme installs and the keys stay with the guest. Each such type is logged once per installation.
#include "imap/imap.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_IMAP;

namespace {

class ImapRtInert : public ImapRt {
 public:
  explicit ImapRtInert(ImapControl* control) : control_(control) {}
  ImapControl* getControl() override { return control_; }

 private:
  ImapControl* control_;
};

// Runs under imapLock, like every installation.
std::unique_ptr<ImapRt> imapInertRt(ImapControl& control, const char* type) {
  ImapContext& c = *imapCtx();
  ImapLockGuard lock(c.imapLock);
  if (c.inertTypes.insert(type).second) XLOGF_W("Control type {} has no runtime yet; its controls stay inert", type);
  return std::make_unique<ImapRtInert>(&control);
}

}  // namespace

#define IMAP_INERT_RT(Type) \
  std::unique_ptr<ImapRt> ImapControl##Type::createRt() { return imapInertRt(*this, #Type); }

IMAP_INERT_RT(GenericSwipe)
IMAP_INERT_RT(MOBADpad)
IMAP_INERT_RT(MOBASkill)
