// The key-mapping runtime's one state, shared by the files of the module.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "kmm/kmm_cfg.h"

class KmmBackend;
class QQuickWindow;

struct KmmContext {
  QQuickWindow* playerWindow = nullptr;
  std::string package;  // the package whose activity was displayed last
  KmmCfg currentCfg;    // its active scheme is the one installed in the input mapping runtime
  KmmCfg savedCfg;
  // Taken before the input mapping runtime's lock, never after it.
  std::recursive_mutex lock;
  QString parserVersion;
  bool editing = false;
  std::vector<uint32_t> pressedKeys;
  std::atomic<bool> keyMappingEnabled{false};
  std::atomic<bool> gamepadConnected{false};
  KmmBackend* backend = nullptr;
  std::vector<std::string> cloudCheckedPackages;
  // 0 off, 1 on, 3 a gamepad was connected while the package was in front.
  std::unordered_map<std::string, int32_t> gamepadControls;
  QStringList pressedGamepadKeys;
  std::atomic<bool> recentlyDisplayed{false};
  // Images of the package's effects; image detection points at them until the next installation.
  std::vector<KmmImage> effectImages;
  // Copies of the installed scheme's images that image detection and the input mapping runtime track:
  // the renderer's thread writes positions into them, never into currentCfg.
  std::vector<KmmImage> installedImages;
  // Counts package switches: only the latest switch's timer clears recentlyDisplayed.
  std::atomic<uint64_t> switchCount{0};
  // One overlay rebuild waits on the GUI thread at most.
  std::atomic<bool> overlayUpdatePending{false};
  // How often the editor's data was marked changed (tests read it).
  std::atomic<uint64_t> editorDirtyMarks{0};
};

KmmContext& kmmCtx();

// The package's data, or default data when neither file can be read.
KmmCfg kmmCfgLoadOrDefault(const std::string& package);
// A copy of `cfg`; of the current data, taken under the kmm lock and the input mapping runtime's lock.
KmmCfg kmmCfgCopy(const KmmCfg& cfg);
// kmmCfgSaveToFile into the scheme folder, made first when missing (on a first run the cloud's file
// can come before anything else made it).
// Taken under the machine-wide lock every save of a scheme file takes.
int kmmCfgSaveInSchemeFolder(const KmmCfg& cfg, const std::filesystem::path& file, bool setParserVersion);
// kmmCfgSaveForPackage, which saves under that lock as read-merge-write: the user copy is read again,
// and when another instance changed it since `cfg` was read, the changes are merged by scheme
// (kmmMergeSchemeFiles). A user copy that cannot be read is set aside, never overwritten. With
// `nowInFile` the data the file now holds (the merge) is given back, to be installed; with `keptAside`
// the path an unreadable user copy was moved to (empty when none was).
int kmmCfgSaveMerged(const KmmCfg& cfg, const std::string& package, KmmCfg* nowInFile,
                     std::string* keptAside = nullptr);
// The names under which the last save on this thread kept another instance's version of a scheme
// both had changed (empty when none); taken once.
std::vector<std::string> kmmTakeMergedCopies();
// True when a save of `cfg` (of its package) would write a user copy larger than its reader takes: the
// file as the save would write it now, merged with what another instance saved, and compact when
// indented it would pass the reader's limit. `bytes` is given that file's size. False also when that
// file cannot be made (the save itself then fails and says why).
bool kmmCfgSaveTooLarge(const KmmCfg& cfg, uint64_t* bytes = nullptr);
// Other instances' saves: the folder of the user copies is watched (GUI thread, once), and a user copy
// of the package in front that holds other data than this instance last read or wrote is installed.
void kmmWatchSchemeFiles();
// True when it installed the file's data.
bool kmmReloadIfChangedElsewhere();

// 2009-12-31 18:30:00 UTC, the update time of data that never had one.
constexpr int64_t kKmmDefaultCloudTime = 1262284200;
// A "CloudUpdateTimeUTC" text ("yyyy-MM-dd HH:mm:ss", UTC): whether it reads as a time, and its seconds
// since 1970 (kKmmDefaultCloudTime for an empty or unreadable text).
bool kmmCloudTimeValid(const QString& text);
int64_t kmmCloudTimeSecs(const QString& text);

// The scheme file in data from the cloud, which ends at its first zero byte. Data over 8 MiB, text that
// is no JSON and JSON that is no scheme file are raised.
KmmCfg kmmCfgFromCloudData(const std::string& package, const QByteArray& data);
// What an error line shows of unusable cloud data: its first 512 bytes and its size.
std::string kmmCloudDataForLog(const QByteArray& data);

// Applies the overlay's visibility rule again after key mapping was switched on or off: the chips go
// with it and come back with it.
void kmmOverlayFollowKeyMapping();
