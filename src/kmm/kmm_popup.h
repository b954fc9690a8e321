// The side bar's game-controls popup: the active scheme of the app in front and the mouse sensitivity of
// its mouse-look controls, on the popup's own copy of the saved scheme data. A scheme switch is written
// and installed at once, a sensitivity change when the popup closes. GUI thread only; internal to kmm
// (the backend, the tests).
#pragma once

#include <QString>
#include <QVariantList>

#include "kmm/kmm_cfg.h"

struct KmmPopupState {
  KmmCfg popupCfg;
  bool popupChanged = false;  // popupCfg holds a change not saved yet
  bool popupHasPan = false;   // the active scheme has a mouse-look (Pan) control
  double mouseSensitivityX = 0;
  double mouseSensitivityY = 0;  // Sensitivity × SensitivityRatioY
};

KmmPopupState& kmmPopupCtx();

// Loads the saved data: the schemes arranged, the sensitivities of the active scheme's last Pan control
// (kept from before when it has none).
void kmmPopupStart();
// [active index, names, built-in count].
QVariantList kmmGetPopupSchemes();
bool kmmHasPanControl();
double kmmGetMouseSensitivityX();
double kmmGetMouseSensitivityY();
// Selects the scheme (a user scheme over a built-in one of the name), writes and installs the data and
// loads it again. False when the data could not be written: it is installed all the same, and the
// popup's commit tries to write it again.
bool kmmSetActiveScheme(const QString& schemeName);
// Every Pan control of the active scheme takes Sensitivity x and SensitivityRatioY y / x (0 for x not
// positive); a built-in scheme is changed in its user version, made when there is none. Nothing without
// an active scheme.
void kmmSetMouseSensitivity(double x, double y);
// Writes and installs the data when it holds a change; the result of kmmSetActiveCfg, 0 without a change.
int kmmPopupCommit();
