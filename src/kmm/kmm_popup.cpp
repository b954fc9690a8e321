// The game-controls popup on its own copy of the saved scheme data.
#include "kmm/kmm_popup.h"

#include <algorithm>
#include <iterator>
#include <typeinfo>

#include "kmm/kmm.h"
#include "kmm/kmm_controls.h"
#include "kmm/kmm_editor.h"

namespace {

// The Pan controls of the active scheme; its exact class, not the types built on it.
template <class F>
void kmmForEachPan(KmmScheme& scheme, F&& f) {
  for (auto& control : scheme.GameControls)
    if (control && typeid(*control) == typeid(KmmControlPan)) f(static_cast<KmmControlPan&>(*control).control);
}

}  // namespace

KmmPopupState& kmmPopupCtx() {
  static KmmPopupState* state = new KmmPopupState();  // lives as long as the QML that reads it
  return *state;
}

void kmmPopupStart() {
  KmmPopupState& p = kmmPopupCtx();
  p.popupCfg = kmmGetSavedCfg();
  p.popupChanged = false;
  p.popupHasPan = false;
  if (p.popupCfg.activeSchemeIndex == -1) return;
  kmmArrangeSchemes(p.popupCfg);
  kmmForEachPan(kmmCfgActiveScheme(p.popupCfg), [&p](const ImapControlPan& pan) {
    p.popupHasPan = true;
    p.mouseSensitivityX = pan.Sensitivity;
    p.mouseSensitivityY = pan.Sensitivity * pan.SensitivityRatioY;
  });
}

QVariantList kmmGetPopupSchemes() { return kmmSchemeListInfo(kmmPopupCtx().popupCfg); }

bool kmmHasPanControl() { return kmmPopupCtx().popupHasPan; }

double kmmGetMouseSensitivityX() { return kmmPopupCtx().mouseSensitivityX; }

double kmmGetMouseSensitivityY() { return kmmPopupCtx().mouseSensitivityY; }

bool kmmSetActiveScheme(const QString& schemeName) {
  KmmPopupState& p = kmmPopupCtx();
  kmmSelectSchemeByName(p.popupCfg, schemeName);
  p.popupChanged = true;
  const bool saved = kmmSetActiveCfg(p.popupCfg, true) != kKmmNotSaved;
  // Unsaved, nothing was installed: the popup shows again what the file selects, as the game uses it,
  // and the user is asked to choose again.
  kmmPopupStart();
  return saved;
}

void kmmSetMouseSensitivity(double x, double y) {
  KmmPopupState& p = kmmPopupCtx();
  KmmCfg& cfg = p.popupCfg;
  if (cfg.activeSchemeIndex == -1) return;
  KmmScheme* active = &kmmCfgActiveScheme(cfg);
  if (active->BuiltIn) {
    // The change goes to the user's version of the scheme, which stays beside the provider's for the
    // editor's reset; a second user version of the name would leave that reset off for good.
    const QString name = active->Name;
    auto& schemes = cfg.ControlSchemes;
    auto user = std::find_if(schemes.begin(), schemes.end(),
                             [&name](const KmmScheme& s) { return !s.BuiltIn && s.Name == name; });
    if (user == schemes.end()) {
      KmmScheme copy = *active;
      copy.BuiltIn = false;
      schemes.push_back(std::move(copy));
      user = std::prev(schemes.end());
    }
    active->Selected = false;
    user->Selected = true;
    cfg.activeSchemeIndex = static_cast<int32_t>(std::distance(schemes.begin(), user));
    active = &*user;
  }
  const double ratio = x > 0 ? y / x : 0;
  kmmForEachPan(*active, [&p, x, ratio](ImapControlPan& pan) {
    if (pan.Sensitivity == x && pan.SensitivityRatioY == ratio) return;
    p.popupChanged = true;
    pan.Sensitivity = x;
    pan.SensitivityRatioY = ratio;
  });
}

int kmmPopupCommit() {
  KmmPopupState& p = kmmPopupCtx();
  if (!p.popupChanged) return 0;
  const int rc = kmmSetActiveCfg(p.popupCfg, true);
  if (rc != kKmmNotSaved) p.popupChanged = false;
  return rc;
}
