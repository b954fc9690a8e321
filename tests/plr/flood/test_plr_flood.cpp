// Every request kind the player's local socket decodes and every guest call, flooded as a hostile peer
// or guest would: 10,000 requests of the kind, well-formed, malformed and truncated, from one source
// and (for peers) from 50. What the flood may cost is checked against the player's budgets: log lines,
// work waiting for the main thread, windows, threads, files, programs started on the desktop, memory
// and the work left for a stop. The kinds come from the product's own tables, so a kind added to one
// is flooded here too.
#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QUrl>
#include <QWindow>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "appc/appc.h"
#include "conf/conf.h"
#include "csm/client/csm_client.h"
#include "csm/csm.h"
#include "effect/effect.h"
#include "gcall/gcall.h"
#include "gfilter/gfilter.h"
#include "hcall/hcall.h"
#include "log_capture.h"
#include "mns/mns_context.h"
#include "mns/mns_sync.h"
#include "plr/client/plr_client.h"
#include "plr/core/plr_core.h"
#include "plr/guest/plr_handlers.h"
#include "plr/plr.h"
#include "plr/windows/plr_callbacks.h"
#include "plr_test_data.h"
#include "tmap/tmap.h"
#include "test_support.h"
#include "ui_test_app.h"
#include "vmsg/vmsg.h"
#include "xcs/xcs.h"
#include "xpl/xlog_limit.h"

namespace fs = std::filesystem;

// Counts the URLs handed to the desktop: each would start the desktop's handler.
class DesktopStarts : public QObject {
  Q_OBJECT
 public:
  std::atomic<int> count{0};
 public slots:
  void open(const QUrl&) { ++count; }
};

namespace {

constexpr int kRequests = 10000;
constexpr int kManySources = 50;
constexpr size_t kOwnLines = 64;

// One kind of the product's tables: a player request (or the state notice) or a guest call.
struct FloodKind {
  bool guest = false;
  uint32_t opcode = 0;
  const char* signature = "";
  uint32_t outLen = 0;
};

std::vector<FloodKind> socketKinds() {
  std::vector<FloodKind> kinds;
  for (uint32_t op = kPlrRpcFirst; op <= kPlrRpcLast; ++op)
    if (const PlrRequestInfo* info = plrGetRequestInfo(op)) kinds.push_back({false, op, info->signature, info->outLen});
  kinds.push_back({false, CSM_ON_INSTANCE_STATE_CHANGED, kCsmNoticeSignature, 0});
  return kinds;
}

std::vector<FloodKind> guestKinds() {
  std::vector<FloodKind> kinds;
  for (uint32_t op = kHcallFirstOpcode; op <= kHcallLastOpcode; ++op)
    if (const char* sig = hcallGetSignature(op)) kinds.push_back({true, op, sig, 0});
  return kinds;
}

std::string kindName(const ::testing::TestParamInfo<FloodKind>& info) {
  return (info.param.guest ? "GuestCall" : "Request") + std::to_string(info.param.opcode);
}

size_t countEntries(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

size_t tasks() {
  size_t n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(dir)) n += e->d_name[0] != '.';
    closedir(dir);
  }
  return n;
}

long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// A value of /proc/self/status in bytes ("VmHWM", "VmRSS").
long statusBytes(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0 && line.size() > std::strlen(key) && line[std::strlen(key)] == ':')
      return std::stol(line.substr(std::strlen(key) + 1)) * 1024;
  return 0;
}

// The bytes this process has read through read calls so far (rchar of /proc/self/io): the work a
// reader of files does, counted whatever the machine's speed.
long long bytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

// Lines in the log file past `from` bytes.
size_t linesSince(const std::string& path, size_t from, size_t* size) {
  const std::string text = lkvtest::readFile(path);
  *size = text.size();
  size_t n = 0;
  for (size_t k = from; k < text.size(); ++k) n += text[k] == '\n';
  return n;
}

// What a flood may cost at most, for a flood that took `seconds`: the source's first lines and one
// more per refill step, each line at most preceded by the one that counts those left out before it.
size_t lineBudget(double seconds) {
  return 2 * (kXlogLimitSourceLines + static_cast<size_t>(seconds * 1000000 / kXlogLimitSourceRefillUs) + 1);
}

// The bytes of the same: the source's bytes, the line that may take it below zero, and the lines that
// count those left out (not charged, a few hundred bytes each).
size_t byteBudget(double seconds) {
  return kXlogLimitSourceBytes + static_cast<size_t>(seconds * kXlogLimitSourceBytesPerSecond) + 4096 +
         lineBudget(seconds) / 2 * 300;
}

struct Flood : ::testing::TestWithParam<FloodKind> {
  static inline std::string dataDir, logPath, apk;
  static inline DesktopStarts* starts = nullptr;
  static inline std::atomic<int> choosers{0};
  static inline std::atomic<long long> freeBytes{1LL << 40};

  static void SetUpTestSuite() {
    // Once per process: each table's kinds are a suite of their own.
    static bool ready = false;
    if (ready) return;
    ready = true;
    lkvtest::uiTestApp();
    // Two more instances whose state notices the macro module takes.
    plrtest::makeDataDir("lkv.instance.Pie64.display_name=\"Pie64\"\nlkv.locale=\"en-US\"\n"
                         "lkv.instance.Nougat32.display_name=\"Nougat32\"\n"
                         "lkv.instance.Oreo64.display_name=\"Oreo64\"\n",
                         &dataDir);
    // Desktop shortcuts name the player's program in the install folder.
    xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale_" LKV_EDITION, "InstallDir", lkvtest::installDir());
    ASSERT_EQ(confSetCurrentInstance("Pie64"), 0);
    fs::create_directories(plrGetSharedFolderPath());
    PlrContext* ctx = plrCtx();
    ctx->instanceName = "Pie64";
    ctx->hidden = false;
    // Shown by requests to bring the window to the front: drawn without OpenGL.
    QQuickWindow::setSceneGraphBackend(QSGRendererInterface::Software);
    ctx->mainWindow = new QQuickWindow;
    // The side bar and top bar the guest's calls name: a call that reaches them is logged as a function
    // they lack.
    for (const char* bar : {"sidebar", "topbar"}) (new QObject(ctx->mainWindow))->setObjectName(bar);
    appcInit("Pie64");
    boost::json::array apps{boost::json::object{{"package", "com.example.game"},
                                                {"activity", "com.example.game.Main"},
                                                {"appLabel", "Game"},
                                                {"versionCode", 1},
                                                {"versionName", "1.0"}}};
    ASSERT_EQ(appcGetInstance()->readFromJsonObj(apps, false), 0);
    ctx->firstActivityPromise.set_value(1);
    plrSetState(PLR_STATE_READY);
    // No guest takes calls: every call to it gives up at once.
    gcallOnMachineStopped();
    plrHcallRegisterHandlers();
    // The macro module posts to the main thread through the player's queue, and follows the other
    // instances' states, as in the player.
    plrInstallMacroHooks();
    mnsSyncInit();
    plrSetChooserForTest([](const PlrChooserRequest&) {
      ++choosers;
      return QStringList{};
    });
    plrSetFreeSpaceQueryForTest([] { return freeBytes.load(); });
    starts = new DesktopStarts;
    QDesktopServices::setUrlHandler("http", starts, "open");
    QDesktopServices::setUrlHandler("https", starts, "open");
    // An APK on the data folder's volume, so that installs stage it with a hard link.
    apk = dataDir + "/apks/game.apk";
    lkvtest::writeFile(apk, "PK apk bytes");
    // Every line at I and above goes to a file of the test's own.
    logPath = dataDir + "/flood.log";
    XlogLogger* table = xlogGetLogger();
    xlogSetHooks(table, {[](int, int level) { return level <= XLOG_I ? 1 : 0; }, &xlogWriteLine});
    ASSERT_EQ(xlogSetLogFile(logPath), 0);
  }

  // The arguments of the kind's k-th well-formed request: strings alternate between a package name,
  // the APK on disk and a URL; numbers vary over the whole range a sender may put.
  static std::vector<uint8_t> wellFormed(const FloodKind& kind, int k) {
    std::vector<RpcValue> values(std::strlen(kind.signature) + 1);
    std::string sig;
    for (size_t a = 0; kind.signature[a]; ++a) {
      const char c = kind.signature[a];
      RpcValue& v = values[a];
      switch (c) {
        case 's': {
          static const std::string texts[] = {"com.example.game", apk, "https://x.test/page"};
          v.s = texts[(k / 3 + a) % 3].c_str();
          break;
        }
        case 'd':
          v.d = (k % 201) - 100.5;
          break;
        case 'o':
          v.i = 64;
          break;
        default:
          v.i = static_cast<int32_t>((static_cast<int64_t>(k) * 2654435761LL) % 70001) - 35000;
          if (c == 'b') v.i = k & 1;
      }
      sig += c == 'o' ? 'i' : c;
    }
    std::vector<uint8_t> bytes(kind.guest ? kHcallBufferSize : 65536);
    const uint32_t n = kind.guest ? vmsgEncodeGuestCall(bytes.data(), uint32_t(bytes.size()), kind.opcode, sig.c_str(), values.data())
                                  : vmsgEncodeIpcPacket(bytes.data(), uint32_t(bytes.size()), kind.opcode, kind.outLen,
                                                        sig.c_str(), values.data());
    bytes.resize(n);
    return bytes;
  }

  // Request k: well-formed, malformed (its argument words scrambled: lengths past the end, numbers
  // out of range) or truncated (cut anywhere, the header included).
  static std::vector<uint8_t> request(const FloodKind& kind, int k) {
    std::vector<uint8_t> bytes = wellFormed(kind, k);
    const size_t header = 12;
    if (k % 3 == 1) {
      for (size_t at = header; at + 4 <= bytes.size(); at += 4) {
        uint32_t word = 0;
        std::memcpy(&word, bytes.data() + at, 4);
        word ^= 0x9E3779B9u * static_cast<uint32_t>(k + at);
        std::memcpy(bytes.data() + at, &word, 4);
      }
      if (bytes.size() <= header) bytes.push_back(static_cast<uint8_t>(k));
    } else if (k % 3 == 2) {
      bytes.resize(static_cast<size_t>(k / 3) % bytes.size());
    }
    return bytes;
  }

  static void send(const FloodKind& kind, const std::vector<uint8_t>& bytes) {
    if (kind.guest) {
      std::vector<uint8_t> buffer(kHcallBufferSize, 0), reply(kHcallBufferSize, 0);
      std::memcpy(buffer.data(), bytes.data(), bytes.size());
      uint32_t replyLength = 0;
      hcallOnRequest(0, buffer.data(), uint32_t(bytes.size()), reply.data(), &replyLength);
      return;
    }
    std::vector<uint8_t> reply(kind.outLen, 0);
    plrDecodeAll(nullptr, bytes.data(), uint32_t(bytes.size()), reply.empty() ? nullptr : reply.data(),
                 uint32_t(reply.size()));
  }

  // Runs what the flood left on the main thread.
  static void settle() {
    for (int k = 0; k < 10000 && plrMainQueueCounts().all > 0; ++k)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }

  // Floods the kind from `sources` sources (the guest is one) and checks every budget.
  void flood(const FloodKind& kind, int sources) {
    SCOPED_TRACE(::testing::Message() << (kind.guest ? "guest call " : "request ") << kind.opcode << " from "
                                      << sources << " source(s)");
    size_t logSize = 0;
    linesSince(logPath, 0, &logSize);
    const int startsBefore = starts->count.load();
    const size_t windowsBefore = QGuiApplication::topLevelWindows().size();
    const size_t filesBefore = countEntries(dataDir);
    const long rssBefore = residentBytes();
    size_t threadsAfterWarmUp = 0;
    size_t queuePeak = 0;
    const auto started = std::chrono::steady_clock::now();
    // Decoded off the main thread, as the server's thread and the machine's do; the main thread runs
    // nothing meanwhile, so the work waiting for it is at its most.
    std::atomic<size_t> peak{0};
    std::thread decoder([&] {
      for (int k = 0; k < kRequests; ++k) {
        const int64_t source = kind.guest ? kXlogLimitSourceGuest : xlogLimitPeerSource(40000 + k % sources);
        {
          // The server's thread decodes each peer's packets under that peer's limit, as the guest's
          // calls are decoded under the guest's.
          XlogLimitScope peer(kind.guest ? kXlogLimitNone : source);
          send(kind, request(kind, k));
        }
        if (k == 100) threadsAfterWarmUp = tasks();
        if (k % 500 == 0) peak = std::max(peak.load(), plrMainQueueCounts().all);
      }
    });
    decoder.join();
    queuePeak = std::max(peak.load(), plrMainQueueCounts().all);
    const size_t threadsAtEnd = tasks();
    // The guest's calls queued for its worker run first: that queue is the guest's own.
    if (kind.guest) {
      hcallWaitForTasks();
      plrWaitGuestFileWorkForTest();
    }
    // The stop: what is left for it to do.
    const auto stopping = std::chrono::steady_clock::now();
    plrSetState(PLR_STATE_STOPPING);
    plrStopGuestRequests();
    settle();
    plrFiniGuestRequests();
    const double stopSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopping).count();
    settle();
    // Once stopping, a peer's requests leave nothing for the main thread.
    if (!kind.guest) {
      std::thread([&] {
        for (int k = 0; k < 100; ++k) {
          XlogLimitScope peer(xlogLimitPeerSource(40000 + k % sources));
          send(kind, wellFormed(kind, k));
        }
      }).join();
      EXPECT_EQ(plrMainQueueCounts().all, 0u) << "requests are refused once the player stops";
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    plrSetState(PLR_STATE_READY);

    size_t size = 0;
    // The test's own stop and state changes write a few lines of the player's own beside the flood's.
    EXPECT_LE(linesSince(logPath, logSize, &size), lineBudget(seconds) + kOwnLines) << seconds << " s";
    EXPECT_LE(size - logSize, byteBudget(seconds) + kOwnLines * 4096) << seconds << " s";
    EXPECT_LE(queuePeak, kPlrMainQueueAllPeers);
    EXPECT_LE(QGuiApplication::topLevelWindows().size(), windowsBefore + 1);
    EXPECT_LE(choosers.load(), 2 * static_cast<int>(seconds) + 2) << "choosers";
    EXPECT_LE(threadsAtEnd, threadsAfterWarmUp + 2) << "no thread per request";
    EXPECT_LE(countEntries(dataDir), filesBefore + kPlrMaxPendingApkInstalls + kPlrPendingExportFoldersMax + 8);
    EXPECT_LE(starts->count.load() - startsBefore, 1 + static_cast<int>(seconds * 1000000 / kXprocDesktopStartIntervalUs));
    // The stop promises 2 s; a stop that worked through the flood took tens of seconds. The bound
    // leaves room for a loaded machine and a sanitizer's slowdown, not for the flood.
    EXPECT_LE(stopSeconds, 10.0) << "the stop's share of the flood";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LE(residentBytes() - rssBefore, 128L << 20) << "memory";
#else
    (void)rssBefore;
#endif
    choosers = 0;
  }
};

TEST_P(Flood, StaysWithinItsBudgets) {
  const FloodKind kind = GetParam();
  // Enough space first (installs stage their files), none then (installs ask for the low-disk dialog).
  freeBytes = 1LL << 40;
  flood(kind, 1);
  if (kind.guest) return;
  freeBytes = 0;
  flood(kind, kManySources);
}

// The window's functions that open something (a popup, a toast, a window, full screen) are named so:
// "fShow...", "fOpen...", "fCreate...", "fUiShow...".
bool opensSomething(const std::string& text) {
  for (const char* prefix : {"fShow", "fOpen", "fCreate", "fUiShow"}) {
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1))
      if (at == 0 || !std::isalnum(static_cast<unsigned char>(text[at - 1]))) return true;
  }
  return false;
}

// What reached the main window and opens something there: the handlers' calls of its functions (none
// of which this window has) and Qt's calls of its methods by name.
struct WindowAsks {
  lkvtest::LogCapture log{XLOG_TAG_PLR, XLOG_D};
  static inline std::mutex mutex;
  static inline std::vector<std::string> qtCalls;
  QtMessageHandler previous;
  WindowAsks() {
    qtCalls.clear();
    previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
      if (text.contains(QLatin1String("No such method"))) {
        std::lock_guard<std::mutex> lock(mutex);
        qtCalls.push_back(text.toStdString());
      }
    });
  }
  ~WindowAsks() { qInstallMessageHandler(previous); }
  std::vector<std::string> taken() {
    std::vector<std::string> out;
    for (const lkvtest::LogEntry& e : log.take())
      if (e.text.find("has no function") != std::string::npos && opensSomething(e.text)) out.push_back(e.text);
    std::lock_guard<std::mutex> lock(mutex);
    for (const std::string& call : qtCalls)
      if (opensSomething(call)) out.push_back(call);
    qtCalls.clear();
    return out;
  }
};

// A hidden or minimized player keeps that state whatever a request or a guest call of any kind asks:
// no window shows, no chooser opens, full screen waits, nothing that opens something reaches the main
// window until the user shows the player again.
TEST_P(Flood, AHiddenOrMinimizedPlayerKeepsItsState) {
  const FloodKind kind = GetParam();
  if (!kind.guest && kind.opcode == PLR_RPC_BRING_TO_FRONT)
    GTEST_SKIP() << "the launcher's request to show the player: the user's own show";
  settle();
  PlrContext* ctx = plrCtx();
  QQuickWindow* const window = ctx->mainWindow;
  for (const bool minimized : {false, true}) {
    SCOPED_TRACE(minimized ? "minimized" : "hidden");
    ctx->fullScreen = false;
    choosers = 0;
    if (minimized)
      plrSetMinimized(true);
    else
      ctx->hidden = true;
    const size_t windowsBefore = QGuiApplication::topLevelWindows().size();
    WindowAsks asks;
    std::thread([&] {
      for (int k = 0; k < 6; ++k) {
        XlogLimitScope peer(kind.guest ? kXlogLimitNone : xlogLimitPeerSource(42000 + k % 2));
        send(kind, wellFormed(kind, k));
      }
    }).join();
    if (kind.guest) {
      hcallWaitForTasks();
      plrWaitGuestFileWorkForTest();
    }
    for (int k = 0; k < 5; ++k) settle();
    for (QWindow* w : QGuiApplication::topLevelWindows())
      EXPECT_FALSE(w->isVisible()) << "a window shown: " << w->objectName().toStdString();
    EXPECT_LE(QGuiApplication::topLevelWindows().size(), windowsBefore);
    EXPECT_FALSE(ctx->fullScreen);
    EXPECT_EQ(choosers.load(), 0);
    EXPECT_EQ(asks.taken(), std::vector<std::string>{}) << "what reached the main window";
    EXPECT_TRUE(ctx->hidden.load() || ctx->minimized) << "still out of the user's sight";

    // Shown again (its show is the window's: this one stays off the screen).
    if (minimized) {
      plrSetMinimized(false);
    } else {
      ctx->mainWindow = nullptr;
      plrShowMainWindow(false);  // the show itself runs at once on this thread, what was kept follows
      ctx->mainWindow = window;
    }
    for (int k = 0; k < 5; ++k) settle();
    window->hide();
    ctx->fullScreen = false;
    plrSetState(PLR_STATE_READY);
  }
}

// The macro module's notices from many peers at once: a read of the activity log waits once per peer,
// an instance's state once per peer and instance, every peer's apart from the others', and all of it
// within the queue's bound; the newest state of each instance is the one taken.
TEST_F(Flood, MacroNoticesWaitOncePerPeerAndNoPeersReplaceAnothers) {
  if (!plrMainQueueCounts().all) settle();
  const std::vector<uint8_t> logsChanged = wellFormed({false, PLR_RPC_MNS_ON_MACRO_LOGS_CHANGED, "", 0}, 0);
  const auto notice = [](const char* instance, int state) {
    RpcValue v[4];
    v[0].s = instance;
    v[1].i = state;
    v[2].s = "Stopped";
    std::vector<uint8_t> bytes(4096);
    bytes.resize(vmsgEncodeIpcPacket(bytes.data(), uint32_t(bytes.size()), CSM_ON_INSTANCE_STATE_CHANGED, 0,
                                     kCsmNoticeSignature, v));
    return bytes;
  };
  const FloodKind request{false, 0, "", 0};
  std::thread([&] {
    for (int round = 0; round < 100; ++round) {
      for (int peer = 0; peer < kManySources; ++peer) {
        XlogLimitScope scope(xlogLimitPeerSource(41000 + peer));
        send(request, logsChanged);
        // The last round leaves Nougat32 ready and Oreo64 gone.
        send(request, notice("Nougat32", round % 2 ? CSM_STATE_READY : CSM_STATE_NOT_RUNNING));
        send(request, notice("Oreo64", round % 2 ? CSM_STATE_NOT_RUNNING : CSM_STATE_READY));
      }
    }
  }).join();
  EXPECT_EQ(plrMainQueueCounts().peers, 3u * kManySources) << "one of each per peer, none in place of another's";
  EXPECT_LE(plrMainQueueCounts().all, kPlrMainQueueAllPeers);
  settle();
  std::lock_guard<std::mutex> lock(mnsCtx().mutex);
  EXPECT_EQ(mnsCtx().runningInstances, (std::set<std::string>{"Nougat32"}));
}

// The guest's files of textures, sprites, effects and filters, each written at its read bound with the
// costliest content that fits (the most entries, each naming another image, event or effect) and one
// byte past it: reading and indexing one costs memory within a multiple of the bound and reads it once
// (a file past its bound is refused unread, or read only to its bound). The work is counted in bytes
// read and entries kept, not timed.
TEST_F(Flood, GuestFilesAtTheirBoundsCostBoundedMemoryAndWork) {
  const std::string pkg = "com.example.game";
  const std::string shared = plrGetSharedFolderPath();
  ASSERT_EQ(confSetBool("lkv.feature.clip_forge", true), 0);
  gfilterInit();
  const auto put = [&shared](const std::string& relative, const std::string& text) {
    fs::create_directories(fs::path(shared + "/" + relative).parent_path());
    lkvtest::writeFile(shared + "/" + relative, text);
  };
  // A JSON list of entries made by `entry`, padded with blanks to `size` bytes.
  const auto list = [](const std::string& head, size_t size, const std::function<std::string(size_t)>& entry) {
    std::string text = head + "[";
    for (size_t k = 0;; ++k) {
      const std::string next = (k ? "," : "") + entry(k);
      if (text.size() + next.size() + 2 > size) break;
      text += next;
    }
    text += "]}";
    text.resize(size, ' ');
    return text;
  };
  struct Row {
    const char* name;
    std::string relative;
    uint64_t bound;
    std::function<std::string(size_t size)> make;
    std::function<void()> load;
    std::function<size_t()> kept;  // entries indexed after the load
    size_t keptAtMost;
  };
  // The sprite map's images come from a texture map of as many entries as the maps use.
  const std::string textureMap = list(R"({"images": )", 1 << 20, [](size_t k) { return R"({"imageId": "i)" + std::to_string(k % kTmapMaxMapEntries) + "\"}"; });
  const Row rows[] = {
      {"texture map", "Tmap/UserFiles/" + pkg + "/texturemap.cfg", kTmapMaxMapFileBytes,
       [&](size_t size) { return list(R"({"images": )", size, [](size_t k) { return R"({"imageId": "i)" + std::to_string(k) + "\"}"; }); },
       [&] { tmapLoadTextureMapCfg(pkg); },
       [] { std::lock_guard<std::recursive_mutex> lock(g_tmap.lock); return g_tmap.images.size(); }, kTmapMaxMapEntries},
      {"texture sources", "Tmap/UserFiles/" + pkg + "/texturemap.cfg", kTmapMaxMapFileBytes,
       [&](size_t size) {
         // Images of 100 sources each: more than an image keeps, and more in all than a map keeps.
         std::string sources;
         for (int k = 0; k < 100; ++k)
           sources += std::string(k ? "," : "") + R"({"textureCrcSW": "0x)" + std::to_string(k) + R"(", "width": 1, "height": 1})";
         return list(R"({"images": )", size, [&sources](size_t k) {
           return R"({"imageId": "i)" + std::to_string(k) + R"(", "sources": [)" + sources + "]}";
         });
       },
       [&] { tmapLoadTextureMapCfg(pkg); },
       [] {
         std::lock_guard<std::recursive_mutex> lock(g_tmap.lock);
         size_t n = 0;
         for (const auto& image : g_tmap.images)
           n += image->sources.size() > kTmapMaxSourcesPerImage ? kTmapMaxSources + 1 : image->sources.size();
         return n;
       },
       kTmapMaxSources},
      {"sprite map", "CsUsers/" + xcsUserGetHash() + "/Tmap/" + pkg + "/spritemap.cfg", kTmapMaxMapFileBytes,
       [&](size_t size) {
         put("Tmap/UserFiles/" + pkg + "/texturemap.cfg", textureMap);
         return list(R"({"images": )", size, [](size_t k) {
           return R"({"imageId": "i)" + std::to_string(k % kTmapMaxMapEntries) + R"(", "sprite": "s)" + std::to_string(k) + R"(", "isGif": true})";
         });
       },
       [&] { tmapLoadTextureMapCfg(pkg); tmapLoadSpriteMapCfg(pkg); },
       [] {
         std::lock_guard<std::recursive_mutex> lock(g_tmap.lock);
         size_t n = 0;
         for (const auto& image : g_tmap.images) n += !image->sprite.empty();
         return n;
       },
       kTmapMaxMapEntries},
      {"effect events", "Effects/UserFiles/" + pkg + "/events.cfg", 8u << 20,
       [&](size_t size) {
         // Each event's effects name one more effect of the guest's.
         put("Effects/UserFiles/" + pkg + "/effects.cfg",
             list(R"({"e0": {"Candidate": )", (1 << 20) - 1, [](size_t k) { return "\"f" + std::to_string(k % 64) + "\""; }) + "}");
         for (int k = 0; k < 64; ++k) put("Effects/Resources/f" + std::to_string(k) + "/desc.cfg", R"({"Description": {"Name": "f"}})");
         return list(R"({"Events": )", size, [](size_t k) { return R"({"Name": "e)" + std::to_string(k) + "\"}"; });
       },
       [&] { effectResLoadCfg(pkg); },
       [] {
         std::lock_guard<std::recursive_mutex> lock(effectCtx().lock);
         size_t n = effectCtx().events.ordered.size();
         for (const auto& event : effectCtx().events.ordered) n += event->candidates.size();
         return n;
       },
       kEffectMaxEvents + kEffectMaxIds},
      {"filter", "Gfilter/" + pkg + ".filter", kGfilterMaxFileBytes,
       [](size_t size) {
         std::string text = "1 0.5 1 1 1 0 1 1 0";
         text.resize(size, ' ');
         return text;
       },
       [&] { gfilterLoadCfg(pkg); },
       [] {
         std::lock_guard<std::recursive_mutex> lock(g_gfilter.lock);
         return g_gfilter.mode == 1 ? g_gfilter.parameters.size() : 0;
       },
       8},
  };
  for (const Row& row : rows) {
    for (const uint64_t size : {row.bound, row.bound + 1}) {
      SCOPED_TRACE(::testing::Message() << row.name << ", " << size << " bytes");
      put(row.relative, row.make(size));
      std::ofstream("/proc/self/clear_refs") << "5";  // the peak below is this load's
      const long before = statusBytes("VmRSS");
      const long long readBefore = bytesRead();
      row.load();
      const long long read = bytesRead() - readBefore;
      const long peak = statusBytes("VmHWM") - before;
      // The file once at most (a file past its bound is refused unread: the filter's is read to it),
      // with the small files beside it.
      EXPECT_LE(read, static_cast<long long>(row.bound) + (4 << 20)) << "bytes read";
      EXPECT_LE(row.kept(), row.keptAtMost) << "entries kept";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
      // A parsed document of many small entries costs some twenty times its text.
      EXPECT_LE(peak, 24L * static_cast<long>(row.bound) + (32L << 20)) << "memory at its peak";
#else
      (void)peak;
#endif
      std::printf("%-14s %9llu bytes: read %lld, peak +%ld KiB, %zu kept\n", row.name,
                  static_cast<unsigned long long>(size), read, peak / 1024, row.kept());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(SocketRequests, Flood, ::testing::ValuesIn(socketKinds()), kindName);
INSTANTIATE_TEST_SUITE_P(GuestCalls, Flood, ::testing::ValuesIn(guestKinds()), kindName);

}  // namespace

#include "test_plr_flood.moc"
