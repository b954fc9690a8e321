// Creator effects at run time: the package in front, the detection pass that starts and stops effects,
// the guest's requests, the creator account and shared data, and the sender thread that hands every
// message to the guest in order.
#include "effect/effect.h"

#include <QDir>
#include <QMetaObject>
#include <QObject>
#include <QStandardPaths>
#include <QString>

#include <boost/json.hpp>

#include <condition_variable>
#include <deque>
#include <random>
#include <sstream>
#include <thread>

#include "conf/conf.h"
#include "effect/effect_internal.h"
#include "gcall/gcall.h"
#include "gfilter/gfilter.h"
#include "imap/imap.h"
#include "tmap/tmap.h"
#include "utl/utl.h"
#include "xcs/xcs.h"
#include "xpl/xpl.h"

// Turns package switches, detection passes and guest requests into numbered control messages for
// the guest. Entry points update one shared context under its recursive lock and hand their
// messages to a gated send, which appends them to a bounded queue. A single detached thread
// empties that queue and calls the hooks, so a slow guest delays the thread and not the callers.
// The event table and the pointer to the playing event belong together: whoever replaces the table
// resets the pointer under the same lock. The gate looks at the package in front, so a switch
// stores the new package before it sends anything.
static constexpr int kLogTag = XLOG_TAG_EFFECT;

namespace {

// ---- The sender thread

struct Message {
  bool screenshot = false;
  uint32_t code = 0;
  std::string name;
  std::string data;
};

// Lives for the whole process and is never destroyed: its thread may still wait for the guest when the
// process ends, and must not hold the exit.
struct Outbox {
  // Guards all the other fields. It is never held during a hook call.
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable idle;
  std::deque<Message> queue;
  // True from the moment a message leaves the queue until its hook has returned. Without it,
  // effectWaitSent would take an empty queue for a finished delivery.
  bool busy = false;
  bool started = false;
};

Outbox& outbox() {
  static Outbox* o = new Outbox;
  return *o;
}

// Runs on the sender thread with no lock held. A message whose hook is unset is dropped silently.
void deliver(const Message& m) {
  const EffectHooks& hooks = effectHooks();
  if (m.screenshot) {
    if (hooks.takeScreenshot) hooks.takeScreenshot();
  } else if (hooks.sendControl) {
    hooks.sendControl(m.code, m.name, m.data);
  }
}

void runSender() {
  xthrSetName("effect-sender");
  Outbox& o = outbox();
  std::unique_lock<std::mutex> lock(o.mutex);
  for (;;) {
    o.wake.wait(lock, [&] { return !o.queue.empty(); });
    Message m = std::move(o.queue.front());
    o.queue.pop_front();
    o.busy = true;
    // Released for the call, so enqueue can add messages while the guest is slow to answer.
    lock.unlock();
    deliver(m);
    lock.lock();
    o.busy = false;
    // Messages may have arrived during the delivery; waiters are woken only once those are gone
    // too.
    if (o.queue.empty()) o.idle.notify_all();
  }
}

void enqueue(Message m) {
  Outbox& o = outbox();
  std::lock_guard<std::mutex> lock(o.mutex);
  // The thread starts with the first message and blocks on the mutex until this call lets go of
  // it. If starting it throws, the flag stays false and the next message tries again.
  if (!o.started) {
    std::thread(runSender).detach();
    o.started = true;
  }
  // Counts waiting messages, not the one being delivered. With 256 waiting, the front one goes and
  // the new one brings the queue back to 256, so the latest state still reaches the guest.
  if (o.queue.size() >= kEffectMaxQueued) {
    XLOGF_W("effect messages wait for the guest: the oldest (code {}) dropped", o.queue.front().code);
    o.queue.pop_front();
  }
  o.queue.push_back(std::move(m));
  o.wake.notify_one();
}

std::string currentPackage() {
  EffectContext& c = effectCtx();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  return c.package;
}

// The gated screenshot request, after the media folder is made.
void requestScreenshot() {
  // The gate is asked when the request is made, not at delivery: a message already queued still
  // goes out if the gate closes afterwards.
  if (!effectIsEnabledFor(currentPackage())) return;
  const QString folder = effectGetMediaFolder();
  const QDir pictures(QStandardPaths::writableLocation(QStandardPaths::PicturesLocation));
  // A relative media folder is resolved against the Pictures folder, both in this test and in
  // mkpath; an absolute one is used as it is.
  if (!pictures.exists(folder)) pictures.mkpath(folder);
  Message m;
  m.screenshot = true;
  enqueue(std::move(m));
}

void initLauncherVersion() {
  const std::string version = xregGetString(HKEY_CURRENT_USER, kXcsLauncherKey, "version", "");
  if (version.empty()) {
    // The launcher product is a separate install that a machine may well not have.
    XLOGF_I("{}: can not find lvx version ", __func__);
    return;
  }
  confSetString("lkv.launcher_version", version);
  // Only this key: pending edits of an open settings page are not this call's to commit.
  confCommitKeys({"lkv.launcher_version"});
  XLOGF_I("[{}]: {} ", __func__, version);
}

}  // namespace

EffectContext& effectCtx() {
  static EffectContext* c = new EffectContext;
  return *c;
}

EffectHooks& effectHooks() {
  // The initializers follow the member order of EffectHooks. The first one, kmmOnUpgradeEffect, is
  // empty, and code 102 then skips that call.
  static EffectHooks* h = new EffectHooks{
      nullptr,
      [](uint32_t code, const std::string& name, const std::string& data) {
        gcallClipForgeEffectControlRpc(static_cast<int>(code), name.c_str(), data.c_str());
      },
      gcallTakeScreenshotRpc};
  return *h;
}

void effectEnsureFolders() {
  EffectContext& c = effectCtx();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  // The folders are worked out once and then kept; effectInit empties sharedFolder to have them
  // worked out again.
  if (!c.sharedFolder.empty()) return;
  std::string folder = utlGetSharedFolderDir();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  c.sharedFolder = folder;
  c.effectsFolder = folder + "/Effects";
}

bool effectWaitSent(int ms) {
  Outbox& o = outbox();
  std::unique_lock<std::mutex> lock(o.mutex);
  return o.idle.wait_for(lock, std::chrono::milliseconds(ms), [&] { return o.queue.empty() && !o.busy; });
}

// ---- Gate and sends

bool effectIsEnabledFor(const std::string& package) {
  EffectContext& c = effectCtx();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  // Share id "0" closes the gate for its one package: after effectGetShareData("0", "com.a"),
  // com.a is refused while com.b still depends on the feature setting alone.
  return confGetBool("lkv.feature.clip_forge") && !(c.shareCsid == "0" && package == c.sharePackage);
}

void effectSendControl(uint32_t code, const std::string& name, const std::string& data) {
  if (!effectIsEnabledFor(currentPackage())) return;
  // The limit covers both texts together: a name of 74 bytes with 4000 bytes of data makes 4074
  // and passes, one byte more is dropped.
  if (name.size() + data.size() > kEffectMaxTextBytes) {
    XLOGF_W("{}: code {} dropped: its texts hold {} bytes, the guest takes {}", __func__, code,
            name.size() + data.size(), kEffectMaxTextBytes);
    return;
  }
  Message m;
  m.code = code;
  m.name = name;
  m.data = data;
  enqueue(std::move(m));
}

void effectNotifyPackage(const std::string& package) {
  if (!package.empty()) effectSendControl(5, package, "");
}

// ---- Entry points

int effectInit(QObject* mainWindow) {
  EffectContext& c = effectCtx();
  {
    std::lock_guard<std::recursive_mutex> guard(c.lock);
    c.mainWindow = mainWindow;
    c.sharedFolder.clear();
    effectEnsureFolders();
  }
  initLauncherVersion();
  return 0;
}

int effectOnActivityDisplayed(const std::string& package, bool force) {
  XLOGF_I("[{}] package:{}, force={}", __func__, package, force);
  EffectContext& c = effectCtx();
  {
    std::lock_guard<std::recursive_mutex> guard(c.lock);
    // A repeated display of a loaded package costs nothing. After a switch behind a closed gate
    // `loaded` is false, so the next display reads the files even without force.
    if (package == c.package && c.loaded && !force) return 0;
    if (!effectIsEnabledFor(package)) {
      // Nothing of the last package may fire while this one is in front; it is read at its next display.
      c.package = package;
      c.currentEvent = nullptr;
      c.events.clear();
      c.loaded = false;
      return -1;
    }
  }
  // Parsed without the lock, so a detection pass on the renderer's thread never waits for the files.
  EffectEventTable table;
  effectResReadCfg(package, table);
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  // Set before the sends below, because effectSendControl asks the gate about c.package.
  c.package = package;
  // The pointer refers into the old table, which the swap moves into the local one. That local was
  // declared before the guard, so the old events are freed after the lock is released.
  c.currentEvent = nullptr;
  effectSendControl(2, "", "");
  std::swap(c.events, table);
  c.loaded = true;
  effectNotifyPackage(package);
  return 0;
}

// Goes through the events in file order and stops at the first one that starts an effect or takes
// a screenshot. A screenshot leaves currentEvent as it was, so the playing effect goes on.
int effectUpdateDetectedInfo(const std::unordered_set<std::string>& tags) {
  EffectContext& c = effectCtx();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  bool detected = false;
  for (const std::unique_ptr<EffectEvent>& event : c.events.ordered) {
    if (!event->condition || !imapEvaluateExpr(event->condition, tags)) continue;
    detected = true;
    if (event->takeScreenshot != 0) {
      requestScreenshot();
      return 0;
    }
    // The playing event is not started twice, but the pass continues: a later event whose
    // condition holds can still take over.
    if (event.get() == c.currentEvent) {
      XLOGF_D("Ignore same Event: [{}]", event->name);
      continue;
    }
    std::string id;
    effectPickActiveEffect(id, event->active);
    XLOGF_I("Detected Effect Event: [{}], try to play Effect: [{}]", event->name, id);
    // The chosen id must also be a candidate whose folder was found at load time; otherwise the
    // next event gets its chance.
    if (event->effects.count(id)) {
      c.currentEvent = event.get();
      XLOGF_I("effectControl  Event: [{}],[{}]", id, event->name);
      effectSendControl(1, id, event->name);
      return 0;
    }
    XLOGF_W("Effect [{}] not found!", id);
  }
  // A detected event that started nothing still counts, so the playing effect is stopped only when
  // no condition holds at all.
  if (detected || !c.currentEvent) return 0;
  XLOGF_D("Undetected Effect Event: [{}]", c.currentEvent->name);
  c.currentEvent = nullptr;
  effectSendControl(2, "", "");
  return 0;
}

int effectPickActiveEffect(std::string& out, const std::vector<std::string>& active) {
  // `out` is left untouched here, so the caller's string keeps its value.
  if (active.empty()) return 2;
  // One generator per call, seeded with the second: calls within one second pick alike.
  std::minstd_rand generator(static_cast<uint32_t>(xtimeUsToSec(xtimeUtcUs())));
  const size_t i = generator() % active.size();
  out = active[i];
  if (active.size() >= 2) {
    // Moves off "$Normal$" to a neighbour, the previous one first. In {"a", "$Normal$", "b"} index
    // 1 gives "a"; in {"$Normal$", "b"} index 0 has no previous entry and gives "b". A list of
    // "$Normal$" alone keeps it.
    if (out == "$Normal$" && i >= 1) out = active[i - 1];
    if (out == "$Normal$" && i + 1 < active.size()) out = active[i + 1];
  }
  return 0;
}

int effectOnEffectControl(int32_t code, const std::string& name, const std::string& data) {
  XLOGF_I("[{}] code:{}, name:{}, data:{}", __func__, code, name, data);
  if (code == 100) {
    effectSendControl(11, "", "");
  } else if (code == 102) {
    const std::string package = currentPackage();
    if (package.empty()) return 0;
    // The hook runs before the three reloads below, which are made for the same package; force is
    // needed because that package is usually loaded already.
    if (const auto& upgrade = effectHooks().kmmOnUpgradeEffect) upgrade(package);
    effectOnActivityDisplayed(package, true);
    gfilterOnActivityDisplayed(package);
    tmapOnActivityDisplayed(package, true);
    QObject* window = nullptr;
    {
      EffectContext& c = effectCtx();
      std::lock_guard<std::recursive_mutex> guard(c.lock);
      window = c.mainWindow;
    }
    // The order of the tests matters: effectIsAppFirstLaunch removes its marker, so it is asked
    // only when resources exist, and the marker goes even if there is no window or name. The
    // queued call runs on the window's own thread.
    if (effectHasResources(package) && !effectIsAppFirstLaunch(package) && window && !name.empty())
      QMetaObject::invokeMethod(window, "fShowEffectUpgradeFinished", Qt::QueuedConnection);
  }
  return 0;
}

// The account file is written first, and code 10 follows only if that worked.
void effectCheckUpdate(const std::string& uid, const std::string& token) {
  XLOGF_I("[{}] uid:{}, token:{}", __func__, effectMask(uid), effectMask(token));
  effectEnsureFolders();
  std::string folder;
  {
    EffectContext& c = effectCtx();
    std::lock_guard<std::recursive_mutex> guard(c.lock);
    folder = c.sharedFolder;
  }
  boost::json::object account;
  account["uid"] = uid;
  account["token"] = token;
  std::ostringstream text;
  xjsonPrettyPrint(account, text);
  // The token is a secret: readable by this user only, and never a torn file.
  if (!effectWriteFileAtomic(folder + "/cs_user.cfg", text.str(), 0600)) return;
  effectSendControl(10, uid, token);
}

void effectOnAccountRefresh(const std::string& uid, const std::string& token) {
  XLOGF_I("[{}]", __func__);
  xcsUserSet(uid, token);
  effectSendControl(10, uid, token);
}

void effectGetShareData(const std::string& csid, const std::string& package) {
  XLOGF_I("[{}] csid:{}, pkg:{}", __func__, csid, package);
  {
    EffectContext& c = effectCtx();
    std::lock_guard<std::recursive_mutex> guard(c.lock);
    // Stored before the send, so the new share already decides the gate: with id "0" and the
    // package in front, code 13 itself is held back. The event table is not reloaded here.
    c.shareCsid = csid;
    c.sharePackage = package;
  }
  effectSendControl(13, csid, package);
}

void effectOnWindowActivate(bool active) {
  if (!active) return;
  XLOGF_I("[{}] active:{}", __func__, active);
  effectSendControl(10, "", "");
}

QString effectGetMediaFolder() {
  QString folder = QString::fromStdString(confGetString("lkv.media_folder"));
  if (folder.isEmpty())
    folder = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation) + QStringLiteral("/Larkvale");
  return folder;
}

// ---- Operations the guest's tools may drive

int effectPlay(const std::string* name) {
  if (name)
    effectSendControl(1, *name, "");
  else
    effectSendControl(2, "", "");
  return 0;
}

int effectSendCode2() { return effectPlay(nullptr); }
int effectSendCode3(const std::string& name) {
  std::ostringstream loop;
  xjsonPrettyPrint(boost::json::object{{"LoopCount", -1}}, loop);
  effectSendControl(3, name, loop.str());
  return 0;
}
// The comma turns the void send into status 0, which therefore says nothing about whether the gate
// let the message through.
int effectSendCode4() { return effectSendControl(4, "", ""), 0; }
int effectSendCode6() { return effectSendControl(6, "", ""), 0; }
int effectSendCode7() { return effectSendControl(7, "", ""), 0; }
int effectSendCode8() { return effectSendControl(8, "", ""), 0; }
int effectSendCode9(const std::string& name) { return effectSendControl(9, name, ""), 0; }
int effectSendCode11() { return effectSendControl(11, "", ""), 0; }

int effectTakeScreenshot() {
  requestScreenshot();
  return 0;
}

int effectCreate(const std::string& package, const std::string& eventName, const std::string& effectId,
                 const std::string& effectName, uint32_t frameInterval) {
  EffectContext& c = effectCtx();
  // Held over the file writes and both sends, so no detection pass or package switch comes between
  // them. The sends take the lock again, which needs it to be recursive.
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  if (const int status = effectResCreateCfg(package, eventName, effectId, effectName, frameInterval)) {
    XLOGF_E("[{}] create cfg failed!", "effectCreate");
    return status;
  }
  effectSendControl(4, "", "");
  effectSendControl(5, package, "");
  return 0;
}

int effectDelete(const std::string& package, const std::string& eventName, const std::string& effectId) {
  EffectContext& c = effectCtx();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  // Codes 4 and 7 go out before the files are touched and whatever the outcome; code 5 follows
  // only a successful delete.
  effectSendControl(4, "", "");
  effectSendControl(7, "", "");
  const int status = effectResDeleteCfg(package, eventName, effectId);
  if (status == 0) effectSendControl(5, package, "");
  return status;
}

int effectReload() {
  EffectContext& c = effectCtx();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  if (c.package.empty()) return 0;
  effectNotifyPackage(c.package);
  // With no current event, the next pass may start the same event's effect again from the new
  // table. Unlike a package switch, this reads the files with the lock held.
  c.currentEvent = nullptr;
  effectResLoadCfg(c.package);
  return 0;
}
