// Inside the keyboard shortcuts: the module state and the forward points of the services they call in
// other modules. Not part of the module's interface.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "plr/plr.h"
#include "plr/windows/plr_windows.h"

struct PlrShortcutContext {
  bool editingMode = false;
  std::string recordedCombo;
  std::vector<PlrShortcutItem> shortcutItems;
  // Read by the boss-key threads while the main thread rebuilds it: copied and replaced under the mutex.
  PlrShortcutItem bossKeyItem;
  std::mutex bossKeyMutex;
};
PlrShortcutContext* plrShortcutCtx();

// Services the shortcuts call in other modules and windows, replaceable as a whole (tests record). The
// player's own services are set when the input hooks are installed; before that each is a logged no-op.
struct PlrShortcutForwards {
  std::function<void()> plrOpenVolumePopup;
  std::function<bool()> kmmToggleKeyMapping;
  std::function<bool()> mnsIsMacroPlaying;
  std::function<void()> mnsSyncPauseResume;
  std::function<void(bool)> plrToggleEcoMode;
  std::function<void()> plrToggleMouseCursorLock;
  std::function<void(bool)> plrSetMute;
  std::function<void(bool, bool)> kmmOverlayToggleVisibility;
};
PlrShortcutForwards& plrShortcutForwards();

