// Colour filters: per Android package, a creator's filter file gives a mode and eight parameters that
// the renderer applies to the whole guest picture. The file is read whenever an activity comes to the
// front (and when shared creator data asks for it) and handed to the renderer through its table.
// Everything lives in `g_gfilter` and is used under its lock. Switched by "lkv.feature.clip_forge".
//
// The file, <package>.filter, is plain text starting with one integer and eight decimal numbers
// separated by blanks: mode, "hueAdjustment", "red", "green", "blue", "brightness", "contrast",
// "saturation", "tint". Anything after them is ignored; fewer than nine finite numbers change nothing.
// Its place under the shared folder S:
//   - while a creator's share is active for the package: S/Share/<csid>/Gfilter/<package>.filter only;
//   - else the signed-in creator's S/CsUsers/<account hash>/Gfilter/<package>.filter when it exists,
//     else the user's own S/Gfilter/<package>.filter.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

struct GfilterState {
  std::recursive_mutex lock;
  std::string package;        // package of the last displayed activity
  std::string sharedFolder;   // utlGetSharedFolderDir(), without a trailing separator
  std::string gfilterFolder;  // sharedFolder + "/Gfilter"
  int32_t mode = 0;           // 0 when no filter is loaded
  std::map<std::string, float> parameters;  // the eight named parameters, in name order
  std::string csid;           // creator share id of the last shared creator data
  std::string sharePackage;   // package of the last shared creator data
};

extern GfilterState g_gfilter;

// The most of a filter file that is read; a larger file is read from its start (with a W line).
inline constexpr size_t kGfilterMaxFileBytes = 64 * 1024;

// Once at start-up, after the renderer runs: the folders, mode 0 and the default parameters; a package
// displayed before then is applied again (the renderer was not there to take its filter).
void gfilterInit();
// The creator gate: the feature is on, and no share of creator id "0" covers the package.
bool gfilterIsEnabledFor(const std::string& package);
// The eight parameters at their defaults: hueAdjustment 0, red, green, blue 1, brightness 0,
// contrast 1, saturation 1, tint 0.
void gfilterResetParams();
// Reads the package's filter file into mode and parameters; every failure leaves them unchanged.
void gfilterLoadCfg(const std::string& package);
// For every activity in front: loads the package's filter (when the gate is open, else mode 0 with
// the parameters as they stand) and hands mode and parameters to the renderer.
void gfilterOnActivityDisplayed(const std::string& package);
// Shared creator data arrived: stored; csid "0" after another id applies at once for the package.
void gfilterOnGetShareData(const std::string& csid, const std::string& package);
