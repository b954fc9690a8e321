// Shared fixture of the macro module's tests: recording fakes of the input mapping runtime, the guest
// input channel, the mirror senders and the player's hooks, a manual clock and a data folder.
#pragma once

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <fmt/format.h>

#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mns/mns.h"

#include "conf/conf.h"
#include "ipc/ipc.h"
#include "mns/mns_context.h"
#include "mns/mns_metadata_file.h"
#include "mns/mns_sync.h"
#include "utl/utl.h"
#include "test_support.h"
#include "xpl/xpl.h"

namespace mnstest {

// The file of a macro of the macro folder.
inline std::string macroFile(const std::string& name) { return mnsMacroFolder() + "/" + name + ".json"; }

using Calls = std::vector<std::string>;

inline std::mutex& callsMutex() {
  static std::mutex m;
  return m;
}
inline Calls& calls() {
  static Calls c;
  return c;
}
inline void record(std::string call) {
  std::lock_guard<std::mutex> lock(callsMutex());
  calls().push_back(std::move(call));
}
inline Calls taken() {
  std::lock_guard<std::mutex> lock(callsMutex());
  Calls out;
  out.swap(calls());
  return out;
}
// The instance a fake sender's connection leads to ("A" for a bare name, "Pie64_1" for its player's server).
inline std::string peerOf(const IpcClient* client) {
  static const std::string probe = utlGetObjectName("plr_@");
  static const size_t at = probe.find('@');
  const std::string& name = client->serverName;
  const size_t rest = probe.size() - at - 1;
  if (name.size() <= probe.size() - 1 || name.compare(0, at, probe, 0, at) != 0 ||
      name.compare(name.size() - rest, rest, probe, at + 1, rest) != 0)
    return name;
  return name.substr(at, name.size() - at - rest);
}
// Sends that fail, by instance (the fake mirror senders answer -1 for them).
inline std::set<std::string>& failingPeers() {
  static std::set<std::string> peers;
  return peers;
}
inline int sent(const IpcClient* client, const std::string& what) {
  const std::string peer = peerOf(client);
  bool fail;
  {
    std::lock_guard<std::mutex> lock(callsMutex());
    fail = failingPeers().count(peer) != 0;
  }
  record(peer + ": " + what);
  return fail ? -1 : 0;
}
// What was sent and performed once every sync sender is idle: what this instance performed first, in
// order, then each peer's messages in the order that peer got them (peers by name).
inline Calls settled() {
  EXPECT_TRUE(mnsSyncWaitIdle(30000));
  Calls all = taken(), out;
  std::set<std::string> peers;
  for (const std::string& c : all) {
    const size_t colon = c.find(": ");
    if (colon == std::string::npos || c.find('(') < colon) out.push_back(c);
    else peers.insert(c.substr(0, colon));
  }
  for (const std::string& peer : peers)
    for (const std::string& c : all)
      if (c.rfind(peer + ": ", 0) == 0) out.push_back(c);
  return out;
}

// The compact JSON text of an event or record object.
inline std::string compact(const QJsonObject& o) {
  return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}
inline QJsonObject parseObject(const std::string& text) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

// The configuration of the test program with the current instance Pie64 and three others, made once;
// its file's path.
inline const std::string& confPath() {
  static const std::string path = [] {
    const std::string file = lkvtest::makeTempDir("conf") + "/larkvale.conf";
    lkvtest::writeFile(file, "lkv.instance.Pie64.display_name=\"Pie64\"\n"
                             "lkv.instance.Pie64_1.display_name=\"Farm 1\"\n"
                             "lkv.instance.Pie64_2.display_name=\"Farm 2\"\n"
                             "lkv.instance.Pie64_3.display_name=\"Farm 3\"\n");
    return confInit(file, false, false) == 0 && confSetCurrentInstance("Pie64") == 0 ? file : std::string();
  }();
  return path;
}

// The test configuration in use and an empty macro folder; false when the configuration failed.
inline bool freshMacroFolder() {
  std::filesystem::remove_all(mnsMacroFolder());
  std::filesystem::create_directories(mnsMacroFolder());
  return !confPath().empty();
}

class MnsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static const std::string dataDir = [] {
      const std::string dir = lkvtest::makeTempDir("data");
      xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale_" LKV_EDITION, "UserDefinedDir", dir);
      return dir;
    }();
    (void)dataDir;
  }

  void SetUp() override {
    saved_ = mnsServices();
    MnsServices& s = mnsServices();
    s.imapHandleKeyEvent = [](uint32_t action, uint32_t key, uint16_t mods) {
      record(fmt::format("imapKey({}, {}, {})", action, key, mods));
      return 0;
    };
    s.imapHandleReplayedKeyEvent = [](uint32_t action, uint32_t key, uint16_t mods) {
      record(fmt::format("replayedKey({}, {}, {})", action, key, mods));
      return 0;
    };
    s.imapHandleHostMouseEvent = [](uint32_t type, const UiMousePoint* p, int32_t delta) {
      record(fmt::format("imapHostMouse({}, {}, {}, {})", type, p->xPercent, p->yPercent, delta));
      return 0;
    };
    s.imapHandleEventMouse = [](int32_t src, uint32_t type, float x, float y, int32_t delta) {
      record(fmt::format("imapAutoMouse({}, {}, {}, {}, {})", src, type, x, y, delta));
      return 0;
    };
    s.inpSendText = [](const std::string& text) {
      record("inpSendText(" + text + ")");
      return 0;
    };
    s.syncKeyEvent = [](IpcClient* t, int key, bool down) { return sent(t, fmt::format("key({}, {})", key, down)); };
    s.syncMouseEvent = [](IpcClient* t, int type, double x, double y, int delta) {
      return sent(t, fmt::format("mouse({}, {}, {}, {})", type, x, y, delta));
    };
    s.syncImeEvent = [](IpcClient* t, const char* text) { return sent(t, fmt::format("ime({})", text)); };
    s.syncUiEvent = [](IpcClient* t, int code) { return sent(t, fmt::format("ui({})", code)); };
    s.syncUiVolumeEvent = [](IpcClient* t, bool mute, int level, int max) {
      return sent(t, fmt::format("volume({}, {}, {})", mute, level, max));
    };
    // The player's hooks re-enter the module as the player does: a volume step sets the volume through
    // the volume hook, the shake operation presses and releases the shake key through the shake hook.
    MnsPlayerHooks hooks;
    hooks.injectUiEvent = [](uint32_t code) {
      record(fmt::format("injectUiEvent({})", code));
      if (code == 3) mnsOnUiVolumeSetEvent(false, 8, 15);
      if (code == 5) {
        mnsOnUiShakeEvent(1);
        mnsOnUiShakeEvent(2);
      }
    };
    hooks.setGuestVolume = [](bool muted, uint32_t level, uint32_t max) {
      record(fmt::format("setGuestVolume({}, {}, {})", muted, level, max));
    };
    hooks.releaseMirroredInput = [] { record("releaseMirroredInput()"); };
    mnsSetPlayerHooks(hooks);
    xtimeSetClock(&clock_);
    taken();
  }

  void TearDown() override {
    MnsContext& ctx = mnsCtx();
    {
      std::lock_guard<std::mutex> lock(ctx.mutex);
      ctx.macroState = kMnsStopped;
      ctx.syncState = kMnsSyncNone;
      ctx.syncSource.clear();
      ctx.syncInstances.clear();
      ctx.runningInstances.clear();
      for (const auto& target : ctx.syncTargets) target->close(true);
      ctx.syncTargets.clear();
      ctx.currentMacro.reset();
      ctx.leftButtonHeld = false;
    }
    mnsSyncWaitIdle(30000);
    mnsSetPlayerHooks({});
    // The notice thread reads the services table while it tells other instances of a change.
    EXPECT_TRUE(mnsWaitPeerNotices(30000));
    mnsServices() = saved_;
    {
      std::lock_guard<std::mutex> lock(callsMutex());
      failingPeers().clear();
    }
    xtimeSetClock(nullptr);
  }

  // Sets the macro and sync states; a recording starts now; sync targets "A" and "B".
  void setStates(uint32_t macroState, uint32_t syncState) {
    MnsContext& ctx = mnsCtx();
    std::lock_guard<std::mutex> lock(ctx.mutex);
    if (macroState == kMnsRecording || macroState == kMnsRecordingPaused) {
      mnsRecordingStartLocked(ctx, std::make_unique<MnsMacro>());
      if (macroState == kMnsRecordingPaused) mnsRecordingPauseLocked(ctx);
    } else {
      ctx.currentMacro.reset();
      ctx.macroState = macroState;
    }
    ctx.syncState = syncState;
    for (const auto& target : ctx.syncTargets) target->close(true);
    ctx.syncTargets.clear();
    for (const char* name : {"A", "B"})
      ctx.syncTargets.push_back(std::make_shared<MnsSyncTarget>(name, std::shared_ptr<IpcClient>(new IpcClient{name}), nullptr));
  }

  // The recording's events as compact JSON texts.
  static Calls recorded() {
    MnsContext& ctx = mnsCtx();
    std::lock_guard<std::mutex> lock(ctx.mutex);
    Calls out;
    if (ctx.currentMacro)
      for (const auto& e : ctx.currentMacro->events) out.push_back(compact(e->toJson()));
    return out;
  }

  XtimeManualClock clock_{xtimeSecToUs(1700000000), xtimeSecToUs(100)};

 private:
  MnsServices saved_{};
};

// Another instance holding the machine-wide lock of the metadata file and the macro names, from a
// thread of its own (the lock belongs to the thread that took it), until release() or the end.
class OtherInstanceHoldsMetaDataLock {
 public:
  OtherInstanceHoldsMetaDataLock() {
    std::promise<void> locked;
    std::future<void> taken = locked.get_future();
    holder_ = std::thread([this, &locked] {
      XmutexNamed other;
      other.init(utlGetObjectName("mns_metadata"));
      other.lock();
      locked.set_value();
      release_.get_future().wait();
      other.unlock();
    });
    taken.wait();
  }
  ~OtherInstanceHoldsMetaDataLock() { release(); }
  void release() {
    if (!holder_.joinable()) return;
    release_.set_value();
    holder_.join();
  }

 private:
  std::promise<void> release_;
  std::thread holder_;
};

}  // namespace mnstest
