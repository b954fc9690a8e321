// Guest-to-host calls driven through the simulated machine: a guest program writes each call into
// an "hcal" channel and rings the request register, as the guest's agent does.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "../gcall/sim_player.h"
#include "conf/conf.h"
#include "guest/guest_msg.h"
#include "plr/guest/plr_handlers.h"
#include "plr/plr.h"
#include "test_support.h"
#include "xpl/xlog_limit.h"

using simplayer::logged;

namespace {

// The calls as the guest's agent knows them: wire arguments ('o' out-region size) and which are
// answered at once.
const char* const kSignatures[55] = {
    nullptr, "oio", "bb", "s", "bii", "ooi", "s", "i", "s", "b", "sss", "s", "s", "sssisssbbs", "s", "s", "sb", "",
    "s", "bi", "s", "s", "sbbsb", "si", "sb", "ii", "s", "s", "s", "", "is", "is", "s", "s", "i", "i", "i", "i",
    "issss", "i", "i", "i", "i", "is", "s", "i", "b", "iss", "s", "i", "sss", "s", "s", "s", "s",
};
const std::set<uint32_t> kImmediate = {1, 5, 12, 24, 25, 28, 29, 30, 39, 40, 49};

struct Arg {
  char kind;
  int32_t i = 0;
  std::string s = {};
};

std::vector<uint8_t> encode(uint32_t opcode, const std::vector<Arg>& args) {
  std::string sig;
  std::vector<RpcValue> values(args.size());
  for (size_t k = 0; k < args.size(); ++k) {
    sig += args[k].kind == 's' ? 's' : args[k].kind == 'b' ? 'b' : 'i';
    values[k].i = args[k].i;
    values[k].s = args[k].s.c_str();
  }
  std::vector<uint8_t> bytes(vmsgGuestCallSize(sig.c_str(), values.data()));
  vmsgEncodeGuestCall(bytes.data(), static_cast<uint32_t>(bytes.size()), opcode, sig.c_str(), values.data());
  return bytes;
}

std::string summarize(const std::vector<Arg>& args) {
  std::string text;
  for (const Arg& a : args) text += (a.kind == 's' ? a.s : std::to_string(a.i)) + "|";
  return text;
}

struct GuestSide {
  GuestMsgDevice device;
  GuestMsgChannel hcal[2];
};

template <typename F>
void onGuest(int vcpu, F body) {
  std::promise<void> done;
  machineRunGuest(simplayer::simPlayer().machine(), vcpu, [&](MachineVcpu& v) {
    body(v);
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

GuestSide& guest() {
  static GuestSide* side = [] {
    const std::string conf = lkvtest::makeTempDir("conf") + "/larkvale.conf";
    lkvtest::writeFile(conf, "lkv.locale=\"en-US\"\n");
    confInit(conf, false, false);
    plrHcallRegisterHandlers();
    auto* g = new GuestSide;
    onGuest(0, [g](MachineVcpu& v) {
      ASSERT_EQ(guestMsgOpen(v, &g->device), 0);
      ASSERT_EQ(guestMsgConnect(v, g->device, vmsgTag("hcal"), &g->hcal[0]), 0);
      ASSERT_EQ(guestMsgConnect(v, g->device, vmsgTag("hcal"), &g->hcal[1]), 0);
    });
    return g;
  }();
  return *side;
}

// Sends a request; the reply buffer is first filled with 0xAB so untouched bytes show.
uint32_t sendCall(MachineVcpu& v, int channel, const std::vector<uint8_t>& request, std::vector<uint8_t>* reply,
                  uint32_t replyBytes = 256) {
  GuestSide& g = guest();
  const std::vector<uint8_t> fill(replyBytes, 0xAB);
  guestWriteMemory(v, g.device.area + g.hcal[channel].replyOffset, fill.data(), fill.size());
  uint32_t status = 99;
  guestMsgRequest(v, g.device, g.hcal[channel], request.data(), static_cast<uint32_t>(request.size()), &status);
  reply->assign(replyBytes, 0);
  guestMsgReadReply(v, g.device, g.hcal[channel], 0, reply->data(), replyBytes);
  return status;
}

template <typename T>
T at(const std::vector<uint8_t>& bytes, size_t offset) {
  T v{};
  std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

struct Record {
  uint32_t opcode;
  std::thread::id thread;
  std::string args;
};
std::mutex gRecordMutex;
std::vector<Record> gRecords;

// Every handler replaced by one that records the call; GetProps and GetTimeInfo then run their own
// handler so their out-regions are filled as in the player.
void installRecorders() {
  for (uint32_t op = 1; op <= 54; ++op) {
    HcallHandler original = hcallGetDefaultHandler(op);
    hcallSetHandler(op, [op, original](HcallCall& c) {
      std::string args;
      for (int k = 0; kSignatures[op][k]; ++k) args += (kSignatures[op][k] == 's' ? c.s[k] : std::to_string(c.i[k])) + "|";
      {
        std::lock_guard<std::mutex> lock(gRecordMutex);
        gRecords.push_back({op, std::this_thread::get_id(), args});
      }
      if (op == 1 || op == 5) return original(c);
      if (op == 24) return c.s[0] == "allowed" ? 1 : 0;
      return 0;
    });
  }
  std::lock_guard<std::mutex> lock(gRecordMutex);
  gRecords.clear();
}

std::vector<Arg> argsFor(uint32_t op) {
  if (op == 1) return {{'o', 4096}, {'i', 4096}, {'o', 4}};
  if (op == 5) return {{'o', 8}, {'o', 64}, {'i', 64}};
  if (op == 24) return {{'s', 0, "allowed"}, {'b', 1}};
  std::vector<Arg> args;
  for (int k = 0; kSignatures[op][k]; ++k) {
    const char kind = kSignatures[op][k];
    if (kind == 's') args.push_back({'s', 0, "a" + std::to_string(op) + "." + std::to_string(k) + " \xc3\xa9"});
    if (kind == 'i') args.push_back({'i', k == 0 ? -static_cast<int32_t>(op) : static_cast<int32_t>(op * 1000 + k)});
    if (kind == 'b') args.push_back({'b', static_cast<int32_t>((op + k) % 2)});
  }
  return args;
}

class HcallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    simplayer::captureLogs();
    guest();
    installRecorders();
    simplayer::clearLogs();
  }
};

TEST_F(HcallTest, EveryCallReachesItsHandlerImmediateOnTheVmThreadDeferredInArrivalOrder) {
  std::thread::id guestThread;
  std::vector<uint32_t> statuses(55);
  std::vector<std::vector<uint8_t>> replies(55);
  const int64_t beforeMs = xtimeUtcUs() / 1000;
  onGuest(1, [&](MachineVcpu& v) {
    guestThread = std::this_thread::get_id();
    // Alternate the two channels: deferred calls must still run in the order they were decoded.
    for (uint32_t op = 1; op <= 54; ++op)
      statuses[op] = sendCall(v, static_cast<int>(op % 2), encode(op, argsFor(op)), &replies[op], 4200);
  });
  const int64_t afterMs = xtimeUtcUs() / 1000;
  hcallWaitForTasks();

  std::vector<Record> records;
  {
    std::lock_guard<std::mutex> lock(gRecordMutex);
    records = gRecords;
  }
  std::vector<uint32_t> deferredOrder;
  std::set<std::thread::id> workers;
  std::map<uint32_t, Record> byOpcode;
  for (const Record& r : records) {
    byOpcode[r.opcode] = r;
    if (!kImmediate.count(r.opcode)) {
      deferredOrder.push_back(r.opcode);
      workers.insert(r.thread);
    }
  }
  for (uint32_t op = 1; op <= 54; ++op) {
    SCOPED_TRACE("opcode " + std::to_string(op));
    EXPECT_EQ(statuses[op], 0u);
    ASSERT_EQ(byOpcode.count(op), 1u);
    EXPECT_EQ(byOpcode[op].args, summarize(argsFor(op)));
    if (kImmediate.count(op)) {
      EXPECT_EQ(byOpcode[op].thread, guestThread) << "an immediate call runs while the register write is under way";
    } else {
      EXPECT_NE(byOpcode[op].thread, guestThread);
      EXPECT_EQ(at<uint32_t>(replies[op], 0), 0u) << "deferred calls answer 0 at once";
    }
  }
  std::vector<uint32_t> expectedOrder;
  for (uint32_t op = 1; op <= 54; ++op)
    if (!kImmediate.count(op)) expectedOrder.push_back(op);
  EXPECT_EQ(deferredOrder, expectedOrder);
  EXPECT_EQ(workers.size(), 1u) << "one worker runs every task";
  EXPECT_EQ(records.size(), 54u);

  // GetProps: the property text at 0, its length (NUL counted) at A = 4096, the result at A + B.
  std::vector<char> props(4096);
  int32_t length = 0;
  ASSERT_EQ(confGetGuestProps(props.data(), 4096, &length, nullptr), 0);
  const std::vector<uint8_t>& r1 = replies[1];
  EXPECT_EQ(at<int32_t>(r1, 4096), length);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r1.data()), length - 1), std::string(props.data(), length - 1));
  EXPECT_EQ(r1[length - 1], 0);
  EXPECT_EQ(at<uint32_t>(r1, 4100), 0u);
  // GetTimeInfo: the time at 0, the zone id at A = 8, the result at A + B = 72.
  const std::vector<uint8_t>& r5 = replies[5];
  EXPECT_GE(at<uint64_t>(r5, 0), static_cast<uint64_t>(beforeMs));
  EXPECT_LE(at<uint64_t>(r5, 0), static_cast<uint64_t>(afterMs));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r5.data() + 8)), plrGetHostTimeZoneId());
  EXPECT_EQ(at<uint32_t>(r5, 72), 0u);
  // IsAppLaunchAllowed writes one byte; the three after it keep what the guest left there.
  EXPECT_EQ(replies[24][0], 1);
  EXPECT_EQ(replies[24][1], 0xAB);
  EXPECT_EQ(replies[24][3], 0xAB);
  EXPECT_TRUE(logged(XLOG_TAG_HCALL, "hcallGetProps returning (0)"));
  EXPECT_TRUE(logged(XLOG_TAG_HCALL, "hcallStartExportFiles ()"));
}

// Requests that must be refused with status 2, the reply left as the guest wrote it and no handler run.
TEST_F(HcallTest, MalformedRequestsAreRefusedWithoutTouchingTheReply) {
  auto header = [](uint32_t opcode) { return std::vector<uint8_t>{uint8_t(opcode), uint8_t(opcode >> 8), 0, 0, 8, 0, 0, 0}; };
  auto withWords = [&](uint32_t opcode, std::vector<uint32_t> words) {
    std::vector<uint8_t> bytes = header(opcode);
    for (uint32_t w : words)
      for (int b = 0; b < 4; ++b) bytes.push_back(uint8_t(w >> (8 * b)));
    return bytes;
  };
  std::vector<uint8_t> unterminated = withWords(HCALL_ON_APP_UNINSTALLED, {4});
  unterminated.insert(unterminated.end(), {'a', 'b', 'c', 'd'});
  std::vector<uint8_t> runsPast = withWords(HCALL_ON_APP_UNINSTALLED, {20000});
  struct Case {
    const char* what;
    std::vector<uint8_t> request;
    const char* line;
  } cases[] = {
      {"opcode 0", header(0), "hcallDecode: invalid opcode: 0"},
      {"opcode 55", header(55), "hcallDecode: invalid opcode: 55"},
      {"GetProps regions past the reply", withWords(1, {16384, 100, 4}), "do not fit"},
      {"GetProps wrapping sizes", withWords(1, {0xFFFFFFFF, 1, 8}), "do not fit"},
      {"GetProps len over its region", withWords(1, {64, 65, 4}), "capacity 65"},
      {"GetProps negative len", withWords(1, {64, 0xFFFFFFFF, 4}), "capacity -1"},
      {"GetProps length region under 4", withWords(1, {64, 64, 2}), "capacity 64"},
      {"GetTimeInfo zone over its region", withWords(5, {8, 16, 17}), "time-zone capacity 17"},
      {"GetTimeInfo time region under 8", withWords(5, {4, 64, 64}), "time-zone capacity 64"},
      {"string without its NUL", unterminated, "not terminated"},
      {"string past the buffer", runsPast, "not terminated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    simplayer::clearLogs();
    std::vector<uint8_t> reply;
    uint32_t status = 0;
    onGuest(1, [&](MachineVcpu& v) { status = sendCall(v, 0, c.request, &reply, 64); });
    EXPECT_EQ(status, 2u);
    EXPECT_EQ(reply, std::vector<uint8_t>(64, 0xAB));
    EXPECT_TRUE(logged(XLOG_TAG_HCALL, c.line, XLOG_E)) << simplayer::allLogs(XLOG_TAG_HCALL);
  }
  hcallWaitForTasks();
  std::lock_guard<std::mutex> lock(gRecordMutex);
  EXPECT_TRUE(gRecords.empty());
}

// The zone text never leaves the capacity the guest gave, whatever the host's zone.
TEST_F(HcallTest, TimeZoneIsBoundedByTheGuestsCapacity) {
  hcallSetHandler(HCALL_GET_TIME_INFO, nullptr);  // the player's own handler
  const char* savedTz = getenv("TZ");
  const std::string saved = savedTz ? savedTz : "";
  setenv("TZ", "America/Argentina/Buenos_Aires", 1);
  struct Case {
    int32_t tzlen;
    std::string expected;
  } cases[] = {{64, "America/Argentina/Buenos_Aires"}, {20, "Asia/Calcutta"}, {14, "Asia/Calcutta"}, {10, ""}, {0, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tzlen);
    std::vector<uint8_t> reply;
    uint32_t status = 9;
    onGuest(1, [&](MachineVcpu& v) {
      status = sendCall(v, 1, encode(5, {{'o', 8}, {'o', 64}, {'i', c.tzlen}}), &reply, 80);
    });
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply.data() + 8), strnlen(reinterpret_cast<const char*>(reply.data() + 8), c.tzlen)), c.expected);
    for (int k = c.tzlen; k < 64; ++k) ASSERT_EQ(reply[8 + k], 0xAB) << "byte " << k << " past the capacity";
  }
  if (savedTz) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
}

TEST_F(HcallTest, SecretsInArgumentsNeverReachTheLog) {
  const std::string email = "someone.private@example.org";
  onGuest(1, [&](MachineVcpu& v) {
    std::vector<uint8_t> reply;
    for (uint32_t op : {20u, 21u, 33u, 32u, 18u}) sendCall(v, 0, encode(op, {{'s', 0, email}}), &reply);
    sendCall(v, 0, encode(23, {{'s', 0, email}, {'i', 1}}), &reply);
    sendCall(v, 0, encode(31, {{'i', 1}, {'s', 0, "[\"" + email + "\"]"}}), &reply);
  });
  hcallWaitForTasks();
  const std::string all = simplayer::allLogs(XLOG_TAG_HCALL) + simplayer::allLogs(XLOG_TAG_PLR);
  EXPECT_EQ(all.find("someone.private"), std::string::npos) << all;
  EXPECT_TRUE(logged(XLOG_TAG_HCALL, "hcallOnGoogleLoginCompletedClbk : emailId = xxxxx", XLOG_I));
  EXPECT_TRUE(logged(XLOG_TAG_HCALL, "hcallAvailableFennixAccountsClbk: flag = 1, accountsListJson = xxxxx", XLOG_I));
  EXPECT_TRUE(logged(XLOG_TAG_HCALL, "hcallOnFennixAccountAddedClbk: called", XLOG_I));
  EXPECT_TRUE(logged(XLOG_TAG_HCALL, "hcallSetClipboardTextClbk : is called", XLOG_I));
}

TEST_F(HcallTest, ACallNeverReadsTheBytesOfTheCallBeforeIt) {
  onGuest(1, [&](MachineVcpu& v) {
    std::vector<uint8_t> reply;
    // A long call, then advertising-id calls that are only their header (declaring 8 bytes, then 4).
    sendCall(v, 0, encode(HCALL_ON_APP_UNINSTALLED, {{'s', 0, std::string("com.leftover.package\x01\x1b[2J")}}),
             &reply);
    for (uint8_t declared : {8, 4}) sendCall(v, 0, {HCALL_SET_GOOGLE_AD_ID, 0, 0, 0, declared, 0, 0, 0}, &reply);
  });
  hcallWaitForTasks();
  std::lock_guard<std::mutex> lock(gRecordMutex);
  ASSERT_FALSE(gRecords.empty());
  EXPECT_EQ(gRecords.front().args, "com.leftover.package\x01\x1b[2J|");
  for (size_t k = 1; k < gRecords.size(); ++k) EXPECT_EQ(gRecords[k].args.find("leftover"), std::string::npos);
  const std::string all = simplayer::allLogs(XLOG_TAG_HCALL);
  EXPECT_EQ(all.find("googleAdId = com.leftover"), std::string::npos) << all;
  // Outside text reaches the log with its control bytes escaped.
  EXPECT_TRUE(logged(XLOG_TAG_HCALL, "package = com.leftover.package\\x01\\x1b[2J", XLOG_I)) << all;
  EXPECT_EQ(all.find('\x1b'), std::string::npos);
}

// A guest flooding the log three ways, 20,000 calls each: an unknown opcode (refused by the decoder),
// a call whose argument runs past the request, and a call whose work its handler hands to the GUI
// thread, which logs there. The lines are counted in the log file as the player writes it: together
// they stay within the guest's one budget, whatever time the flood took.
TEST_F(HcallTest, AGuestFloodingTheLogStaysWithinItsBudgetOnEveryThread) {
  static int argc = 1;
  static char name[] = "test_hcall";
  static char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  std::atomic<int> posted{0}, ran{0};
  hcallSetHandler(HCALL_ON_VOLUME_CHANGED, [&](HcallCall&) {
    ++posted;
    plrHandlersPostToMain([&] {
      XLOG_AT(XLOG_TAG_PLR, XLOG_W, "volume work on the GUI thread");
      ++ran;
    });
    return 0;
  });
  const std::string path = lkvtest::makeTempDir("flood") + "/Player.log";
  XlogLogger* table = xlogGetLogger();
  const XlogLogger captured = xlogHooks(table);
  xlogSetHooks(table, {[](int, int level) { return level <= XLOG_I ? 1 : 0; }, &xlogWriteLine});
  ASSERT_EQ(xlogSetLogFile(path), 0);

  const std::vector<uint8_t> unknown = {200, 0, 0, 0, 8, 0, 0, 0};
  const std::vector<uint8_t> runsPast = {HCALL_ON_APP_UNINSTALLED, 0, 0, 0, 8, 0, 0, 0, 0x20, 0x4E, 0, 0};
  const std::vector<uint8_t> volume = encode(HCALL_ON_VOLUME_CHANGED, {{'b', 0}, {'i', 3}});
  constexpr int kCalls = 20000;
  const int64_t started = xtimeSteadyUs();
  int refused = 0;  // volume calls past the worker's queue bound
  onGuest(1, [&](MachineVcpu& v) {
    std::vector<uint8_t> reply;
    for (int k = 0; k < kCalls; ++k) {
      sendCall(v, 0, unknown, &reply, 8);
      sendCall(v, 0, runsPast, &reply, 8);
      refused += sendCall(v, 0, volume, &reply, 8) == 2u;
    }
  });
  hcallWaitForTasks();
  while (plrMainQueueCounts().all > 0) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  const int64_t seconds = (xtimeSteadyUs() - started) / 1000000 + 1;
  xlogSetHooks(table, captured);
  hcallSetHandler(HCALL_ON_VOLUME_CHANGED, nullptr);

  const std::string text = lkvtest::readFile(path);
  const auto count = [&](const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  // The GUI work of one kind of call waits once: a later call's replaces it, the newest running.
  EXPECT_GE(ran.load(), 1);
  EXPECT_LE(ran.load(), kCalls);
  EXPECT_EQ(posted.load() + refused, kCalls);
  // Each kind was logged.
  EXPECT_GT(count("invalid opcode: 200"), 0u);
  EXPECT_GT(count("not terminated"), 0u);
  EXPECT_GT(count("volume work on the GUI thread"), 0u);
  // The budget: its first lines and one more per refill step of the time taken, each line at most
  // preceded by the one that counts those left out before it.
  const size_t budget = 2 * (kXlogLimitSourceLines + seconds * 1000000 / kXlogLimitSourceRefillUs);
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_LE(lines, budget) << seconds << " s";
  EXPECT_LT(lines, static_cast<size_t>(kCalls) / 4) << seconds << " s";
}

// Slow deferred calls repeated while the worker is held: as many wait as the bound allows, the rest
// are refused as failed calls (reply untouched, a W line), and the worker takes calls again once free.
TEST_F(HcallTest, DeferredCallsPastTheQueueBoundAreRefused) {
  for (const uint32_t op : {HCALL_ON_APP_INSTALLED, HCALL_START_EXPORT_FILES, HCALL_ON_CUSTOM_APP_ORIENTATION_COMPLETED}) {
    SCOPED_TRACE(op);
    simplayer::clearLogs();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> ran{0};
    hcallSetHandler(op, [&ran, released](HcallCall&) {
      released.wait();
      ++ran;
      return 0;
    });
    constexpr size_t kExtra = 5;
    std::vector<uint32_t> statuses;
    std::vector<std::vector<uint8_t>> replies;
    onGuest(1, [&](MachineVcpu& v) {
      for (size_t k = 0; k < kHcallQueueMax + kExtra; ++k) {
        replies.emplace_back();
        statuses.push_back(sendCall(v, 0, encode(op, argsFor(op)), &replies.back(), 8));
      }
    });
    for (size_t k = 0; k < statuses.size(); ++k) {
      const bool taken = k < kHcallQueueMax;
      EXPECT_EQ(statuses[k], taken ? 0u : 2u) << k;
      if (!taken) EXPECT_EQ(replies[k], std::vector<uint8_t>(8, 0xAB)) << k;
    }
    EXPECT_TRUE(logged(XLOG_TAG_HCALL, std::string(hcallGetName(op)) + " given up: too much guest-call work waits",
                       XLOG_W))
        << simplayer::allLogs(XLOG_TAG_HCALL);
    release.set_value();
    hcallWaitForTasks();
    EXPECT_EQ(ran.load(), static_cast<int>(kHcallQueueMax));
    // Drained: the next call is taken again.
    uint32_t status = 99;
    std::vector<uint8_t> reply;
    onGuest(1, [&](MachineVcpu& v) { status = sendCall(v, 0, encode(op, argsFor(op)), &reply, 8); });
    EXPECT_EQ(status, 0u);
    hcallWaitForTasks();
    EXPECT_EQ(ran.load(), static_cast<int>(kHcallQueueMax) + 1);
    hcallSetHandler(op, nullptr);
  }
}

TEST_F(HcallTest, AnOversizedAdvertisingIdIsRefusedAndLaterCommitsStillWrite) {
  hcallSetHandler(HCALL_SET_GOOGLE_AD_ID, nullptr);  // the player's own handler
  confAddInstance("Pie64");
  ASSERT_EQ(confSetCurrentInstance("Pie64"), 0);
  const std::string uuid = "38400000-8cf0-11bd-b23e-10b96e40000d";
  onGuest(1, [&](MachineVcpu& v) {
    std::vector<uint8_t> reply;
    sendCall(v, 0, encode(HCALL_SET_GOOGLE_AD_ID, {{'s', 0, std::string(4060, 'x')}}), &reply);
  });
  EXPECT_TRUE(logged(XLOG_TAG_HCALL, "refused an advertising id of 4060 bytes", XLOG_E));
  EXPECT_EQ(confGetInstanceString("android_google_ad_id"), "");
  // The next change commits, and a real id is taken.
  ASSERT_EQ(confSetString("lkv.locale", "fr"), 0);
  EXPECT_EQ(confCommit(), 0);
  onGuest(1, [&](MachineVcpu& v) {
    std::vector<uint8_t> reply;
    sendCall(v, 0, encode(HCALL_SET_GOOGLE_AD_ID, {{'s', 0, uuid}}), &reply);
  });
  EXPECT_EQ(confGetInstanceString("android_google_ad_id"), uuid);
  EXPECT_FALSE(confIsModified());
}

TEST(HcallUrl, OnlyHttpAndHttpsAreOpened) {
  struct Case {
    const char* url;
    bool open;
  } cases[] = {
      {"https://example.org/a?b=c", true}, {"http://example.org", true},  {"HTTPS://example.org", true},
      {"file:///etc/passwd", false},       {"javascript:alert(1)", false}, {"smb://host/share", false},
      {"/usr/bin/xterm", false},           {"", false},                    {"https://", false},
      {"ftp://example.org", false},
  };
  for (const Case& c : cases) EXPECT_EQ(hcallIsOpenableUrl(c.url), c.open) << c.url;
  simplayer::captureLogs();
  HcallCall call;
  call.s[0] = "file:///etc/passwd";
  EXPECT_EQ(hcallGetDefaultHandler(HCALL_OPEN_URL)(call), 0);
  EXPECT_TRUE(logged(XLOG_TAG_HCALL, "refused a URL", XLOG_W));
}

// Call 53 starts the services program named in the registry only from the install directory, with
// the guest's URL as one argument that no shell ever reads.
TEST(HcallWallet, ServicesProgramOnlyFromTheInstallDirectoryWithAnArgumentVector) {
  simplayer::captureLogs();
  const std::string install = lkvtest::makeTempDir("install");
  const std::string outside = lkvtest::makeTempDir("outside");
  const std::string out = install + "/args.txt";
  const std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + out + "'\n";
  for (const std::string& dir : {install, outside}) {
    lkvtest::writeFile(dir + "/services", script);
    std::filesystem::permissions(dir + "/services", std::filesystem::perms::owner_all);
  }
  xplSetInstallDir(install);
  const std::string url = "https://pay.example.org/?a=1;touch /tmp/x $(id) `id`";
  HcallCall call;
  call.s[0] = url;
  HcallHandler wallet = hcallGetDefaultHandler(HCALL_ON_WALLET_MESSAGE);

  for (const std::string& run : {outside + "/services", install + "/../" + std::filesystem::path(outside).filename().string() + "/services",
                                 install + "/missing"}) {
    SCOPED_TRACE(run);
    ASSERT_TRUE(xregSetString(HKEY_CURRENT_USER, "Software\\LarkvaleServices", "Run", run));
    simplayer::clearLogs();
    wallet(call);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_TRUE(logged(XLOG_TAG_HCALL, "nothing started", XLOG_W));
  }

  ASSERT_TRUE(xregSetString(HKEY_CURRENT_USER, "Software\\LarkvaleServices", "Run", install + "/services"));
  wallet(call);
  for (int k = 0; k < 200 && lkvtest::readFile(out).empty(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(lkvtest::readFile(out), url + "\n");
}

}  // namespace

// The handlers hand each decoded argument, in order and with its type, to the hook the player gave;
// a hook the player left out makes its call answer 0.
TEST(HcallHooks, ArgumentsReachThePlayersHooksInOrder) {
  const std::string conf = lkvtest::makeTempDir("conf") + "/larkvale.conf";
  lkvtest::writeFile(conf, "lkv.create_desktop_shortcuts=\"0\"\n");
  ASSERT_EQ(confInit(conf, false, false), 0);
  static std::string seen;
  HcallPlayerHooks hooks;
  hooks.plrOnAppInstalledHcall = [](const char* p, const char* a, const char* l, int v, const char* vn, const char* i,
                                    const char* s, bool u, bool h, const char* at) {
    seen = fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", p, a, l, v, vn, i, s, u, h, at);
    return 7;
  };
  hooks.plrSetAppConfigDbParamsHcall = [](const char* p, bool m, bool f, const char* c, bool g) {
    seen = fmt::format("{}|{}|{}|{}|{}", p, m, f, c, g);
    return 3;
  };
  hooks.plrOnInstallApkCompletedHcall = [](int st, const char* f, const char* e, const char* a, const char* p) {
    seen = fmt::format("{}|{}|{}|{}|{}", st, f, e, a, p);
    return 4;
  };
  hooks.plrIsAppLaunchAllowed = [](const char* p, bool r) { return std::string(p) == "ok" && r; };
  hcallSetPlayerHooks(hooks);
  struct Case {
    uint32_t opcode;
    std::vector<Arg> args;
    int result;
    std::string seen;
  } cases[] = {
      // The handler of call 13 answers 0 whatever the player's hook says.
      {13,
       {{'s', 0, "pkg"}, {'s', 0, "act"}, {'s', 0, "Label"}, {'i', -5}, {'s', 0, "1.0"}, {'s', 0, "i.png"},
        {'s', 0, "store"}, {'b', 1}, {'b', 0}, {'s', 0, "att"}},
       0,
       "pkg|act|Label|-5|1.0|i.png|store|true|false|att"},
      {22, {{'s', 0, "pkg"}, {'b', 0}, {'b', 1}, {'s', 0, "arrow"}, {'b', 1}}, 3, "pkg|false|true|arrow|true"},
      {38, {{'i', 2}, {'s', 0, "a.apk"}, {'s', 0, ""}, {'s', 0, "id"}, {'s', 0, "pkg"}}, 4, "2|a.apk||id|pkg"},
      {24, {{'s', 0, "ok"}, {'b', 1}}, 1, ""},
      {24, {{'s', 0, "ok"}, {'b', 0}}, 0, ""},
      // Hooks left out.
      {10, {{'s', 0, "pkg"}, {'s', 0, "act"}, {'s', 0, "caller"}}, 0, ""},
      {41, {{'i', 0}}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opcode);
    seen.clear();
    HcallCall call;
    for (size_t k = 0; k < c.args.size(); ++k) {
      call.i[k] = c.args[k].i;
      call.s[k] = c.args[k].s;
    }
    EXPECT_EQ(hcallGetDefaultHandler(c.opcode)(call), c.result);
    EXPECT_EQ(seen, c.seen);
  }
  hcallSetPlayerHooks({});
  HcallCall call;
  call.s[0] = "ok";
  call.i[1] = 1;
  EXPECT_EQ(hcallGetDefaultHandler(HCALL_IS_APP_LAUNCH_ALLOWED)(call), 0);
  plrHcallRegisterHandlers();
}

// The advertising id reaches the file on its own: an edit the user has not saved stays pending.
TEST(HcallConf, AdvertisingIdIsCommittedWithoutOtherPendingEdits) {
  const std::string conf = lkvtest::makeTempDir("conf") + "/larkvale.conf";
  lkvtest::writeFile(conf, "lkv.locale=\"de\"\nlkv.instance.Pie64.dpi=\"240\"\n");
  ASSERT_EQ(confInit(conf, false, false), 0);
  ASSERT_EQ(confSetCurrentInstance("Pie64"), 0);
  confSetString("lkv.locale", "fr");
  EXPECT_EQ(hcallSetGoogleAdIdClbk("ad-42"), 0);
  const std::string text = lkvtest::readFile(conf);
  EXPECT_NE(text.find("lkv.instance.Pie64.android_google_ad_id=\"ad-42\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("lkv.locale=\"de\"\n"), std::string::npos) << text;
  EXPECT_TRUE(confIsPropModified("lkv.locale"));
  confDiscard();
}
