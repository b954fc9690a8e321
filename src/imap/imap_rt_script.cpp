// The Script control's runtime object: three sections of commands run on the 16 ms tick, sixteen
// fingers of its own, keys and wheel events injected into the routing, text, shoot mode.
#include <algorithm>
#include <climits>
#include <cmath>
#include <map>
#include <optional>

#include "imap/imap.h"
#include "xpl/xpl.h"

// Steps through one list of commands, which markers split into a key-press, a mouse-move and a
// release section, each with its own index and state. Key and mouse events mark sections as
// running; onTimerEvent first carries on taps and swipes in progress, then update() lets
// runSection execute commands until one has to wait. The sections share one pool of fingers, and
// each finger notes the section that took it. Injected keys and wheel events can lead back into
// this object, which is why reset counts exist. Aborting or disabling finishes the release section
// at once, then resets everything.
static constexpr int kLogTag = XLOG_TAG_IMAP;

namespace {

// Swipe steps are worked out from this fixed length, not from measured time, so late ticks make a
// swipe slower rather than jumpier.
constexpr int kTickMs = 16;

// Null means the index has left the list; runSection takes that as the end of the section. The
// pointer goes into script.commands and holds only while that vector is unchanged.
ImapScriptCmd* currentCmd(ImapRtScript& script, int s) {
  const int32_t index = script.sectionIndex[s];
  if (index < 0 || size_t(index) >= script.commands.size()) return nullptr;
  return &script.commands[size_t(index)];
}

// The first finger that holds no touch slot, or -1.
int freeFinger(const ImapRtScript& script) {
  for (int f = 0; f < kImapScriptFingers; ++f)
    if (script.pointers[f].slot == -1) return f;
  return -1;
}

// Whole pixels and percent of a coordinate that may be anything a number word can give.
int32_t truncToInt(double v) {
  // NaN has to go first, since std::clamp would return it and the cast would be undefined.
  // Otherwise -3.7 gives -3 and 1e12 gives INT32_MAX.
  if (std::isnan(v)) return 0;
  return int32_t(std::clamp(std::trunc(v), double(INT32_MIN), double(INT32_MAX)));
}

void liftFinger(ImapScriptPointer& finger) { imapReleaseTouchPointer(&finger); }

}  // namespace

// What one run of a section may still do: commands left in the budget, and for loops without a
// count which loop ends already jumped back (a tick) or the lowest command the run went through
// (the release section completed at once).
struct ImapRtScript::Budget {
  bool completing = false;
  int commands = 0;
  // Starts at the top so that the first runSection call lowers it to its own starting index.
  int32_t lowestStart = INT32_MAX;
  std::vector<int32_t> jumped;
};

std::unique_ptr<ImapRt> ImapControlScript::createRt() { return std::make_unique<ImapRtScript>(this); }

ImapRtScript::ImapRtScript(ImapControlScript* script) : control(script) {
  loadImapCommands(*this, script->Commands);
  parseExprTerms(script->XExpr, xTerms);
  parseExprTerms(script->YExpr, yTerms);
  keyEventsOnlyForOwnKeys = true;
  imapRegisterKeyUsers(this, script->Key);
  onEnableChanged = scriptOnEnableChanged;
}

ImapRtScript::~ImapRtScript() {
  ImapContext& c = *imapCtx();
  ImapLockGuard lock(c.imapLock);
  // Nothing may read this object's time once it is gone, and its fingers' slots are free again.
  c.exclusiveRts.erase(this);
  for (ImapScriptPointer& finger : pointers) liftFinger(finger);
}

ImapControl* ImapRtScript::getControl() { return control; }

// ---- Events -----------------------------------------------------------------------------------------------

void ImapRtScript::onKeyEvent(uint32_t action, uint32_t key, uint16_t) {
  ImapLockGuard lock(imapCtx()->imapLock);
  const ImapKeyList& keys = control->Key;
  // Only a key that belongs to one of the combos matters here; whether the control counts as
  // pressed is then read from the whole list.
  const bool concerned = std::any_of(keys.begin(), keys.end(), [&](const ImapKeyCombo& combo) {
    return imapComboMatchesKey(combo, int32_t(key), int32_t(action));
  });
  if (!concerned) return;
  if (!imapIsKeyListPressed(keys)) {
    // The release section is only marked here and runs from the next update(). It is not started
    // for a script that is idle or already finished.
    if (active && !finished) {
      sectionRunning[2] = true;
      released = true;
    }
    return;
  }
  // Further presses while the script is active do not restart it.
  if (active) return;
  // An exclusive script starts later: onTimerEvent sets the same fields as below once the wait is
  // over.
  if (control->Exclusive) {
    imapAbortOtherRuntimes(this);
    exclusivePending = true;
    timestamp = imapNowNs();
    return;
  }
  sectionRunning[0] = true;
  active = true;
  finished = false;
  released = false;
}

void ImapRtScript::onMouseEvent(uint32_t, const UiMousePoint*, int32_t) {
  // No position is stored. dtouch reads the last mouse point when it runs, so several moves
  // between two ticks cost one pass. After the key is released, moves no longer start the section.
  if (active && !released) sectionRunning[1] = true;
}

void ImapRtScript::onTimerEvent(int64_t) {
  ImapLockGuard lock(imapCtx()->imapLock);
  const int64_t now = imapNowNs();
  if (exclusivePending) {
    if (!imapExclusiveWaitOver(this, now)) return;
    imapExclusiveTake(this);
    active = true;
    finished = released = exclusivePending = false;
    sectionRunning[0] = true;
    return;
  }
  if (!active) return;
  timestamp = now;
  // Every tick is a frame: a pending "wait frame" ends on the tick after it began.
  if (frameWait == 2) frameWait = 1;
  // Taps and swipes in progress come before update(), so the command after a finished tap can
  // still run in this tick.
  for (int s = 0; s < kImapScriptSections; ++s) {
    ImapScriptCmd* cmd = currentCmd(*this, s);
    if (sectionState[s] == kScriptStateTap) {
      const int64_t duration = cmd ? int64_t(cmd->ints[1]) * 1000000 : 0;
      // ints[1] is in milliseconds and the comparison is strict: a tap of 100 ms is still down
      // after 96 ms and ends on the tick at 112 ms. If the command is gone, the duration is 0.
      if (sectionStart[s] + duration < now) {
        // tapFingers is a bit mask of finger indices: fingers 0 and 3 give 9. Only the fingers
        // this tap put down are lifted.
        for (int f = 0; f < kImapScriptFingers; ++f)
          if (tapFingers[s] & (1u << f)) liftFinger(pointers[f]);
        tapFingers[s] = 0;
        imapFlushTouchFrame();
        sectionState[s] = kScriptStateRunning;
        advance(s);
      }
    } else if (sectionState[s] == kScriptStateSwipe) {
      const std::vector<ImapScriptPoint>* list = cmd ? &cmd->pointLists[0] : nullptr;
      // Covers a command or waypoint that no longer exists; the swipe ends instead of indexing
      // outside the list.
      if (!list || swipeSegment[s] < 0 || size_t(swipeSegment[s]) >= list->size()) {
        swipeEnd(*this, s);
        advance(s);
        return;
      }
      const ImapScriptPoint& target = (*list)[size_t(swipeSegment[s])];
      const ImapSwipeStep step = swipeStep(target.first, target.second, swipeX[s], swipeY[s], swipeSpeed[s], kTickMs);
      // A step that would pass the waypoint, or one that is not a number, counts as arrived.
      const bool reached = !(step.distance >= 0.01) || !std::isfinite(step.dx) || !std::isfinite(step.dy) ||
                           std::fabs(step.dx) > std::fabs(target.first - swipeX[s]) ||
                           std::fabs(step.dy) > std::fabs(target.second - swipeY[s]);
      if (reached) {
        if (size_t(swipeSegment[s]) + 1 >= list->size()) {
          swipeEnd(*this, s);
          advance(s);
        } else {
          // The next segment begins from the point the finger has reached, and its first step
          // comes on the next tick.
          swipeSegment[s] += 1;
          swipeNextSegment(*this, s);
        }
        return;
      }
      swipeX[s] += step.dx;
      swipeY[s] += step.dy;
      if (swipeFinger[s] >= 0) imapMoveTouchPointer(&pointers[swipeFinger[s]], float(swipeX[s]), float(swipeY[s]), false);
      imapFlushTouchFrame();
    }
  }
  update();
}

// ---- Sections ---------------------------------------------------------------------------------------------

void ImapRtScript::update() {
  if (sectionRunning[0]) {
    if (sectionIndex[0] < 0) sectionIndex[0] = 0;
    updateSection(0);
    XLOGF_D("KeyDown {}", sectionIndex[0]);
  }
  if (sectionRunning[1]) {
    // A negative marker means the script has no such section, so the request is dropped.
    if (mouseMoveMarker < 0) {
      sectionRunning[1] = false;
    } else {
      // Real starting places are marker + 1, so at least 1, which leaves 0 free to mean "not
      // started". dtouchFirst makes the first dtouch of this run put new fingers down instead of
      // moving old ones.
      if (sectionIndex[1] < 1) {
        sectionIndex[1] = mouseMoveMarker + 1;
        dtouchFirst = true;
      }
      updateSection(1);
      XLOGF_D("MouseMove {}", sectionIndex[1]);
    }
  }
  if (sectionRunning[2]) {
    if (releaseMarker < 0) {
      sectionRunning[2] = false;
      // Without a release section the key-up itself ends the script; finished lets the check at
      // the end of update() see that.
      finished = true;
    } else {
      if (sectionIndex[2] < 1) sectionIndex[2] = releaseMarker + 1;
      updateSection(2);
      XLOGF_D("KeyUp {}", sectionIndex[2]);
    }
  }
  // Reached, for example, by a script that has a mouse-move section but no release section: the
  // key-up has set finished while active is still set.
  if (!sectionRunning[0] && !sectionRunning[1] && !sectionRunning[2] && active && finished) abort();
}

void ImapRtScript::updateSection(int s) {
  Budget budget;
  runSection(s, budget);
}

void ImapRtScript::advance(int s) { sectionIndex[s] += 1; }

void ImapRtScript::endOfList(int s) {
  sectionIndex[s] = 0;
  sectionRunning[s] = false;
  finished = true;
  // While the key section still runs, active stays set, and that section clears it on reaching its
  // own end.
  if (!sectionRunning[0]) active = false;
}

// Commands that break out of the switch are followed by the next one in the same tick. Yield ends
// the tick, either with the index left on a command that is still waiting or already moved past
// one that is done. Stopped means the section no longer runs or was reset, and Limit that a budget
// or an endless loop cut the run short.
ImapRtScript::RunEnd ImapRtScript::runSection(int s, Budget& budget) {
  budget.lowestStart = std::min(budget.lowestStart, sectionIndex[s]);
  while (sectionRunning[s]) {
    ImapScriptCmd* cmd = currentCmd(*this, s);
    if (!cmd) {
      endOfList(s);
      return RunEnd::Stopped;
    }
    // The index is not moved, so on the next tick the section resumes at this same command.
    if (budget.commands >= kImapScriptTickBudget) return RunEnd::Limit;
    ++budget.commands;
    // Keys and wheel events re-enter the routing; what they reach may reset this section.
    const uint32_t resets = resetCount_[s];
    switch (cmd->id) {
      case kScriptKeyDown: case kScriptKeyDown2: case kScriptKeyUp: case kScriptKeyUp2:
        keyHandleCommand(*this, s);
        break;
      case kScriptMouseDown: case kScriptMouseUp: case kScriptMouseMove: case kScriptMouseWheel:
        mouseHandleCommand(*this, s);
        break;
      case kScriptTouch:
        imapPlaceSectionPoints(*this, s);
        break;
      case kScriptText:
        textHandleCommand(*this, s);
        break;
      case kScriptEnterShoot: case kScriptExitShoot: case kScriptToggleShoot:
        panHandleCommand(*this, s);
        break;
      case kScriptTap:
        // The index stays here while the tap lasts, so the command is met again on each tick and
        // must not put its fingers down twice. onTimerEvent ends the tap and advances.
        if (sectionState[s] != kScriptStateTap) tapHandleCommand(*this, s);
        return RunEnd::Yield;
      case kScriptSwipe:
        // Without a waypoint there is nothing to swipe.
        if (cmd->pointLists[0].empty()) break;
        // A swipe with one waypoint runs in the tap state, so both states mean "already begun".
        if (sectionState[s] != kScriptStateSwipe && sectionState[s] != kScriptStateTap) swipeHandleCommand(*this, s);
        return RunEnd::Yield;
      case kScriptWait: {
        const std::string& what = cmd->texts[0];
        if (what.empty()) {
          XLOGF_D("Got Wait, sleeping for {}", cmd->ints[0]);
          const int64_t now = imapNowNs();
          // The first visit only notes the time. A wait of 20 ms begun at 0 is still waiting at 16
          // ms and ends at 32 ms.
          if (sectionState[s] != kScriptStateWait) {
            sectionStart[s] = now;
            sectionState[s] = kScriptStateWait;
            return RunEnd::Yield;
          }
          if (now <= sectionStart[s] + int64_t(cmd->ints[0]) * 1000000) return RunEnd::Yield;
          // Without this, the next timed wait would take itself as already begun and measure from
          // the old start.
          sectionState[s] = kScriptStateRunning;
          break;
        }
        if (what == "frame") {
          // 0 means no wait, 2 a wait begun in this tick and 1 that a tick has begun since;
          // onTimerEvent turns 2 into 1. The field is shared by the sections.
          if (frameWait != 1) {
            frameWait = 2;
            return RunEnd::Yield;
          }
          frameWait = 0;
          break;
        }
        // Waits for another section to stop: the key section for "onkeypressed", the mouse-move
        // section for other words. The command after it runs on the next tick.
        const int other = what == "onkeypressed" ? 0 : 1;
        if (!sectionRunning[other]) advance(s);
        return RunEnd::Yield;
      }
      case kScriptLoop:
        // The counter is set whenever the loop command is passed, so an inner loop counts afresh
        // in each pass of an outer one. 0 is stored when there is no count.
        cmd->loopCounter = cmd->argCount == 1 ? cmd->ints[0] : 0;
        break;
      case kScriptLoopEnd: {
        // loopTarget is the index of the first command of the body; the loop command itself stands
        // just before it, hence t - 1.
        const int32_t t = cmd->loopTarget;
        // A loop end that the fix-up found no loop for goes on, never jumps.
        if (t < 1 || size_t(t) > commands.size() || commands[size_t(t) - 1].id != kScriptLoop) break;
        ImapScriptCmd& loop = commands[size_t(t) - 1];
        if (loop.argCount == 0) {
          // An endless loop runs one pass of its body per tick (once when completed at once), so a
          // body that never waits cannot hold the lock for ever.
          const int32_t here = sectionIndex[s];
          // While completing, a body that was entered part-way gets one pass from its top. With
          // the body starting at 5 and a run that began at 6, lowestStart is 6 and the jump is
          // allowed; it then becomes 5 and the next jump is refused.
          const bool again = budget.completing
                                 ? budget.lowestStart <= t
                                 : std::find(budget.jumped.begin(), budget.jumped.end(), here) != budget.jumped.end();
          if (again) return RunEnd::Limit;
          budget.jumped.push_back(here);
          budget.lowestStart = std::min(budget.lowestStart, t);
          sectionIndex[s] = t;
          continue;
        }
        // The body has already run once when its end is reached, so a count of 3 jumps back twice
        // (3 to 2, 2 to 1) and then goes on. A count of 0 or 1 gives a single pass.
        if (loop.loopCounter > 1) {
          loop.loopCounter -= 1;
          budget.lowestStart = std::min(budget.lowestStart, t);
          sectionIndex[s] = t;
          continue;
        }
        loop.loopCounter = 0;
        advance(s);
        return RunEnd::Yield;
      }
      case kScriptOnRelease: case kScriptOnMouseMove:
        // A marker also closes the section before it. The key section stops here, and active ends
        // with it if the release section has already finished.
        if (s == 0) {
          sectionIndex[0] = 0;
          sectionRunning[0] = false;
          if (finished && (cmd->id == kScriptOnRelease || !sectionRunning[1])) active = false;
          return RunEnd::Stopped;
        }
        if (s == 1) {
          // The mouse-move section goes back to its beginning and stays running, so it repeats on
          // each tick until it is reset.
          sectionIndex[1] = mouseMoveMarker + 1;
          return RunEnd::Yield;
        }
        // The release section ends at the next section's marker instead of standing there.
        endOfList(2);
        return RunEnd::Stopped;
      case kScriptDtouch:
        dtouchHandleCommand(*this, s);
        // A section that was reset must keep the index 0 it was given, so it is not advanced.
        if (resetCount_[s] != resets) return RunEnd::Stopped;
        advance(s);
        return RunEnd::Yield;
      case kScriptAbort: {
        // Without an argument both the key and the mouse-move section are reset; the release
        // section is never reset by this command.
        const bool all = cmd->argCount == 0;
        if (all || cmd->texts[0] == "onkeypressed") resetSection(0);
        if (all || cmd->texts[0] == "onmousemove") resetSection(1);
        // A section that stopped itself starts from its beginning the next time.
        if (!sectionRunning[s]) return RunEnd::Stopped;
        break;
      }
      default:
        break;
    }
    // resetSection leaves the index at 0. Advancing it to 1 would make the next start skip the
    // first command, or pass for a section already under way. The count is compared as well
    // because the section may have been started again in the meantime.
    if (resetCount_[s] != resets || !sectionRunning[s]) return RunEnd::Stopped;
    advance(s);
  }
  return RunEnd::Stopped;
}

void ImapRtScript::completeReleaseSection() {
  // A command of the section may disable this control again; the outer completion goes on.
  if (completing_) return;
  completing_ = true;
  // One budget serves the whole completion, not each runSection call, so the total number of
  // commands stays bounded while the lock is held.
  Budget budget;
  budget.completing = true;
  while (sectionRunning[2]) {
    if (releaseMarker < 0) {
      sectionRunning[2] = false;
      break;
    }
    if (sectionIndex[2] < 1) sectionIndex[2] = releaseMarker + 1;
    const int32_t start = sectionIndex[2];
    const RunEnd end = runSection(2, budget);
    XLOGF_D("KeyUp {}", sectionIndex[2]);
    if (end == RunEnd::Limit) {
      sectionRunning[2] = false;
      break;
    }
    // What would wait is skipped: the next command runs at once.
    if (sectionRunning[2] && sectionIndex[2] != start + 1) {
      // The skipped command's state is cleared; otherwise a following tap or swipe would look as
      // if it had already begun and put no finger down. Fingers of a skipped tap stay down until
      // the caller resets the sections.
      sectionState[2] = kScriptStateRunning;
      swipeSegment[2] = 0;
      advance(2);
    }
  }
  completing_ = false;
}

// Lifts what the section holds and puts it back to "not started". Callers still inside runSection
// learn of it through resetCount_.
void ImapRtScript::resetSection(int s) {
  sectionIndex[s] = 0;
  swipeSegment[s] = 0;
  sectionState[s] = kScriptStateRunning;
  sectionRunning[s] = false;
  for (ImapScriptPointer& finger : pointers)
    if (finger.section == s) liftFinger(finger);
  tapFingers[s] = 0;
  swipeFinger[s] = -1;
  imapFlushTouchFrame();
  if (s == 1) {
    dtouchFirst = false;
    // With released set, mouse moves cannot start the section again before the next key press.
    released = true;
  }
  resetCount_[s] += 1;
}

void ImapRtScript::abort() {
  ImapLockGuard lock(imapCtx()->imapLock);
  // Must come before the resets, which would clear the release section's running flag and so drop
  // its commands.
  completeReleaseSection();
  for (int s = 0; s < kImapScriptSections; ++s) resetSection(s);
  active = false;
  // Aborted by another exclusive control: the start it was waiting for is off too.
  exclusivePending = false;
}

void scriptOnEnableChanged(ImapRt* rt, bool enabled) {
  if (enabled) return;
  auto* script = static_cast<ImapRtScript*>(rt);
  ImapContext& c = *imapCtx();
  // onKeyEvent below takes this lock again, so it has to be a recursive one.
  ImapLockGuard lock(c.imapLock);
  for (const ImapKeyCombo& combo : script->control->Key) {
    for (uint32_t key : combo) {
      // The key is taken out of the pressed set before the key-up (action 2) is delivered, because
      // onKeyEvent looks at the set to decide whether the control is released. An active script
      // thereby marks its release section, which is then completed without waiting for a tick.
      c.pressedKeys.erase(key);
      script->onKeyEvent(2, key, 0);
    }
  }
  script->completeReleaseSection();
  for (int s = 0; s < kImapScriptSections; ++s) script->resetSection(s);
  script->active = false;
}

bool imapScriptPositions(ImapRt* rt) {
  auto* script = dynamic_cast<ImapRtScript*>(rt);
  if (!script) return false;
  imapAddKeyPartners(script->control->Key);
  return true;
}

// ---- Commands ---------------------------------------------------------------------------------------------

void tapHandleCommand(ImapRtScript& script, int s) {
  const ImapScriptCmd* cmd = currentCmd(script, s);
  if (!cmd) return;
  const std::vector<ImapScriptPoint>& points = cmd->pointLists[0];
  size_t next = 0;
  for (int f = 0; f < kImapScriptFingers && next < points.size(); ++f) {
    ImapScriptPointer& finger = script.pointers[f];
    // Fingers already down are left alone, whichever section owns them. Points beyond the number
    // of free fingers are dropped.
    if (finger.slot != -1) continue;
    finger.section = s;
    finger.slot = imapAllocTouchSlot();
    if (finger.slot != -1) {
      const float x = float(points[next].first), y = float(points[next].second);
      imapSetTouchPoint(finger.slot, x, y, false);
      finger.x = x;
      finger.y = y;
      script.tapFingers[s] |= 1u << f;
    }
    // Moves on even if no touch slot was free: that point is given up, not tried on another
    // finger.
    ++next;
  }
  imapFlushTouchFrame();
  // Set even when no finger went down, so the command takes its full time either way.
  script.sectionState[s] = kScriptStateTap;
  script.sectionStart[s] = imapNowNs();
}

void swipeHandleCommand(ImapRtScript& script, int s) {
  const ImapScriptCmd* cmd = currentCmd(script, s);
  if (!cmd || cmd->pointLists[0].empty()) return;
  const std::vector<ImapScriptPoint>& points = cmd->pointLists[0];
  if (script.swipeSegment[s] < 0 || size_t(script.swipeSegment[s]) >= points.size()) script.swipeSegment[s] = 0;
  const ImapScriptPoint& start = points[size_t(script.swipeSegment[s])];
  const int f = freeFinger(script);
  // -1 if no finger is free; the swipe then runs its course without touching anything, which keeps
  // the script's timing.
  script.swipeFinger[s] = f;
  script.swipeX[s] = start.first;
  script.swipeY[s] = start.second;
  if (f >= 0) {
    script.pointers[f].section = s;
    imapMoveTouchPointer(&script.pointers[f], float(start.first), float(start.second), false);
  }
  imapFlushTouchFrame();
  if (points.size() == 1) {
    // One waypoint has no segment to move along: the finger presses there for the duration.
    if (f >= 0) script.tapFingers[s] |= 1u << f;
    script.swipeFinger[s] = -1;
    script.sectionState[s] = kScriptStateTap;
    script.sectionStart[s] = imapNowNs();
    return;
  }
  // From here on the segment number is the index of the waypoint the finger is heading for.
  script.swipeSegment[s] += 1;
  // The time is shared equally among the segments, whatever their length: three points in 600 ms
  // give 300 ms each, so a longer segment moves faster. The division is sound because lists of
  // zero or one point have returned above.
  script.segmentDuration[s] = int32_t(int64_t(cmd->ints[1]) / int64_t(points.size() - 1));
  swipeNextSegment(script, s);
  script.sectionState[s] = kScriptStateSwipe;
}

void swipeNextSegment(ImapRtScript& script, int s) {
  const ImapScriptCmd* cmd = currentCmd(script, s);
  const int32_t seg = script.swipeSegment[s];
  if (!cmd || seg < 1 || size_t(seg) >= cmd->pointLists[0].size()) return;
  const ImapScriptPoint& from = cmd->pointLists[0][size_t(seg) - 1];
  const ImapScriptPoint& to = cmd->pointLists[0][size_t(seg)];
  // From (10, 10) to (40, 50) the length is 50; in 500 ms that is a speed of 100 units a second.
  const double length = std::hypot(to.first - from.first, to.second - from.second);
  // A segment of no time (or a negative one) is crossed at once.
  script.swipeSpeed[s] =
      script.segmentDuration[s] > 0 ? length * 1000.0 / script.segmentDuration[s] : HUGE_VAL;
}

// The step is the speed for one tick, split over the axes by direction: at speed 100 and 16 ms it
// is 1.6 long, so from (10, 10) towards (40, 50) it is 0.96 and 1.28. Standing on the target
// divides 0 by 0 and gives NaN; the caller tests for that and treats it as arrived.
ImapSwipeStep swipeStep(double targetX, double targetY, double curX, double curY, double speed, int tickMs) {
  ImapSwipeStep step;
  step.distance = std::sqrt((targetX - curX) * (targetX - curX) + (targetY - curY) * (targetY - curY));
  step.dx = (targetX - curX) / step.distance * speed * tickMs / 1000.0;
  step.dy = (targetY - curY) / step.distance * speed * tickMs / 1000.0;
  return step;
}

// Does not advance the section; the caller does so after this.
void swipeEnd(ImapRtScript& script, int s) {
  script.swipeSegment[s] = 0;
  const int f = script.swipeFinger[s];
  if (f >= 0) liftFinger(script.pointers[f]);
  script.swipeFinger[s] = -1;
  imapFlushTouchFrame();
  script.sectionState[s] = kScriptStateRunning;
}

void keyHandleCommand(ImapRtScript& script, int s) {
  const ImapScriptCmd* cmd = currentCmd(script, s);
  if (!cmd) return;
  const uint32_t key = uint32_t(cmd->ints[0]);
  ImapContext& c = *imapCtx();
  switch (cmd->id) {
    // The script's own keys: no focus gates them, as none gates a macro's.
    case kScriptKeyDown: imapHandleReplayedKeyEvent(1, key, 0); break;
    case kScriptKeyUp: imapHandleReplayedKeyEvent(2, key, 0); break;
    case kScriptKeyDown2:
    case kScriptKeyUp2: {
      // This pair sends a scancode straight to the guest instead of replaying the key through the
      // routing, so the pressed set is kept up to date here.
      const bool down = cmd->id == kScriptKeyDown2;
      if (down)
        c.pressedKeys.insert(key);
      else
        c.pressedKeys.erase(key);
      imapServices().sendScancode(uiKeyCodeToScanCode(key), down);
      break;
    }
    default: break;
  }
}

void mouseHandleCommand(ImapRtScript& script, int s) {
  const ImapScriptCmd* cmd = currentCmd(script, s);
  if (!cmd) return;
  const double x = cmd->points[0].first, y = cmd->points[0].second;
  // The section's finger: the first it owns that is down, else the first it owns.
  auto owned = [&script, s]() -> ImapScriptPointer* {
    ImapScriptPointer* first = nullptr;
    for (ImapScriptPointer& finger : script.pointers) {
      if (finger.section != s) continue;
      if (finger.slot != -1) return &finger;
      if (!first) first = &finger;
    }
    return first;
  };
  switch (cmd->id) {
    case kScriptMouseDown: {
      // Each mouse down takes another free finger, so two in a row leave two fingers down; with
      // none free nothing is pressed.
      const int f = freeFinger(script);
      if (f >= 0) {
        script.pointers[f].section = s;
        imapMoveTouchPointer(&script.pointers[f], float(x), float(y), false);
      }
      imapFlushTouchFrame();
      break;
    }
    case kScriptMouseUp: {
      ImapScriptPointer* finger = owned();
      if (finger) liftFinger(*finger);
      imapFlushTouchFrame();
      break;
    }
    case kScriptMouseMove: {
      ImapScriptPointer* finger = owned();
      if (finger) imapMoveTouchPointer(finger, float(x), float(y), false);
      imapFlushTouchFrame();
      break;
    }
    case kScriptMouseWheel: {
      const ImapContext& c = *imapCtx();
      UiMousePoint point;
      // The script gives percent and the event wants window pixels: 50 in a window 1920 wide gives
      // 960.
      point.clientX = truncToInt(c.glWindowWidth * x / 100.0);
      point.clientY = truncToInt(c.glWindowHeight * y / 100.0);
      point.xPercent = float(truncToInt(x));
      point.yPercent = float(truncToInt(y));
      // Multiplied in 64 bits so that a large count cannot overflow before it is clamped. A count
      // of 2 gives 240.
      const int64_t delta = std::clamp<int64_t>(int64_t(cmd->ints[1]) * 120, INT32_MIN, INT32_MAX);
      imapHandleHostMouseEvent(MouseWheel, &point, int32_t(delta));
      break;
    }
    default: break;
  }
}

void dtouchHandleCommand(ImapRtScript& script, int s) {
  const ImapScriptCmd* cmd = currentCmd(script, s);
  if (!cmd) return;
  const auto& pairs = cmd->exprLists[0];
  if (pairs.empty()) return;
  const UiMousePoint& mouse = imapCtx()->lastMousePoint;
  const std::map<std::string, double> variables = {{"x", double(mouse.xPercent)}, {"y", double(mouse.yPercent)}};
  // A pair that gives no number (an operand out of range, 0/0) moves no finger.
  std::vector<std::optional<ImapScriptPoint>> targets;
  targets.reserve(pairs.size());
  for (const auto& [ex, ey] : pairs) {
    try {
      const double x = evalExprTreeNumeric(ex.get(), variables);
      const double y = evalExprTreeNumeric(ey.get(), variables);
      // Thrown only to share the handler below, so NaN is treated like a failed evaluation.
      if (std::isnan(x) || std::isnan(y)) throw std::domain_error("not a number");
      targets.emplace_back(ImapScriptPoint(x, y));
    } catch (const std::exception& e) {
      XLOG_W("dtouch: a position gives no number (%s); its finger stays", e.what());
      // An empty entry keeps the pair's place in the list, so the pairs after it still have the
      // right position.
      targets.emplace_back(std::nullopt);
    }
  }
  size_t k = 0;
  if (script.dtouchFirst) {
    // The first dtouch of a run takes free fingers and gives them to the pairs that have a number.
    for (int f = 0; f < kImapScriptFingers && k < targets.size(); ++f) {
      ImapScriptPointer& finger = script.pointers[f];
      if (finger.slot != -1) continue;
      while (k < targets.size() && !targets[k]) ++k;
      if (k == targets.size()) break;
      finger.section = s;
      imapMoveTouchPointer(&finger, float(targets[k]->first), float(targets[k]->second), false);
      ++k;
    }
    script.dtouchFirst = false;
  } else {
    for (int f = 0; f < kImapScriptFingers && k < targets.size(); ++f) {
      ImapScriptPointer& finger = script.pointers[f];
      // Later ones match pairs, in order, to the fingers this section has down. A pair without a
      // number still uses up its finger, which keeps the following ones in step.
      if (finger.slot == -1 || finger.section != s) continue;
      if (targets[k]) imapMoveTouchPointer(&finger, float(targets[k]->first), float(targets[k]->second), false);
      ++k;
    }
  }
  imapFlushTouchFrame();
}

void imapPlaceSectionPoints(ImapRtScript& script, int s) {
  const ImapScriptCmd* cmd = currentCmd(script, s);
  if (!cmd) return;
  const std::vector<ImapScriptPoint>& points = cmd->pointLists[0];
  std::vector<int32_t>& owned = script.touchOwned[s];
  // owned lists finger indices in point order, entry k for point k. Counting from its size means
  // only extra points take new fingers: with two owned and three points, one is added and two are
  // moved.
  size_t n = owned.size();
  for (int f = 0; f < kImapScriptFingers && n < points.size(); ++f) {
    ImapScriptPointer& finger = script.pointers[f];
    // A finger the section already holds by touch (waiting for a free slot) is not taken twice.
    if (finger.slot != -1 || std::find(owned.begin(), owned.end(), f) != owned.end()) continue;
    finger.section = s;
    finger.slot = imapAllocTouchSlot();
    if (finger.slot != -1) {
      const float x = float(points[n].first), y = float(points[n].second);
      imapSetTouchPoint(finger.slot, x, y, false);
      finger.x = x;
      finger.y = y;
    }
    owned.push_back(f);
    ++n;
  }
  for (size_t k = 0; k < owned.size(); ++k) {
    ImapScriptPointer& finger = script.pointers[owned[k]];
    if (k < points.size())
      imapMoveTouchPointer(&finger, float(points[k].first), float(points[k].second), false);
    else
      liftFinger(finger);
  }
  // Cut only after the loop, which needs the surplus entries to lift their fingers. An empty point
  // list lifts them all and leaves the list empty.
  if (owned.size() > points.size()) owned.resize(points.size());
  imapFlushTouchFrame();
}

void textHandleCommand(ImapRtScript& script, int s) {
  const ImapScriptCmd* cmd = currentCmd(script, s);
  if (!cmd) return;
  // What a script types may be a password: the log shows its length only.
  XLOG_D("TEXT In Script: s_<%zu bytes>_e dl=0 en=0 cp=0", cmd->texts[0].size());
  // An empty text is sent as well, as "s__e" with the same ending.
  imapServices().sendText("s_" + cmd->texts[0] + "_e dl=0 en=0 cp=0");
}
