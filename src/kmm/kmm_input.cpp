// The key-mapping editor's share of the player's input, in its first form: the editor window does
// not exist yet, so nothing is edited.
#include "kmm/kmm.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_KMM;

bool kmmEditorOnGamepadKey(QWindow*, uint32_t, uint32_t, uint16_t) { return false; }

void kmmEditorOnMouseEvent(uint32_t, const UiMousePoint&, double, const UiWindowRect&, double) {}

bool kmmEditorIsOpen() { return false; }

void kmmOnWindowActivate(bool) {}
