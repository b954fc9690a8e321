// Input mapping runtime: turns host input (keys, mouse, touch screen, gamepads, text) into guest input
// through the controls of the installed key map. One module state (ImapContext) guarded by one
// recursive lock; one runtime object (ImapRt) per installed control definition (ImapControl); sixteen
// touch slots sent to the guest as one frame; a 16 ms timer that drives time-based controls.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "ui/ui.h"

class ImapRt;
struct ImgdTrackedImage;

// ---- Keys --------------------------------------------------------------------------------------------

// Keys held together, in the order written ("Ctrl + A" is Ctrl, then A).
using ImapKeyCombo = std::vector<uint32_t>;
// Exactly two combinations: index 0 the primary one, index 1 the alternative.
using ImapKeyList = std::vector<ImapKeyCombo>;

// The held keys. Codes of the key vocabulary live in a fixed bit set, so pressing and releasing keys
// never allocates; any other code falls back to an ordered set.
class ImapKeySet {
 public:
  bool contains(uint32_t key) const;
  // False when the key was already in (insert) or not in (erase).
  bool insert(uint32_t key);
  bool erase(uint32_t key);
  void clear();
  bool empty() const;
  size_t size() const;
  // The keys in ascending order.
  std::vector<uint32_t> keys() const;

 private:
  static constexpr uint32_t kBits = 256;
  std::array<uint64_t, kBits / 64> bits_{};
  std::set<uint32_t> others_;
  size_t count_ = 0;
};

// "A + B" → {A, B}: pieces cut at "+", each trimmed and looked up in the key vocabulary (any letter
// case; an unknown name gives 1); empty pieces are dropped, so "" and " + " give the empty combination.
ImapKeyCombo imapParseKeyCombo(const std::string& text);
// The key names of a combination joined by " + " (code 0 adds nothing but its separator).
std::string imapKeyComboToString(const ImapKeyCombo& combo);
ImapKeyList imapMakeKeyList(const std::string& primary, const std::string& alternative);
// Reads the string members `name` and `name` + "_alt1" (both optional, default "") of a control object.
ImapKeyList imapReadKeyList(const boost::json::value& control, const std::string& name);
// Adds the two members of a key field to a control object being written (primary, then "_alt1").
void imapWriteKeyList(boost::json::object& out, const std::string& name, const ImapKeyList& list);

// ---- Position terms ------------------------------------------------------------------------------------

// One term of a compiled position expression: the coordinate of a detected image (name: its id) plus
// an offset in percent.
struct ImapExprTerm {
  std::string name;
  double offset = 0.0;
};

// ---- Control definitions -------------------------------------------------------------------------------

// One key-map control as a scheme file stores it. Abstract and copyable (memberwise, the enabled flag
// included). Each control type is a subclass with a reading constructor that calls the base's first.
// Field names are the JSON member names.
class ImapControl {
 public:
  // A new control (editor, built-in controls).
  ImapControl();
  // Reads the base members of a control object. JSON errors (wrong kind, not an object) leave the
  // constructor and reject the whole scheme; missing optional members take their defaults.
  explicit ImapControl(const boost::json::value& control);
  ImapControl(const ImapControl& other);
  ImapControl& operator=(const ImapControl& other);
  virtual ~ImapControl();

  // The control as a JSON object: the ten base members in their fixed order, then the type's own.
  virtual boost::json::value toJson() const;
  // A new runtime object made from this definition; it points back here for its whole life.
  virtual std::unique_ptr<ImapRt> createRt() = 0;

  int32_t Tweaks = 0;
  bool Exclusive = false;
  int32_t ExclusiveDelay = 200;
  // Run-time state, never written to JSON: whether the control takes input now (set by the
  // condition evaluation). Read by the timer thread while the editor may copy the definition.
  std::atomic<bool> enabled{true};
  std::string XExpr;
  std::string YExpr;
  std::string XOverlayOffset;
  std::string YOverlayOffset;
  std::string StartCondition;
  std::string EnableCondition;
  bool ShowOnOverlay = true;
};

// The control types of scheme files: the "Type" text, the reading constructor and a test of whether a
// definition is of the type. `read` is null for the types that this build does not have yet; such
// controls are skipped like unknown ones.
struct ImapControlType {
  const char* name;
  std::unique_ptr<ImapControl> (*read)(const boost::json::value& control);
  bool (*isType)(const ImapControl& control);
};
const std::vector<ImapControlType>& imapControlTypes();
template <typename T>
std::unique_ptr<ImapControl> imapReadControlAs(const boost::json::value& control) {
  return std::make_unique<T>(control);
}
template <typename T>
bool imapControlIs(const ImapControl& control) {
  return dynamic_cast<const T*>(&control) != nullptr;
}
// The scheme reader's dispatch on the required "Type" member (exact match). A type outside the table
// logs "Ignoring unknown Control type {}" at E and gives null; JSON errors are raised to the caller.
std::unique_ptr<ImapControl> imapControlFromJson(const boost::json::value& control);
// The "Type" text of a definition ("" when its class is not in the table).
std::string imapControlTypeName(const ImapControl& control);
// Guest key code of a gamepad button name ("GamepadA" → 304): 0 and `code` set, or 22 (code unchanged).
int imapGamepadButtonCode(const std::string& name, uint32_t& code);

// Tap: one finger on (X, Y) while Key is held.
class ImapControlTap : public ImapControl {
 public:
  ImapControlTap();
  explicit ImapControlTap(const boost::json::value& control);
  boost::json::value toJson() const override;
  std::unique_ptr<ImapRt> createRt() override;

  double X = 0;
  double Y = 0;
  ImapKeyList Key;
};

// ---- Runtime objects -----------------------------------------------------------------------------------

// One simulated finger: its last position (percent of the guest screen) and the touch slot it holds.
struct ImapTouchPointer {
  float x = 0;
  float y = 0;
  int32_t slot = -1;
};

// The runtime object of one installed control. Every operation is called with imapLock held, and only
// while the control is enabled (onActivate: always).
class ImapRt {
 public:
  virtual ~ImapRt();
  // action 1 down, 2 up; key a UiKeyCode; modifiers a UiKeyModifiers word.
  virtual void onKeyEvent(uint32_t action, uint32_t key, uint16_t modifiers);
  virtual void onMouseEvent(uint32_t type, const UiMousePoint* point, int32_t wheelDelta);
  virtual void onGamepadAnalogEvent(uint32_t pad, const UiGamepadAnalogState* state);
  // now: steady-clock nanoseconds.
  virtual void onTimerEvent(int64_t now);
  // True when a tick would do nothing until the object is given an event: then the timer thread may
  // sleep until the next change made under imapLock. An object that may act on its own says false.
  virtual bool timerIdle() const { return false; }
  virtual void onActivate(bool active);
  virtual void abort();
  virtual ImapControl* getControl() = 0;

  // Steady-clock ns of the object's last exclusive activity.
  int64_t timestamp = 0;
  std::function<void(ImapRt*, bool)> onEnableChanged;
  std::function<void(ImapRt*)> onStart;
  bool started = false;
  std::vector<ImapExprTerm> xTerms;
  std::vector<ImapExprTerm> yTerms;
  // Set by an object whose onKeyEvent does nothing for a key in none of the lists it registered
  // (imapRegisterKeyUsers): key events then reach it only for those keys. An object that registered a
  // combination of two keys or more (registeredKeyCombination) still hears every key, which re-checks
  // the combination.
  bool keyEventsOnlyForOwnKeys = false;
  bool registeredKeyCombination = false;
};

class ImapRtTap : public ImapRt {
 public:
  explicit ImapRtTap(ImapControlTap* control);
  ~ImapRtTap() override;
  void onKeyEvent(uint32_t action, uint32_t key, uint16_t modifiers) override;
  void onTimerEvent(int64_t now) override;
  void onActivate(bool active) override;
  void abort() override;
  ImapControl* getControl() override;

  ImapControlTap* control;
  double x = 0;
  double y = 0;
  ImapTouchPointer finger;
  // 0 idle (or holding without exclusivity), 1 holding after an exclusive start, 2 waiting for it.
  int32_t state = 0;

 private:
  void press();
};

// ---- Module state --------------------------------------------------------------------------------------

inline constexpr int kImapTouchSlots = 16;
inline constexpr uint32_t kImapPointUp = 0x7FFFFFFF;

// 16 points (x, y words, 0..32767) in slot order, in-use flags and whether anything changed.
struct ImapTouchFrame {
  uint32_t points[2 * kImapTouchSlots];
  bool used[kImapTouchSlots] = {};
  bool dirty = false;
  // The last send failed (the guest did not take it in time): the frame is still dirty and the next
  // tick sends it again. Logged once per run of failures.
  bool sendFailing = false;
  // When each finger went down on the host, when a frame with it down was first offered to the guest
  // and when one reached it (0: not yet). A finger whose first offer the guest did not take is lifted
  // there as long after it took one as the host held it (it lingers in the frames meanwhile, its slot
  // taken): lifting it at the host's release would shorten a tap whose press waited for a slow guest,
  // or lose it. A finger lifted before any frame offered it is never sent.
  int64_t pressedNs[kImapTouchSlots] = {};
  int64_t offeredNs[kImapTouchSlots] = {};
  int64_t shownNs[kImapTouchSlots] = {};
  int64_t heldNs[kImapTouchSlots] = {};  // of a lingering finger: how long the host held it
  bool lingering[kImapTouchSlots] = {};
  ImapTouchFrame() {
    for (uint32_t& p : points) p = kImapPointUp;
  }
};

struct ImapContext {
  int32_t glWindowX = 0, glWindowY = 0, glWindowWidth = 0, glWindowHeight = 0;
  std::atomic<bool> textEditMode{false};
  bool leftButtonTouch = false;
  ImapTouchPointer autoPointers[4];
  ImapTouchPointer hostMousePointer;
  UiMousePoint lastMousePoint;
  std::recursive_mutex imapLock;
  std::vector<std::unique_ptr<ImapRt>> runtimes;
  std::vector<std::unique_ptr<ImapControl>> builtInControls;
  ImapKeySet pressedKeys;
  bool mouseButtons[5] = {};  // left, middle, right, X1, X2: held by any source below
  // The buttons each source holds, like keys: the host mouse, a macro's replay, another instance's
  // mirror. One source's release does not let go of a button another still holds.
  bool mouseButtonsBy[3][5] = {};
  std::atomic<bool> keyMappingEnabled{true};
  uint32_t orientation = 0;
  int32_t fbWidth = 0, fbHeight = 0;
  std::set<ImapRt*> exclusiveRts;
  int32_t panPixelX = 0, panPixelY = 0;
  int32_t panAccumX = 0, panAccumY = 0;
  int32_t freeLookState = 0;
  bool mouseZoomActive = false;
  ImapRt* mobaActiveDpad = nullptr;
  int64_t mobaSkillTime = 0;
  ImapRt* mobaActiveSkill = nullptr;
  bool isFreeFire = false;
  bool isBrawlStars = false;
  std::atomic<uint32_t> imageDetectionDisabled{0};
  std::unordered_map<std::string, ImgdTrackedImage*> trackedImages;
  std::unordered_map<std::string, std::pair<double, double>> activeTags;
  std::unordered_map<std::string, std::pair<double, double>> detectedImages;
  bool edgeScrollEnabled = false;
  bool windowActive = false;
  std::set<std::string> positionImages;
  bool hasSchemeZoom = false, hasSchemeMouseZoom = false, hasSchemeScroll = false;
  bool isMinecraft = false;
  bool cursorLocked = false;
  std::atomic<bool> gamepadDetectionEnabled{false};
  std::atomic<bool> gamepadMouseMode{false};
  bool nativeMouseMode = false;
  uint32_t gamepadMode = 0;
  bool gamepadCursorMoving = false;
  int64_t gamepadCursorMovingSince = 0;
  bool dontForwardKeys = false;
  bool stickAtRest[9] = {};
  int64_t stickAtRestSince[9] = {};
  std::map<uint32_t, std::vector<uint32_t>> keyPartners;
  std::map<uint32_t, std::vector<ImapRt*>> keyUsers;
  // The objects a key event goes to, in installation order (imapKeyRoute): per key some object
  // registered, and for any other key the objects that hear every key.
  std::map<uint32_t, std::vector<ImapRt*>> keyRoutes;
  std::vector<ImapRt*> everyKeyRts;
  ImapRt* nativeCursorRt = nullptr;
  bool relativeMouseActive = false;
  // Modifiers (a word of kUiModCtrl .. kUiModWin) whose presses went to the controls that use them and
  // that the guest got for a key sent there with them held; each is released there with its own key-up.
  uint16_t modifiersSentToGuest = 0;
  std::unordered_map<uint32_t, std::unique_ptr<ImapTouchPointer>> touchContacts;
  ImapTouchFrame touchFrame;
  // Last value sent per pad (0..3) and native axis (left trigger, right trigger, LX, LY, RX, RY) was not 0.
  bool nativeAxisSent[4][6] = {};
};

// The one module state (exists from static initialisation on).
ImapContext* imapCtx();
// Wakes the timer thread when it sleeps because every object was idle (imapLock just released).
void imapTimerPoke();

// Takes imapLock for a scope. Whatever was changed under it may need ticks again: its release wakes
// a sleeping timer thread.
class ImapLockGuard {
 public:
  explicit ImapLockGuard(std::recursive_mutex& mutex) : mutex_(mutex) { mutex_.lock(); }
  ~ImapLockGuard() {
    mutex_.unlock();
    imapTimerPoke();
  }
  ImapLockGuard(const ImapLockGuard&) = delete;
  ImapLockGuard& operator=(const ImapLockGuard&) = delete;

 private:
  std::recursive_mutex& mutex_;
};

// ---- Outside services ----------------------------------------------------------------------------------

// Everything the runtime calls outside itself, replaceable as a whole (tests record, the player fills in
// the host cursor). Defaults: the guest senders and guest calls of gcall; the player's cursor services
// and the host cursor log at D and do nothing.
struct ImapServices {
  // Guest input: 0, or an error (not connected) that the runtime ignores.
  std::function<int(uint32_t scancode, bool pressed)> sendScancode;
  std::function<int(const std::string& text)> sendText;
  std::function<int(const uint32_t points[32])> sendTouchFrame;
  std::function<int(uint32_t kind, uint32_t code, int32_t value, uint32_t pad)> sendGamepadEvent;
  // Guest calls.
  std::function<void(bool enable, bool relative)> enableNativeMouse;
  std::function<void(int action, int x, int y, int value)> sendMouseData;
  std::function<void(bool show)> showNativeMousePointer;
  std::function<void(int x, int y, int z)> sendAccelerometerData;
  // The player's cursor services of the render window.
  std::function<void(bool hide)> hideMouseCursor;
  std::function<int(bool clip, bool remember)> clipCursorToWindow;
  std::function<void(bool on, bool acceleration, const UiMousePoint& start)> enableRawMouse;
  std::function<void(bool show)> showCursor;
  std::function<int(int32_t clientX, int32_t clientY)> setMouseCursorPos;
  // The host's cursor in screen pixels and its buttons (flags as kImapMouseEvent*, data the X button).
  std::function<bool(int32_t& x, int32_t& y)> getCursorPos;
  std::function<void(int32_t x, int32_t y)> setCursorPos;
  std::function<void(uint32_t flags, uint32_t data)> sendMouseInput;
  // Pointer ballistics of the user's mouse settings for one axis (gamepad-driven pan with acceleration).
  std::function<void(int32_t mouseDelta, int32_t* pointerDelta)> pointerFromMouseData;
  // Creator effects get the active tags after every detection report; the key overlay is asked to
  // rebuild after every condition update.
  std::function<void(const std::unordered_map<std::string, std::pair<double, double>>& activeTags)>
      effectUpdateDetectedInfo;
  std::function<void()> kmmPostOverlayUpdate;
  // The pseudo-random numbers of the built-in controls (the shake's base); unset: a generator seeded
  // from the system.
  std::function<uint32_t()> random;
};
// The services in use. Replace them before imapInit or while no event is being handled.
ImapServices& imapServices();
// The default services (as described above).
ImapServices imapDefaultServices();

inline constexpr uint32_t kImapMouseEventLeftDown = 0x0002;
inline constexpr uint32_t kImapMouseEventLeftUp = 0x0004;
inline constexpr uint32_t kImapMouseEventRightDown = 0x0008;
inline constexpr uint32_t kImapMouseEventRightUp = 0x0010;
inline constexpr uint32_t kImapMouseEventMiddleDown = 0x0020;
inline constexpr uint32_t kImapMouseEventMiddleUp = 0x0040;
inline constexpr uint32_t kImapMouseEventXDown = 0x0080;
inline constexpr uint32_t kImapMouseEventXUp = 0x0100;

// ---- Start-up and scheme -------------------------------------------------------------------------------

// Reads the configuration, prepares the state and starts the 16 ms timer thread; 0.
int imapInit();
// Installs a scheme: the runtime objects of the given definitions (owned by the caller, alive until
// the next call) in order, then the built-in controls. Fingers of the old objects are lifted.
void imapSetControls(const std::vector<ImapControl*>& controls, const std::string& package);
// Aborts every runtime object (a running script excepted), forgets the held keys, flushes. A change of
// route (the scheme, the app in front, text mode, the controls switched off) does this first: what the
// old route holds is released there (the controls' fingers, the keys the guest got), and a key still
// held reaches the new route only at its next press.
void imapResetRuntime();
// One cycle of the timer: onTimerEvent of every enabled runtime object, then the flush.
void imapTimerTick();
// Starts the timer thread (detached, for the life of the process): it sleeps until 16 ms after each
// cycle began, on the clock seam, and runs imapTimerTick. imapInit calls it.
void imapStartTimer();

// ---- Touch frame ---------------------------------------------------------------------------------------

int32_t imapAllocTouchSlot();
void imapReleaseTouchSlot(int32_t slot);
// Writes the slot's point from (x, y) percent: turned by the orientation, scaled to 0..32767 and, with
// snap, set on a whole guest pixel. A coordinate that is not a number writes nothing.
void imapSetTouchPoint(int32_t slot, float x, float y, bool snap);
void imapMoveTouchPointer(ImapTouchPointer* pointer, float x, float y, bool snap);
void imapReleaseTouchPointer(ImapTouchPointer* pointer);
bool imapIsTouchSlotUsed(int32_t slot);
// Sends the frame when something changed since the last send.
void imapFlushTouchFrame();

// ---- Keys and key users --------------------------------------------------------------------------------

bool imapIsKeyPressed(uint32_t key);
bool imapIsComboPressed(const ImapKeyCombo& combo);
bool imapIsKeyListPressed(const ImapKeyList& list);
bool imapKeyListHasKey(const ImapKeyList& list, uint32_t key);
bool imapComboMatchesKey(const ImapKeyCombo& combo, int32_t key, int32_t action);
void imapRegisterKeyUsers(ImapRt* rt, const ImapKeyList& list);
bool imapIsKeyUsed(uint32_t key);
// Fills keyRoutes and everyKeyRts from the installed objects and keyUsers (the caller holds imapLock).
void imapBuildKeyRoutes();
// The installed objects, in order, that a key event of `key` goes to (the caller holds imapLock).
const std::vector<ImapRt*>& imapKeyRoute(uint32_t key);
void imapForgetKeys(const ImapKeyList& list);

// ---- Exclusive controls --------------------------------------------------------------------------------

void imapAbortOtherRuntimes(ImapRt* self);
int64_t imapOtherExclusiveTime(ImapRt* self);
// The wait of an exclusive start: true when ExclusiveDelay has passed since the last other holder's
// activity (timestamp set to now either way); the caller then presses and calls imapExclusiveTake.
bool imapExclusiveWaitOver(ImapRt* self, int64_t now);
void imapExclusiveTake(ImapRt* self);
// The start of an exclusive control's wait: every other runtime object is aborted, the timestamp is now.
void imapExclusiveBegin(ImapRt* self);
// Steady-clock nanoseconds on the clock seam.
int64_t imapNowNs();
// One millisecond on that clock.
inline constexpr int64_t kImapNsPerMs = 1000000;

// ---- Flags ---------------------------------------------------------------------------------------------

void imapSetKeyMappingEnabled(bool enabled);
void imapSetGamepadDetectionEnabled(bool enabled);
bool imapIsTextEditMode();
bool imapIsGamepadMouseMode();
bool imapIsImageDetectionEnabled();

// ---- Host event routing --------------------------------------------------------------------------------

struct ImapTouchContact {
  uint32_t id = 0;
  float x = 0;
  float y = 0;
  uint32_t state = 0;  // 0 down, 1 moved, 2 up, 3 stationary
};

// The sources of the input that reaches the game, one list for the player's key gate and this router.
// The player's own (keyboard, mouse, gamepad; the desktop's grab gives the game nothing) reach it only
// while its window has the focus. A replay (a macro's playback) and a mirror (another instance's input
// on a sync target) reach it whatever window has the focus, and each holds its own keys: one's release
// lets go of no key the other holds, and one's modifiers change no key of the other.
enum class ImapInputSource : uint8_t { Keyboard, Mouse, Gamepad, GlobalGrab, Replay, Mirror, Last = Mirror };

int imapHandleKeyEvent(uint32_t action, uint32_t key, uint16_t modifiers);
// A key from a macro's replay: routed as a host key, whatever window has the focus, and kept pressed
// when the window loses it (the replay releases it itself).
int imapHandleReplayedKeyEvent(uint32_t action, uint32_t key, uint16_t modifiers);
// The same for another instance's mirrored input, held apart from a replay's.
int imapHandleMirroredKeyEvent(uint32_t action, uint32_t key, uint16_t modifiers);
// Whether a press of the key would go to the enabled controls rather than to the guest.
bool imapKeyGoesToControls(uint32_t key);
int imapHandleHostMouseEvent(uint32_t type, const UiMousePoint* point, int32_t wheelDelta);
// Automatic mouse source 0..3 (0 macro replay, 1 mirrored input); 0, or 22 for a source outside 0..3.
int imapHandleEventMouse(int32_t source, uint32_t type, float x, float y, int32_t wheelDelta);
void imapHandleTouchEvent(const std::vector<ImapTouchContact>& contacts);
int imapHandleGamepadAnalog(uint32_t pad, const UiGamepadAnalogState* state, bool appFocused);
int imapSendText(const std::string& text);
void imapSetActive(bool active);
void imapSetTextEditMode(bool on);
int imapSetOrientation(uint32_t rotation);
int imapSetGlWindowParams(int32_t x, int32_t y, int32_t width, int32_t height);
void ImapSetGamepadMode(uint32_t mode);
int imapSetNativeMouseMode(bool on);
void imapSetRelativeMouseMode(bool enter, bool releaseHeld);
void imapEnableScrollOnEdge(bool on);
void imapGenerateFakeKeyUps();
// Releases in the guest every key it got and forgets every held key of every source (the route
// changes). Under the input mapping lock.
void imapForgetAllKeys();
void imapClearTouchEvents();

// ---- Gamepad, host mouse and sticks --------------------------------------------------------------------

void sendNativeGamepadKey(uint32_t action, uint32_t key, uint16_t modifiers);
void sendNativeGamepadAnalog(uint32_t pad, const UiGamepadAnalogState* state);
void handleMouseMoveInGamepadMode(uint32_t pad, const UiGamepadAnalogState* state);
void imapHostLeftButton(bool pressed);
void imapHostRightButton(bool pressed);
void imapReleaseHostButtons(const std::set<uint32_t>& keys);
void imapMouseButtonFlags(uint32_t key, uint32_t& flags, uint32_t& data);
int32_t imapGuestMouseAction(uint32_t type);
// Stick index from a name ("LeftStick.1" → 2): left sticks 1..4, right 5..8, left triggers 9..12, right
// triggers 13..16; any other name leaves the index unchanged.
void imapStickIndex(const std::string& name, int32_t& index);
// Pad and side of a stick index; returns `left`.
bool imapStickPad(int32_t index, int32_t& pad, bool& left);
// Whether an analog event of `pad` is meant for the stick `index` (1..8), and the stick's side: an
// event of gamepad 3 always is and moves the stick to the same side of gamepad 3 (index 4 or 8).
bool imapStickEventTaken(int32_t& index, uint32_t pad, bool& left);
// Width over height of the guest screen as the user sees it (turned with the guest; 1 while the
// frame-buffer size is unknown): the vertical factor of distances given in percent of the width.
double imapAspectRatio();
void imapSplitPadSuffix(std::string& name, uint32_t& pad);

// ---- Expression language -------------------------------------------------------------------------
// Infix expressions over image tags (conditions) and numbers (positions, script touches). A text is
// parsed into a tree its caller owns, evaluates and frees; a text that does not parse gives no tree,
// and no tree holds as a condition.

enum ImapExprTokenKind : int32_t {
  IMAP_EXPR_OPERATOR = 0,
  IMAP_EXPR_OPERAND = 1,
  IMAP_EXPR_OPEN = 2,
  IMAP_EXPR_CLOSE = 3,
};

struct ImapExprToken {
  std::string text;
  int32_t rank = -1;  // the operator table's rank; -1 for an operand
  ImapExprTokenKind kind = IMAP_EXPR_OPERAND;
};

// One node of a tree. A two-operand operator has both children; the unary "!" only a right one.
struct ImapExprNode {
  std::string text;
  int32_t rank = -1;  // -1 for an operand leaf
  int32_t kind = IMAP_EXPR_OPERAND;
  ImapExprNode* left = nullptr;
  ImapExprNode* right = nullptr;
};

// Deepest tree a text may give; deeper texts fail like a parse error, so that the recursive walks
// over a tree stay within a small, fixed stack.
inline constexpr int kImapExprMaxDepth = 256;

// Operator text -> rank (lower binds tighter). Built once; every parse makes sure it is.
const std::map<std::string, int32_t>& exprOperatorTable();
void initExprOperatorTable();
// Splits a blank-free text into tokens; empty after an error (logged).
std::vector<ImapExprToken> tokenize(const std::string& text);
// Removes the blanks, tokenizes and returns the tokens in reverse Polish order; empty after an error.
std::vector<ImapExprToken> getRPN(const std::string& text);
// The tree of a text, or null when it yields none. A failed parse frees every node it made.
ImapExprNode* createExprTree(const std::string& text);
// Boolean value over a tag set; a null tree and an empty text are true.
bool evalExprTree(const ImapExprNode* node, const std::unordered_set<std::string>& tags);
// printExprTree, then evalExprTree.
bool evaluateExpr(const ImapExprNode* node, const std::unordered_set<std::string>& tags);
// Logs the tree in order at level D.
void printExprTree(const ImapExprNode* node);
// Numeric value; throws std::invalid_argument or std::out_of_range for an operand that is neither a
// variable nor a number.
double evalExprTreeNumeric(const ImapExprNode* node, const std::map<std::string, double>& variables);
// True when every node is an operator, a listed variable or a number.
bool isExprTreeValid(const ImapExprNode* node, const std::set<std::string>& variables);
// Appends the (image id, offset) terms of a position expression's tree.
void collectExprTerms(const ImapExprNode* node, std::vector<ImapExprTerm>& terms, const ImapExprNode* parent);
// Frees a tree, children first; null is allowed.
void deleteExprTree(ImapExprNode* node);

// Entry points for the other modules: the same as createExprTree, evaluateExpr and deleteExprTree.
ImapExprNode* imapCreateExprTree(const std::string& text);
bool imapEvaluateExpr(const ImapExprNode* node, const std::unordered_set<std::string>& tags);
void imapDeleteExprTree(ImapExprNode* node);

// ---- Curves ----------------------------------------------------------------------------------------

// On the segment that starts at knot k the value at x is a + b·t + c·t² + d·t³ with t = x − k.
struct ImapSplineSegment {
  double a = 0, b = 0, c = 0, d = 0;
};

// A natural cubic spline: knot -> segment, ascending. A value type.
class ImapSpline {
 public:
  // Builds the spline through (xs[k], ys[k]) on an empty spline. Lists of unequal length, of fewer
  // than two points or whose xs do not ascend strictly build nothing (logged).
  void setData(const std::vector<double>& xs, const std::vector<double>& ys);
  // The value at x; below the first knot the first segment is extended, beyond the last knot the last
  // entry. An empty spline gives 0.
  double evaluate(double x) const;
  std::map<double, ImapSplineSegment> segments;
};

// One spline per row and per column of a calibration grid.
class ImapBicubicSpline {
 public:
  // (XValue, YValue): the row spline nearest below y evaluated at x and the column spline nearest
  // below x evaluated at y; an empty map gives 0 for its value.
  std::pair<double, double> operator()(double x, double y) const;
  std::map<double, ImapSpline> rows;
  std::map<double, ImapSpline> columns;
};

// Builds a spline from (xs, ys) and adds it under key to rows (isRow) or columns; a key already
// present keeps its spline.
void imapAddBicubicLine(ImapBicubicSpline& curve, double key, const std::vector<double>& xs,
                        const std::vector<double>& ys, bool isRow);

// The lines of a calibration grid: M rows and N columns of records of four values.
struct ImapBicubicGrid {
  std::vector<std::vector<double>> rowFirst;      // M lists: first values of row i
  std::vector<std::vector<double>> rowThird;      // M lists: third values of row i
  std::vector<std::vector<double>> columnSecond;  // N lists: second values of column j
  std::vector<std::vector<double>> columnFourth;  // N lists: fourth values of column j
  std::vector<double> rowKeys;                    // largest fourth value of each row, at least -100
  std::vector<double> columnKeys;                 // largest third value of each column, at least -100
  int32_t rows = 0;
  int32_t columns = 0;
};

// Reads grid data (M, N, then 4 × M × N values row by row) into an empty grid; malformed data is
// logged and leaves the lists empty. The f64 form serves readers whose numbers are doubles.
void ImapReadBicubicData(ImapBicubicGrid& grid, const float* data, uint32_t count);
void ImapReadBicubicData(ImapBicubicGrid& grid, const double* data, uint32_t count);

// ---- Image tags, conditions and position terms ---------------------------------------------------------

// Compiles a position expression into terms and records the images it names (positionImages).
void parseExprTerms(const std::string& text, std::vector<ImapExprTerm>& terms);
void imapAddPositionImages(const std::vector<ImapExprTerm>& terms);
// The coordinate of a compiled position on axis "X" or "Y": the first term whose image is detected and
// placed (farther than 1e-5 from 0) gives its coordinate plus offset and stores the coordinate in
// `value`; otherwise `value` unchanged.
double imapEvalPositionTerms(double& value, const std::vector<ImapExprTerm>& terms, const std::string& axis);
// Turn a tag on (with its tracked image's position, or (0, 0)) or off; the caller holds imapLock.
void activateTag(const std::string& tag);
void deactivateTag(const std::string& tag);
// True when a detection report would change nothing: the same ids as the active tags, at positions
// within 1e-5 of where they were activated.
bool imapSameTags(const std::unordered_set<std::string>& tags);
// The detection callback: the report's tracked ids become the detected images and active tags, start
// conditions run, then the conditions are updated and the effects told; 0.
int32_t imapSetTags(const std::unordered_set<std::string>& tags);
// Re-evaluates every control's EnableCondition (onEnableChanged on a change) and the positions of
// controls that follow images, then asks the key overlay to refresh; 0.
int32_t imapUpdateConditions();
// For every two-key combination, each key becomes the other's partner (keyPartners).
void imapAddKeyPartners(const ImapKeyList& list);
// Tracks an image of the scheme under its id; a second record of an id is not added.
void imapAddTrackedImage(ImgdTrackedImage* image);
bool imapIsImageUsedInPositions(const std::string& id);

// The control types beyond the tap.
#include "imap/imap_controls.h"
// The runtimes of the D-pad, rotate, swipe, tap-repeat, state and key-passing controls.
#include "imap/imap_rt_keyed.h"
// The wheel, pinch, playback and tilt runtimes and the built-in controls.
#include "imap/imap_gestures.h"
// The script language and the Script runtime.
#include "imap/imap_script.h"
// The runtimes of the controls that take the host mouse: pan, free look, edge scroll, cursor lock and
// native cursor.
#include "imap/imap_rt_mouse.h"
// The MOBA movement pad, skills and aim-map recorder.
#include "imap/imap_moba.h"
