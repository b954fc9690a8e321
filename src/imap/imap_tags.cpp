// Image tags and conditions: detection reports turn into active tags, the controls' enable and start
// conditions are evaluated over them, and controls tied to an image follow its position.
#include <algorithm>
#include <cmath>

#include "imap/imap.h"
#include "imgd/imgd.h"
#include "xpl/xpl.h"

// Turns a report of detected image ids into active tags, then derives from them which controls
// start, which are enabled and where image-bound controls sit. A report enters through
// imapSetTags, which drops the previous report's tags, activates the new ones, runs the start
// handlers and ends in imapUpdateConditions. The state lives in the shared ImapContext under
// imapLock; the functions nest while holding it, so the lock has to be re-entrant. activateTag and
// deactivateTag take no lock themselves and rely on their caller for it.
static constexpr int kLogTag = XLOG_TAG_IMAP;

namespace {

ImapContext& ctx() { return *imapCtx(); }

// Conditions are evaluated over names alone, so the positions are dropped. The result is a copy:
// later changes to the map do not reach it.
template <typename Map>
std::unordered_set<std::string> keysOf(const Map& map) {
  std::unordered_set<std::string> out;
  out.reserve(map.size());
  for (const auto& entry : map) out.insert(entry.first);
  return out;
}

// A condition's value over a tag set; the tree lives only for this evaluation.
bool conditionHolds(const std::string& condition, const std::unordered_set<std::string>& tags) {
  ImapExprNode* tree = createExprTree(condition);
  const bool value = evaluateExpr(tree, tags);
  deleteExprTree(tree);
  return value;
}

// Positions of the runtime classes whose controls follow images: one row per class, each true when
// it handled the object.
bool tapPositions(ImapRt* rt) {
  auto* tap = dynamic_cast<ImapRtTap*>(rt);
  if (!tap) return false;
  // The control's X is passed by reference and may be overwritten with the image's coordinate,
  // while the runtime object receives the value with the term's offset added.
  tap->x = imapEvalPositionTerms(tap->control->X, tap->xTerms, "X");
  tap->y = imapEvalPositionTerms(tap->control->Y, tap->yTerms, "Y");
  imapAddKeyPartners(tap->control->Key);
  return true;
}

// Tried in order for each runtime object until one returns true, so a new row must return false
// for classes it does not handle, or the rows after it are never reached.
constexpr bool (*kPositionRows[])(ImapRt*) = {
    tapPositions,
    imapTapRepeatPositions, imapSwipePositions, imapDpadPositions, imapRotatePositions, imapCallbackPositions,
    imapScriptPositions, imapPanPositions, imapFreeLookPositions,
    imapMobaDpadPositions, imapMobaSkillPositions,
};

}  // namespace

void imapAddPositionImages(const std::vector<ImapExprTerm>& terms) {
  ImapLockGuard lock(ctx().imapLock);
  for (const ImapExprTerm& term : terms) ctx().positionImages.insert(term.name);
}

void parseExprTerms(const std::string& text, std::vector<ImapExprTerm>& terms) {
  ImapExprNode* tree = createExprTree(text);
  collectExprTerms(tree, terms, nullptr);
  imapAddPositionImages(terms);
  deleteExprTree(tree);
}

// The first term whose image is in the latest report, has a record and has a nonzero coordinate
// wins; later terms are fallbacks. With none, value comes back unchanged and without an offset.
double imapEvalPositionTerms(double& value, const std::vector<ImapExprTerm>& terms, const std::string& axis) {
  ImapContext& c = ctx();
  ImapLockGuard lock(c.imapLock);
  for (const ImapExprTerm& term : terms) {
    if (!c.detectedImages.count(term.name)) continue;
    const auto tracked = c.trackedImages.find(term.name);
    if (tracked == c.trackedImages.end() || !tracked->second) continue;
    const double coordinate = axis == "X" ? tracked->second->positionX
                              : axis == "Y" ? tracked->second->positionY
                                            : 0.0;
    // An image at 0 has no position yet.
    if (std::fabs(coordinate) > 0.00001) {
      // The offset stays out of the stored value, so repeated updates do not accumulate it. With
      // an image at 40 and an offset of 5, value becomes 40 and the result is 45 each time.
      value = coordinate;
      return coordinate + term.offset;
    }
  }
  return value;
}

void activateTag(const std::string& tag) {
  ImapContext& c = ctx();
  if (tag.empty()) {
    XLOGF_E("No tag passed in {}", "ImapUtils::activateTag");
    return;
  }
  if (c.activeTags.count(tag)) {
    XLOGF_I("Tag {} already exists", tag);
    return;
  }
  // The position is a snapshot taken at activation, which imapSameTags later compares with the
  // live record to notice movement. A tag without a tracked image gets (0, 0).
  const auto tracked = c.trackedImages.find(tag);
  if (tracked != c.trackedImages.end() && tracked->second)
    c.activeTags.emplace(tag, std::make_pair(tracked->second->positionX, tracked->second->positionY));
  else
    c.activeTags.emplace(tag, std::make_pair(0.0, 0.0));
}

void deactivateTag(const std::string& tag) {
  ImapContext& c = ctx();
  if (tag.empty()) {
    XLOGF_E("No tag passed in {}", "ImapUtils::deactivateTag");
    return;
  }
  if (!c.activeTags.erase(tag)) XLOGF_I("Tag {} doesn't exists in current tag set", tag);
}

bool imapSameTags(const std::unordered_set<std::string>& tags) {
  ImapContext& c = ctx();
  ImapLockGuard lock(c.imapLock);
  // Equal sizes plus every reported id being active prove the two sets equal. A tag activated
  // outside the report makes the sizes differ, so such a report is processed in full.
  if (tags.size() != c.activeTags.size()) return false;
  for (const std::string& id : tags) {
    const auto active = c.activeTags.find(id);
    if (active == c.activeTags.end()) return false;
    // Without a record there is no position to compare: the report counts as a change.
    const auto tracked = c.trackedImages.find(id);
    if (tracked == c.trackedImages.end() || !tracked->second) return false;
    // A stored x of 10.0 against a live 10.5 counts as a change, so a moved image triggers an
    // update even when the ids are the same.
    if (std::fabs(active->second.first - tracked->second->positionX) > 1e-5 ||
        std::fabs(active->second.second - tracked->second->positionY) > 1e-5)
      return false;
  }
  return true;
}

int32_t imapSetTags(const std::unordered_set<std::string>& tags) {
  ImapContext& c = ctx();
  ImapLockGuard lock(c.imapLock);
  if (!c.windowActive) return 0;
  if (imapSameTags(tags)) {
    XLOG_D("Same tags and there are active images...exiting");
    return 0;
  }
  // Tags of the last report must go first: activateTag leaves an existing tag untouched, so a
  // moved image would otherwise keep its old position. Active tags that did not come from
  // detection stay.
  for (const auto& [id, position] : c.detectedImages)
    if (c.activeTags.count(id)) deactivateTag(id);
  c.detectedImages.clear();
  for (const std::string& id : tags) {
    const auto tracked = c.trackedImages.find(id);
    if (tracked == c.trackedImages.end() || !tracked->second) continue;
    c.detectedImages[id] = {tracked->second->positionX, tracked->second->positionY};
    XLOG_D("images: %s", id.c_str());
    activateTag(id);
  }
  // Start conditions see only the images of this report, while enable conditions see all active
  // tags, including those set by other means.
  const std::unordered_set<std::string> detected = keysOf(c.detectedImages);
  for (size_t k = 0; k < c.runtimes.size(); ++k) {
    ImapRt* rt = c.runtimes[k].get();
    ImapControl* control = rt->getControl();
    if (control->StartCondition.empty() || !rt->onStart) continue;
    rt->started = conditionHolds(control->StartCondition, detected);
    // Stored before onStart runs, so the handler finds the enable state that matches the new tags.
    if (rt->started) control->enabled = conditionHolds(control->EnableCondition, keysOf(c.activeTags));
    // Called for a false start condition too; the handler tells the cases apart by rt->started.
    rt->onStart(rt);
  }
  imapUpdateConditions();
  if (imapServices().effectUpdateDetectedInfo) imapServices().effectUpdateDetectedInfo(c.activeTags);
  return 0;
}

int32_t imapUpdateConditions() {
  ImapContext& c = ctx();
  ImapLockGuard lock(c.imapLock);
  if (!c.imageDetectionDisabled) {
    // Taken once before the loop, so each control is judged against the same tags even if a
    // callback changes the active set.
    const std::unordered_set<std::string> active = keysOf(c.activeTags);
    for (size_t k = 0; k < c.runtimes.size(); ++k) {
      ImapRt* rt = c.runtimes[k].get();
      ImapControl* control = rt->getControl();
      if (control->EnableCondition.empty()) {
        control->enabled = true;
      } else {
        const bool enabled = conditionHolds(control->EnableCondition, active);
        // The exchange yields the old value in the same step, so the callback runs on a transition
        // only: false to true notifies, true to true does not.
        const bool previous = control->enabled.exchange(enabled);
        if (enabled != previous && rt->onEnableChanged) rt->onEnableChanged(rt, enabled);
      }
      for (auto row : kPositionRows)
        if (row(rt)) break;
    }
  }
  if (imapServices().kmmPostOverlayUpdate) imapServices().kmmPostOverlayUpdate();
  return 0;
}

void imapAddKeyPartners(const ImapKeyList& list) {
  ImapContext& c = ctx();
  ImapLockGuard lock(c.imapLock);
  auto add = [&c](uint32_t key, uint32_t partner) {
    // Every condition update adds the pairs again; a partner already listed is not repeated, so the
    // lists stay as long as the scheme's pairs however many reports arrive.
    std::vector<uint32_t>& partners = c.keyPartners[key];
    if (std::find(partners.begin(), partners.end(), partner) == partners.end()) partners.push_back(partner);
  };
  for (const ImapKeyCombo& combo : list) {
    // Only two-key combinations form partners. For {17, 65}, key 65 lists 17 and key 17 lists 65,
    // so either key leads to the other.
    if (combo.size() != 2) continue;
    add(combo[1], combo[0]);
    add(combo[0], combo[1]);
  }
}

void imapAddTrackedImage(ImgdTrackedImage* image) {
  if (!image) return;
  ImapLockGuard lock(ctx().imapLock);
  // An id already present keeps its first record; emplace does not replace it.
  ctx().trackedImages.emplace(image->ImageId, image);
}

bool imapIsImageUsedInPositions(const std::string& id) {
  ImapLockGuard lock(ctx().imapLock);
  return ctx().positionImages.count(id) != 0;
}
