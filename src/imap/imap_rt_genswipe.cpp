// The GenericSwipe runtime: the recorder of the MOBA skills' aim maps.
#include <algorithm>

#include <fmt/format.h>

#include "imap/imap.h"
#include "xpl/xpl.h"

// Records pairs of finger offset and mouse offset during a session switched by keys, then logs
// them as one ExtraData array. Activate puts a finger at the control's position, the direction
// keys nudge it, and a mouse press stores a sample measured against the hero position. Deactivate
// lifts the finger, prints the samples and empties the list, while the active flag keeps the mouse
// handler quiet outside a session.
static constexpr int kLogTag = XLOG_TAG_IMAP;

ImapGenericSwipeHero& imapGenericSwipeHero() {
  static ImapGenericSwipeHero hero;
  return hero;
}

std::unique_ptr<ImapRt> ImapControlGenericSwipe::createRt() { return std::make_unique<ImapRtGenericSwipe>(this); }

ImapRtGenericSwipe::ImapRtGenericSwipe(ImapControlGenericSwipe* swipe) : control(swipe) {
  parseExprTerms(swipe->XExpr, xTerms);
  parseExprTerms(swipe->YExpr, yTerms);
  for (const ImapKeyList* list : {&swipe->Activate, &swipe->Deactivate, &swipe->Left, &swipe->Right, &swipe->Up,
                                  &swipe->Down, &swipe->Diff1, &swipe->Diff2, &swipe->Diff3})
    imapRegisterKeyUsers(this, *list);
}

ImapRtGenericSwipe::~ImapRtGenericSwipe() = default;

ImapControl* ImapRtGenericSwipe::getControl() { return control; }

void ImapRtGenericSwipe::placeFinger() {
  imapMoveTouchPointer(&finger, float(fingerX), float(fingerY), false);
  imapFlushTouchFrame();
}

void ImapRtGenericSwipe::onKeyEvent(uint32_t, uint32_t, uint16_t) {
  const ImapControlGenericSwipe& g = *control;
  ImapContext& c = *imapCtx();
  if (imapIsKeyListPressed(g.Activate) && !active) {
    fingerX = g.X;
    fingerY = g.Y;
    placeFinger();
    c.leftButtonTouch = false;
    active = true;
  }
  if (imapIsKeyListPressed(g.Deactivate) && active) {
    imapReleaseTouchPointer(&finger);
    imapFlushTouchFrame();
    c.leftButtonTouch = true;
    active = false;
    // Rows of the grid share a finger y offset, columns a finger x offset.
    long rows = 0, points = 0;
    if (!samples.empty()) {
      // Example: six samples over three x offsets and two y offsets. Two share the first x offset,
      // so rows is 2, and three share the first y offset, so points is 3.
      rows = std::count_if(samples.begin(), samples.end(), [&](const auto& s) { return s[0] == samples[0][0]; });
      points = std::count_if(samples.begin(), samples.end(), [&](const auto& s) { return s[1] == samples[0][1]; });
    }
    std::string text = fmt::format("\"ExtraData\": [{:.1f},{:.1f},", double(rows), double(points));
    for (const auto& s : samples)
      for (double v : s) text += fmt::format("{:.1f},", v);
    // The text always ends in a comma here, so the bracket replaces it. Without samples the result
    // is [0.0,0.0].
    text.back() = ']';
    XLOG_I("Generic Swipe Data ->");
    XLOGF_I("{}", text);
    step = 0.5;
    samples.clear();
  }
  if (!active) return;
  // A chosen step stays in force for later moves until Deactivate restores 0.5.
  if (imapIsKeyListPressed(g.Diff1)) step = 1.0;
  if (imapIsKeyListPressed(g.Diff2)) step = 1.5;
  if (imapIsKeyListPressed(g.Diff3)) step = 2.0;
  // One event moves the finger along one direction at most, with Left tested first.
  if (imapIsKeyListPressed(g.Left)) fingerX -= step;
  else if (imapIsKeyListPressed(g.Right)) fingerX += step;
  else if (imapIsKeyListPressed(g.Up)) fingerY -= step;
  else if (imapIsKeyListPressed(g.Down)) fingerY += step;
  else return;
  placeFinger();
}

void ImapRtGenericSwipe::onMouseEvent(uint32_t type, const UiMousePoint* point, int32_t) {
  if (!active || type != MouseDown || !point) return;
  ImapGenericSwipeHero& hero = imapGenericSwipeHero();
  // The press that brings the counter to 0 sets the hero position and stores no sample. Deactivate
  // leaves the counter alone, so a later session keeps measuring from the same hero.
  if (++hero.clicks == 0) {
    hero.x = point->xPercent;
    hero.y = point->yPercent;
    XLOGF_I("count -> {}, HeroX -> {}  HeroY -> {}", hero.clicks, hero.x, hero.y);
    return;
  }
  // The finger offset must come first, because the export counts rows and points by elements 0 and
  // 1.
  samples.push_back({fingerX - control->X, fingerY - control->Y, point->xPercent - hero.x, point->yPercent - hero.y});
}
