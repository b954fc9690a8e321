// The floor of bench/startup.sh's Ready figure: the work the player must do before Ready, done at the
// least it costs outside the player, in one process and at the same time as the player does it.
//   lkv-startup-machine <install folder> <machine description> <log file>
// At once, on a thread of its own, the stand-in machine: the compute-service stand-ins loaded from the
// install folder, then the machine started the way the player's core thread does at the least the
// guest needs: the compute system from the description's "HcsSystem" document, a device host with one
// device, the messaging device, and the start. The device here is a bare one written for this program
// (not the player's): it hands out the channels the guest asks for and answers every call on a "hcal"
// channel at once with an empty reply, so that the guest goes through its boot calls to the one that
// reports its first displayed activity, the call the player's Ready waits for. Meanwhile the main
// thread makes a bare Qt application as the player makes its own (shared GL contexts) and runs its
// event loop. Each of these lines is appended to the log file, with the wall-clock time in seconds:
//   "Application ready at <s>"            the application's event loop runs;
//   "Guest's first call at <s>"           the guest's first call (its properties);
//   "Guest's displayed activity at <s>"   the call Ready waits for;
//   "Floor ready at <s>"                  the later of the application and the displayed activity.
// It runs until it is ended.
#include <dlfcn.h>

#include <QApplication>
#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QTimer>
#include <QUuid>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "guest/guest_msg.h"
#include "hcs/hcs_api.h"

namespace {

constexpr uint32_t kMsiCap = 0x40;
// The shared area: one page of header, the status entries (12 bytes per channel) on the second page,
// then each channel's request and reply buffers.
constexpr uint32_t kMaxChannels = 8;
constexpr uint32_t kBufferBytes = 8192;
constexpr uint32_t kAreaBytes = 2 * 4096 + kMaxChannels * 2 * kBufferBytes;
constexpr uint32_t kStatusDone = 0;
// The guest's call that reports its first displayed activity: the player is Ready when it answers it.
constexpr uint32_t kShownActivityOpcode = 10;
constexpr uint32_t tagOf(const char (&t)[5]) {
  return uint32_t(uint8_t(t[0])) | uint32_t(uint8_t(t[1])) << 8 | uint32_t(uint8_t(t[2])) << 16 |
         uint32_t(uint8_t(t[3])) << 24;
}
constexpr uint32_t kHcalTag = tagOf("hcal");

using Clock = std::chrono::steady_clock;

struct Api {
#define LKV_API_MEMBER(ret, name, args) decltype(&::name) name = nullptr;
  LKV_HCS_CORE_FUNCTIONS(LKV_API_MEMBER)
  LKV_HCS_DEVICE_HOST_FUNCTIONS(LKV_API_MEMBER)
#undef LKV_API_MEMBER
};
Api api;

struct Device {
  std::mutex mutex;
  uint32_t config[64] = {};
  HdvDevice handle = nullptr;
  uint8_t* area = nullptr;
  std::vector<uint32_t> tags;  // by channel id
  Clock::time_point start;
  bool firstCall = false;
  bool shownActivity = false;
};
Device device;

void store(uint32_t offset, uint32_t value) {
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(device.area + offset)).store(value, std::memory_order_release);
}

const char* g_logPath = nullptr;

double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void noteAt(const char* what) {
  if (std::FILE* f = std::fopen(g_logPath, "a")) {
    std::fprintf(f, "%s at %.6f\n", what, wallSeconds());
    std::fclose(f);
  }
}

// The application and the guest's displayed activity: the floor is reached with the second of them.
std::atomic<int> g_sidesDone{0};
void oneSideDone() {
  if (g_sidesDone.fetch_add(1) == 1) noteAt("Floor ready");
}

HcsResult initialize(void*) { return kHcsOk; }
void teardown(void*) {}
HcsResult setConfiguration(void*, uint32_t, const char16_t**) { return kHcsOk; }
HcsResult getDetails(void*, HdvPciPnpId* pnp, uint32_t count, uint32_t* bars) {
  *pnp = HdvPciPnpId{kGuestMsgVendor, kGuestMsgDevice, 0, 0, 0x80, 0x08, kGuestMsgVendor, 0xFFFF};
  for (uint32_t i = 0; i < count; ++i) bars[i] = 0;
  bars[0] = 0xFFFFF000u;  // BAR 0: a 4 KiB register window, 64-bit: BAR 1 is its upper half
  bars[1] = 0xFFFFFFFFu;
  return kHcsOk;
}
HcsResult start(void*) { return kHcsOk; }
void stop(void*) {}
HcsResult readConfigSpace(void*, uint32_t offset, uint32_t* value) {
  std::lock_guard<std::mutex> lock(device.mutex);
  *value = offset < 252 ? device.config[offset / 4] : 0;
  return kHcsOk;
}
HcsResult writeConfigSpace(void*, uint32_t offset, uint32_t value) {
  std::lock_guard<std::mutex> lock(device.mutex);
  if (offset >= 252) return kHcsOk;
  // Command and the capability header keep their set bits, as on the player's devices.
  uint32_t& word = device.config[offset / 4];
  word = offset / 4 == 1 || offset / 4 == kMsiCap / 4 ? word | value : value;
  return kHcsOk;
}
HcsResult readRegister(void*, uint32_t, uint64_t offset, uint64_t length, uint8_t* value) {
  const uint64_t v = offset == kGuestMsgRegShmemSize ? kAreaBytes : 0;
  std::memcpy(value, &v, std::min<uint64_t>(length, sizeof v));
  return kHcsOk;
}
HcsResult writeRegister(void*, uint32_t, uint64_t offset, uint64_t length, const uint8_t* value) {
  uint64_t v = 0;
  std::memcpy(&v, value, std::min<uint64_t>(length, sizeof v));
  std::lock_guard<std::mutex> lock(device.mutex);
  if (offset == kGuestMsgRegShmemAddr) {
    void* host = nullptr;
    if (api.HdvCreateGuestMemoryAperture(device.handle, v, kAreaBytes, 0, &host) < 0) return kHcsFail;
    device.area = static_cast<uint8_t*>(host);
    return kHcsOk;
  }
  if (!device.area) return kHcsFail;
  if (offset == kGuestMsgRegChannelCount) {
    store(0, kMaxChannels);
  } else if (offset == kGuestMsgRegConnect) {
    if (device.tags.size() == kMaxChannels) return kHcsFail;
    const auto cid = static_cast<uint32_t>(device.tags.size());
    device.tags.push_back(static_cast<uint32_t>(v));
    const uint32_t request = 2 * 4096 + cid * 2 * kBufferBytes;
    const uint32_t words[6] = {cid, request, request + kBufferBytes, kBufferBytes, kBufferBytes, 4096 + 12 * cid};
    for (uint32_t k = 0; k < 6; ++k) store(4 + 4 * k, words[k]);
  } else if (offset == kGuestMsgRegRequest && v < device.tags.size()) {
    const auto cid = static_cast<uint32_t>(v);
    if (device.tags[cid] == kHcalTag) {
      uint32_t opcode = 0;
      std::memcpy(&opcode, device.area + 2 * 4096 + cid * 2 * kBufferBytes, sizeof opcode);
      if (!device.firstCall) {
        device.firstCall = true;
        noteAt("Guest's first call");
      }
      if (opcode == kShownActivityOpcode && !device.shownActivity) {
        device.shownActivity = true;
        noteAt("Guest's displayed activity");
        oneSideDone();
      }
    }
    // Answered at once: the reply buffer stays zero, which the guest reads as a success with nothing in it.
    store(4096 + 12 * cid, kStatusDone);
  }
  return kHcsOk;
}

const HdvPciDeviceInterface kInterface = {kHdvPciInterfaceVersion1, initialize, teardown, setConfiguration,
                                          getDetails, start, stop, readConfigSpace, writeConfigSpace,
                                          readRegister, writeRegister};

bool load(const std::string& folder) {
  void* core = dlopen((folder + "/libComputeCore.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  void* host = dlopen((folder + "/libVmDeviceHost.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!core || !host) {
    std::fprintf(stderr, "cannot load the stand-ins: %s\n", dlerror());
    return false;
  }
#define LKV_API_CORE(ret, name, args) api.name = reinterpret_cast<decltype(api.name)>(dlsym(core, #name));
#define LKV_API_HOST(ret, name, args) api.name = reinterpret_cast<decltype(api.name)>(dlsym(host, #name));
  LKV_HCS_CORE_FUNCTIONS(LKV_API_CORE)
  LKV_HCS_DEVICE_HOST_FUNCTIONS(LKV_API_HOST)
#undef LKV_API_CORE
#undef LKV_API_HOST
  return true;
}

bool check(HcsResult r, const char* what) {
  if (r >= 0) return true;
  std::fprintf(stderr, "%s failed: 0x%08x\n", what, static_cast<uint32_t>(r));
  return false;
}

// One call that completes an operation, and the wait for its result.
template <typename Call>
bool operation(const char* what, Call call) {
  HcsOperation op = api.HcsCreateOperation(nullptr, nullptr);
  char16_t* doc = nullptr;
  bool ok = check(call(op), what) && check(api.HcsWaitForOperationResult(op, kHcsInfinite, &doc), what);
  std::free(doc);
  api.HcsCloseOperation(op);
  return ok;
}

// The machine's start, as the player's core thread makes it; false when a step failed.
bool startMachine(const std::string& installFolder, const QString& descriptionPath) {
  QFile file(descriptionPath);
  if (!file.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "cannot read %s\n", qPrintable(descriptionPath));
    return false;
  }
  const QJsonObject system = QJsonDocument::fromJson(file.readAll()).object().value("HcsSystem").toObject();
  const QString emulator =
      system["VirtualMachine"]["Devices"]["FlexibleIov"]["lkvvmsg"]["EmulatorId"].toString();
  const QUuid uuid(emulator);
  if (system.isEmpty() || uuid.isNull()) {
    std::fprintf(stderr, "%s has no compute system with a messaging device\n", qPrintable(descriptionPath));
    return false;
  }
  HcsGuid guid{uuid.data1, uuid.data2, uuid.data3, {}};
  std::memcpy(guid.data4, uuid.data4, sizeof guid.data4);
  const QString document = QString::fromUtf8(QJsonDocument(system).toJson(QJsonDocument::Compact));
  const auto* text = reinterpret_cast<const char16_t*>(document.utf16());
  if (!load(installFolder)) return false;
  // The configuration space the player's device host gives its devices: a capability list holding one
  // 64-bit MSI capability.
  device.config[0] = kGuestMsgVendor | uint32_t{kGuestMsgDevice} << 16;
  device.config[1] = 0x0010u << 16;
  device.config[2] = 0x80u << 16 | 0x08u << 24;
  device.config[0x34 / 4] = kMsiCap;
  device.config[kMsiCap / 4] = 0x05u | 0x0080u << 16;

  device.start = Clock::now();
  HcsSystem computeSystem = nullptr;
  HdvHost host = nullptr;
  return operation("HcsCreateComputeSystem", [&](HcsOperation op) {
           return api.HcsCreateComputeSystem(u"StartupFloor_zyn", text, op, nullptr, &computeSystem);
         }) &&
         check(api.HdvInitializeDeviceHost(computeSystem, &host), "HdvInitializeDeviceHost") &&
         check(api.HdvCreateDeviceInstance(host, kHdvDeviceTypePci, &guid, &guid, &kInterface, nullptr, &device.handle),
               "HdvCreateDeviceInstance") &&
         operation("HcsStartComputeSystem",
                   [&](HcsOperation op) { return api.HcsStartComputeSystem(computeSystem, op, nullptr); });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <install folder> <machine description> <log file>\n", argv[0]);
    return 2;
  }
  g_logPath = argv[3];
  // The machine needs no interface: it starts before the application object exists.
  const std::string installFolder = argv[1];
  const QString descriptionPath = QString::fromLocal8Bit(argv[2]);
  std::thread([installFolder, descriptionPath] {
    if (!startMachine(installFolder, descriptionPath)) std::_Exit(1);
  }).detach();
  QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
  QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  QTimer::singleShot(0, [] {
    noteAt("Application ready");
    oneSideDone();
  });
  return QApplication::exec();
}
