// Statistics events: one table of every event's path, request, identity items and own items, the
// senders that fill it on their caller's thread, and the bounded queue the cloud thread empties.
//
// A sender reads what it needs from the configuration into a small record and pushes it under a short
// lock; the first push of a burst wakes the cloud thread, which builds the request and form with the
// identity builders and sends at most kMaxInFlight at a time. A caller never waits for the network.
#include <array>
#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QString>
#include <QSysInfo>
#include <QUrlQuery>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <sched.h>
#include <sys/eventfd.h>

#include "cld/cld.h"
#include "cld/cld_context.h"
#include "conf/conf.h"
#include "utl/utl.h"
#include "xpl/xbuild.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_CLD;

namespace {

constexpr size_t kMaxQueued = 256;
constexpr int kMaxInFlight = 4;
constexpr int64_t kDropLogIntervalUs = 1000000;

enum class CldRequestKind : uint8_t {
  Plain,     // base URL and common headers
  Instance,  // and the instance's headers
  Url,       // an empty POST to the caller's full URL, no identity
  UrlGet,    // a GET of a full cloud URL with the common headers
};
enum class CldIdentity : uint8_t { None, Client, Player, Launcher };

// One kind of event: where it goes and the keys of its own items in order. The last `replaced` keys
// take the place of the identity items of the same name (they are removed there and come last).
struct CldStatsRow {
  const char* path;
  CldRequestKind request;
  CldIdentity identity;
  std::vector<const char*> keys;
  size_t replaced = 0;
};

enum CldStat : uint8_t {
  kAirplaneMode,
  kAppClick,
  kAppInstall,
  kAppUninstall,
  kAppInstallV2,
  kMisc,
  kAppUsage,
  kLoginCompleted,
  kSilentBootTimer,
  kClientMisc,
  kBootPromotionImpression,
  kCamera,
  kClientBoot,
  kEngineBoot,
  kTracking,
  kCustomResolution,
  kDiskOptimise,
  kDisplayAd,
  kExitPromotion,
  kPromotion,
  kOrientationChanged,
  kMimFolder,
  kMim,
  kMacroPlayback,
  kScheduleMacro,
  kMacro,
  kMacroManager,
  kNotification,
  kOnboarding,
  kPopup,
  kQuestButton,
  kSetting,
  kSync,
  kQuestRuleComplete,
};

constexpr const char* kGameDeckMisc = "/game_deck/miscellaneousstats";
constexpr const char* kUnifiedInstall = "/rv3/stats/unified_install_stats";

using K = CldRequestKind;
using I = CldIdentity;

// Indexed by CldStat. Never destroyed: the cloud thread may still send while the program exits.
const auto& kRows = *new const auto(std::to_array<CldStatsRow>({
    {kGameDeckMisc, K::Instance, I::Player, {"tag", "event_type", "sub_event_type", "app_pkg"}},
    {"/stats/appclickstats", K::Instance, I::Client,
     {"app_name", "app_pkg", "app_ver", "user_time", "app_type", "app_ver_name", "home_app_ver", "hypervisor", "email"},
     1},
    {"/stats/appinstallstats", K::Instance, I::Client,
     {"app_name", "app_pkg", "app_ver", "is_install", "is_update", "user_time", "install_source", "apk_type",
      "app_ver_name", "email", "utm_campaign", "client_ver", "hypervisor", "attempt_id"},
     5},
    {"/stats/appinstallstats", K::Instance, I::Client,
     {"app_name", "app_pkg", "app_ver", "is_install", "is_update", "user_time", "install_source", "apk_type",
      "app_ver_name", "hypervisor", "email", "utm_campaign", "client_ver"},
     4},
    {"/game_deck/appinstall_stats_v2", K::Instance, I::Player,
     {"app_package", "app_versionCode", "app_versionName", "app_install_type", "source", "event_type", "app_label",
      "attempt_id", "event_status", "event_status_code", "source_extra_data", "launcher_version", "launcher_guid",
      "arg1", "campaign_name"}},
    {kGameDeckMisc, K::Instance, I::Player,
     {"tag", "arg1", "arg2", "arg3", "arg4", "arg5", "arg6", "arg7", "arg8", "app_package"}},
    {"/game_deck/send_usage_stats", K::Instance, I::Player,
     {"android_google_ad_id", "os", "campaign_name", "usage_report"}},
    {kUnifiedInstall, K::Instance, I::Client, {"event", "os", "email", "hypervisor"}, 2},
    {kUnifiedInstall, K::Instance, I::Client, {"event", "os", "duration", "hypervisor"}},
    {"/stats/miscellaneousstats", K::Instance, I::Client,
     {"tag", "arg1", "arg2", "arg3", "arg4", "arg5", "arg6", "arg7", "arg8", "attempt_id"}},
    {"/rv4/stats/client_boot_promotion_stats", K::Instance, I::Client, {"campaign_json", "boot_banners"}},
    {"/game_deck/camera_stats", K::Plain, I::Player,
     {"event_type", "sub_event_type", "app_package", "app_versionCode", "arg1", "arg2", "arg3", "arg4", "arg5", "arg6",
      "arg7"}},
    {"/rv3/stats/emulator_activity", K::Instance, I::Client,
     {"op", "status", "resolution", "resolution_type", "cpu", "ram", "gpu", "hypervisor", "glMode", "glRenderMode",
      "arg1", "arg2"}},
    {"/rv3/stats/engine_activity", K::Instance, I::Client, {"op", "status", "arg1", "arg2", "hypervisor", "arg3"}},
    {"", K::Url, I::None, {}},
    {"/stats/miscellaneousstats", K::Plain, I::Client,
     {"tag", "arg1", "arg2", "arg3", "arg4", "arg5", "arg6", "arg7"}},
    {kGameDeckMisc, K::Instance, I::Player, {"tag", "event_type", "old_disk_format", "os"}},
    {"/game_deck/display_ad_stats", K::Plain, I::Player, {"event_type", "app_pkg", "arg1", "arg2", "arg3", "arg4"}},
    {"/game_deck/promotionstats", K::Instance, I::Player,
     {"source", "hash_tags", "event_type", "promotion_action", "app_position", "promotion_action_value",
      "promotion_type_id", "app_image_url", "app_label"}},
    {"/game_deck/promotionstats", K::Plain, I::Player,
     {"event_type", "promotion_action", "promotion_action_value", "promotion_type_id", "app_label", "app_package"}},
    {kGameDeckMisc, K::Plain, I::Player, {"tag", "event_type", "sub_event_type", "app_pkg", "arg1"}},
    {kGameDeckMisc, K::Plain, I::Launcher, {"tag", "event_type", "arg1"}},
    {kGameDeckMisc, K::Plain, I::Launcher,
     {"tag", "event_type", "android_image", "instance_abi", "instance", "arg1", "arg2", "arg3", "arg4"}},
    {kGameDeckMisc, K::Instance, I::Player, {"tag", "event_type", "app_pkg", "macro_name", "instance", "arg1"}},
    {kGameDeckMisc, K::Instance, I::Player, {"tag", "event_type", "macro_name", "instance", "arg1", "arg2"}},
    {kGameDeckMisc, K::Instance, I::Player, {"tag", "event_type", "app_pkg", "macro_name", "instance", "arg1"}},
    {kGameDeckMisc, K::Instance, I::Player, {"tag", "event_type", "arg1"}},
    {kGameDeckMisc, K::Plain, I::Player,
     {"tag", "event_type", "package_name", "promotion_id", "arg1", "arg2"}},
    {kGameDeckMisc, K::Plain, I::Player, {"tag", "event_type", "onboarding_id", "onboarding_action"}},
    {kGameDeckMisc, K::Instance, I::Player, {"tag", "popup_type", "event_type", "app_pkg", "popup_url", "arg1"}},
    {kGameDeckMisc, K::Instance, I::Player, {"tag", "event_type"}},
    {"/game_deck/setting_stats", K::Plain, I::Player,
     {"event_type", "sub_event_type", "arg1", "arg2", "arg3", "arg4", "arg5"}},
    {kGameDeckMisc, K::Instance, I::Player,
     {"tag", "event_type", "app_pkg", "source_instance", "target_instances"}},
    {"", K::UrlGet, I::None, {}},
}));
static_assert(std::tuple_size_v<std::remove_cvref_t<decltype(kRows)>> == kQuestRuleComplete + 1, "one row per event");

// A value of an own item; an absent one leaves its item out.
using CldValue = std::optional<std::string>;

// One value as a sender hands it over: a view of the caller's text, or absent.
struct CldArg {
  const char* data = nullptr;
  size_t size = 0;
  bool present = false;
};
inline CldArg cldArg(const std::string& v) { return {v.data(), v.size(), true}; }
inline CldArg cldArg(std::string_view v) { return {v.data(), v.size(), true}; }
inline CldArg cldArg(const char* v) { return cldArg(std::string_view(v)); }
inline CldArg cldArg(const CldValue& v) { return v ? cldArg(*v) : CldArg(); }

// An event's own values, in its row's key order, packed back to back: in the event itself when they are
// short (as nearly all are), else in one text. An event queued thus costs its caller no allocation and
// touches no memory but its queue slot; the cloud thread copies it out of the slot.
class CldValues {
 public:
  static constexpr size_t kMax = 16;
  static constexpr size_t kInline = 192;
  size_t size() const { return count_; }
  bool has(size_t i) const { return present_ & (1u << i); }
  std::string_view operator[](size_t i) const {
    const size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes() + begin, ends_[i] - begin);
  }
  void assign(const CldArg* args, size_t count) {
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) total += args[i].size;
    char* out = inline_;
    if (total > kInline) {
      heap_.resize(total);
      out = heap_.data();
    }
    size_t at = 0;
    present_ = 0;
    for (size_t i = 0; i < count; ++i) {
      if (args[i].present) {
        std::memcpy(out + at, args[i].data, args[i].size);
        at += args[i].size;
        present_ |= 1u << i;
      }
      ends_[i] = uint32_t(at);
    }
    count_ = uint32_t(count);
    size_ = uint32_t(at);
  }
  void clear() {
    count_ = 0;
    present_ = 0;
    size_ = 0;
    heap_.clear();
  }

 private:
  const char* bytes() const { return size_ > kInline ? heap_.data() : inline_; }
  std::array<uint32_t, kMax> ends_{};
  uint32_t present_ = 0;
  uint32_t count_ = 0;
  uint32_t size_ = 0;
  char inline_[kInline]{};
  std::string heap_;
};

struct CldStatsEvent {
  CldStat stat = kSetting;
  CldValues values;
  std::string url;  // full URL of the Url and UrlGet rows
  std::string userAgent;
  CldResponseCallback callback;
  void clear() {
    values.clear();
    url.clear();
    userAgent.clear();
    callback = nullptr;
  }
};

// The waiting events, oldest first, in slots made once: queuing an event allocates nothing. An empty
// ring starts again at its first slot, so that events that come one at a time (as they do in use) all
// go through the same memory, next to the queue's lock.
class CldStatsRing {
 public:
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  // The slot of a new newest event, cleared; the caller fills it.
  CldStatsEvent& push() { return slots_[(head_ + count_++) % kMaxQueued]; }
  CldStatsEvent pop() {
    CldStatsEvent event = std::move(slots_[head_]);
    slots_[head_].clear();
    head_ = --count_ == 0 ? 0 : (head_ + 1) % kMaxQueued;
    return event;
  }
  void clear() {
    while (!empty()) pop();
  }

 private:
  size_t head_ = 0;
  size_t count_ = 0;
  std::array<CldStatsEvent, kMaxQueued> slots_;
};

// The queue's lock. It is held for a few hundred instructions at most (a copy into a slot, a move out of
// one), by the callers and the cloud thread: a spin on one word in the queue's own memory, where a mutex
// made the caller's event take the C library's lock and unlock code as well, which an event that finds the
// caches and address translations cold after a pause (as events do, seconds apart) pays for. A holder
// that is preempted makes a waiter give up its processor after a short spin.
class CldSpinLock {
 public:
  void lock() {
    for (int spins = 0; busy_.exchange(true, std::memory_order_acquire); ++spins) {
      while (busy_.load(std::memory_order_relaxed)) {
        if (++spins >= kSpinsBeforeYield) {
          spins = 0;
          sched_yield();
        } else {
#if defined(__x86_64__) || defined(__i386__)
          __builtin_ia32_pause();
#endif
        }
      }
    }
  }
  void unlock() { busy_.store(false, std::memory_order_release); }

 private:
  static constexpr int kSpinsBeforeYield = 200;
  std::atomic<bool> busy_{false};
};

struct CldStatsQueue {
  // Whether a test records or answers the events (cldSetStatsRecorderForTest, cldSetGetHandlerForTest):
  // looked at first by every event, so kept beside the lock.
  std::atomic<bool> diverted{false};
  CldSpinLock lock;
  // Guarded by lock from here on.
  bool accepting = false;  // as the cloud context's: from cldInit until cldFini
  // The eventfd whose count wakes the cloud thread to send what waits: made by the first cloud thread and
  // kept for the life of the process, so that a caller writes it after letting the lock go. -1 without
  // one (the events then go over by queued calls).
  int wakeFd = -1;
  int inFlight = 0;
  bool wakePending = false;  // a drain will come: woken, or due when an event in flight ends
  bool draining = false;
  uint64_t dropped = 0;      // since the last drop line
  int64_t lastDropLogUs = 0;
  bool dropLogged = false;
  CldStatsRing events;
};

std::mutex g_recorderMutex;
CldStatsRecorder g_recorder;
bool g_hasRecorder = false;        // guarded by g_recorderMutex
bool g_statsTestHandler = false;    // guarded by g_recorderMutex

CldStatsQueue& queue() {
  static CldStatsQueue* q = new CldStatsQueue;
  return *q;
}

std::string cldBase64(std::string_view text) {
  return QByteArray(text.data(), int(text.size())).toBase64().toStdString();
}

std::string cldNowText() { return std::to_string(QDateTime::currentSecsSinceEpoch()); }

const std::string& cldOsName() {
  static const std::string name = QSysInfo::prettyProductName().toStdString();
  return name;
}

// The keys of the boot events' settings, made once: as texts made per call (too long to be held inline)
// they cost each event two allocations, in memory gone cold while the events were seconds apart.
const char* cldEngineMode() {
  static const std::string key = "lkv.status.raw_mode";
  return confGetBoolDefaultWhenEmpty(key, false) ? "engine_mode_raw" : "engine_mode_plus";
}

const char* cldBootKind() { return cldCtx().warmBoot ? "warm_boot" : "user_boot"; }

std::string cldHypervisor() {
  static const std::string key = "lkv.status.hypervisor";
  return confGetString(key);
}

// An e-mail in a log line: whether there was one, nothing of it.
std::string cldMask(std::string_view text) { return text.empty() ? "" : "xxxxx"; }

QNetworkRequest* cldStatsRequest(const CldStatsRow& row, const CldStatsEvent& event) {
  QNetworkRequest* request = nullptr;
  switch (row.request) {
    case K::Plain:
      request = cldCreateRequest(row.path);
      break;
    case K::Instance:
      request = cldCreateInstanceRequest(row.path);
      break;
    case K::Url:
      request = cldCreateBareRequest(event.url);
      request->setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
      request->setRawHeader("User-Agent", QByteArray::fromStdString(event.userAgent));
      break;
    case K::UrlGet:
      request = new QNetworkRequest(QUrl(QString::fromStdString(event.url), QUrl::TolerantMode));
      cldSetCommonHeaders(request);
      break;
  }
  request->setTransferTimeout(cldTransferTimeoutMs());
  return request;
}

QUrlQuery* cldStatsForm(const CldStatsRow& row, const CldStatsEvent& event) {
  QUrlQuery* form = nullptr;
  switch (row.identity) {
    case I::None:
      form = new QUrlQuery;
      break;
    case I::Client:
      form = cldGetClientQuery();
      break;
    case I::Player:
      form = cldGetPlayerQuery();
      break;
    case I::Launcher:
      form = cldGetLauncherQuery();
      break;
  }
  for (size_t i = row.keys.size() - row.replaced; i < row.keys.size(); ++i) {
    form->removeAllQueryItems(QString::fromLatin1(row.keys[i]));
  }
  for (size_t i = 0; i < row.keys.size() && i < event.values.size(); ++i) {
    if (event.values.has(i)) {
      const std::string_view value = event.values[i];
      form->addQueryItem(QString::fromLatin1(row.keys[i]), QString::fromUtf8(value.data(), int(value.size())));
    }
  }
  return form;
}

void cldStatsDrain();

// Builds and sends one event; its end lets the next one go.
void cldStatsSend(CldStatsEvent event, bool queued) {
  const CldStatsRow& row = kRows[event.stat];
  QNetworkRequest* request = cldStatsRequest(row, event);
  CldResponseCallback done = [queued, callback = std::move(event.callback)](int error, const std::string& body) {
    if (callback) callback(error, body);
    if (!queued) return;
    {
      std::lock_guard<CldSpinLock> lock(queue().lock);
      --queue().inFlight;
    }
    cldStatsDrain();
  };
  if (row.request == K::UrlGet) {
    cldGetAsync(request, std::move(done));
  } else {
    cldPostAsync(request, cldStatsForm(row, event), std::move(done));
  }
}

// Sends what waits, up to kMaxInFlight at a time, on the cloud thread.
void cldStatsDrain() {
  CldStatsQueue& q = queue();
  {
    std::lock_guard<CldSpinLock> lock(q.lock);
    if (q.draining) return;
    q.draining = true;
  }
  for (;;) {
    CldStatsEvent event;
    {
      std::lock_guard<CldSpinLock> lock(q.lock);
      if (q.events.empty() || q.inFlight >= kMaxInFlight) {
        // With events in flight the end of each drains again, so an event queued meanwhile needs no wake.
        if (q.events.empty()) q.wakePending = q.inFlight > 0;
        q.draining = false;
        return;
      }
      // Counted as pending before it leaves the queue, so that the count of both never falls meanwhile.
      cldBeginRequest();
      event = q.events.pop();
      ++q.inFlight;
    }
    cldStatsSend(std::move(event), true);
    cldEndRequest();  // the request counts on its own now
  }
}

// Without a cloud thread (before cldInit, after cldFini) what waits ends at once as refused, as any request
// does then; nothing is built, so no configuration is read for it.
void cldStatsRefuse() {
  std::vector<CldStatsEvent> events;
  {
    std::lock_guard<CldSpinLock> lock(queue().lock);
    events.reserve(queue().events.size());
    while (!queue().events.empty()) {
      cldBeginRequest();  // as the drain does: ended below
      events.push_back(queue().events.pop());
    }
    queue().wakePending = false;
  }
  for (CldStatsEvent& event : events) {
    const CldStatsRow& row = kRows[event.stat];
    const std::string where = event.url.empty() ? cldGetBaseUrl() + row.path : cldUrlForLog(QUrl(QString::fromStdString(event.url)));
    XLOGF_W("Cloud request failed: error cloud thread not running, url {}", where);
    cldEndRequest();
    if (event.callback) event.callback(row.request == K::UrlGet ? int(QNetworkReply::UnknownNetworkError) : -1, std::string());
  }
}

// Wakes the cloud thread to send what waits: through its eventfd, which costs the caller one write (a
// queued call costs it two allocations and Qt's post lock besides the same wake). Without the eventfd
// the drain goes over as a queued call (or waits for the thread's start); without a cloud thread what
// waits is refused.
[[gnu::hot]] void cldStatsWake(int fd) {
  if (fd >= 0 && ::eventfd_write(fd, 1) == 0) return;
  cldDispatch(cldStatsDrain, cldStatsRefuse);
}

// What a test set up in place of the cloud: a recorder gets the event's items, a test's request handler
// answers its request. True when the event went there.
bool cldStatsDivert(CldStatsEvent& event) {
  std::unique_lock<std::mutex> lock(g_recorderMutex);
  if (g_hasRecorder) {
    const CldStatsRow& row = kRows[event.stat];
    std::vector<std::pair<std::string, std::string>> items;
    for (size_t i = 0; i < row.keys.size() && i < event.values.size(); ++i) {
      if (event.values.has(i)) items.emplace_back(row.keys[i], std::string(event.values[i]));
    }
    g_recorder(event.url.empty() ? std::string(row.path) : event.url, items);
    return true;
  }
  lock.unlock();
  if (!cldHasTestHandler()) return false;
  // A test answers requests itself: no cloud thread to wait for.
  cldStatsSend(std::move(event), false);
  return true;
}

// The oldest event makes room for a new one in a full queue (under the queue's lock): its callback is
// returned, to be told it failed once the lock is let go, and a drop line is due at most once a second.
[[gnu::noinline, gnu::cold]] CldResponseCallback cldStatsDropOldest(CldStatsQueue& q, uint64_t& droppedToLog) {
  CldResponseCallback callback = q.events.pop().callback;
  ++q.dropped;
  const int64_t now = xtimeSteadyUs();
  if (!q.dropLogged || now - q.lastDropLogUs >= kDropLogIntervalUs) {
    q.dropLogged = true;
    q.lastDropLogUs = now;
    droppedToLog = q.dropped;
    q.dropped = 0;
  }
  return callback;
}

[[gnu::noinline, gnu::cold]] void cldStatsDropped(uint64_t droppedToLog, const CldResponseCallback& callback) {
  if (droppedToLog) XLOGF_W("Statistics queue full: {} oldest events dropped", droppedToLog);
  if (callback) callback(-1, std::string());
}

// Puts an event in the queue, `fill` writing it into its slot under the lock, and wakes the cloud thread
// when no drain is due already; the oldest waiting event goes when the queue is full. The caller's whole
// cost: one short lock, the copy of its texts and, for the first event of a burst, one eventfd write.
// The event counts as pending while it waits (cldGetQueuedStats) with nothing else to raise.
template <class Fill>
[[gnu::always_inline]] inline int cldEnqueue(const Fill& fill) {
  CldStatsQueue& q = queue();
  CldResponseCallback droppedCallback;
  bool full = false;
  bool wake = false;
  bool refuse = false;
  int wakeFd = -1;
  uint64_t droppedToLog = 0;
  {
    std::lock_guard<CldSpinLock> lock(q.lock);
    if (q.events.size() >= kMaxQueued) [[unlikely]] {
      full = true;
      droppedCallback = cldStatsDropOldest(q, droppedToLog);
    }
    fill(q.events.push());
    if (!q.accepting) [[unlikely]] {
      refuse = true;
    } else if (!q.wakePending) {
      q.wakePending = true;
      wake = true;
      wakeFd = q.wakeFd;
    }
  }
  if (full) [[unlikely]]
    cldStatsDropped(droppedToLog, droppedCallback);
  if (refuse) [[unlikely]] {
    cldStatsRefuse();
  } else if (wake) {
    cldStatsWake(wakeFd);
  }
  return 0;
}

// Hands the event to the cloud thread through the queue.
int cldQueueStats(CldStatsEvent event) {
  if (queue().diverted.load(std::memory_order_acquire) && cldStatsDivert(event)) return 0;
  return cldEnqueue([&event](CldStatsEvent& slot) { slot = std::move(event); });
}

// The same for an event of the row with these values, copied straight into its slot. Every sender's
// path: kept in the program's hot text, beside the code it runs.
[[gnu::hot]] int cldQueueValues(CldStat stat, const CldArg* args, size_t count) {
  if (queue().diverted.load(std::memory_order_acquire)) {
    CldStatsEvent event;
    event.stat = stat;
    event.values.assign(args, count);
    if (cldStatsDivert(event)) return 0;
  }
  return cldEnqueue([stat, args, count](CldStatsEvent& slot) {
    slot.stat = stat;
    slot.values.assign(args, count);
  });
}

// An event of the row with these values, in the row's key order (a CldValue without a value leaves its
// item out).
template <class... Values>
int cldQueueRowOf(CldStat stat, const Values&... values) {
  static_assert(sizeof...(values) <= CldValues::kMax, "more values than an event holds");
  const CldArg args[] = {cldArg(values)...};
  return cldQueueValues(stat, args, sizeof...(values));
}

int cldSendLoginCompleted(const char* event, std::string_view email) {
  return cldQueueRowOf(kLoginCompleted, event, cldOsName(), email, cldHypervisor());
}

// The Windows version names Windows 11 from build 22000 of version 10.0.
std::string cldWindowsName() {
  const std::vector<std::string> parts = xstrSplit(utlGetWindowsVersion(), ".");
  if (parts.size() == 3 && parts[0] == "10" && parts[1] == "0") {
    char* end = nullptr;
    const long build = std::strtol(parts[2].c_str(), &end, 10);
    if (!parts[2].empty() && *end == '\0' && build >= 22000) return "Windows 11";
  }
  return cldOsName();
}

// A quest report's path: one plain absolute path on the cloud, so guest text cannot turn the report
// (which carries the e-mail and the guid) to another host or add items to it.
bool cldIsPlainCloudPath(std::string_view path) {
  static const QRegularExpression grammar(QStringLiteral("^(/[A-Za-z0-9_.~-]+)+/?$"));
  return grammar.match(QString::fromUtf8(path.data(), int(path.size()))).hasMatch() &&
         path.find("/../") == std::string_view::npos && path.find("/./") == std::string_view::npos;
}

}  // namespace

std::unique_ptr<QObject> cldStatsWatchWake() {
  CldStatsQueue& q = queue();
  int fd = -1;
  {
    std::lock_guard<CldSpinLock> lock(q.lock);
    if (q.wakeFd < 0) q.wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    fd = q.wakeFd;
  }
  if (fd < 0) {
    XLOGF_W("cldStatsWatchWake: no eventfd ({}); statistics are handed over by queued calls", std::strerror(errno));
    return nullptr;
  }
  // A count written before this watch (events queued while the thread started) shows at once.
  auto watch = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
  QObject::connect(watch.get(), &QSocketNotifier::activated, [fd] {
    eventfd_t wakes = 0;
    ::eventfd_read(fd, &wakes);
    cldStatsDrain();
  });
  return watch;
}

void cldStatsReset() {
  CldStatsQueue& q = queue();
  std::lock_guard<CldSpinLock> lock(q.lock);
  q.events.clear();
  q.inFlight = 0;
  q.wakePending = false;
  q.draining = false;
}

void cldStatsSetAccepting(bool accepting) {
  CldStatsQueue& q = queue();
  std::lock_guard<CldSpinLock> lock(q.lock);
  q.accepting = accepting;
}

void cldStatsNoteTestHandler(bool set) {
  std::lock_guard<std::mutex> lock(g_recorderMutex);
  g_statsTestHandler = set;
  queue().diverted.store(g_hasRecorder || g_statsTestHandler, std::memory_order_release);
}

void cldSetStatsRecorderForTest(CldStatsRecorder recorder) {
  std::lock_guard<std::mutex> lock(g_recorderMutex);
  g_recorder = std::move(recorder);
  g_hasRecorder = bool(g_recorder);
  queue().diverted.store(g_hasRecorder || g_statsTestHandler, std::memory_order_release);
}

int cldGetQueuedStats() {
  std::lock_guard<CldSpinLock> lock(queue().lock);
  return int(queue().events.size());
}

int cldSendAirplaneModeStats(std::string_view package, std::string_view subEventType) {
  return cldQueueRowOf(kAirplaneMode, "sidebar_stats", "airplane_mode_changed", subEventType, package);
}

int cldSendAppClickStats(std::string_view appName, std::string_view package, int versionCode) {
  XLOGF_I("Sending App Click Stats app_name : {} app_pkg : {} version_code : {}", appName, package, versionCode);
  return cldQueueRowOf(kAppClick, cldBase64(appName), cldBase64(package), cldBase64(std::to_string(versionCode)),
                       cldBase64(cldNowText()), cldBase64("app"), "", cldBase64("HomeVersionNotKnown"),
                       cldBase64(cldHypervisor()), cldBase64(confGetString("lkv.larkvale_account_id")));
}

int cldSendAppInstallStats(std::string_view appName, std::string_view package, int versionCode,
                           std::string_view source, bool isUpdate, std::string_view attemptId) {
  XLOGF_I("Sending App Install Stats app_name : {} app_pkg : {} version_code : {} source : {} isUpdate : {} "
          "attemptId : {}",
          appName, package, versionCode, source, int(isUpdate), attemptId);
  return cldQueueRowOf(kAppInstall, cldBase64(appName), cldBase64(package), cldBase64(std::to_string(versionCode)),
                       cldBase64("true"), cldBase64(isUpdate ? "true" : "false"), cldBase64(cldNowText()),
                       cldBase64(source), "", "", cldBase64(confGetString("lkv.larkvale_account_id")),
                       cldBase64(confGetString("lkv.campaign_name")), cldBase64(LKV_VERSION),
                       cldBase64(cldHypervisor()), cldBase64(attemptId));
}

int cldSendAppUninstallStats(std::string_view appName, std::string_view package, int versionCode) {
  XLOGF_I("Sending App Uninstall Stats app_name : {} app_pkg : {} version_code : {}", appName, package, versionCode);
  return cldQueueRowOf(kAppUninstall, cldBase64(appName), cldBase64(package), cldBase64(std::to_string(versionCode)),
                       cldBase64("false"), cldBase64("false"), cldBase64(cldNowText()), "", "", "",
                       cldBase64(cldHypervisor()), cldBase64(confGetString("lkv.larkvale_account_id")),
                       cldBase64(confGetString("lkv.campaign_name")), cldBase64(LKV_VERSION));
}

int cldSendAppInstallStatsV2(std::string_view eventType, std::string_view package, int versionCode,
                             std::string_view versionName, std::string_view appLabel, std::string_view source,
                             std::string_view sourceExtraData, std::string_view attemptId,
                             std::string_view eventStatus, std::string_view eventStatusCode,
                             std::string_view installType, std::string_view arg1) {
  if (!confGetBool("lkv.feature.app_install_stats")) return -1;
  return cldQueueRowOf(kAppInstallV2, package, std::to_string(versionCode), versionName, installType, source, eventType,
                       appLabel, attemptId, eventStatus, eventStatusCode, sourceExtraData,
                       confGetString("lkv.launcher_version"), confGetString("lkv.launcher_guid"), arg1,
                       confGetString("lkv.campaign_name"));
}

int cldSendMiscStats(std::string_view package, std::string_view tag, std::string_view arg1,
                     std::string_view arg2, std::string_view arg3, std::string_view arg4, std::string_view arg5,
                     std::string_view arg6, std::string_view arg7, std::string_view arg8) {
  return cldQueueRowOf(kMisc, tag, arg1, arg2, arg3, arg4, arg5, arg6, arg7, arg8,
                       package.empty() ? CldValue() : CldValue(package));
}

int cldSendAppUsageStats(std::string_view package, int64_t activeSeconds, int64_t inactiveSeconds,
                         std::string_view actionTrigger) {
  QJsonObject record;
  record.insert(QStringLiteral("record_type"), QStringLiteral("app_usage"));
  record.insert(QStringLiteral("app_package"), QString::fromUtf8(package.data(), int(package.size())));
  record.insert(QStringLiteral("record_active_duration_secs"), qint64(activeSeconds));
  record.insert(QStringLiteral("record_inactive_duration_secs"), qint64(inactiveSeconds));
  record.insert(QStringLiteral("action_trigger"), QString::fromUtf8(actionTrigger.data(), int(actionTrigger.size())));
  const std::string report = QJsonDocument(QJsonArray{record}).toJson(QJsonDocument::Indented).toStdString();
  XLOGF_D("cldSendAppUsageStats: {}", report);
  return cldQueueRowOf(kAppUsage, confGetInstanceString("android_google_ad_id"), cldOsName(),
                       confGetString("lkv.campaign_name"), report);
}

int cldSendLarkvaleLoginCompletedStats(std::string_view email) {
  XLOGF_I("Sending Larkvale Login Stats email : {}", cldMask(email));
  return cldSendLoginCompleted("larkvale_login_completed", email);
}

int cldSendGoogleLoginCompletedStats(std::string_view email) {
  XLOGF_I("Sending Google Login Stats email : {}", cldMask(email));
  return cldSendLoginCompleted("google_login_completed", email);
}

int cldSendSilentBootTimerStats(unsigned duration) {
  return cldQueueRowOf(kSilentBootTimer, "install_silentboot_shutdown_timer_expired", cldOsName(),
                       std::to_string(duration), cldHypervisor());
}

int cldSendClientMiscStats(std::string_view tag, std::string_view arg2, std::string_view arg3,
                           std::string_view arg4, std::string_view arg5, std::string_view arg6,
                           std::string_view arg7, std::string_view arg8, std::string_view attemptId) {
  return cldQueueRowOf(kClientMisc, tag, confGetString("lkv.guid"), arg2.empty() ? std::string_view(LKV_VERSION) : arg2,
                       arg3, arg4, arg5, arg6, arg7, arg8, attemptId);
}

int cldSendBootPromotionStats(const QString& promotionJson, std::string_view attemptId) {
  return cldSendClientMiscStats("BootPromotion", LKV_VERSION, promotionJson.toStdString(), "", "", "", "", "",
                                attemptId);
}

int cldSendBootPromotionImpressionStats(const QString& bootBanners) {
  // The campaign name goes between the quotes as it is, as the cloud expects it.
  const std::string campaign = confGetString("lkv.campaign_name");
  return cldQueueRowOf(kBootPromotionImpression,
                       "{\"campaign_name\":\"" + campaign + "\",\"exit_utm_campaign\":\"" + campaign + "\"}",
                       bootBanners.toStdString());
}

int cldSendCameraStats(std::string_view eventType, std::string_view subEventType, std::string_view package,
                       std::string_view versionCode, std::string_view arg1, std::string_view arg2,
                       std::string_view arg3, std::string_view arg4, std::string_view arg5,
                       std::string_view arg6, std::string_view arg7) {
  return cldQueueRowOf(kCamera, eventType, subEventType, package, versionCode, arg1, arg2, arg3, arg4, arg5, arg6,
                       arg7);
}

int cldSendClientBootStats(std::string_view op, int glMode, unsigned glRenderMode) {
  const int32_t width = confGetInstanceI32("fb_width");
  const int32_t height = confGetInstanceI32("fb_height");
  const char* type = width < height ? "portrait" : (int64_t(width) > 2 * int64_t(height) ? "ultrawide" : "landscape");
  const bool init = op == "init";
  XLOGF_I("Sending Client Boot Stats op : {}", op);
  return cldQueueRowOf(kClientBoot, op, "success", std::to_string(width) + "x" + std::to_string(height), type,
                       std::to_string(confGetInstanceI32("cpus")), std::to_string(confGetInstanceI32("ram")),
                       cldCtx().gpuName, cldHypervisor(), init ? CldValue(std::to_string(glMode)) : CldValue(),
                       init ? CldValue(std::to_string(glRenderMode)) : CldValue(),
                       op == "vm_started" ? CldValue(cldEngineMode()) : CldValue(), cldBootKind());
}

int cldSendEngineBootStats(std::string_view op, std::string_view extra) {
  const bool withExtra = op == "first_app_displayed" || op == "init" || op == "vtx_state";
  XLOGF_I("Sending Engine Boot Stats op : {}", op);
  return cldQueueRowOf(kEngineBoot, op, "success", cldEngineMode(), cldBootKind(), cldHypervisor(),
                       withExtra ? CldValue(extra) : CldValue());
}

int cldSendTrackingRequest(std::string_view url, std::string_view userAgent) {
  if (!cldIsCloudFileUrl(std::string(url), "Ad tracking address")) return 0;
  CldStatsEvent event;
  event.stat = kTracking;
  event.url = url;
  event.userAgent = userAgent;
  return cldQueueStats(std::move(event));
}

int cldSendCustomResolutionStats(std::string_view resolution, std::string_view imageName) {
  return cldQueueRowOf(kCustomResolution, "CustomResolution", confGetString("lkv.guid"), "Display", resolution,
                       LKV_VERSION, LKV_EDITION, confGetString("lkv.country"), imageName);
}

int cldSendDiskOptimiseStats(std::string_view suffix, std::string_view oldDiskFormat) {
  return cldQueueRowOf(kDiskOptimise, "disk_format_optimise", std::string("disk_optimise_").append(suffix), oldDiskFormat,
                       cldWindowsName());
}

int cldSendDisplayAdStats(std::string_view eventType, std::string_view package, std::string_view arg1,
                          std::string_view arg2, std::string_view arg3, std::string_view arg4) {
  return cldQueueRowOf(kDisplayAd, eventType, package, arg1, arg2, arg3, arg4);
}

int cldSendExitPromotionStats(std::string_view source, std::string_view hashTags, std::string_view eventType,
                              std::string_view promotionAction, std::string_view appPosition,
                              std::string_view promotionActionValue, std::string_view promotionTypeId,
                              std::string_view appImageUrl, std::string_view appLabel) {
  return cldQueueRowOf(kExitPromotion, source, hashTags, eventType, promotionAction, appPosition, promotionActionValue,
                       promotionTypeId, appImageUrl, appLabel);
}

int cldSendPromotionStats(std::string_view eventType, std::string_view promotionTypeId,
                          std::string_view promotionAction, std::string_view promotionActionValue,
                          std::string_view appLabel, std::string_view package) {
  return cldQueueRowOf(kPromotion, eventType, promotionAction, promotionActionValue, promotionTypeId, appLabel,
                       package);
}

int cldSendOrientationChangedStats(std::string_view package, std::string_view subEventType,
                                   std::string_view arg1) {
  return cldQueueRowOf(kOrientationChanged, "sidebar_stats", "orientation_changed", subEventType, package, arg1);
}

int cldSendGamepadStats(std::string_view package, std::string_view arg1, std::string_view arg3) {
  return cldSendMiscStats(package, "gamepad_stats", arg1, "gamepad_activity", arg3, "", "", "", "", "");
}

int cldSendMimFolderStats(std::string_view arg1) {
  return cldQueueRowOf(kMimFolder, "gamedeck_mimstats", "mim_folder", arg1);
}

int cldSendMimStats(std::string_view eventType, std::string_view androidImage, std::string_view instanceAbi,
                    std::string_view instance, std::string_view arg1, std::string_view arg2,
                    std::string_view arg3, std::string_view arg4) {
  return cldQueueRowOf(kMim, "gamedeck_mimstats", eventType, androidImage, instanceAbi, instance,
                       arg1.empty() ? std::string_view("multiinstancemanager") : arg1, arg2, arg3, arg4);
}

int cldSendMacroPlaybackStats(std::string_view macroName, std::string_view eventType, std::string_view instance,
                              std::string_view package, bool byShortcut) {
  return cldQueueRowOf(kMacroPlayback, "gamedeck_macrostats", eventType, package, macroName, instance,
                       byShortcut ? "shortcut" : "click");
}

int cldSendScheduleMacroStats(std::string_view eventType, std::string_view macroName, std::string_view instance,
                              std::string_view arg1, std::string_view arg2) {
  return cldQueueRowOf(kScheduleMacro, "gamedeck_macrostats", eventType, macroName, instance, arg1, arg2);
}

int cldSendMacroStats(std::string_view macroName, std::string_view instance, std::string_view package,
                      std::string_view arg1) {
  return cldQueueRowOf(kMacro, "gamedeck_macrostats", "macro_play", package, macroName, instance, arg1);
}

int cldSendMacroManagerStats(std::string_view eventType, std::string_view arg1) {
  return cldQueueRowOf(kMacroManager, "gamedeck_macrostats", eventType, arg1);
}

int cldSendNotificationStats(std::string_view eventType, std::string_view packageName,
                             std::string_view promotionId, std::string_view arg1, std::string_view arg2) {
  return cldQueueRowOf(kNotification, "gamedeck_zu5notificationstats", eventType, packageName, promotionId, arg1, arg2);
}

int cldSendOnboardingStats(std::string_view eventType, std::string_view onboardingId,
                           std::string_view onboardingAction) {
  return cldQueueRowOf(kOnboarding, "game_onboarding", eventType, onboardingId, onboardingAction);
}

int cldSendPopupStats(std::string_view popupType, std::string_view eventType, std::string_view package,
                      std::string_view popupUrl, std::string_view arg1) {
  return cldQueueRowOf(kPopup, "popup_stats", popupType, eventType, package, popupUrl, arg1);
}

int cldSendQuestButtonStats(std::string_view eventType) {
  return cldQueueRowOf(kQuestButton, "quest_button_clicked", eventType);
}

int cldSendSettingStats(std::string_view eventType, std::string_view subEventType, std::string_view arg1,
                        std::string_view arg2, std::string_view arg3, std::string_view arg4,
                        std::string_view arg5) {
  return cldQueueRowOf(kSetting, eventType, subEventType, arg1, arg2, arg3, arg4, arg5);
}

int cldSendSyncStats(std::string_view package, std::string_view sourceInstance,
                     std::string_view targetInstances) {
  return cldQueueRowOf(kSync, "gamedeck_syncstats", "sync_start", package, sourceInstance, targetInstances);
}

int cldSendQuestRuleComplete(std::string_view path, std::string_view questName, std::string_view ruleId,
                             std::string_view package, std::string_view usageTime,
                             std::string_view userInteractions, std::string_view usageData,
                             CldResponseCallback callback) {
  if (!cldIsPlainCloudPath(path)) {
    XLOGF_W("cldSendQuestRuleComplete: refused the report path {}", path);
    if (callback) callback(-1, std::string());
    return 0;
  }
  XLOGF_I("cldSendQuestRuleComplete: {}, usage_time: {} and interections: {}", package, usageTime, userInteractions);
  CldStatsEvent event;
  event.stat = kQuestRuleComplete;
  // Each value is encoded on its own: a "&" or "#" of the guest's text stays inside its item.
  event.url = cldCloudUrl(std::string(path)) + cldJoinQuery({{"prod_ver", LKV_VERSION},
                                                {"email", confGetString("lkv.larkvale_account_id")},
                                                {"quest_name", std::string(questName)},
                                                {"rule_id", std::string(ruleId)},
                                                {"app_pkg", std::string(package)},
                                                {"usage_time", std::string(usageTime)},
                                                {"user_interactions", std::string(userInteractions)},
                                                {"usage_data", std::string(usageData)},
                                                {"guid", confGetString("lkv.guid")}});
  event.callback = std::move(callback);
  return cldQueueStats(std::move(event));
}
