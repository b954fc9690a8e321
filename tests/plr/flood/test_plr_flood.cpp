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
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "appc/appc.h"
#include "conf/conf.h"
#include "csm/client/csm_client.h"
#include "csm/csm.h"
#include "gcall/gcall.h"
#include "hcall/hcall.h"
#include "mns/mns_context.h"
#include "mns/mns_sync.h"
#include "plr/client/plr_client.h"
#include "plr/core/plr_core.h"
#include "plr/guest/plr_handlers.h"
#include "plr/plr.h"
#include "plr/windows/plr_callbacks.h"
#include "plr_test_data.h"
#include "test_support.h"
#include "ui_test_app.h"
#include "vmsg/vmsg.h"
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

INSTANTIATE_TEST_SUITE_P(SocketRequests, Flood, ::testing::ValuesIn(socketKinds()), kindName);
INSTANTIATE_TEST_SUITE_P(GuestCalls, Flood, ::testing::ValuesIn(guestKinds()), kindName);

}  // namespace

#include "test_plr_flood.moc"
