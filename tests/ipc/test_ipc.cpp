#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>

#include "ipc_test_util.h"
#include "plr/client/plr_client.h"
#include "resident_memory.h"
#include "sanitizer_slowdown.h"
#include "half_sent_flood.h"
#include "test_support.h"
#include "utl/utl.h"
#include "xpl/xlog_limit.h"

using namespace ipctest;

bool ipcFuzzCheckOne(const uint8_t* data, size_t size);

namespace {

RpcValue I(int v) { RpcValue r; r.i = v; return r; }
RpcValue D(double v) { RpcValue r; r.d = v; return r; }
RpcValue S(const char* v) { RpcValue r; r.s = v; return r; }

std::vector<uint8_t> cat(std::vector<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---------------------------------------------------------------------------------------------------
// Framing alone

struct FrameCase {
  const char* what;
  std::vector<uint8_t> stream;
  std::vector<size_t> pieces;  // sizes of the reads; the rest arrives in one last read
  bool keep;                   // connection still open at the end
  std::vector<uint32_t> packetLens;
  std::vector<uint32_t> outLens;
};

TEST(IpcFrame, FramesPacketsWhateverTheReads) {
  RpcValue one[] = {I(7)};
  const auto p16 = packet(2014, 0, "i", one);
  RpcValue strs[] = {S("store"), S("query")};
  const auto p2006 = packet(2006, 0, "ss", strs);
  const std::vector<FrameCase> cases = {
      {"one packet in one read", p16, {}, true, {16}, {0}},
      {"header in two reads, then the argument", p16, {5, 7}, true, {16}, {0}},
      {"byte by byte", p2006, std::vector<size_t>(p2006.size(), 1), true, {uint32_t(p2006.size())}, {0}},
      {"two packets in one read", cat({p16, p2006}), {}, true, {16, uint32_t(p2006.size())}, {0, 0}},
      {"bare header with a reply", header(2001, 12, 8), {}, true, {12}, {8}},
      {"packetLen 0", header(2017, 0, 0), {}, false, {}, {}},
      {"packetLen 11", header(2017, 11, 0), {}, false, {}, {}},
      {"packetLen above the bound", header(2017, kIpcMaxPacketLen + 1, 0), {}, false, {}, {}},
      {"reply above the bound", header(2001, 12, kIpcMaxReplyLen + 1), {}, false, {}, {}},
      {"good packet, then a bad header: the packet still counts", cat({p16, header(1, 3, 0), p16}), {}, false, {16}, {0}},
      {"largest packet header accepted, body pending", header(2013, kIpcMaxPacketLen, 0), {}, true, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IpcFrameState state;
    std::vector<uint32_t> lens, outs;
    bool keep = true;
    size_t pos = 0;
    auto feed = [&](size_t n) {
      if (!keep) return;
      keep = ipcFrameFeed(state, c.stream.data() + pos, n, "t", [&](const uint8_t* p, uint32_t len, uint32_t out) {
        (void)p;
        lens.push_back(len);
        outs.push_back(out);
        return true;
      });
      pos += n;
    };
    for (size_t n : c.pieces) feed(n);
    feed(c.stream.size() - pos);
    EXPECT_EQ(keep, c.keep);
    EXPECT_EQ(lens, c.packetLens);
    EXPECT_EQ(outs, c.outLens);
  }
}

TEST(IpcFrame, RefusedPacketClosesAndStopsReading) {
  RpcValue one[] = {I(1)};
  const auto p = cat({packet(2014, 0, "i", one), packet(2014, 0, "i", one)});
  IpcFrameState state;
  int calls = 0;
  EXPECT_FALSE(ipcFrameFeed(state, p.data(), p.size(), "t", [&](const uint8_t*, uint32_t, uint32_t) {
    ++calls;
    return false;
  }));
  EXPECT_EQ(calls, 1);
}

TEST(IpcFuzz, SeedCorpusReplays) {
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(LKV_IPC_CORPUS_DIR)) {
    const std::string data = lkvtest::readFile(entry.path());
    SCOPED_TRACE(entry.path().string());
    EXPECT_TRUE(ipcFuzzCheckOne(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    ++files;
  }
  EXPECT_GT(files, 0);
}

// ---------------------------------------------------------------------------------------------------
// Encoders and the request decoder

TEST(PlrClient, GoldenPackets) {
  RpcValue t[] = {I(1)};
  EXPECT_EQ(packet(2000, 0, "b", t), (std::vector<uint8_t>{0xd0, 0x07, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(header(2001, 12, 8), (std::vector<uint8_t>{0xd1, 0x07, 0, 0, 0x0c, 0, 0, 0, 8, 0, 0, 0}));
  for (uint32_t op = kPlrRpcFirst; op <= kPlrRpcLast; ++op) {
    const PlrRequestInfo* info = plrGetRequestInfo(op);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->opcode, op);
    EXPECT_EQ(info->outLen, op == 2001 ? 8u : 0u);
  }
  EXPECT_EQ(plrGetRequestInfo(1999), nullptr);
  EXPECT_EQ(plrGetRequestInfo(2029), nullptr);
  EXPECT_STREQ(plrGetRequestInfo(2012)->signature, "iddi");
  EXPECT_STREQ(plrGetRequestInfo(2010)->signature, "sbss");
  EXPECT_STREQ(plrGetRequestInfo(2020)->signature, "bii");
}

TEST(PlrClient, DecoderRefusesWhatDoesNotFit) {
  Logs::get().capture();
  RpcValue mouse[] = {I(3), D(1.5), D(-2.25), I(-1)};
  auto p = packet(2012, 0, "iddi", mouse);
  ASSERT_EQ(p.size(), 36u);
  PlrRequest r;
  ASSERT_TRUE(plrDecodeRequest(p.data(), 36, &r));
  EXPECT_EQ(r.args[1].d, 1.5);
  EXPECT_EQ(r.args[2].d, -2.25);
  EXPECT_EQ(r.args[3].i, -1);
  EXPECT_FALSE(plrDecodeRequest(p.data(), 35, &r));  // last int32 cut
  EXPECT_FALSE(plrDecodeRequest(p.data(), 7, &r));
  EXPECT_EQ(Logs::get().count(XLOG_E, "invalid bufferLen: 7"), 1);
  auto bad = header(2030, 12, 0);
  EXPECT_FALSE(plrDecodeRequest(bad.data(), 12, &r));
  EXPECT_EQ(Logs::get().count(XLOG_E, "invalid opcode: 2030"), 1);
  // A string whose length runs past the packet, and one without its NUL.
  RpcValue s[] = {S("com.app")};
  auto str = packet(2007, 0, "s", s);
  str[12] = 200;
  EXPECT_FALSE(plrDecodeRequest(str.data(), uint32_t(str.size()), &r));
  str = packet(2007, 0, "s", s);
  str.back() = 'x';
  EXPECT_FALSE(plrDecodeRequest(str.data(), uint32_t(str.size()), &r));
}

// ---------------------------------------------------------------------------------------------------
// Server and client in one process

bool recordDecode(QLocalSocket*, const uint8_t* data, uint32_t length, uint8_t* reply, uint32_t replyLength) {
  PlrRequest request;
  const bool ok = plrDecodeRequest(data, length, &request);
  if (ok) {
    std::lock_guard<std::mutex> lock(Received::get().mutex);
    Received::get().packets.emplace_back(data, data + length);
  }
  if (ok && reply && replyLength >= 8) {
    const uint64_t handle = 0x1122334455667788ull;
    std::memcpy(reply, &handle, 8);
  }
  return ok;
}

class IpcServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    Logs::get().capture();
    ASSERT_EQ(ipcServerInit(&server, name, &recordDecode, plrMaxReplyLen()), 0);
  }
  void TearDown() override { EXPECT_EQ(ipcServerFini(server), 0); }
  IpcServerThread* server = nullptr;
  std::string name = utlGetObjectName("plr_Test");
};

TEST_F(IpcServerTest, EncodersArriveAsTheirBytes) {
  auto client = ipcClientCreate(name);
  plrMnsSyncMouseEventRpc(client.get(), 3, 1.5, -2.25, 120);
  plrInstallApkRpc(client.get(), "/d/a.apk", true, "", "");
  plrOnConfChangedRpc(client.get());
  plrMnsSyncImeEventRpc(client.get(), "secret words");
  plrUpdateEffectRpc(client.get(), "uid1", "tok123");
  ASSERT_TRUE(waitFor([] { return Received::get().size() == 5; }));
  RpcValue mouse[] = {I(3), D(1.5), D(-2.25), I(120)};
  EXPECT_EQ(Received::get().at(0), packet(2012, 0, "iddi", mouse));
  auto apk = Received::get().at(1);
  // Two empty strings at the end: 01 00 00 00 00 twice; the bool true before them.
  ASSERT_EQ(apk.size(), 12u + 13u + 4u + 5u + 5u);
  EXPECT_EQ(std::vector<uint8_t>(apk.end() - 14, apk.end()),
            (std::vector<uint8_t>{1, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(Received::get().at(2), header(2017, 12, 0));
  // Typed text and tokens never reach the log.
  EXPECT_FALSE(Logs::get().any("secret words"));
  EXPECT_FALSE(Logs::get().any("tok123"));
  EXPECT_TRUE(Logs::get().any("plrUpdateEffectRpc(uid1, ***)"));
}

size_t openDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator{}));
}

TEST_F(IpcServerTest, EveryConnectionIsClosedOnBothEndsAfterItsRequest) {
  // Round trips and one-way sends, 200 each: each opens a connection, and both ends close it once
  // the request is done (the client after its caller has its answer).
  auto client = ipcClientCreate(name);
  plrBringToFrontRpc(client.get());  // the client thread and its pipes exist from here on
  const size_t before = openDescriptors(), first = Received::get().size();
  for (int k = 0; k < 200; ++k) {
    ASSERT_EQ(plrBringToFrontRpc(client.get()), 0x1122334455667788ull);
    plrOnConfChangedRpc(client.get());
  }
  ASSERT_TRUE(waitFor([&] { return Received::get().size() - first == 400; }));
  EXPECT_TRUE(waitFor([&] { return openDescriptors() <= before; })) << openDescriptors() << " open, " << before
                                                                   << " before";
}

TEST_F(IpcServerTest, SplitPacketIsDecodedOnceWithItsReply) {
  RpcValue s[] = {S("com.example.app")};
  auto p = packet(2007, 0, "s", s);
  RawClient c(name);
  ASSERT_GE(c.fd, 0);
  ASSERT_TRUE(c.send(std::vector<uint8_t>(p.begin(), p.begin() + 5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_TRUE(c.send(std::vector<uint8_t>(p.begin() + 5, p.begin() + 17)));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(Received::get().size(), 0u);
  ASSERT_TRUE(c.send(std::vector<uint8_t>(p.begin() + 17, p.end())));
  ASSERT_TRUE(waitFor([] { return Received::get().size() == 1; }));
  EXPECT_EQ(Received::get().at(0), p);
  // The bring-to-front header alone, split too: exactly 8 reply bytes come back.
  auto h = header(2001, 12, 8);
  ASSERT_TRUE(c.send(std::vector<uint8_t>(h.begin(), h.begin() + 6)));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(c.send(std::vector<uint8_t>(h.begin() + 6, h.end())));
  EXPECT_EQ(c.recv(8, 2000), (std::vector<uint8_t>{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
  EXPECT_TRUE(c.recv(1, 50).empty());
  EXPECT_EQ(Received::get().size(), 2u);
}

TEST_F(IpcServerTest, BurstOf1000PacketsArrivesWholeAndInOrder) {
  // 2014 requests (one int32) and 2009 requests (a string) interleaved, in one write.
  std::vector<uint8_t> burst;
  for (int k = 0; k < 1000; ++k) {
    if (k % 2) {
      RpcValue v[] = {I(k)};
      auto p = packet(2014, 0, "i", v);
      burst.insert(burst.end(), p.begin(), p.end());
    } else {
      const std::string text = "pkg" + std::to_string(k);
      RpcValue v[] = {S(text.c_str())};
      auto p = packet(2009, 0, "s", v);
      burst.insert(burst.end(), p.begin(), p.end());
    }
  }
  RawClient c(name);
  ASSERT_GE(c.fd, 0);
  ASSERT_TRUE(c.send(burst));
  ASSERT_TRUE(waitFor([] { return Received::get().size() == 1000; }, 10000));
  size_t pos = 0;
  for (size_t k = 0; k < 1000; ++k) {
    auto p = Received::get().at(k);
    ASSERT_EQ(std::memcmp(p.data(), burst.data() + pos, p.size()), 0) << k;
    pos += p.size();
  }
  EXPECT_EQ(pos, burst.size());
}

TEST_F(IpcServerTest, MalformedHeaderClosesOnlyThatConnection) {
  RpcValue v[] = {I(5)};
  const auto good = packet(2014, 0, "i", v);
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> bad = {
      {"packetLen 4", header(2017, 4, 0)},
      {"packetLen 0", header(2017, 0, 0)},
      {"packetLen 16 MiB + 1", header(2017, kIpcMaxPacketLen + 1, 0)},
      {"reply of 4 GiB", header(2001, 12, 0xFFFFFFFF)},
      {"reply above the largest the requests define", header(2001, 12, 9)},
      {"reply of 16 MiB for a 12-byte packet", header(2001, 12, kIpcMaxReplyLen)},
  };
  size_t expected = 0;
  for (const auto& [what, bytes] : bad) {
    SCOPED_TRACE(what);
    RawClient waiting(name);  // another client, mid-packet
    ASSERT_TRUE(waiting.send(std::vector<uint8_t>(good.begin(), good.begin() + 14)));
    RawClient evil(name);
    ASSERT_TRUE(evil.send(bytes));
    bool eof = false;
    evil.recv(1, 2000, &eof);
    EXPECT_TRUE(eof);
    ASSERT_TRUE(waiting.send(std::vector<uint8_t>(good.begin() + 14, good.end())));
    ++expected;
    ASSERT_TRUE(waitFor([&] { return Received::get().size() == expected; }));
    RawClient later(name);
    ASSERT_TRUE(later.send(good));
    ++expected;
    ASSERT_TRUE(waitFor([&] { return Received::get().size() == expected; }));
  }
  EXPECT_GE(Logs::get().count(XLOG_E, "bytesToRead -8 is negative"), 1);
}

TEST_F(IpcServerTest, UndecodablePacketsAreAnsweredWithZerosAndTheConnectionGoesOn) {
  RpcValue v[] = {I(5)};
  const auto good = packet(2014, 0, "i", v);
  RpcValue s[] = {S("abc")};
  auto stringPastEnd = packet(2007, 8, "s", s);
  stringPastEnd[12] = 0x40;
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> undecodable = {
      {"unknown opcode with a reply", header(2999, 12, 8)},
      {"unknown opcode without a reply", header(2999, 12, 0)},
      {"string past the packet", stringPastEnd},
  };
  size_t expected = 0;
  for (const auto& [what, bytes] : undecodable) {
    SCOPED_TRACE(what);
    RawClient c(name);
    ASSERT_TRUE(c.send(cat({bytes, good})));
    const uint32_t outLen = bytes[8];
    if (outLen) {
      EXPECT_EQ(c.recv(outLen, 2000), std::vector<uint8_t>(outLen, 0));
    }
    ++expected;
    ASSERT_TRUE(waitFor([&] { return Received::get().size() == expected; }));
    EXPECT_EQ(Received::get().at(expected - 1), good);
    bool eof = false;
    c.recv(1, 50, &eof);
    EXPECT_FALSE(eof);
  }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kFreedMemorySlack = 320u * 1024u * 1024u;  // the sanitizer keeps freed blocks in quarantine
#else
constexpr size_t kFreedMemorySlack = 32u * 1024u * 1024u;
#endif
constexpr size_t kHeldMemoryFactor = lkvtest::kSanitizerHeldMemoryFactor;

TEST_F(IpcServerTest, PeersThatNeverReadTheirRepliesAreCutOff) {
  signal(SIGPIPE, SIG_IGN);
  const size_t before = lkvtest::residentBytes();
  // Forty 12-byte packets asking for 16 MiB replies each: refused at their header.
  {
    RawClient c(name);
    std::vector<uint8_t> flood;
    for (int k = 0; k < 40; ++k) flood = cat({flood, header(2001, 12, 16u * 1024u * 1024u)});
    c.send(flood);
    bool eof = false;
    c.recv(1, 2000, &eof);
    EXPECT_TRUE(eof);
  }
  // Bring-to-front requests by the hundred thousand, replies never read: cut off once the unread
  // replies pass the bound, long before all were answered.
  RawClient c(name);
  std::vector<uint8_t> flood;
  for (int k = 0; k < 1000; ++k) flood = cat({flood, header(2001, 12, 8)});
  for (int k = 0; k < 100 && c.send(flood); ++k) {
  }
  ASSERT_TRUE(waitFor([] { return Logs::get().count(XLOG_E, "reply bytes unread, closing") == 1; }, 10000));
  bool eof = false;
  while (!eof && !c.recv(1 << 20, 2000, &eof).empty()) {
  }
  EXPECT_TRUE(eof);
  EXPECT_LT(Received::get().size(), 100000u);
  // Generous, for the test's own log capture and a sanitizer's quarantine: forty replies of 16 MiB
  // each would be 640 MiB.
  EXPECT_LT(lkvtest::residentBytes(), before + kHeldMemoryFactor * 256u * 1024u * 1024u);
  // The server still serves.
  RawClient later(name);
  ASSERT_TRUE(later.send(header(2001, 12, 8)));
  EXPECT_EQ(later.recv(8, 2000).size(), 8u);
}

// A closed connection reads as end of file, and stays so.
bool isClosed(const RawClient& c) {
  pollfd p{c.fd, POLLIN, 0};
  char byte;
  return poll(&p, 1, 0) == 1 && ::read(c.fd, &byte, 1) <= 0;
}
size_t countClosed(const std::vector<std::unique_ptr<RawClient>>& clients) {
  size_t n = 0;
  for (auto& c : clients) n += isClosed(*c) ? 1 : 0;
  return n;
}

TEST_F(IpcServerTest, IdleConnectionsGiveWayThenHalfSentOnesButNeverAWholePacket) {
  // No connection times out here, however slowly the machine runs.
  static XtimeManualClock* clock = new XtimeManualClock(xtimeSecToUs(1700000000), 1000000);
  xtimeSetClock(clock);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (size_t k = 0; k < 1100; ++k) {
    idle.push_back(std::make_unique<RawClient>(name));
    ASSERT_GE(idle.back()->fd, 0);
  }
  // A peer holding more connections than the cap does not keep a stop out: the oldest idle ones go.
  RpcValue no[] = {I(0)};
  const auto stop = packet(2000, 0, "i", no);
  {
    RawClient stopper(name);
    ASSERT_TRUE(stopper.send(stop));
    ASSERT_TRUE(waitFor([] { return Received::get().size() == 1; }, 10000));
  }
  EXPECT_EQ(Received::get().at(0), stop);
  EXPECT_TRUE(waitFor([&] { return countClosed(idle) >= idle.size() - kIpcMaxConnections + 1; }));
  EXPECT_EQ(Logs::get().count(XLOG_W, "the oldest idle ones give way"), 1);
  idle.clear();
  ASSERT_TRUE(waitFor([] { return Logs::get().count("AboutToClose cleaning info") >= 1101; }));

  // Connections that each hold a started packet lose it when closed, so they give way only when none is
  // idle, the oldest first; one whose whole packet waits unread never does. Their memory stays bounded.
  const size_t before = lkvtest::residentBytes();
  auto start = header(2013, kIpcMaxPacketLen, 0);
  start.resize(14, 'x');
  std::vector<std::unique_ptr<RawClient>> held;
  for (size_t k = 0; k < kIpcMaxConnections; ++k) {
    held.push_back(std::make_unique<RawClient>(name));
    ASSERT_TRUE(held.back()->send(start));
  }
  ASSERT_TRUE(waitFor([] { return Logs::get().count("New connection received") >= 1100 + 1 + 1024; }));
  // Read in part by now: every one of them holds the start of its packet.
  ASSERT_TRUE(waitFor([] { return Logs::get().count("bufferReadSize = 14") >= 1024; }));
  RpcValue v[] = {I(5)};
  const auto late = packet(2014, 0, "i", v);
  // The first whole packet takes the place of the oldest half-sent connection; once served, its own
  // connection is idle and gives way to the second.
  std::vector<std::unique_ptr<RawClient>> whole;
  for (size_t k = 1; k <= 2; ++k) {
    whole.push_back(std::make_unique<RawClient>(name));
    ASSERT_TRUE(whole.back()->send(late));
    ASSERT_TRUE(waitFor([&] { return Received::get().size() == 1u + k; }, 10000)) << k;
    EXPECT_EQ(Received::get().at(k), late);
  }
  EXPECT_TRUE(waitFor([&] { return countClosed(whole) == 1u; }));
  EXPECT_EQ(countClosed(held), 1u);
  EXPECT_TRUE(isClosed(*held.front()));
  EXPECT_EQ(Logs::get().count(XLOG_W, "the oldest half-sent ones give way"), 1);
  EXPECT_EQ(Logs::get().count(XLOG_W, "the oldest idle ones give way"), 2);
#if defined(__SANITIZE_ADDRESS__)
  // What the server freed meanwhile stays resident in the sanitizer's quarantine.
  const size_t freedSlack = kFreedMemorySlack;
#else
  const size_t freedSlack = 0;
#endif
  EXPECT_LT(lkvtest::residentBytes(), before + kHeldMemoryFactor * 64u * 1024u * 1024u + freedSlack);
  held.clear();
  xtimeSetClock(nullptr);
}

// A connection to the server that waits up to ms while the listen queue is full; -1 when it failed.
int connectWithin(const std::string& name, int ms) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const timeval limit{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", ipcGetSocketPath(name).c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(IpcServer, AStopGetsThroughAPeerThatHoldsHalfSentConnectionsAndReconnects) {
  // A peer keeps 5,000 half-sent connections, far more than the cap (the rest wait in the listen queue),
  // and opens a new one for each the server closes. The time-out never comes: only giving way lets the
  // stop through, a connection at a time, each costing the server little.
  app();
  Logs::get().capture();
  static XtimeManualClock* clock = new XtimeManualClock(xtimeSecToUs(1700000000), 1000000);
  xtimeSetClock(clock);
  const std::string name = utlGetObjectName("plr_HalfSent");
  IpcServerThread* server = nullptr;
  ASSERT_EQ(ipcServerInit(&server, name, &recordDecode, plrMaxReplyLen()), 0);
  const size_t first = Received::get().size();
  constexpr size_t kHeld = 5000;  // most of them wait in the listen queue
  const auto header5 = header(2013, 4096, 0);
  auto flood = std::make_unique<lkvtest::HalfSentFlood>(ipcGetSocketPath(name), kHeld,
                                                        std::vector<uint8_t>(header5.begin(), header5.begin() + 5));
  ASSERT_TRUE(waitFor([&] { return flood->opened() >= kHeld; }, 30000));
  RpcValue no[] = {I(0)};
  const auto stop = packet(2000, 0, "i", no);
  int stopper = -1;
  for (int k = 0; k < 20 && stopper < 0; ++k) stopper = connectWithin(name, 1000);
  ASSERT_GE(stopper, 0);
  ASSERT_EQ(::send(stopper, stop.data(), stop.size(), MSG_NOSIGNAL), static_cast<ssize_t>(stop.size()));
  EXPECT_TRUE(waitFor([&] { return Received::get().size() > first; }, 20000));
  const int reopened = flood->reopened();
  flood.reset();
  close(stopper);
  EXPECT_EQ(Received::get().size(), first + 1);
  if (Received::get().size() > first) {
    EXPECT_EQ(Received::get().at(first), stop);
  }
  EXPECT_GT(reopened, 0);
  ipcServerFini(server);
  xtimeSetClock(nullptr);
}

TEST(IpcServer, AStopEndsWithinTwoSecondsWhilePeersConnectAndCloseInALoop) {
  // Four processes connect and close at once, as fast as they can: the listener is always ready, so a
  // server that accepts until the queue is empty never looks at its stop.
  app();
  Logs::get().capture();
  const std::string name = utlGetObjectName("plr_ConnectFlood");
  IpcServerThread* server = nullptr;
  ASSERT_EQ(ipcServerInit(&server, name, &recordDecode, plrMaxReplyLen()), 0);
  const std::string path = ipcGetSocketPath(name);
  std::vector<pid_t> peers;
  for (int k = 0; k < 4; ++k) {
    const pid_t pid = fork();
    if (pid == 0) {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
      for (;;) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0) {
          connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
          close(fd);
        }
      }
    }
    ASSERT_GT(pid, 0);
    peers.push_back(pid);
  }
  auto endPeers = [&] {
    for (pid_t pid : peers) kill(pid, SIGKILL);
    for (pid_t pid : peers) waitpid(pid, nullptr, 0);
    peers.clear();
  };
  ASSERT_TRUE(waitFor([] { return Logs::get().count("New connection received") >= 2000; }, 20000)) << "no flood";
  const auto start = std::chrono::steady_clock::now();
  auto stopped = std::async(std::launch::async, [&] { return ipcServerFini(server); });
  const bool inTime = stopped.wait_for(std::chrono::seconds(2 * lkvtest::kSanitizerSlowdown)) == std::future_status::ready;
  const auto took = std::chrono::steady_clock::now() - start;
  endPeers();
  EXPECT_EQ(stopped.get(), 0);
  EXPECT_TRUE(inTime) << "the stop took "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_FALSE(std::filesystem::exists(path));
}

namespace {
std::atomic<int> g_decoded{0};
std::mutex g_allowedMutex;
std::map<int, int> g_allowedByPeer;  // peer pid -> lines allowed
bool limitedDecode(QLocalSocket*, const uint8_t*, uint32_t, uint8_t*, uint32_t) {
  if (ipcServerLogAllowed(2019)) {
    std::lock_guard<std::mutex> lock(g_allowedMutex);
    ++g_allowedByPeer[ipcServerDecodingPeer()];
  }
  ++g_decoded;
  return true;
}
}  // namespace

TEST(IpcServer, RepeatedLinesAreLimitedPerPeer) {
  // Two processes send the same request 200 times each within one window of the steady clock: each
  // gets its few lines, neither uses up the other's.
  app();
  static XtimeManualClock* clock = new XtimeManualClock(xtimeSecToUs(1700000000), 1000000);
  xtimeSetClock(clock);
  const std::string name = utlGetObjectName("plr_Limited");
  IpcServerThread* server = nullptr;
  ASSERT_EQ(ipcServerInit(&server, name, &limitedDecode, plrMaxReplyLen()), 0);
  std::vector<uint8_t> burst;
  for (int k = 0; k < 200; ++k) {
    const auto one = header(2019, 12, 0);
    burst.insert(burst.end(), one.begin(), one.end());
  }
  const pid_t child = fork();
  if (child == 0) {
    RawClient c(name);
    _exit(c.fd >= 0 && c.send(burst) ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  RawClient own(name);
  ASSERT_TRUE(own.send(burst));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(waitFor([] { return g_decoded.load() == 400; }, 20000)) << g_decoded.load();
  {
    std::lock_guard<std::mutex> lock(g_allowedMutex);
    EXPECT_EQ(g_allowedByPeer, (std::map<int, int>{{child, 5}, {getpid(), 5}}));
  }
  // A new window lets lines through again.
  clock->advanceUs(kIpcLogWindowUs);
  ASSERT_TRUE(own.send(header(2019, 12, 0)));
  EXPECT_TRUE(waitFor([] { return g_decoded.load() == 401; }, 20000));
  {
    std::lock_guard<std::mutex> lock(g_allowedMutex);
    EXPECT_EQ(g_allowedByPeer[getpid()], 6);
  }
  ipcServerFini(server);
  xtimeSetClock(nullptr);
}

namespace {
std::atomic<int> g_garbage{0};
bool garbageDecode(QLocalSocket*, const uint8_t*, uint32_t, uint8_t*, uint32_t) {
  XLOG_AT(XLOG_TAG_IPC, XLOG_E, "garbage %d from a peer", g_garbage.fetch_add(1));
  return false;
}
}  // namespace

TEST(IpcServer, EveryLinePeersMakeTheServerWriteIsWithinTheirBudget) {
  // 50 processes each send 100 packets the decoder logs as garbage, then a header the framing refuses:
  // every line they cause, the decoder's and the framing's, is within the budget all peers share. The
  // clock stands still, so only the budget decides.
  app();
  static XtimeManualClock* clock = new XtimeManualClock(xtimeSecToUs(1700000000), 1000000);
  xtimeSetClock(clock);
  const std::string path = lkvtest::makeTempDir("peerlog") + "/Player.log";
  XlogLogger* table = xlogGetLogger();
  const XlogLogger captured = xlogHooks(table);
  xlogSetHooks(table, {[](int, int level) { return level <= XLOG_I ? 1 : 0; }, &xlogWriteLine});
  ASSERT_EQ(xlogSetLogFile(path), 0);
  const std::string name = utlGetObjectName("plr_Garbage");
  IpcServerThread* server = nullptr;
  ASSERT_EQ(ipcServerInit(&server, name, &garbageDecode, plrMaxReplyLen()), 0);
  std::vector<uint8_t> burst;
  for (int k = 0; k < 100; ++k) {
    const auto one = header(1999, 12, 0);
    burst.insert(burst.end(), one.begin(), one.end());
  }
  const auto refused = header(2000, 4, 0);
  burst.insert(burst.end(), refused.begin(), refused.end());
  std::vector<pid_t> children;
  for (int k = 0; k < 50; ++k) {
    const pid_t child = fork();
    if (child == 0) {
      RawClient c(name);
      _exit(c.fd >= 0 && c.send(burst) ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_TRUE(waitFor([] { return g_garbage.load() == 5000; }, 20000)) << g_garbage.load();
  ipcServerFini(server);
  xlogSetHooks(table, captured);
  xtimeSetClock(nullptr);
  const std::string text = lkvtest::readFile(path);
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_LE(lines, 2 * kXlogLimitSourceLines + 8);
  EXPECT_NE(text.find("garbage 0 from a peer"), std::string::npos);
}

TEST_F(IpcServerTest, HalfSentPacketsStayUnderTheTotalCapAndTheirMemoryGoesBack) {
  signal(SIGPIPE, SIG_IGN);
  // Slow senders are not timed out here: only the cap closes connections.
  static XtimeManualClock* clock = new XtimeManualClock(xtimeSecToUs(1700000000), 1000000);
  xtimeSetClock(clock);
  const size_t before = lkvtest::residentBytes();
  // Sixty-four peers each announce a 16 MiB packet and send half of it.
  constexpr size_t kHalf = kIpcMaxPacketLen / 2;
  std::vector<std::unique_ptr<RawClient>> peers;
  std::vector<size_t> sent;
  for (int k = 0; k < 64; ++k) {
    peers.push_back(std::make_unique<RawClient>(name));
    ASSERT_TRUE(peers.back()->send(header(2013, kIpcMaxPacketLen, 0)));
    fcntl(peers.back()->fd, F_SETFL, O_NONBLOCK);
    sent.push_back(0);
  }
  const std::vector<uint8_t> chunk(256 * 1024, 'x');
  size_t peak = 0;
  // Until each peer has sent its half or been cut off: under a sanitizer on a busy machine that takes
  // well over a minute. The time-out only ends a server that stops reading.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  for (bool busy = true; busy && std::chrono::steady_clock::now() < end;) {
    busy = false;
    for (size_t k = 0; k < peers.size(); ++k) {
      if (sent[k] >= kHalf) continue;
      const ssize_t n = ::send(peers[k]->fd, chunk.data(), std::min(chunk.size(), kHalf - sent[k]), MSG_NOSIGNAL);
      if (n > 0) sent[k] += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN) sent[k] = kHalf;  // closed by the server
      busy = true;
    }
    peak = std::max(peak, lkvtest::residentBytes());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Most were cut off, and what the rest hold stays within the cap (64 of them would be 512 MiB). The
  // slack (the read that takes a connection over the cap, blocks freed and still resident) is memory
  // touched too, counted again in the thread sanitizer's shadow like the held bytes.
  ASSERT_TRUE(waitFor([] { return Logs::get().count(XLOG_E, "half-received packets of server") >= 48; }, 10000));
  EXPECT_LT(peak, before + kHeldMemoryFactor * (kIpcMaxBufferedBytes + kFreedMemorySlack));
  peers.clear();
  ASSERT_TRUE(waitFor([] { return Logs::get().count("AboutToClose cleaning info") >= 64; }));
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_TRUE(waitFor([&] { return lkvtest::residentBytes() < before + kFreedMemorySlack; }));
#endif
  // The server still serves.
  RawClient later(name);
  ASSERT_TRUE(later.send(header(2001, 12, 8)));
  EXPECT_EQ(later.recv(8, 2000).size(), 8u);
  xtimeSetClock(nullptr);
}

// Holds the server thread inside the decode of a 2017 request until released, so the test can line
// up what the server finds when it next looks.
struct DecodeGate {
  static DecodeGate& get() {
    static DecodeGate g;
    return g;
  }
  void reset() {
    std::lock_guard<std::mutex> lock(mutex);
    held = open = false;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }
  bool waitHeld() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return held; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool open = false;
};

bool gatedDecode(QLocalSocket* socket, const uint8_t* data, uint32_t length, uint8_t* reply, uint32_t replyLength) {
  IpcPacketHeader h;
  if (vmsgGetIpcPacketHeader(data, length, &h) && h.opcode == PLR_RPC_ON_CONF_CHANGED) {
    DecodeGate& g = DecodeGate::get();
    std::unique_lock<std::mutex> lock(g.mutex);
    g.held = true;
    g.changed.notify_all();
    g.changed.wait_for(lock, std::chrono::seconds(10), [&] { return g.open; });
    return true;
  }
  return recordDecode(socket, data, length, reply, replyLength);
}

TEST(IpcServer, EveryOnePacketConnectionIsServedOrRefusedAtItsSender) {
  // While the server is held in a slow decode, a sender makes 6,000 connections of one mirrored key
  // each: they pile up in the listen queue, past the connection cap. None may be dropped unseen.
  app();
  Logs::get().capture();
  const std::string name = utlGetObjectName("plr_Flood");
  IpcServerThread* server = nullptr;
  ASSERT_EQ(ipcServerInit(&server, name, &gatedDecode), 0);
  DecodeGate::get().reset();
  RawClient gate(name);
  ASSERT_TRUE(gate.send(header(PLR_RPC_ON_CONF_CHANGED, 12, 0)));
  ASSERT_TRUE(DecodeGate::get().waitHeld());
  const size_t first = Received::get().size();
  std::atomic<int> attempted{0}, delivered{0};
  std::thread sender([&] {
    RpcValue key[] = {I(30), I(1)};
    const auto p = packet(2011, 0, "ii", key);
    for (int k = 0; k < 6000; ++k, ++attempted) {
      RawClient c(name);
      if (c.fd >= 0 && c.send(p)) ++delivered;
    }
  });
  // Released once the queue is well past the cap (or the sender is stuck on a full queue).
  waitFor([&] { return attempted >= 2000; }, 10000);
  DecodeGate::get().release();
  sender.join();
  EXPECT_GT(delivered.load(), 0);
  EXPECT_TRUE(waitFor([&] { return Received::get().size() - first == static_cast<size_t>(delivered.load()); }, 60000))
      << "delivered " << delivered << ", decoded " << Received::get().size() - first;
  EXPECT_EQ(Received::get().size() - first, static_cast<size_t>(delivered.load()));
  ipcServerFini(server);
}

TEST_F(IpcServerTest, SocketIsPrivateToTheUser) {
  const std::string path = ipcGetSocketPath(name);
  EXPECT_EQ(path, lkvtest::sysRoot() + "/ipc/lkv_plr_Test_zyn");
  struct stat st{};
  ASSERT_EQ(stat((lkvtest::sysRoot() + "/ipc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST(IpcServer, OneSendersPacketsKeepTheirOrderAcrossConnections) {
  // Each packet is its own connection. Connection A is accepted before its bytes come; while the
  // server is busy, A gets its packet and only then does B connect and send. A's packet was sent
  // first and must be decoded first, whether B's connection is read as soon as it is accepted or
  // waits for its turn among the others.
  app();
  Logs::get().capture();
  const std::string name = utlGetObjectName("plr_Order");
  IpcServerThread* server = nullptr;
  ASSERT_EQ(ipcServerInit(&server, name, &gatedDecode), 0);
  DecodeGate::get().reset();
  RawClient a(name);
  ASSERT_GE(a.fd, 0);
  ASSERT_TRUE(waitFor([] { return Logs::get().count("New connection received for server lkv_plr_Order_zyn") == 1; }));
  RawClient gate(name);
  ASSERT_TRUE(gate.send(header(PLR_RPC_ON_CONF_CHANGED, 12, 0)));
  DecodeGate& g = DecodeGate::get();
  {
    std::unique_lock<std::mutex> lock(g.mutex);
    ASSERT_TRUE(g.changed.wait_for(lock, std::chrono::seconds(5), [&] { return g.held; }));
  }
  RpcValue first[] = {I(1)};
  RpcValue second[] = {I(2)};
  ASSERT_TRUE(a.send(packet(2014, 0, "i", first)));
  RawClient b(name);
  ASSERT_TRUE(b.send(packet(2014, 0, "i", second)));
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    g.open = true;
    g.changed.notify_all();
  }
  ASSERT_TRUE(waitFor([] { return Received::get().size() == 2; }));
  EXPECT_EQ(Received::get().at(0), packet(2014, 0, "i", first));
  EXPECT_EQ(Received::get().at(1), packet(2014, 0, "i", second));
  ipcServerFini(server);
}

TEST(IpcServer, APeerThatSendsAndHangsUpWhileTheServerIsBusyIsServedAndClosed) {
  // The connection is accepted before its bytes come. While the server is held in another decode,
  // its peer writes a packet and closes: the server finds the packet and the hang-up at one look, and
  // must decode the one and close on the other at once, not when the time-out comes (the steady
  // clock stands still here, so the time-out never does).
  app();
  Logs::get().capture();
  static XtimeManualClock* clock = new XtimeManualClock(xtimeSecToUs(1700000000), 1000000);
  xtimeSetClock(clock);
  const std::string name = utlGetObjectName("plr_HangUp");
  IpcServerThread* server = nullptr;
  ASSERT_EQ(ipcServerInit(&server, name, &gatedDecode), 0);
  DecodeGate::get().reset();
  const size_t first = Received::get().size();
  const int closedBefore = Logs::get().count("AboutToClose cleaning info");
  auto peer = std::make_unique<RawClient>(name);
  ASSERT_GE(peer->fd, 0);
  ASSERT_TRUE(waitFor([] { return Logs::get().count("New connection received for server lkv_plr_HangUp_zyn") == 1; }));
  RawClient gate(name);
  ASSERT_TRUE(gate.send(header(PLR_RPC_ON_CONF_CHANGED, 12, 0)));
  ASSERT_TRUE(DecodeGate::get().waitHeld());
  RpcValue v[] = {I(7)};
  ASSERT_TRUE(peer->send(packet(2014, 0, "i", v)));
  peer.reset();
  DecodeGate::get().release();
  ASSERT_TRUE(waitFor([&] { return Received::get().size() - first == 1; }));
  EXPECT_EQ(Received::get().at(first), packet(2014, 0, "i", v));
  // The gate's connection is still open: the one closed is the peer's.
  EXPECT_TRUE(waitFor([&] { return Logs::get().count("AboutToClose cleaning info") == closedBefore + 1; }))
      << Logs::get().count("AboutToClose cleaning info") - closedBefore << " closed";
  ipcServerFini(server);
  xtimeSetClock(nullptr);
}

TEST(IpcServer, ConnectionsThatCompleteNoPacketAreClosedAfterTheTimeOut) {
  app();
  Logs::get().capture();
  // The timer thread outlives the test, so the clock does too.
  static XtimeManualClock* clock = new XtimeManualClock(xtimeSecToUs(1700000000), 1000000);
  xtimeSetClock(clock);
  const std::string name = utlGetObjectName("plr_Idle");
  IpcServerThread* server = nullptr;
  ASSERT_EQ(ipcServerInit(&server, name, &recordDecode, plrMaxReplyLen()), 0);
  RpcValue v[] = {I(9)};
  const auto good = packet(2014, 0, "i", v);
  RawClient half(name), idle(name), busy(name);
  ASSERT_TRUE(half.send(std::vector<uint8_t>(good.begin(), good.begin() + 7)));
  ASSERT_TRUE(busy.send(std::vector<uint8_t>(good.begin(), good.begin() + 14)));
  ASSERT_TRUE(waitFor([] { return Logs::get().count("New connection received for server lkv_plr_Idle_zyn") == 3; }));
  clock->advanceUs(kIpcPacketTimeoutUs - 1000000);
  // Just in time: the busy connection completes its packet, which starts its time-out again.
  ASSERT_TRUE(busy.send(std::vector<uint8_t>(good.begin() + 14, good.end())));
  ASSERT_TRUE(waitFor([] { return Received::get().size() == 1; }));
  bool eof = false;
  half.recv(1, 50, &eof);
  EXPECT_FALSE(eof);
  clock->advanceUs(2000000);
  for (RawClient* c : {&half, &idle}) {
    eof = false;
    c->recv(1, 5000, &eof);
    EXPECT_TRUE(eof);
  }
  busy.recv(1, 50, &eof);
  EXPECT_FALSE(eof);
  EXPECT_EQ(Logs::get().count(XLOG_W, "completed no packet within 5 s"), 2);
  clock->advanceUs(kIpcPacketTimeoutUs);
  busy.recv(1, 5000, &eof);
  EXPECT_TRUE(eof);
  ipcServerFini(server);
  xtimeSetClock(nullptr);
}

TEST(IpcServer, StaleSocketIsRemovedByTheOwnerOnly) {
  app();
  Logs::get().capture();
  const std::string name = utlGetObjectName("plr_Crashed");
  const std::string path = ipcGetSocketPath(name);
  // What a crashed owner leaves: a bound socket file nobody listens on.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
  ASSERT_TRUE(std::filesystem::exists(path));
  // Left in place, the file stops a new server: it is never taken over silently.
  EXPECT_DEATH(
      {
        IpcServerThread* s = nullptr;
        ipcServerInit(&s, name, &recordDecode);
      },
      "");
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(ipcRemoveStaleServer(name), 0);
  EXPECT_FALSE(std::filesystem::exists(path));
  IpcServerThread* server = nullptr;
  ASSERT_EQ(ipcServerInit(&server, name, &recordDecode), 0);
  auto client = ipcClientCreate(name);
  plrRefreshXcsRpc(client.get());
  EXPECT_TRUE(waitFor([] { return Received::get().size() == 1; }));
  ipcServerFini(server);
  // Something other than a socket is never removed.
  const std::string other = ipcGetSocketPath("plain");
  lkvtest::writeFile(other, "x");
  EXPECT_EQ(ipcRemoveStaleServer("plain"), -1);
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_EQ(ipcServerFini(nullptr), 0);
}

TEST(IpcClient, NamesThatDoNotFitAPathAreEscapedOrHashed) {
  EXPECT_EQ(ipcGetSocketPath("a/b\\c").substr(lkvtest::sysRoot().size()), "/ipc/a%2Fb%5Cc");
  EXPECT_EQ(ipcGetSocketPath("..").substr(lkvtest::sysRoot().size()), "/ipc/%2E.");
  const std::string longName(200, 'x');
  EXPECT_LE(ipcGetSocketPath(longName).size(), 90u);
  EXPECT_EQ(ipcGetSocketPath(longName), ipcGetSocketPath(longName));
  EXPECT_NE(ipcGetSocketPath(longName), ipcGetSocketPath(longName + "y"));
}

// A listening socket at a server name's path that the test serves by hand.
struct RawListener {
  int fd = -1;
  std::string path;
  explicit RawListener(const std::string& serverName) : path(ipcGetSocketPath(serverName)) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~RawListener() {
    if (fd >= 0) close(fd);
    unlink(path.c_str());
  }
  // The next connection, waited for up to 5 s; -1 when none came.
  int accept() {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 5000) == 1 ? ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  }
};

TEST(IpcClient, KeptConnectionsServeTheirReplyAndGiveWayToAnotherServer) {
  app();
  Logs::get().capture();
  RawListener a(utlGetObjectName("plr_RawA")), b(utlGetObjectName("plr_RawB"));
  ASSERT_GE(a.fd, 0);
  ASSERT_GE(b.fd, 0);
  auto client = ipcClientCreate(utlGetObjectName("plr_RawA"));
  const std::vector<uint8_t> request = header(2001, 12, 8);
  auto sendKept = [&] { return ipcSendToServer(client.get(), request.data(), 12, false); };

  // A reply that arrives in two pieces is read whole, and the read closes the connection.
  ASSERT_EQ(sendKept(), 0);
  RawClient peer(a.accept());
  ASSERT_GE(peer.fd, 0);
  EXPECT_EQ(peer.recv(12, 5000), request);
  ASSERT_TRUE(peer.send({1, 2, 3}));
  uint8_t reply[8];
  auto read = std::async(std::launch::async, [&] { return ipcReadFromServer(client.get(), reply, sizeof reply); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the reader takes the first piece alone
  ASSERT_TRUE(peer.send({4, 5, 6, 7, 8}));
  ASSERT_EQ(read.get(), 0);
  EXPECT_EQ(std::vector<uint8_t>(reply, reply + 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  bool eof = false;
  EXPECT_TRUE(peer.recv(1, 5000, &eof).empty());
  EXPECT_TRUE(eof);

  // Kept open to A, then asked to send to B: A's connection is closed first, B gets the packet.
  ASSERT_EQ(sendKept(), 0);
  RawClient keptA(a.accept());
  ASSERT_GE(keptA.fd, 0);
  EXPECT_EQ(keptA.recv(12, 5000), request);
  ipcClientInit(client.get(), utlGetObjectName("plr_RawB"));
  ASSERT_EQ(ipcSendToServer(client.get(), request.data(), 12, true), 0);
  EXPECT_TRUE(keptA.recv(1, 5000, &eof).empty());
  EXPECT_TRUE(eof);
  EXPECT_TRUE(Logs::get().any("disconnecting from server"));
  RawClient atB(b.accept());
  ASSERT_GE(atB.fd, 0);
  EXPECT_EQ(atB.recv(12, 5000), request);
  // A read with nothing kept open fails at once, zero-filled.
  EXPECT_EQ(ipcReadFromServer(client.get(), reply, sizeof reply), -1);
  EXPECT_EQ(std::vector<uint8_t>(reply, reply + 8), std::vector<uint8_t>(8, 0));
}

// ---------------------------------------------------------------------------------------------------
// Two processes

// A peer that is not running is normal (an instance that is off, or one killed, which left its socket
// file behind with no one listening): the first send that finds it so says it at I, the next ones at D
// only, until a send to it goes through again.
TEST(IpcClient, APeerThatIsNotRunningIsToldOnceNotAtEachSend) {
  app();
  for (const bool socketLeftBehind : {false, true}) {
    SCOPED_TRACE(socketLeftBehind ? "its socket left behind" : "never started");
    Logs::get().capture();
    Logs::get().clear();
    const std::string name = utlGetObjectName(socketLeftBehind ? "plr_Killed" : "plr_NeverStarted");
    RawListener gone(name);
    ASSERT_GE(gone.fd, 0);
    close(gone.fd);
    gone.fd = -1;
    if (!socketLeftBehind) unlink(gone.path.c_str());
    auto client = ipcClientCreate(name);
    for (int i = 0; i < 3; ++i) plrMnsOnAnyMacroChangedRpc(client.get());
    const std::string line =
        "plrMnsOnAnyMacroChangedRpc: ipcSendToServer command failed, opcode = 2018, no server is listening";
    EXPECT_EQ(Logs::get().count(XLOG_I, line), 1);
    EXPECT_EQ(Logs::get().count(XLOG_W, "plrMnsOnAnyMacroChangedRpc"), 0);
    EXPECT_EQ(Logs::get().count(XLOG_E, "plrMnsOnAnyMacroChangedRpc"), 0);
  }
}

TEST(IpcTwoProcess, BringToFrontRoundTripAndGoneServer) {
  app();
  Logs::get().capture();
  Child peer({LKV_IPC_PEER, "plr_Peer", "0x0102030405060708"});
  ASSERT_GT(peer.pid, 0);
  const std::string name = utlGetObjectName("plr_Peer");
  // The peer serves once its socket file is there. Starting it takes seconds on a loaded machine or
  // under a sanitizer, so the wait ends on the file or on the peer's end, the bound only stops a hang.
  bool peerEnded = false;
  ASSERT_TRUE(waitFor(
      [&] {
        peerEnded = waitpid(peer.pid, nullptr, WNOHANG) == peer.pid;
        return peerEnded || std::filesystem::exists(ipcGetSocketPath(name));
      },
      120000));
  if (peerEnded) peer.pid = -1;
  ASSERT_FALSE(peerEnded) << "the peer ended before it served";
  auto client = ipcClientCreate(name);
  EXPECT_EQ(plrBringToFrontRpc(client.get()), 0x0102030405060708ull);
  // The client is reusable: a one-way request and a second round trip on the same object.
  plrLaunchAppRpc(client.get(), "com.example.app");
  EXPECT_EQ(plrBringToFrontRpc(client.get()), 0x0102030405060708ull);
  peer.kill();
  std::filesystem::remove(ipcGetSocketPath(name));  // what the killed owner could not remove
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(plrBringToFrontRpc(client.get()), 0u);
  // Refused at once by the missing socket: the call neither tries to connect for the time-out's
  // length nor waits for a reply.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kIpcWaitMs));
  EXPECT_FALSE(Logs::get().any("cannot connect to server"));
  EXPECT_FALSE(Logs::get().any("Unable to read from server"));
  EXPECT_EQ(Logs::get().count(XLOG_E, "plrBringToFrontRpc: ipcSendToServer command failed, opcode = 2001"), 1);
}

}  // namespace
