// The script language of Script controls and their runtime object. Included through imap/imap.h.
//
// A script is one command per line. Its runtime object runs the commands in three sections: the
// key-pressed section from the first command, the mouse-move section after an "onmousemove" marker
// and the release section after an "onrelease" marker, all on the 16 ms tick with imapLock held.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// ---- Language ------------------------------------------------------------------------------------------

enum ImapScriptCmdId : uint32_t {
  kScriptKeyDown = 1,
  kScriptKeyDown2 = 2,
  kScriptKeyUp = 3,
  kScriptKeyUp2 = 4,
  kScriptMouseDown = 5,
  kScriptMouseUp = 6,
  kScriptMouseMove = 7,
  kScriptMouseWheel = 8,
  kScriptTouch = 9,
  kScriptText = 10,
  kScriptWait = 11,
  kScriptTap = 12,
  kScriptSwipe = 13,
  kScriptLoop = 14,
  kScriptLoopEnd = 15,
  kScriptOnRelease = 16,
  kScriptEnterShoot = 17,
  kScriptExitShoot = 18,
  kScriptToggleShoot = 19,
  kScriptOnMouseMove = 20,
  kScriptDtouch = 21,
  kScriptAbort = 22,
};

// What the words of a command argument mean and how many it takes.
enum ImapScriptArgKind : uint32_t {
  kScriptArgInt = 1,           // n
  kScriptArgKey = 2,           // key name; an unknown name gives 1 ("Undefined")
  kScriptArgText = 3,          // a word or the quoted text; for wait a number or a wait name
  kScriptArgPoint = 4,         // x y
  kScriptArgPoints = 5,        // x1 y1 x2 y2 ..., pairs while two words remain
  kScriptArgOptInt = 7,        // n, only when exactly one word remains
  kScriptArgOptPoints = 8,     // as kScriptArgPoints, or nothing
  kScriptArgExprPoints = 9,    // pairs of expressions over x and y
  kScriptArgOptSection = 10,   // a section name, lower-cased, or nothing
};

struct ImapScriptKeyword {
  uint32_t id = 0;
  uint32_t count = 0;
  uint32_t kinds[2] = {};
};

// Frees an expression tree (deleteExprTree).
struct ImapExprTreeDeleter {
  void operator()(ImapExprNode* node) const;
};
using ImapExprTreePtr = std::unique_ptr<ImapExprNode, ImapExprTreeDeleter>;

using ImapScriptPoint = std::pair<double, double>;

// One parsed line. Move-only: it owns its expression trees.
struct ImapScriptCmd {
  uint32_t id = 0;
  // The keyword's number of argument kinds, less one for each optional argument left out.
  uint32_t argCount = 0;
  uint32_t argKinds[2] = {};
  int32_t ints[2] = {};
  std::string texts[2];
  ImapScriptPoint points[2] = {};
  std::vector<ImapScriptPoint> pointLists[2];
  std::vector<std::pair<ImapExprTreePtr, ImapExprTreePtr>> exprLists[2];
  // loopend: index of the first command of its loop's body; -1 when the fix-up found no loop.
  int32_t loopTarget = -1;
  // loop: passes still to run, set when the loop command runs.
  int32_t loopCounter = 0;
};

class ImapRtScript;

// The keyword table, filled once (safe from several threads).
void initScriptKeywords();
// The keyword's entry, or null for a word that is not a keyword (compared as given).
const ImapScriptKeyword* imapScriptKeyword(const std::string& keyword);
// The words of a line: comment cut, quoted text kept whole (as the one argument).
std::vector<std::string> splitScriptLine(std::string line);
// Fills script.commands[index] from the words; 0, or -1 when the line is wrong (logged).
int addToCmdList(ImapRtScript& script, int index, std::vector<std::string>& words, const ImapScriptKeyword& keyword);
// Parses the lines into the script's commands, stopping at the first bad line, then fixUpCmds.
void loadImapCommands(ImapRtScript& script, const std::vector<std::string>& lines);
// Default tap durations and loop targets.
void fixUpCmds(ImapRtScript& script);
// 0 when every line parses; else 22 (XERR_INVAL) with the 0-based index of the first bad line.
int areCommandsValid(const std::vector<std::string>& lines, int* errorIndex);
// The key-mapping editor's entry: areCommandsValid.
int32_t imapAreCommandsValid(const std::vector<std::string>& lines, uint32_t* errorIndex);

// ---- Runtime -------------------------------------------------------------------------------------------

inline constexpr int kImapScriptFingers = 16;
inline constexpr int kImapScriptSections = 3;
// Commands one section may run in one tick (and the release section when completed at once).
inline constexpr int kImapScriptTickBudget = 1000;

enum ImapScriptSectionState : int32_t {
  kScriptStateRunning = 0,
  kScriptStateTap = 1,
  kScriptStateSwipe = 2,
  kScriptStateWait = 3,
};

// One finger of a script: a touch pointer and the section that owns it.
struct ImapScriptPointer : ImapTouchPointer {
  int32_t section = 0;
};

class ImapRtScript : public ImapRt {
 public:
  explicit ImapRtScript(ImapControlScript* control);
  ~ImapRtScript() override;
  void onKeyEvent(uint32_t action, uint32_t key, uint16_t modifiers) override;
  void onMouseEvent(uint32_t type, const UiMousePoint* point, int32_t wheelDelta) override;
  void onTimerEvent(int64_t now) override;
  void abort() override;
  ImapControl* getControl() override;

  void update();
  void updateSection(int section);
  void completeReleaseSection();
  void resetSection(int section);

  ImapControlScript* control;
  std::vector<ImapScriptCmd> commands;
  int32_t mouseMoveMarker = -1;
  int32_t releaseMarker = -1;
  int32_t sectionIndex[kImapScriptSections] = {};
  bool sectionRunning[kImapScriptSections] = {};
  int32_t sectionState[kImapScriptSections] = {};
  double swipeX[kImapScriptSections] = {};
  double swipeY[kImapScriptSections] = {};
  int64_t sectionStart[kImapScriptSections] = {};
  int32_t swipeSegment[kImapScriptSections] = {};
  // Per section, so that two sections swiping at once keep their own pace.
  double swipeSpeed[kImapScriptSections] = {};
  int32_t segmentDuration[kImapScriptSections] = {};
  // The finger of the section's swipe (-1 none) and the fingers its tap holds (bit per finger): a tap
  // or swipe ending lifts its own fingers, not those a touch or mousedown of the section holds.
  int32_t swipeFinger[kImapScriptSections] = {-1, -1, -1};
  uint32_t tapFingers[kImapScriptSections] = {};
  bool dtouchFirst = false;
  bool active = false;
  bool finished = false;
  bool released = false;
  bool exclusivePending = false;
  std::vector<int32_t> touchOwned[kImapScriptSections];
  int32_t frameWait = 0;
  ImapScriptPointer pointers[kImapScriptFingers];

 private:
  struct Budget;
  enum class RunEnd { Yield, Stopped, Limit };
  RunEnd runSection(int s, Budget& budget);
  void endOfList(int s);
  void advance(int s);
  bool completing_ = false;
  // Counts the resets of each section, so a run notices one made while a command re-entered the routing.
  uint32_t resetCount_[kImapScriptSections] = {};
};

void tapHandleCommand(ImapRtScript& script, int section);
void swipeHandleCommand(ImapRtScript& script, int section);
void swipeNextSegment(ImapRtScript& script, int section);
void swipeEnd(ImapRtScript& script, int section);
// One step of speed (percent per second) over tickMs toward the target: (dx, dy, distance).
struct ImapSwipeStep {
  double dx = 0, dy = 0, distance = 0;
};
ImapSwipeStep swipeStep(double targetX, double targetY, double curX, double curY, double speed, int tickMs);
void keyHandleCommand(ImapRtScript& script, int section);
void mouseHandleCommand(ImapRtScript& script, int section);
void dtouchHandleCommand(ImapRtScript& script, int section);
void scriptOnEnableChanged(ImapRt* rt, bool enabled);
// Holds the section's touch fingers at the points of its current command; surplus fingers lift.
void imapPlaceSectionPoints(ImapRtScript& script, int section);
// The condition update's row of a script: no position of its own, but its two-key combinations pair
// their keys. False for any other runtime object.
bool imapScriptPositions(ImapRt* rt);
// The text command: "s_" + text + "_e dl=0 en=0 cp=0" to the guest.
void textHandleCommand(ImapRtScript& script, int section);
// entershoot, exitshoot and toggleshoot on the first enabled Pan runtime object.
void panHandleCommand(ImapRtScript& script, int section);
