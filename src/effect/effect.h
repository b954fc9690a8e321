// Creator effects: per Android package, events that fire on images detected in the guest's frames and
// the visual effects the guest plays for them. The player only chooses: the guest is told which effect
// of which event to start or stop through one host-to-guest call (1025), and it draws the effect itself.
//
// Files below the shared folder S (utlGetSharedFolderDir()):
//   S/Effects/<pkg>/{events,effects,event_data}.cfg          the package's files (lowest precedence)
//   S/Effects/UserFiles/<pkg>/...                           the user's copies, the "cs_init" marker
//   S/CsUsers/<account hash>/Effects/<pkg>/...               the signed-in creator's copies
//   S/Share/<csid>/Effects/<pkg>/...                         shared creator data for its one package
//   S/Effects/Resources/<id>, S/Effects/UserFiles/Resources/<id>   effect folders with "desc.cfg"
//   S/Effects/[UserFiles/]<pkg>/Resources/<id>/desc.cfg      package-specific descriptions (user first)
//   S/cs_user.cfg                                            the creator account handed to the guest
//
// Threads: the guest-call worker switches packages and handles the guest's requests, the IPC server
// thread hands over accounts and shared data, the main thread window activation, and the renderer's
// thread runs the detection pass with the input-mapping lock held (lock order: that lock, then the
// effects lock). No entry point waits for the guest: messages go, in order, to one sender thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

class QObject;
class QString;
struct ImapExprNode;
struct json_t;

// ---- Data

struct EffectDesc {
  std::string id;  // also its folder's name
  std::string name;
  int32_t imageX = 0;
  int32_t imageY = 0;
  int32_t imageWidth = 0;
  int32_t imageHeight = 0;
  int32_t frameInterval = 30;
  int32_t loopCount = 1;
};

struct EffectEvent {
  EffectEvent() = default;
  EffectEvent(const EffectEvent&) = delete;
  EffectEvent& operator=(const EffectEvent&) = delete;
  ~EffectEvent();

  std::string name;
  std::string tip;
  ImapExprNode* condition = nullptr;  // owned; null: the event never fires
  int32_t takeScreenshot = 0;
  std::unordered_map<std::string, EffectDesc> effects;  // the candidates that could be loaded
  std::vector<std::string> active;                      // "Active" ids, file order
  std::vector<std::string> candidates;                  // "Candidate" ids, file order
};

// The events of one package: looked up by name, examined in the file's order.
struct EffectEventTable {
  std::vector<std::unique_ptr<EffectEvent>> ordered;
  std::unordered_map<std::string, EffectEvent*> byName;

  // Takes the event unless its name is already in the table (the earlier one stays); true when taken.
  bool add(std::unique_ptr<EffectEvent> event);
  EffectEvent* find(const std::string& name) const;
  size_t size() const { return ordered.size(); }
  void clear();
};

struct EffectContext {
  std::string package;        // the package in front
  std::string sharedFolder;   // S, without a trailing separator
  std::string effectsFolder;  // S/Effects
  const EffectEvent* currentEvent = nullptr;  // the event whose effect plays, in `events`
  std::recursive_mutex lock;
  EffectEventTable events;
  QObject* mainWindow = nullptr;
  std::string shareCsid;
  std::string sharePackage;
  bool loaded = false;  // `events` holds `package`'s files (false after a switch behind a closed gate)
};

EffectContext& effectCtx();

// ---- Resources (status: 0 done, 2 not found, 22 unusable input, -1 the shared data's stop)

// Where a package file is read from: the share's copy (for the shared package only; without it only
// "events.cfg" looks further), the creator account's, the user's, the package's own. Status and the
// path found (or the last candidate).
std::pair<int, std::string> effectResFindFile(const std::string& package, const std::string& fileName);
bool effectResIsEnabled(const std::string& package);
// Reads the package's events and their effects into `table` (emptied first); no lock taken.
int effectResReadCfg(const std::string& package, EffectEventTable& table);
// effectResReadCfg, then the table replaces the loaded one under the effects lock.
int effectResLoadCfg(const std::string& package);
int effectResLoadEvents(const std::string& package, EffectEventTable& table);
int effectResLoadEvent(const json_t* object, int index, EffectEvent& event);
int effectResLoadEffects(EffectEventTable& table, const std::string& package);
int effectResLoadEffectForEvent(EffectEvent& event, const json_t* effectsRoot, const std::string& package);
int effectResLoadEffectByID(std::unordered_map<std::string, EffectDesc>& effects, const std::string& package,
                            const std::string& id);
void effectResReadIdList(const json_t* array, std::vector<std::string>& out);
std::pair<int, std::string> effectResFindEffectDir(const std::string& effectsFolder, const std::string& id);
// The whole resolved "events.cfg" (null when the package's effects are off or it is missing or broken).
boost::json::value effectResLoadImages(const std::string& package);
// True once per appearance of the package's "cs_init" marker, which it removes.
bool effectIsAppFirstLaunch(const std::string& package);
bool effectHasResources(const std::string& package);
int effectResCreateCfg(const std::string& package, const std::string& eventName, const std::string& effectId,
                       const std::string& effectName, uint32_t frameInterval);
int effectResDeleteCfg(const std::string& package, const std::string& eventName, const std::string& effectId);
int effectResSaveEventCfg(const std::string& package, const std::string& eventName,
                          const std::vector<std::string>& activeIds);
// base [/ "UserFiles"] / a / b
std::string effectResBuildPath(const std::string& base, bool inUserFiles, const std::string& a, const std::string& b);

// ---- Runtime

// Calls out of the module. Set before effectInit (tests: before the first send); the defaults send
// through gcall and leave the key-mapping call out.
struct EffectHooks {
  std::function<int(const std::string& package)> kmmOnUpgradeEffect;
  std::function<void(uint32_t code, const std::string& name, const std::string& data)> sendControl;
  std::function<void()> takeScreenshot;
};
EffectHooks& effectHooks();

// Name and data of one control message hold at most this many bytes together; a larger one is dropped.
inline constexpr size_t kEffectMaxTextBytes = 4074;
// Messages waiting for the guest; the oldest goes when another arrives on a full queue.
inline constexpr size_t kEffectMaxQueued = 256;
// At most this many events of a package's "events.cfg", and ids of an event's lists, are used (one W
// line each): a guest's file of many small entries costs no more than this.
inline constexpr size_t kEffectMaxEvents = 4096;
inline constexpr size_t kEffectMaxIds = 256;

int effectInit(QObject* mainWindow);
int effectOnActivityDisplayed(const std::string& package, bool force);
int effectOnEffectControl(int32_t code, const std::string& name, const std::string& data);
// The active image tags after a detection report; called with the input-mapping lock held.
int effectUpdateDetectedInfo(const std::unordered_set<std::string>& tags);
void effectOnWindowActivate(bool active);
void effectCheckUpdate(const std::string& uid, const std::string& token);
void effectGetShareData(const std::string& csid, const std::string& package);
void effectOnAccountRefresh(const std::string& uid, const std::string& token);

bool effectIsEnabledFor(const std::string& package);
// The gated send of one control message (queued for the sender thread).
void effectSendControl(uint32_t code, const std::string& name, const std::string& data);
void effectNotifyPackage(const std::string& package);
// One of the active ids, chosen by a generator seeded with the current second; 2 for an empty list.
int effectPickActiveEffect(std::string& out, const std::vector<std::string>& active);
QString effectGetMediaFolder();

int effectPlay(const std::string* name);
int effectSendCode2();
int effectSendCode3(const std::string& name);
int effectSendCode4();
int effectSendCode6();
int effectSendCode7();
int effectSendCode8();
int effectSendCode9(const std::string& name);
int effectSendCode11();
int effectTakeScreenshot();
int effectCreate(const std::string& package, const std::string& eventName, const std::string& effectId,
                 const std::string& effectName, uint32_t frameInterval);
int effectDelete(const std::string& package, const std::string& eventName, const std::string& effectId);
int effectReload();

// Waits until every queued message has been handed to the guest (or ms passed); true when idle.
bool effectWaitSent(int ms);
