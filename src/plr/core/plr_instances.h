// Operations on every configured instance from one player: the instance manager, starting all
// instances and arranging their windows in a grid or a cascade, and the configuration-reload and mute
// requests to the other players. Not part of the module's interface.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "plr/plr.h"

// Starts "KV-MultiInstanceManager.exe" of the install directory plainly; a failed start is an E line.
void plrLaunchMultiInstanceManager();
// Reloads the configuration, then starts every instance and arranges the windows on a thread of its
// own; returns at once.
void plrLaunchAndArrangeAllInstances();
// The thread's work: "KV-Player.exe --instance <name>" for every instance in name order, a pause of
// "lkv.mim.batch_operation_interval" ms (at least 1000, on the xtime clock) after each, then the
// arrangement.
void plrStartAndArrangeInstances();
// Arranges the instances' windows: "lkv.mim.instance_arrangement_layout" exactly "grid" the grid, any
// other value the cascade.
void plrArrangeInstances();
void plrArrangeInstancesInCascade();
void plrArrangeInstancesInGrid();
// Sends the configuration-changed request (2017) to this player only (flag set) or to every other one.
void plrReloadConfInAllInstances(bool reloadForCurrentInstanceOnly);
// Sends the mute request (2003) to every instance's player, this one included.
void plrMuteAllInstances(bool mute);

// The cascade: count windows a third of the area wide and high, each 40 pixels right of and below the
// one before; a window that would reach past the area's right or bottom edge starts a new pass at 40
// pixels right of the area's corner.
std::vector<PlrRect> plrCascadeLayout(const PlrRect& area, size_t count);

struct PlrGridInstance {
  std::string name;
  int fbWidth = 0;
  int fbHeight = 0;
};
// The grid: perRow columns, as many rows as needed; each window as large as its cell allows at the
// instance's aspect ratio (34 pixels of frame and top bar do not scale), at least 300 x 185. An
// instance without a frame-buffer size gets no window (nullopt, logged) and leaves its cell empty.
// Empty (logged) when perRow or the row count is not positive.
std::vector<std::optional<PlrRect>> plrGridLayout(const PlrRect& area, int perRow,
                                                  const std::vector<PlrGridInstance>& instances);

// What the operations do outside the process; tests replace entries and put the table back with
// plrInstanceOpsReset.
struct PlrInstanceOps {
  // Starts a program (argument vector); 0 or an error. Default: xprocCreate.
  std::function<int(const std::vector<std::string>&)> startProgram;
  // The available area of the screen showing the main window (else the primary screen); nullopt
  // without a screen.
  std::function<std::optional<PlrRect>()> availableArea;
  // Asks the instance's player to take this geometry (request 2004) and to come to the front.
  std::function<void(const std::string& instance, const PlrRect& window)> moveWindow;
};
PlrInstanceOps& plrInstanceOps();
void plrInstanceOpsReset();
