// libComputeCore.so: compute systems and operations, and the device host behind libVmDeviceHost.so.
// A compute system is a simulated machine (platform/machine) built from its document when it
// starts: memory and processors from the topology, the emulated PCI devices registered through the
// device host, and COM port 0 as the UART at 0x3F8 whose output goes to the port's named pipe. Its
// guest is the program a test set with LkvHcsSetGuestProgram, else the guest agent (platform/guest).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <boost/json.hpp>

#include "guest/guest_agent.h"
#include "hcs/hcs_common.h"
#include "machine/machine.h"
#include "xpl/xpl.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kHcsMaxGuestRamMb = 256;  // the simulated guest needs little; larger sizes are capped
constexpr uint16_t kHcsCom1Base = 0x3F8;

struct HcsSim;

// What an HcsOperation points to. The calls here finish their work first and then let hcsComplete
// set started and done together under mutex. An operation that was not given to such a call keeps
// started false, which lets a wait on it fail at once instead of blocking.
struct HcsOp {
  std::mutex mutex;
  std::condition_variable cond;
  bool started = false;
  bool done = false;
  HcsResult result = kHcsOk;
  std::string document;
  void* context = nullptr;
  HcsOperationCallback callback = nullptr;
  void* system = nullptr;
};

// What an HcsSystem points to. Create and open each make a new one, so several handles can share
// one HcsSim, each with its own event callback. Closing a handle gives up only its own reference
// to the system.
struct HcsHandle {
  std::shared_ptr<HcsSim> sim;
  HcsEventCallback callback = nullptr;
  void* context = nullptr;
};

// An emulated PCI device, as registered by its owner. Both the device host and the closures given
// to the machine hold it by shared pointer, so it can outlive the host; alive then tells those
// closures not to enter the interface any more.
struct HdvDev {
  HcsSim* sim = nullptr;  // valid while the device host lives, which holds the system
  HcsGuid id{};
  const HdvPciDeviceInterface* iface = nullptr;
  void* context = nullptr;
  std::shared_mutex gate;  // callbacks hold it shared; teardown takes it to end them
  bool alive = true;
};

// What an HdvHost points to. Its reference to the system is what keeps the plain sim pointer of
// its devices valid until teardown deletes the host.
struct HdvHostObj {
  std::shared_ptr<HcsSim> sim;
  std::vector<std::shared_ptr<HdvDev>> devices;
};

// One compute system, shared by its handles, the device host, the global map and the threads
// hcsStart launches; whichever lets go last destroys it. The state goes from Created to Running to
// Stopped, or straight from Created to Stopped when the system is terminated before it was
// started.
struct HcsSim {
  std::string id;
  boost::json::value doc;
  std::mutex mutex;
  std::condition_variable cond;
  std::string state = "Created";  // Created, Running, Stopped
  std::atomic<bool> disconnected{false};  // the injected service disconnect: queries fail from then on
  // Null until hcsStart creates it, and for a system reopened from a state file. It stays set
  // after the stop, until the destructor.
  Machine* machine = nullptr;
  int pipeFd = -1;
  std::string pipePath;
  HdvHostObj* host = nullptr;
  boost::json::array devices;  // what the device host paired, for the state file
  std::mutex callbackMutex;    // held while events are delivered and while handles close
  std::vector<HcsHandle*> handles;

  // The machine goes first, since its console closure holds a plain pointer to this object and
  // writes to pipeFd.
  ~HcsSim() {
    if (machine) machineDestroy(machine);
    if (pipeFd >= 0) close(pipeFd);
  }
};

// State shared by the whole process; mutex guards the map as well as the guest program and its
// context.
struct HcsGlobal {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<HcsSim>> systems;  // systems that exist (not stopped)
  LkvHcsGuestProgram program = nullptr;
  void* programContext = nullptr;
};

HcsGlobal& hcsGlobal() {
  static HcsGlobal* g = new HcsGlobal;  // never freed: machine threads may still run at exit
  return *g;
}

std::string hcsSystemPath(const std::string& id) { return hcsStateDir() + "/systems/" + id + ".json"; }

// The id becomes a file name in hcsSystemPath, so a slash or a dot is refused: either could make
// it name something other than a file in the systems folder.
bool hcsValidSystemId(const std::string& id) {
  if (id.empty() || id.size() > 200) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; });
}

// Writes the file through which HcsEnumerateComputeSystems and other processes learn of the
// system. It is written at creation and again once the system runs, when the device records are
// filled in; hcsFinish removes it.
void hcsPersist(HcsSim& sim) {
  boost::json::object o;
  o["Id"] = sim.id;
  const boost::json::value* owner = sim.doc.is_object() ? sim.doc.as_object().if_contains("Owner") : nullptr;
  o["Owner"] = owner && owner->is_string() ? owner->as_string() : boost::json::string();
  o["State"] = sim.state;
  o["Pid"] = static_cast<int64_t>(getpid());
  o["Devices"] = sim.devices;
  hcsWriteJson(hcsSystemPath(sim.id), o);
}

// Stores the outcome, wakes the waiters and runs the callback on the calling thread. The callback
// is copied under the lock but called after its release, because it may well ask for the result,
// which takes the same mutex. A null operation is accepted and ignored, so callers need not check
// for it.
void hcsComplete(HcsOperation operation, HcsResult result, const std::string& document, void* system) {
  auto* op = static_cast<HcsOp*>(operation);
  if (!op) return;
  HcsOperationCallback cb;
  void* ctx;
  {
    std::lock_guard<std::mutex> lock(op->mutex);
    op->started = true;
    op->done = true;
    op->result = result;
    op->document = document;
    op->system = system;
    cb = op->callback;
    ctx = op->context;
  }
  op->cond.notify_all();
  if (cb) cb(operation, ctx);
}

// Follows the keys through nested objects and gives null as soon as one is absent or its parent is
// not an object, so a caller tests one pointer instead of every level. The result points into v
// and holds only as long as v is not changed or destroyed.
const boost::json::value* hcsMember(const boost::json::value& v, std::initializer_list<const char*> path) {
  const boost::json::value* at = &v;
  for (const char* key : path) {
    if (!at->is_object()) return nullptr;
    at = at->as_object().if_contains(key);
    if (!at) return nullptr;
  }
  return at;
}

// A number written as text or with a fraction takes the fallback as well: with a fallback of 256,
// "512" in quotes gives 256.
int64_t hcsMemberInt(const boost::json::value& v, std::initializer_list<const char*> path, int64_t fallback) {
  const boost::json::value* m = hcsMember(v, path);
  return m && m->is_int64() ? m->as_int64() : fallback;
}

// Delivers an event to the registered handles on the calling thread, holding callbackMutex
// throughout. A callback must therefore not close a handle of this system or set its callback, as
// both lock the same non-recursive mutex. In return, once HcsCloseComputeSystem is back, no
// callback of that handle is running or still to come.
void hcsFire(HcsSim& sim, uint32_t type) {
  std::lock_guard<std::mutex> lock(sim.callbackMutex);
  for (HcsHandle* h : sim.handles) {
    if (!h->callback) continue;
    HcsEvent event{type, nullptr, nullptr};
    h->callback(&event, h->context);
  }
}

// The end of a system: the machine is stopped, the pipe closed, the system forgotten and every
// callback told. Runs once, on whichever thread sees the end first.
void hcsFinish(const std::shared_ptr<HcsSim>& sim) {
  {
    std::lock_guard<std::mutex> lock(sim->mutex);
    if (sim->state == "Stopped") return;
  }
  // Called without the mutex, because a console write from the guest takes it too: a stop that
  // waited for such a write would deadlock.
  if (sim->machine) machineStop(sim->machine);
  {
    std::lock_guard<std::mutex> lock(sim->mutex);
    sim->state = "Stopped";
    if (sim->pipeFd >= 0) {
      close(sim->pipeFd);  // the reader sees the end of the console
      sim->pipeFd = -1;
    }
    if (!sim->pipePath.empty()) unlink(sim->pipePath.c_str());
  }
  {
    HcsGlobal& g = hcsGlobal();
    std::lock_guard<std::mutex> lock(g.mutex);
    auto it = g.systems.find(sim->id);
    // The comparison makes sure that only this system's own entry goes, not that of another object
    // registered under the same id.
    if (it != g.systems.end() && it->second == sim) g.systems.erase(it);
  }
  std::error_code ec;
  fs::remove(hcsSystemPath(sim->id), ec);
  // hcsTerminate waits for this. It comes before the event, so a terminate call can return while
  // the exit callbacks are still running.
  sim->cond.notify_all();
  hcsFire(*sim, kHcsEventSystemExited);
}

// "\\.\pipe\NAME" is the FIFO pipes/NAME under the system root; NAME is one path component.
std::string hcsPipePath(const std::string& pipeName) {
  const std::string prefix = "\\\\.\\pipe\\";
  if (pipeName.rfind(prefix, 0) != 0) return "";
  std::string name = pipeName.substr(prefix.size());
  // A separator or a dot name could lead out of the pipes folder. The empty result makes
  // hcsOpenConsolePipe give up quietly, and the system then runs without a console.
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) return "";
  return xplSysRoot() + "/pipes/" + name;
}

// Makes the console FIFO when the system is created rather than when it starts, so a reader can
// attach before the guest prints its first byte. When the document names no usable pipe or the
// FIFO cannot be made, pipeFd stays -1 and hcsAddConsole adds no port.
void hcsOpenConsolePipe(HcsSim& sim) {
  const boost::json::value* pipe = hcsMember(sim.doc, {"VirtualMachine", "Devices", "ComPorts", "0", "NamedPipe"});
  if (!pipe || !pipe->is_string()) return;
  std::string path = hcsPipePath(std::string(pipe->as_string()));
  if (path.empty()) return;
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  // A FIFO left over from an earlier run would make mkfifo fail.
  unlink(path.c_str());
  if (mkfifo(path.c_str(), 0600) != 0) return;
  // Read-write, so the console's reader can open it at any time and the guest never blocks on it.
  sim.pipeFd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  sim.pipePath = path;
}

HcsSim* hcsSimOf(HcsSystem system) { return system ? static_cast<HcsHandle*>(system)->sim.get() : nullptr; }

// Derives the size of a memory BAR from its probe value, whose low four bits are flags. For
// 0xFFFFF000 the inverse is 0xFFF, and adding 1 gives 0x1000 bytes. The inversion is done in 32
// bits and the addition in 64, so a probe with no size bits in its low half, such as 0x0000000C,
// gives 4 GB instead of wrapping to 0.
uint64_t hcsBarSize(uint32_t probe) { return static_cast<uint64_t>(~(probe & ~0xFu)) + 1; }

// Turns the devices registered through the device host into PCI devices of the machine. hcsStart
// runs it after the machine is created and before it is started; each device sees initialize,
// setConfiguration and getDetails in that order, and start only once the machine runs. The first
// failing step ends the loop, and its code becomes the result of the start.
HcsResult hcsBuildDevices(HcsSim& sim) {
  if (!sim.host) return kHcsOk;
  for (const std::shared_ptr<HdvDev>& dev : sim.host->devices) {
    const HdvPciDeviceInterface* f = dev->iface;
    if (HcsResult r = f->initialize(dev->context); r < 0) return r;
    if (HcsResult r = f->setConfiguration(dev->context, 0, nullptr); r < 0) return r;
    HdvPciPnpId pnp{};
    uint32_t probed[kHdvPciBarCount] = {};
    if (HcsResult r = f->getDetails(dev->context, &pnp, kHdvPciBarCount, probed); r < 0) return r;
    MachinePciDevice p;
    p.name = "hdv-" + hcsGuidText(dev->id);
    // The first configuration register has the vendor in its low half and the device in its high
    // half: vendor 0x1234 and device 0x5678 give 0x56781234.
    p.config[0] = pnp.vendorId | (uint32_t{pnp.deviceId} << 16);
    // A 64-bit BAR takes two slots. With probed[0] = 0xFFFFE00C and probed[1] = 0xFFFFFFFF, one
    // BAR with index 0 and size 0x2000 is added and slot 1 is passed over.
    for (uint32_t i = 0; i < kHdvPciBarCount; ++i) {
      // Zero means the BAR is not implemented, and bit 0 marks an I/O port BAR; only memory BARs
      // are passed on to the machine.
      if (probed[i] == 0 || (probed[i] & 1)) continue;
      MachineBar bar;
      bar.index = i;
      bar.kind = MachineBarKind::Trapped;
      bar.size = hcsBarSize(probed[i]);
      p.bars.push_back(bar);
      if (i + 1 < kHdvPciBarCount && probed[i + 1] == 0xFFFFFFFFu) ++i;  // the upper half of this BAR
    }
    // The closures need a reference of their own, because teardown deletes the host and its device
    // list while the machine may still call them.
    std::shared_ptr<HdvDev> d = dev;
    // The closures hold the gate shared, so several accesses can be inside the device at once
    // while teardown waits for all of them. After teardown a configuration read gives 0 and a
    // write does nothing, whereas the memory accesses below report XERR_NODEV.
    p.configRead = [d](uint32_t offset) -> uint32_t {
      std::shared_lock<std::shared_mutex> lock(d->gate);
      uint32_t value = 0;
      if (d->alive) d->iface->readConfigSpace(d->context, offset, &value);
      return value;
    };
    p.configWrite = [d](uint32_t offset, uint32_t value) {
      std::shared_lock<std::shared_mutex> lock(d->gate);
      if (d->alive) d->iface->writeConfigSpace(d->context, offset, value);
    };
    p.read = [d](uint32_t bar, uint64_t offset, void* value, uint32_t size) -> int {
      std::shared_lock<std::shared_mutex> lock(d->gate);
      if (!d->alive) return XERR_NODEV;
      // The device's own failure code is not passed on; a negative result becomes XERR_INVAL.
      return d->iface->readInterceptedMemory(d->context, bar, offset, size, static_cast<uint8_t*>(value)) < 0 ? XERR_INVAL : 0;
    };
    p.write = [d](uint32_t bar, uint64_t offset, const void* value, uint32_t size) -> int {
      std::shared_lock<std::shared_mutex> lock(d->gate);
      if (!d->alive) return XERR_NODEV;
      return d->iface->writeInterceptedMemory(d->context, bar, offset, size, static_cast<const uint8_t*>(value)) < 0
                 ? XERR_INVAL
                 : 0;
    };
    // The machine's reset reaches the device as a stop.
    p.reset = [d] {
      std::shared_lock<std::shared_mutex> lock(d->gate);
      if (d->alive) d->iface->stop(d->context);
    };
    int slot = machineAddPciDevice(sim.machine, std::move(p));
    if (slot < 0) return kHcsInvalidArgument;
    // Kept for the state file, which hcsStart writes once the devices are built.
    boost::json::object rec;
    rec["EmulatorId"] = hcsGuidText(dev->id);
    rec["VendorId"] = pnp.vendorId;
    rec["DeviceId"] = pnp.deviceId;
    rec["Slot"] = slot;
    sim.devices.push_back(rec);
  }
  return kHcsOk;
}

void hcsAddConsole(HcsSim& sim) {
  if (sim.pipeFd < 0) return;
  MachinePortRange com;
  com.name = "com1";
  com.base = kHcsCom1Base;
  com.count = 8;
  // A plain pointer on purpose: the system destroys the machine in its destructor and the machine
  // holds this closure, so a shared pointer would form a cycle and neither would be freed.
  HcsSim* s = &sim;
  com.write = [s](uint16_t port, uint32_t value, uint32_t) -> int {
    // Only the first of the eight ports carries output; writes to the other registers succeed
    // without effect.
    if (port != kHcsCom1Base) return 0;
    uint8_t byte = static_cast<uint8_t>(value);
    // Keeps hcsFinish from closing the descriptor between the check and the write.
    std::lock_guard<std::mutex> lock(s->mutex);
    if (s->pipeFd >= 0 && write(s->pipeFd, &byte, 1) < 0) {
      // A full pipe loses the byte, as a UART without flow control does.
    }
    return 0;
  };
  // Port 0x3FD reports ready each time, so a guest that polls before sending a byte does not wait.
  // Its data-ready bit stays clear, so the guest sees no input.
  com.read = [](uint16_t port, uint32_t* value, uint32_t) -> int {
    *value = port == kHcsCom1Base + 5 ? 0x60 : 0;  // line status: transmitter empty
    return 0;
  };
  machineAddPortRange(sim.machine, std::move(com));
}

// Builds the machine from the document, starts it and sets its guest going. The console and the
// devices are added before machineStart, the devices' own start follows it, and the state file is
// written only after the state is Running. The call returns while the guest runs; from then on a
// detached thread watches for the end.
HcsResult hcsStart(const std::shared_ptr<HcsSim>& sim) {
  {
    std::lock_guard<std::mutex> lock(sim->mutex);
    // Refuses a second start, a start after the end, and a start of a system reopened from its
    // state file, which is already marked Running.
    if (sim->state != "Created" || sim->machine) return kHcsInvalidState;
  }
  MachineConfig config;
  config.name = sim->id;
  // The floor of 16 is applied while the value is still signed, since a negative size would become
  // huge as unsigned. So -5 and 8 both give 16 MB, and 2048 is capped to 256 MB, which the shift
  // turns into 268435456 bytes.
  uint64_t mb = static_cast<uint64_t>(std::max<int64_t>(16, hcsMemberInt(sim->doc, {"VirtualMachine", "ComputeTopology", "Memory", "SizeInMB"}, 256)));
  config.ramBytes = std::min(mb, kHcsMaxGuestRamMb) << 20;
  config.vcpuCount = static_cast<int>(hcsMemberInt(sim->doc, {"VirtualMachine", "ComputeTopology", "Processor", "Count"}, 2));
  sim->machine = machineCreate(config);
  if (!sim->machine) return kHcsFail;
  hcsAddConsole(*sim);
  if (HcsResult r = hcsBuildDevices(*sim); r < 0) return r;
  if (machineStart(sim->machine) != 0) return kHcsFail;
  if (sim->host) {
    for (const auto& dev : sim->host->devices) dev->iface->start(dev->context);
  }
  {
    std::lock_guard<std::mutex> lock(sim->mutex);
    sim->state = "Running";
  }
  hcsPersist(*sim);
  // Copied under the lock, so a later LkvHcsSetGuestProgram affects only systems started after it.
  LkvHcsGuestProgram program;
  void* context;
  {
    HcsGlobal& g = hcsGlobal();
    std::lock_guard<std::mutex> lock(g.mutex);
    program = g.program;
    context = g.programContext;
  }
  if (program) {
    machineRunGuest(sim->machine, 0, [program, context](MachineVcpu& vcpu) { program(&vcpu, context); });
  } else {
    // Without a test's own guest the machine runs the guest agent, steered by LKV_GUEST_SCENARIO and
    // LKV_GUEST_LOG; a scenario that cannot be read leaves the machine idle.
    GuestAgentOptions options = guestAgentOptionsFromEnv();
    // The folder shared with the guest, where the guest puts the files it hands to the host.
    if (const boost::json::value* shares = hcsMember(sim->doc, {"VirtualMachine", "Devices", "Plan9", "Shares"});
        shares && shares->is_array()) {
      for (const boost::json::value& share : shares->as_array()) {
        const boost::json::object* o = share.if_object();
        const boost::json::value* name = o ? o->if_contains("Name") : nullptr;
        const boost::json::value* path = o ? o->if_contains("Path") : nullptr;
        // Shares with other names are skipped; if several have this name, the last one counts.
        if (name && path && path->is_string() && *name == "LkvSharedFolder")
          options.sharedFolder = xfileSysPath(std::string(path->as_string()));
      }
    }
    // The data disk's folder: the guest's settings live beside its data, one set per instance.
    if (const boost::json::value* data =
            hcsMember(sim->doc, {"VirtualMachine", "Devices", "Scsi", "Boot Disk Controller", "Attachments", "1", "Path"});
        data && data->is_string())
      options.dataFolder = std::filesystem::path(xfileSysPath(std::string(data->as_string()))).parent_path().string();
    // The instance the machine is of: the compute system's owner, "<instance>_" + the edition.
    if (const boost::json::value* owner = hcsMember(sim->doc, {"Owner"}); owner && owner->is_string()) {
      std::string name(owner->as_string());
      const std::string suffix = "_" LKV_EDITION;
      // Cuts the edition off the owner: if the suffix were "_x", the owner "box_x" would give
      // "box". An owner that is nothing but the suffix stays whole, as the size must be greater,
      // so the name does not become empty.
      if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        name.resize(name.size() - suffix.size());
      options.instance = name;
    }
    guestAgentStart(sim->machine, options);
  }
  const int64_t exitAfter = hcsFaultNumber("exitAfterMs");
  // Turns the machine's power-off into the end of the system. hcsTerminate depends on this thread,
  // as it merely powers the machine off and waits for the Stopped state set in hcsFinish. The
  // thread is not joined, so it captures sim by value to keep the system alive until it is done.
  std::thread([sim, exitAfter] {
    xthrSetName("vm-power-watch");
    if (machineWaitPowerOff(sim->machine, exitAfter >= 0 ? static_cast<int>(exitAfter) : -1) != 0) {
      machinePowerOff(sim->machine);  // the injected early exit
    }
    hcsFinish(sim);
  }).detach();
  const int64_t disconnectAfter = hcsFaultNumber("disconnectAfterMs");
  // The fault is absent at -1; 0 is a real delay and disconnects right away.
  if (disconnectAfter >= 0) {
    std::thread([sim, disconnectAfter] {
      xthrSetName("vm-disconnect");
      std::this_thread::sleep_for(std::chrono::milliseconds(disconnectAfter));
      // Set before the event goes out, so a callback that queries the properties already sees the
      // failure. The machine itself keeps running.
      sim->disconnected = true;
      hcsFire(*sim, kHcsEventServiceDisconnect);
    }).detach();
  }
  return kHcsOk;
}

// Ends the system: a running machine is powered off and its end awaited; a created one or one left
// by an earlier process just ends.
void hcsTerminate(const std::shared_ptr<HcsSim>& sim) {
  Machine* m;
  {
    std::lock_guard<std::mutex> lock(sim->mutex);
    m = sim->machine;
  }
  if (m) {
    machinePowerOff(m);
    std::unique_lock<std::mutex> lock(sim->mutex);
    // If the system has already stopped the condition holds at once, so terminating it again does
    // not hang.
    sim->cond.wait(lock, [&] { return sim->state == "Stopped"; });
    return;
  }
  hcsFinish(sim);
}

// Builds the answer to a property query. The basic members are there for any query, while Memory,
// Statistics and GuestConnection are added only when PropertyTypes names them, and unknown names
// are skipped. An empty or malformed query is no error and gives just the basic members.
std::string hcsProperties(HcsSim& sim, const std::string& query) {
  boost::json::object o;
  o["Id"] = sim.id;
  o["SystemType"] = "VirtualMachine";
  o["RuntimeOsType"] = "Linux";
  {
    std::lock_guard<std::mutex> lock(sim.mutex);
    o["State"] = sim.state;
  }
  boost::system::error_code ec;
  boost::json::value q = boost::json::parse(query, ec);
  const boost::json::value* types = !ec ? hcsMember(q, {"PropertyTypes"}) : nullptr;
  if (types && types->is_array()) {
    for (const auto& t : types->as_array()) {
      if (!t.is_string()) continue;
      if (t.as_string() == "Memory") {
        boost::json::object mem;
        // 256 for each MB is the count of 4 KB pages, so 512 MB gives 131072. The size is the one
        // in the document, not the capped size the simulated machine received.
        mem["VirtualMachineMemory"] = boost::json::object{
            {"AssignedMemory", hcsMemberInt(sim.doc, {"VirtualMachine", "ComputeTopology", "Memory", "SizeInMB"}, 0) * 256}};
        o["Memory"] = mem;
      } else if (t.as_string() == "Statistics") {
        o["Statistics"] = boost::json::object{{"Timestamp", static_cast<int64_t>(std::time(nullptr))}};
      } else if (t.as_string() == "GuestConnection") {
        o["GuestConnection"] = boost::json::object{{"ProtocolVersion", 0}};
      }
    }
  }
  return hcsSerialize(o);
}

}  // namespace

// ---- Device host, exported to libVmDeviceHost.so under LkvHcsDev* names ------------------------

extern "C" {

// Ties a new device host to the system. It has to come before the system is started, because
// hcsBuildDevices looks for the host only then; a system without one starts with no emulated
// devices.
HcsResult LkvHcsDevInitializeDeviceHost(HcsSystem computeSystem, HdvHost* host) {
  if (!computeSystem || !host) return kHcsInvalidArgument;
  if (HcsResult f = hcsInjectedFailure("HdvInitializeDeviceHost")) return f;
  auto* obj = new HdvHostObj;
  obj->sim = static_cast<HcsHandle*>(computeSystem)->sim;
  std::lock_guard<std::mutex> lock(obj->sim->mutex);
  obj->sim->host = obj;
  *host = obj;
  return kHcsOk;
}

// Cuts the devices off from the guest and deletes the host. Each gate is taken exclusively to
// clear alive and released before the device's own teardown, so no guest access is inside the
// device by then. It must not be called from a guest access callback, which holds the gate shared
// and would wait for itself. The device handles are not to be used afterwards.
HcsResult LkvHcsDevTeardownDeviceHost(HdvHost host) {
  auto* obj = static_cast<HdvHostObj*>(host);
  if (!obj) return kHcsInvalidArgument;
  for (const auto& dev : obj->devices) {
    {
      std::unique_lock<std::shared_mutex> lock(dev->gate);  // waits for callbacks in flight
      dev->alive = false;
    }
    dev->iface->teardown(dev->context);
  }
  {
    std::lock_guard<std::mutex> lock(obj->sim->mutex);
    // Another host may have been set for the system since; its link is then left in place.
    if (obj->sim->host == obj) obj->sim->host = nullptr;
  }
  delete obj;
  return kHcsOk;
}

// Records a device for hcsBuildDevices to use at start; none of its functions is called yet. The
// interface pointer and the context are stored as given, so both must stay valid until the host is
// torn down. Once the system has left the Created state, new devices are refused.
HcsResult LkvHcsDevCreateDeviceInstance(HdvHost host, uint32_t deviceType, const HcsGuid* deviceClassId,
                                        const HcsGuid* deviceInstanceId, const void* deviceInterface,
                                        void* deviceContext, HdvDevice* deviceHandle) {
  auto* obj = static_cast<HdvHostObj*>(host);
  if (!obj || !deviceClassId || !deviceInstanceId || !deviceInterface || !deviceHandle) return kHcsInvalidArgument;
  if (HcsResult f = hcsInjectedFailure("HdvCreateDeviceInstance")) return f;
  const auto* iface = static_cast<const HdvPciDeviceInterface*>(deviceInterface);
  if (deviceType != kHdvDeviceTypePci || iface->version != kHdvPciInterfaceVersion1) return kHcsInvalidArgument;
  HcsSim& sim = *obj->sim;
  {
    std::lock_guard<std::mutex> lock(sim.mutex);
    if (sim.state != "Created") return kHcsInvalidState;
  }
  // Only a device the system's document announces as flexible I/O can be emulated.
  const std::string wanted = hcsGuidText(*deviceInstanceId);
  bool announced = false;
  const boost::json::value* fiov = hcsMember(sim.doc, {"VirtualMachine", "Devices", "FlexibleIov"});
  if (fiov && fiov->is_object()) {
    for (const auto& member : fiov->as_object()) {
      const boost::json::value* e = hcsMember(member.value(), {"EmulatorId"});
      HcsGuid g{};
      // The document's id is parsed and formatted again before the comparison, so upper-case
      // digits and surrounding braces make no difference.
      if (e && e->is_string() && hcsParseGuid(std::string(e->as_string()), &g) && hcsGuidText(g) == wanted) announced = true;
    }
  }
  if (!announced) return kHcsInvalidArgument;
  auto dev = std::make_shared<HdvDev>();
  dev->sim = &sim;
  dev->id = *deviceInstanceId;
  dev->iface = iface;
  dev->context = deviceContext;
  // The host's list owns the device; the handle given to the caller is a plain pointer into it.
  obj->devices.push_back(dev);
  *deviceHandle = dev.get();
  return kHcsOk;
}

// Raises a message-signalled interrupt in the guest; before the system has a machine there is
// nothing to deliver it to, and the call fails.
HcsResult LkvHcsDevDeliverGuestInterrupt(HdvDevice device, uint64_t msiAddress, uint32_t msiData) {
  auto* dev = static_cast<HdvDev*>(device);
  if (!dev || !dev->alive || !dev->sim->machine) return kHcsInvalidState;
  machineDeliverMsi(dev->sim->machine, msiAddress, msiData);
  return kHcsOk;
}

// Lends the device a host pointer to guest memory, which goes back through
// LkvHcsDevDestroyGuestMemoryAperture. It works only once the system has a machine, and the
// unnamed argument is ignored.
HcsResult LkvHcsDevCreateGuestMemoryAperture(HdvDevice device, uint64_t gpa, uint32_t byteCount, int32_t,
                                             void** mappedAddress) {
  auto* dev = static_cast<HdvDev*>(device);
  if (!dev || !mappedAddress) return kHcsInvalidArgument;
  if (!dev->sim->machine) return kHcsInvalidState;
  void* host = machineMapGuestMemory(dev->sim->machine, gpa, byteCount);
  if (!host) return kHcsInvalidArgument;
  *mappedAddress = host;
  return kHcsOk;
}

HcsResult LkvHcsDevDestroyGuestMemoryAperture(HdvDevice device, void* mappedAddress) {
  auto* dev = static_cast<HdvDev*>(device);
  if (!dev || !dev->sim->machine) return kHcsInvalidArgument;
  return machineUnmapGuestMemory(dev->sim->machine, mappedAddress) == 0 ? kHcsOk : kHcsInvalidArgument;
}

// Maps the range just for the length of the copy. A range that cannot be mapped is refused before
// a byte is moved, so a failed call leaves both sides unchanged.
HcsResult LkvHcsDevCopyGuestMemory(HdvDevice device, uint64_t gpa, uint32_t byteCount, uint8_t* buffer, bool toGuest) {
  auto* dev = static_cast<HdvDev*>(device);
  if (!dev || !buffer || !dev->sim->machine) return kHcsInvalidArgument;
  void* host = machineMapGuestMemory(dev->sim->machine, gpa, byteCount);
  if (!host) return kHcsInvalidArgument;
  if (toGuest) {
    std::memcpy(host, buffer, byteCount);
  } else {
    std::memcpy(buffer, host, byteCount);
  }
  machineUnmapGuestMemory(dev->sim->machine, host);
  return kHcsOk;
}

// ---- Test hook ---------------------------------------------------------------------------------

void LkvHcsSetGuestProgram(LkvHcsGuestProgram program, void* context) {
  HcsGlobal& g = hcsGlobal();
  std::lock_guard<std::mutex> lock(g.mutex);
  g.program = program;
  g.programContext = context;
}

// ---- Operations --------------------------------------------------------------------------------

HcsOperation HcsCreateOperation(void* context, HcsOperationCallback callback) {
  // There is no result code to return here, so whichever code is injected shows up as a null
  // operation.
  if (hcsInjectedFailure("HcsCreateOperation")) return nullptr;
  auto* op = new HcsOp;
  op->context = context;
  op->callback = callback;
  return op;
}

// Nobody may still be waiting on the operation, since its mutex and condition go with it.
void HcsCloseOperation(HcsOperation operation) { delete static_cast<HcsOp*>(operation); }

void* HcsGetOperationContext(HcsOperation operation) {
  return operation ? static_cast<HcsOp*>(operation)->context : nullptr;
}

HcsResult HcsSetOperationContext(HcsOperation operation, void* context) {
  if (!operation) return kHcsInvalidArgument;
  static_cast<HcsOp*>(operation)->context = context;
  return kHcsOk;
}

// Null until hcsComplete has recorded a handle.
HcsSystem HcsGetComputeSystemFromOperation(HcsOperation operation) {
  return operation ? static_cast<HcsOp*>(operation)->system : nullptr;
}

void* HcsGetProcessFromOperation(HcsOperation) { return nullptr; }
uint32_t HcsGetOperationType(HcsOperation) { return 0; }
// The address serves as the id, so it is unique only among operations open at the same time.
uint64_t HcsGetOperationId(HcsOperation operation) { return reinterpret_cast<uintptr_t>(operation); }

// Returns either an error of the wait itself or the result stored by hcsComplete, so a failed
// start shows up here. Each successful wait hands back a fresh copy of the document, and the
// caller frees each one.
HcsResult HcsWaitForOperationResult(HcsOperation operation, uint32_t timeoutMs, char16_t** resultDocument) {
  // Cleared first, so the caller finds null after a timeout, an error or an operation without a
  // document.
  if (resultDocument) *resultDocument = nullptr;
  auto* op = static_cast<HcsOp*>(operation);
  if (!op) return kHcsInvalidArgument;
  std::unique_lock<std::mutex> lock(op->mutex);
  // Nothing would ever wake a wait on an operation that no call has taken.
  if (!op->started) return kHcsInvalidState;
  if (timeoutMs == kHcsInfinite) {
    op->cond.wait(lock, [&] { return op->done; });
  } else if (!op->cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return op->done; })) {
    return kHcsTimeout;
  }
  if (!op->document.empty()) hcsHandBack(resultDocument, op->document);
  return op->result;
}

// The form that does not wait: an unfinished operation gives kHcsInvalidState rather than a
// timeout. The lock is dropped before the call below, which takes the same mutex.
HcsResult HcsGetOperationResult(HcsOperation operation, char16_t** resultDocument) {
  auto* op = static_cast<HcsOp*>(operation);
  if (!op) return kHcsInvalidArgument;
  {
    std::lock_guard<std::mutex> lock(op->mutex);
    if (!op->done) return kHcsInvalidState;
  }
  return HcsWaitForOperationResult(operation, 0, resultDocument);
}

// Operations here have no process, so the process information argument is left unwritten.
HcsResult HcsGetOperationResultAndProcessInfo(HcsOperation operation, void*, char16_t** resultDocument) {
  return HcsGetOperationResult(operation, resultDocument);
}

HcsResult HcsWaitForOperationResultAndProcessInfo(HcsOperation operation, uint32_t timeoutMs, void*,
                                                  char16_t** resultDocument) {
  return HcsWaitForOperationResult(operation, timeoutMs, resultDocument);
}

// Replaces the context given at creation as well. A callback set after completion is not called,
// as hcsComplete takes its copy at that moment.
HcsResult HcsSetOperationCallback(HcsOperation operation, void* context, HcsOperationCallback callback) {
  auto* op = static_cast<HcsOp*>(operation);
  if (!op) return kHcsInvalidArgument;
  std::lock_guard<std::mutex> lock(op->mutex);
  op->context = context;
  op->callback = callback;
  return kHcsOk;
}

HcsResult HcsCancelOperation(HcsOperation) { return kHcsNotImplemented; }

// ---- Compute systems ---------------------------------------------------------------------------

HcsResult HcsCreateComputeSystem(const char16_t* id, const char16_t* configuration, HcsOperation operation,
                                 const void*, HcsSystem* computeSystem) {
  if (!id || !configuration || !computeSystem) return kHcsInvalidArgument;
  if (HcsResult f = hcsInjectedFailure("HcsCreateComputeSystem")) return f;
  const std::string name = hcsText(id);
  if (!hcsValidSystemId(name)) return kHcsInvalidArgument;
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(hcsText(configuration), ec);
  if (ec || !doc.is_object()) return kHcsInvalidArgument;
  HcsGlobal& g = hcsGlobal();
  std::shared_ptr<HcsSim> sim;
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    // The file is checked as well as the map, because it alone remains when an earlier process
    // ended without terminating its system. The lock is held until the insert, so two creations of
    // one id cannot both pass.
    if (g.systems.count(name) || fs::exists(hcsSystemPath(name))) return kHcsSystemAlreadyExists;
    sim = std::make_shared<HcsSim>();
    sim->id = name;
    sim->doc = std::move(doc);
    g.systems[name] = sim;
  }
  hcsOpenConsolePipe(*sim);
  hcsPersist(*sim);
  auto* handle = new HcsHandle{sim};
  *computeSystem = handle;
  // The handle has already been stored for the caller, so a callback run from here can use it.
  hcsComplete(operation, kHcsOk, "", handle);
  return kHcsOk;
}

// Gives a new handle to a system of this process, or to one known only by its state file.
HcsResult HcsOpenComputeSystem(const char16_t* id, uint32_t, HcsSystem* computeSystem) {
  if (!id || !computeSystem) return kHcsInvalidArgument;
  if (HcsResult f = hcsInjectedFailure("HcsOpenComputeSystem")) return f;
  const std::string name = hcsText(id);
  if (!hcsValidSystemId(name)) return kHcsInvalidArgument;
  HcsGlobal& g = hcsGlobal();
  std::lock_guard<std::mutex> lock(g.mutex);
  auto it = g.systems.find(name);
  std::shared_ptr<HcsSim> sim;
  if (it != g.systems.end()) {
    sim = it->second;
  } else {
    boost::json::value left = hcsReadJson(hcsSystemPath(name));
    if (!left.is_object()) return kHcsSystemNotFound;
    // Left by a process that ended: it exists until someone terminates it.
    sim = std::make_shared<HcsSim>();
    sim->id = name;
    // The state file does not hold the configuration, so the system gets an empty one and no
    // machine. Terminating it therefore goes straight to hcsFinish, which removes the file.
    sim->doc = boost::json::object{};
    sim->state = "Running";
    g.systems[name] = sim;
  }
  *computeSystem = new HcsHandle{sim};
  return kHcsOk;
}

// Takes the handle off the event list before deleting it, waiting for a delivery in progress. The
// system itself goes on, held by the global map until it ends.
void HcsCloseComputeSystem(HcsSystem computeSystem) {
  auto* handle = static_cast<HcsHandle*>(computeSystem);
  if (!handle) return;
  {
    std::lock_guard<std::mutex> lock(handle->sim->callbackMutex);
    auto& list = handle->sim->handles;
    list.erase(std::remove(list.begin(), list.end(), handle), list.end());
  }
  // Comes after the block above because it may drop the last reference, which destroys the system
  // together with the mutex locked there.
  delete handle;
}

// A start that fails is reported through the operation: the call still returns kHcsOk, and the
// wait gives the failing code and an error record. Only a null handle or an injected fault is
// returned directly.
HcsResult HcsStartComputeSystem(HcsSystem computeSystem, HcsOperation operation, const char16_t*) {
  if (!computeSystem) return kHcsInvalidArgument;
  if (HcsResult f = hcsInjectedFailure("HcsStartComputeSystem")) return f;
  HcsResult r = hcsStart(static_cast<HcsHandle*>(computeSystem)->sim);
  hcsComplete(operation, r, r < 0 ? hcsErrorRecord(r, "start failed") : "", computeSystem);
  return kHcsOk;
}

// The guest gets no chance to shut down in order; this is a plain terminate, and a fault injected
// for HcsTerminateComputeSystem hits it too.
HcsResult HcsShutDownComputeSystem(HcsSystem computeSystem, HcsOperation operation, const char16_t* options) {
  return HcsTerminateComputeSystem(computeSystem, operation, options);
}

// Returns only after the system has stopped, so the operation is already complete by then.
HcsResult HcsTerminateComputeSystem(HcsSystem computeSystem, HcsOperation operation, const char16_t*) {
  if (!computeSystem) return kHcsInvalidArgument;
  if (HcsResult f = hcsInjectedFailure("HcsTerminateComputeSystem")) return f;
  hcsTerminate(static_cast<HcsHandle*>(computeSystem)->sim);
  hcsComplete(operation, kHcsOk, "", computeSystem);
  return kHcsOk;
}

// This call and the four below leave the operation untouched, so waiting on a fresh one gives
// kHcsInvalidState.
HcsResult HcsCrashComputeSystem(HcsSystem, HcsOperation, const char16_t*) { return kHcsNotImplemented; }
HcsResult HcsPauseComputeSystem(HcsSystem, HcsOperation, const char16_t*) { return kHcsNotImplemented; }
HcsResult HcsResumeComputeSystem(HcsSystem, HcsOperation, const char16_t*) { return kHcsNotImplemented; }
HcsResult HcsSaveComputeSystem(HcsSystem, HcsOperation, const char16_t*) { return kHcsNotImplemented; }
HcsResult HcsModifyComputeSystem(HcsSystem, HcsOperation, const char16_t*, void*) { return kHcsNotImplemented; }

HcsResult HcsGetComputeSystemProperties(HcsSystem computeSystem, HcsOperation operation, const char16_t* propertyQuery) {
  if (!computeSystem) return kHcsInvalidArgument;
  if (HcsResult f = hcsInjectedFailure("HcsGetComputeSystemProperties")) return f;
  // After an injected disconnect the call itself fails and the operation is not completed.
  if (hcsSimOf(computeSystem)->disconnected) return kHcsFail;
  hcsComplete(operation, kHcsOk, hcsProperties(*hcsSimOf(computeSystem), hcsText(propertyQuery)), computeSystem);
  return kHcsOk;
}

// A handle has one callback, and a later call replaces it. Null keeps the handle listed, but
// hcsFire passes over it.
HcsResult HcsSetComputeSystemCallback(HcsSystem computeSystem, uint32_t, void* context, HcsEventCallback callback) {
  auto* handle = static_cast<HcsHandle*>(computeSystem);
  if (!handle) return kHcsInvalidArgument;
  std::lock_guard<std::mutex> lock(handle->sim->callbackMutex);
  handle->callback = callback;
  handle->context = context;
  auto& list = handle->sim->handles;
  // Listed once however often the callback is set; a second entry would deliver each event twice.
  if (std::find(list.begin(), list.end(), handle) == list.end()) list.push_back(handle);
  return kHcsOk;
}

// Lists the state files rather than the map, so systems of other processes appear too; the query
// is ignored. The file vm1.json gives the id "vm1", and a missing folder gives an empty list
// because the error goes to ec instead of being thrown.
HcsResult HcsEnumerateComputeSystems(const char16_t*, HcsOperation operation) {
  boost::json::array list;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(hcsStateDir() + "/systems", ec)) {
    list.push_back(boost::json::object{{"Id", e.path().stem().string()}});
  }
  hcsComplete(operation, kHcsOk, hcsSerialize(list), nullptr);
  return kHcsOk;
}

}  // extern "C"
