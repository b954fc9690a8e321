// Fuzz entry point of the script language and runtime. Also linked into test_imap, which replays the
// seed corpus through it; the libFuzzer entry itself is built only into the fuzz target.
//
// The input's lines go through the editor's validation, then a Script control made of them (key A,
// beside a Tap on B that its keys may drive) is pressed, fed mouse moves, released, pressed again and
// ticked 100 times on a manual clock with recording services. Every tick has to return, every frame
// has to hold points in range, and once the scheme is gone no touch slot may stay taken.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imap/imap.h"
#include "xpl/xpl.h"

namespace {

bool g_framesInRange = true;

bool framePointsInRange(const uint32_t* points) {
  for (int i = 0; i < 2 * kImapTouchSlots; ++i)
    if (points[i] != kImapPointUp && points[i] > 32767) return false;
  return true;
}

ImapServices fuzzServices() {
  ImapServices s = imapDefaultServices();
  s.sendScancode = [](uint32_t, bool) { return 0; };
  s.sendText = [](const std::string&) { return 0; };
  s.sendTouchFrame = [](const uint32_t points[32]) {
    if (!framePointsInRange(points)) g_framesInRange = false;
    return 0;
  };
  s.sendGamepadEvent = [](uint32_t, uint32_t, int32_t, uint32_t) { return 0; };
  s.effectUpdateDetectedInfo = nullptr;
  s.kmmPostOverlayUpdate = nullptr;
  return s;
}

void mouseTo(float x, float y) {
  UiMousePoint p;
  p.xPercent = x;
  p.yPercent = y;
  p.clientX = int32_t(x * 12.8f);
  p.clientY = int32_t(y * 7.2f);
  imapHandleHostMouseEvent(MouseMove, &p, 0);
}

}  // namespace

bool imapFuzzScriptOne(const uint8_t* data, size_t size, XtimeManualClock& clock) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines = xstrSplit(text, "\n");
  // Long inputs only repeat what short ones find, slower.
  if (lines.size() > 64) lines.resize(64);

  int index = -1;
  const int valid = areCommandsValid(lines, &index);
  if (valid != 0 && (index < 0 || size_t(index) >= lines.size())) return false;
  if (valid == 0 && index != -1) return false;

  xtimeSetClock(&clock);
  imapServices() = fuzzServices();
  g_framesInRange = true;
  ImapContext& c = *imapCtx();
  {
    ImapLockGuard lock(c.imapLock);
    c.touchFrame = ImapTouchFrame();
    c.hostMousePointer = ImapTouchPointer();
    for (ImapTouchPointer& p : c.autoPointers) p = ImapTouchPointer();
    c.touchContacts.clear();
    c.pressedKeys.clear();
    c.windowActive = true;
    c.keyMappingEnabled = true;
    c.textEditMode = false;
    c.nativeMouseMode = false;
    c.gamepadMouseMode = false;
    c.dontForwardKeys = false;
    c.orientation = 0;
    c.glWindowWidth = 1280;
    c.glWindowHeight = 720;
    for (bool& b : c.mouseButtons) b = false;
    for (auto& source : c.mouseButtonsBy)
      for (bool& b : source) b = false;
  }

  ImapControlScript script;
  script.Commands = lines;
  script.Key = imapMakeKeyList("A", "");
  ImapControlTap tap;
  tap.X = 40;
  tap.Y = 60;
  tap.Key = imapMakeKeyList("B", "");
  imapSetControls({&script, &tap}, "com.example.game");
  const uint32_t keyA = uiKeyCodeFromName("A");
  imapHandleKeyEvent(1, keyA, 0);
  for (int i = 0; i < 100; ++i) {
    if (i == 5 || i == 30) mouseTo(float(i), 100.0f - float(i));
    if (i == 50) imapHandleKeyEvent(2, keyA, 0);
    if (i == 70) imapHandleKeyEvent(1, keyA, 0);
    clock.advanceUs(16000);
    imapTimerTick();
  }
  imapHandleKeyEvent(2, keyA, 0);
  imapSetControls({}, "");

  bool slotsFree = true;
  {
    ImapLockGuard lock(c.imapLock);
    for (int slot = 0; slot < kImapTouchSlots; ++slot) slotsFree = slotsFree && !c.touchFrame.used[slot];
    c.pressedKeys.clear();
  }
  return slotsFree && g_framesInRange;
}

#ifdef LKV_FUZZ_SCRIPT_ENTRY
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Refused lines and D lines of every tick are the common case here; writing them would only slow the run.
  xlogGetLogger()->isEnabled = [](int, int) { return 0; };
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static XtimeManualClock clock(xtimeSecToUs(1700000000), xtimeSecToUs(1000));
  if (!imapFuzzScriptOne(data, size, clock)) __builtin_trap();
  return 0;
}
#endif
