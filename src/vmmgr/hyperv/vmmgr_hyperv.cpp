// The Hyper-V back end: loading the compute-service functions, opening a machine, the start
// sequence (network, endpoint, compute system, device host), waiting for the end and the guest
// console reader.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <thread>

#include <boost/json.hpp>

#include "conf/conf.h"
#include "utl/utl.h"
#include "vmmgr/hyperv/vmmgr_hyperv_internal.h"

static constexpr int kLogTag = XLOG_TAG_VMMGR;

namespace {

// Compared with the InternalPort of the endpoint's NAT policies to find the matching external
// port.
constexpr int kAdbGuestPort = 5555;

// An operation that is closed on every way out of a step.
struct VmmgrHypervOperation {
  // Null when creation failed, and then nothing is closed.
  HcsOperation op = nullptr;
  ~VmmgrHypervOperation() {
    if (op) vmmgrHypervApi().HcsCloseOperation(op);
  }
};

// A document the platform handed back, freed on every way out.
struct VmmgrHypervDoc {
  char16_t* text = nullptr;
  ~VmmgrHypervDoc() { reset(); }
  void reset() {
    std::free(text);
    text = nullptr;
  }
  // Frees the text of the previous call before lending the pointer out again, so one object can
  // serve several calls in a row without leaking.
  char16_t** out() {
    reset();
    return &text;
  }
  std::string utf8() const { return vmmgrHypervText(text); }
};

// Negative results are failures; zero and positive ones are success. Codes such as "not found"
// that a step can recover from are compared by value as well.
bool vmmgrHypervFailed(HcsResult r) { return r < 0; }

// A function the table could not resolve is never called: the start fails instead.
template <typename Fn>
Fn vmmgrHypervNeed(Fn fn, const char* name, const char* step) {
  if (!fn) {
    XLOGF_E("{}: {} is not available", step, name);
    XPL_THROW(VmmgrMachineStartFailed());
  }
  return fn;
}
// Fetches the table entry and passes its own name along for the log line. It throws when the entry
// is null, so it belongs to the start steps; stop, waitForFinish and the destructor test the
// pointers themselves and skip the call instead.
#define VMMGR_HYPERV_CALL(name) vmmgrHypervNeed(vmmgrHypervApi().name, #name, __func__)

std::u16string vmmgrHypervWide(const boost::json::value& v) { return xstrUtf8ToWide(boost::json::serialize(v)); }

// Closing a handle before it is replaced must not disturb the thread's last error.
template <typename Fn>
void vmmgrHypervKeepErrno(Fn fn) {
  // Saved before fn runs, since the close call inside it may set errno.
  int saved = errno;
  fn();
  errno = saved;
}

void vmmgrHypervOnSystemEvent(HcsEvent* event, void* context) {
  if (!event || !context) return;
  // An exit and a lost service both count as the end, because after a disconnect no exit event can
  // be relied on. The context is the machine that waitForFinish registered.
  if (event->type == kHcsEventSystemExited || event->type == kHcsEventServiceDisconnect) {
    static_cast<VmmgrMachineHyperv*>(context)->onSystemEnded();
  }
}

// Logs the guest's console lines until the pipe ends (the compute system stopped). A pipe that is
// not there yet is tried again after a pause, a few times.
void vmmgrHypervSerialReader(std::string path) {
  xthrSetName("vmmgr-serial");
  // Attempts 0 to 10 make eleven tries with ten pauses of 500 ms, so the reader gives up after
  // about five seconds.
  for (int attempt = 0;; ++attempt) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (attempt >= 10) {
        XLOGF_W("guest console {} cannot be opened, errno {}", path, errno);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      continue;
    }
    // Non-blocking mode was wanted for the open alone, so that it does not wait for a writer.
    // Reads must block, or getline would fail with EAGAIN whenever the console is quiet.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // From here the stream owns the descriptor and fclose closes it. Only when fdopen fails must
    // it be closed by hand.
    FILE* in = fdopen(fd, "r");
    if (!in) {
      close(fd);
      return;
    }
    // getline allocates and grows this buffer and reuses it for each line, so it is freed once,
    // after the loop.
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t n;
    while ((n = getline(&line, &capacity, in)) >= 0) {
      // Built with the length getline returned, so a zero byte within a console line does not cut
      // it short.
      std::string text(line, static_cast<size_t>(n));
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      if (!text.empty()) XLOGF_I("[GUEST]: {}", text);
    }
    std::free(line);
    fclose(in);
    return;
  }
}

}  // namespace

VmmgrHypervApi& vmmgrHypervApi() {
  // One table for the whole process, built on first use and filled by vmmgrHypervLoadApi.
  static VmmgrHypervApi api;
  return api;
}

std::string vmmgrHypervText(const char16_t* text) { return xstrWideToUtf8(text); }

bool vmmgrHypervParseGuid(const std::string& text, HcsGuid* guid) {
  UUID uuid;
  // On text that does not parse, *guid is left untouched.
  if (!utlParseUuid(text, uuid)) return false;
  guid->data1 = uuid.Data1;
  guid->data2 = uuid.Data2;
  guid->data3 = uuid.Data3;
  std::copy(uuid.Data4, uuid.Data4 + 8, guid->data4);
  return true;
}

std::string vmmgrHypervPipePath(const std::string& pipeName) {
  const std::string prefix = "\\\\.\\pipe\\";
  if (pipeName.rfind(prefix, 0) != 0) return "";
  std::string name = pipeName.substr(prefix.size());
  // What follows the prefix must be a single path component, or the result could lie outside the
  // pipes folder. Empty text tells the caller that the name was refused.
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return "";
  }
  return xplSysRoot() + "/pipes/" + name;
}

bool vmmgrHypervIsValidInstanceName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    // The cast matters: isalnum is undefined for a negative char, which bytes above 127 can be. As
    // only alphanumerics and "_" pass, the name can hold no separator or dot when openMachine puts
    // it into a path.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

// The platform libraries, in the order they are loaded.
constexpr const char* kVmmgrHypervLibraries[] = {"ComputeCore.dll", "ComputeNetwork.dll", "VmDeviceHost.dll"};

void vmmgrHypervPreloadApi() {
  // Renames the calling thread, so this is meant to run on a thread of its own.
  xthrSetName("vmmgr-preload");
  for (const char* name : kVmmgrHypervLibraries) xlibPreload(name);
}

void vmmgrHypervLoadApi() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The library objects are deliberately never deleted, because the function pointers stored in
    // the table point into them.
    VmmgrHypervApi& api = vmmgrHypervApi();
    // Loaded in this order and never unloaded.
    static Xlib* core = new Xlib(kVmmgrHypervLibraries[0]);
    static Xlib* network = new Xlib(kVmmgrHypervLibraries[1]);
    static Xlib* host = new Xlib(kVmmgrHypervLibraries[2]);
    // One missing library makes the whole back end unavailable and leaves the functions
    // unresolved. A single missing function does not clear the flag; it shows up when a start step
    // asks for it through VMMGR_HYPERV_CALL.
    if (!core->handle() || !network->handle() || !host->handle()) {
      api.available = false;
      return;
    }
    api.available = true;
// The function lists expand to one assignment per entry, each cast to the type of the table's own
// member, so a function added to a list is resolved here without further code.
#define VMMGR_HYPERV_RESOLVE_CORE(ret, name, args) api.name = reinterpret_cast<decltype(api.name)>(core->resolve(#name));
#define VMMGR_HYPERV_RESOLVE_NET(ret, name, args) api.name = reinterpret_cast<decltype(api.name)>(network->resolve(#name));
#define VMMGR_HYPERV_RESOLVE_HOST(ret, name, args) api.name = reinterpret_cast<decltype(api.name)>(host->resolve(#name));
    LKV_HCS_CORE_FUNCTIONS(VMMGR_HYPERV_RESOLVE_CORE)
    LKV_HCS_NETWORK_FUNCTIONS(VMMGR_HYPERV_RESOLVE_NET)
    LKV_HCS_DEVICE_HOST_FUNCTIONS(VMMGR_HYPERV_RESOLVE_HOST)
#undef VMMGR_HYPERV_RESOLVE_CORE
#undef VMMGR_HYPERV_RESOLVE_NET
#undef VMMGR_HYPERV_RESOLVE_HOST
  });
}

bool vmmgrHypervIsAvailable() { return vmmgrHypervApi().available; }

void vmmgrHypervRegister() {
  VmmgrBackendOps ops;
  ops.create = [] { return std::unique_ptr<VmmgrHypervisor>(new VmmgrHypervisorHyperv); };
  ops.init = vmmgrHypervLoadApi;
  ops.deinit = [] {};  // the libraries stay loaded
  // Cloning and creating from the original are the same operation for this back end.
  ops.cloneInstance = vmmgrHypervCloneInstance;
  ops.createInstanceFromOriginal = vmmgrHypervCloneInstance;
  ops.createInstanceForNewImage = vmmgrHypervCreateInstanceForNewImage;
  ops.deleteInstance = [](const std::string& name) {
    vmmgrHypervDeleteInstance(name);
    return 0;
  };
  vmmgrRegisterBackend(VmmgrBackend::Hyperv, std::move(ops));
}

std::unique_ptr<VmmgrMachine> VmmgrHypervisorHyperv::openMachine(const std::string& vm) {
  if (!vmmgrHypervApi().available) XPL_THROW(VmmgrHypervisorInitFailed());
  // Checked before the name becomes a folder in the path below and, in configureHcsSystem, part of
  // the system's identifier.
  if (!vmmgrHypervIsValidInstanceName(vm)) {
    XLOGF_E("{}: invalid instance name \"{}\"", "openMachine", vm);
    XPL_THROW(VmmgrMachineOpenFailed());
  }
  // A missing file, malformed JSON or other standard exception is logged and turned into the one
  // open failure that callers handle.
  try {
    std::filesystem::path path = utlDataDir() / "Engine" / vm / "HypervVm.json";
    boost::json::value desc = xjsonReadFromFile(xplPathToUtf8(path));
    return std::unique_ptr<VmmgrMachine>(new VmmgrMachineHyperv(std::move(desc), vm));
  } catch (const std::exception& e) {
    XLOGF_I("{}: Exception occured: {}", "openMachine", e.what());
    XPL_THROW(VmmgrMachineOpenFailed());
  }
}

VmmgrMachineHyperv::VmmgrMachineHyperv(boost::json::value desc, std::string vm)
    : description(std::move(desc)), name(std::move(vm)) {}

VmmgrMachineHyperv::~VmmgrMachineHyperv() {
  VmmgrHypervApi& api = vmmgrHypervApi();
  // Released in the reverse order of the start: device host, system, endpoint, then the network
  // the endpoint was made on. The pointers are tested rather than called through
  // VMMGR_HYPERV_CALL, which throws and must not do so in a destructor.
  if (deviceHost && api.HdvTeardownDeviceHost) api.HdvTeardownDeviceHost(deviceHost);
  if (system && api.HcsCloseComputeSystem) api.HcsCloseComputeSystem(system);  // no callback after this
  if (endpoint && api.HcnCloseEndpoint) api.HcnCloseEndpoint(endpoint);
  if (network && api.HcnCloseNetwork) api.HcnCloseNetwork(network);
}

void VmmgrMachineHyperv::start() {
  // A start that fails ends the work it began beside itself (the description's save, the facts' commit)
  // before the failure leaves it: the player reports the failure and ends while the machine object
  // still exists, and those threads were then neither waited for nor joined.
  struct EndHelpersOnFailure {
    VmmgrMachineHyperv& machine;
    // The count on entry is compared with the count on exit, so the guard sees only a failure of
    // this start, even when start is called while another exception is unwinding.
    const int exceptions = std::uncaught_exceptions();
    ~EndHelpersOnFailure() {
      if (std::uncaught_exceptions() <= exceptions) return;
      machine.descriptionSaved = {};  // the last reference to an async call's state joins its thread
      machine.factsCommitted = {};
    }
  } endHelpersOnFailure{*this};
  // The order is fixed: the description is completed before the other steps read it, the endpoint
  // is created on the network's handle, and the system must exist before it can be started.
  configureMachineJson();
  configureHcnNetwork();
  configureHcnEndpoint();
  configureHcsSystem();
  configureHdvHost();
  if (descriptionSaved.valid()) descriptionSaved.get();  // a failed save fails the start, as it did in place
  VmmgrHypervOperation op;
  // Created without a context or callback, so its outcome is collected by waiting on it.
  op.op = VMMGR_HYPERV_CALL(HcsCreateOperation)(nullptr, nullptr);
  if (!op.op) {
    XLOGF_E("{}: HcsCreateOperation failed", __func__);
    XPL_THROW(VmmgrMachineStartFailed());
  }
  // Success here means only that the request was accepted. Whether the system started comes from
  // the wait below, which has no time limit.
  HcsResult r = VMMGR_HYPERV_CALL(HcsStartComputeSystem)(system, op.op, nullptr);
  if (vmmgrHypervFailed(r)) {
    XLOGF_E("{}: HcsStartComputeSystem failed: result {}", __func__, r);
    XPL_THROW(VmmgrMachineStartFailed());
  }
  VmmgrHypervDoc doc;
  r = VMMGR_HYPERV_CALL(HcsWaitForOperationResult)(op.op, kHcsInfinite, doc.out());
  if (vmmgrHypervFailed(r)) {
    XLOGF_E("{}: Wait for operation result for compute start failed: result {} errStr {}", __func__, r, doc.utf8());
    XPL_THROW(VmmgrMachineStartFailed());
  }
}

// The platform's stop: without it the player's power-off watchdog could never end a guest that
// does not shut itself down.
void VmmgrMachineHyperv::stop() {
  // Stopping a machine that has no compute system is a quiet no-op.
  if (!system || !vmmgrHypervApi().HcsTerminateComputeSystem || !vmmgrHypervApi().HcsCreateOperation) return;
  VmmgrHypervApi& api = vmmgrHypervApi();
  VmmgrHypervOperation op;
  op.op = api.HcsCreateOperation(nullptr, nullptr);
  if (!op.op) {
    XLOGF_E("{}: HcsCreateOperation failed", __func__);
    return;
  }
  XLOGF_I("{}: terminating compute system {}_zyn", __func__, name);
  HcsResult r = api.HcsTerminateComputeSystem(system, op.op, nullptr);
  VmmgrHypervDoc doc;
  // Waits only for an accepted request, since a refused one may never complete the operation. A
  // failure of either call is logged, not thrown.
  if (!vmmgrHypervFailed(r)) r = api.HcsWaitForOperationResult(op.op, kHcsInfinite, doc.out());
  if (vmmgrHypervFailed(r)) XLOGF_E("{}: terminate failed: result {} errStr {}", __func__, r, doc.utf8());
}

// This platform never pauses a machine for the player to resume.
void VmmgrMachineHyperv::resume() {}

void VmmgrMachineHyperv::onSystemEnded() {
  {
    // Setting the flag under the mutex keeps waitForFinish from reading it as false and then
    // sleeping through the notification.
    std::lock_guard<std::mutex> lock(exitMutex);
    exited = true;  // a second event finds it set and changes nothing
  }
  exitCond.notify_all();
}

int VmmgrMachineHyperv::waitForFinish() {
  // Joins the settings commit begun in configureHcsSystem; an exception thrown in it surfaces
  // here.
  if (factsCommitted.valid()) factsCommitted.get();
  VmmgrHypervApi& api = vmmgrHypervApi();
  // Registered before the state is queried. In the reverse order, a guest that stopped between the
  // two would be missed by both.
  if (system && api.HcsSetComputeSystemCallback) api.HcsSetComputeSystemCallback(system, 0, this, vmmgrHypervOnSystemEvent);
  // A guest that ended before the callback was registered sent its event to nobody: ask for the state.
  if (system && api.HcsCreateOperation && api.HcsGetComputeSystemProperties && api.HcsWaitForOperationResult) {
    VmmgrHypervOperation op;
    op.op = api.HcsCreateOperation(nullptr, nullptr);
    VmmgrHypervDoc doc;
    if (op.op) {
      HcsResult r = api.HcsGetComputeSystemProperties(system, op.op, u"{\"PropertyTypes\": []}");
      if (!vmmgrHypervFailed(r)) r = api.HcsWaitForOperationResult(op.op, kHcsInfinite, doc.out());
      boost::system::error_code ec;
      // The overload with an error code does not throw on empty or malformed text. State then
      // stays null, and the result code alone decides below.
      boost::json::value props = boost::json::parse(doc.utf8(), ec);
      const boost::json::value* state = !ec && props.is_object() ? props.as_object().if_contains("State") : nullptr;
      if (vmmgrHypervFailed(r)) {
        // The service no longer answers for the system (it disconnected): nothing is left to wait for.
        XLOGF_W("{}: compute system state unavailable, result {}", __func__, r);
        onSystemEnded();
      } else if (state && state->is_string() && state->as_string() == "Stopped") {
        onSystemEnded();
      }
    }
  }
  std::unique_lock<std::mutex> lock(exitMutex);
  // The predicate returns at once when the end was already noted and ignores spurious wake-ups.
  exitCond.wait(lock, [&] { return exited; });
  return 0;
}

void VmmgrMachineHyperv::configureHcnNetwork() {
  // A member missing from the description makes at() throw, which ends the start.
  const boost::json::value& net = description.at("HcnNetwork");
  const std::string idText(net.at("ID").as_string());
  HcsGuid id{};
  if (!vmmgrHypervParseGuid(idText, &id)) {
    XLOGF_E("{}: Failed to parse Network guid: {}", __func__, idText);
    XPL_THROW(VmmgrMachineStartFailed());
  }
  // A handle left from an earlier start is closed first, as the open below overwrites the field.
  if (network) {
    vmmgrHypervKeepErrno([&] { VMMGR_HYPERV_CALL(HcnCloseNetwork)(network); });
    network = nullptr;
  }
  VmmgrHypervDoc err;
  HcsResult r = VMMGR_HYPERV_CALL(HcnOpenNetwork)(&id, &network, err.out());
  // Instances can share a network by its ID, so it is created only when the open finds none. Other
  // open errors fall through to the check after this block.
  if (r == kHcnNetworkNotFound) {
    err.reset();
    std::u16string settings = vmmgrHypervWide(net);
    r = VMMGR_HYPERV_CALL(HcnCreateNetwork)(&id, settings.c_str(), &network, err.out());
    if (r == kHcnAlreadyExists) {
      // Another instance starting at the same moment made it in between: it is opened as theirs.
      XLOGF_I("{}: the network was made meanwhile by another instance, opened", __func__);
      err.reset();
      r = VMMGR_HYPERV_CALL(HcnOpenNetwork)(&id, &network, err.out());
    } else if (vmmgrHypervFailed(r)) {
      XLOGF_E("{}: Failed to create network: result {} errStr {}", __func__, r, err.utf8());
      XPL_THROW(VmmgrMachineStartFailed());
    }
  }
  // Catches both the first open and the one after a lost creation race. Failing to open has its
  // own exception type, while a failed creation has already thrown the general one.
  if (vmmgrHypervFailed(r)) {
    XLOGF_E("{}: Failed to open network: result {} errStr {}", __func__, r, err.utf8());
    XPL_THROW(VmmgrMachineStartOpenNetworkFailed());
  }
  VmmgrHypervDoc props;
  r = VMMGR_HYPERV_CALL(HcnQueryNetworkProperties)(network, nullptr, props.out(), err.out());
  if (vmmgrHypervFailed(r)) {
    XLOGF_E("{}: Failed to query network properties: result {} errStr {}", __func__, r, err.utf8());
    XPL_THROW(VmmgrMachineStartFailed());
  }
  // Parsing and serializing again puts the properties in compact form for the log. Text that is
  // not JSON throws and fails the start.
  XLOGF_I("HcnNetwork Properties returned {}", boost::json::serialize(boost::json::parse(props.utf8())));
}

void VmmgrMachineHyperv::configureHcnEndpoint() {
  const std::string idText(description.at("HcsSystem").at("VirtualMachine").at("Devices").at("NetworkAdapters")
                               .at("default").at("EndpointId").as_string());
  HcsGuid id{};
  if (!vmmgrHypervParseGuid(idText, &id)) {
    XLOGF_E("{}: Failed to parse Endpoint guid: {}", __func__, idText);
    XPL_THROW(VmmgrMachineStartFailed());
  }
  VmmgrHypervDoc err;
  // An endpoint with this ID may remain from an earlier run, and the creation below uses the same
  // ID. Finding none is the normal case and no failure.
  HcsResult r = VMMGR_HYPERV_CALL(HcnDeleteEndpoint)(&id, err.out());
  if (vmmgrHypervFailed(r) && r != kHcnEndpointNotFound) {
    XLOGF_E("{}: Failed to delete an existing endpoint: result {} errStr {}", __func__, r, err.utf8());
    XPL_THROW(VmmgrMachineStartFailed());
  }
  if (endpoint) {
    vmmgrHypervKeepErrno([&] { VMMGR_HYPERV_CALL(HcnCloseEndpoint)(endpoint); });
    endpoint = nullptr;
  }
  std::u16string settings = vmmgrHypervWide(description.at("HcnEndpoint"));
  r = VMMGR_HYPERV_CALL(HcnCreateEndpoint)(network, &id, settings.c_str(), &endpoint, err.out());
  if (vmmgrHypervFailed(r)) {
    XLOGF_E("{}: Failed to create an endpoint: result {} errStr {}", __func__, r, err.utf8());
    XPL_THROW(VmmgrMachineStartFailed());
  }
  VmmgrHypervDoc propsText;
  r = VMMGR_HYPERV_CALL(HcnQueryEndpointProperties)(endpoint, nullptr, propsText.out(), err.out());
  if (vmmgrHypervFailed(r)) {
    XLOGF_E("{}: Failed to query endpoint properties: result {} errStr {}", __func__, r, err.utf8());
    XPL_THROW(VmmgrMachineStartFailed());
  }
  boost::json::value props = boost::json::parse(propsText.utf8());
  XLOGF_I("HcnEndpoint Properties returned {}", boost::json::serialize(props));
  int64_t externalPort = -1;
  // Looks for the NAT policy that forwards the guest's adb port: InternalPort 5555 with
  // ExternalPort 40001 gives 40001. If several match, the last one wins; if none does, the -1
  // remains and fails the start.
  for (const boost::json::value& policy : props.at("Policies").as_array()) {
    if (policy.as_object().at("Type").as_string() != "NAT") continue;
    if (policy.at("InternalPort").as_int64() == kAdbGuestPort) externalPort = policy.at("ExternalPort").as_int64();
  }
  if (externalPort < 0) {
    XLOGF_E("{}: Failed to find external adb port", __func__);
    XPL_THROW(VmmgrMachineStartFailed());
  }
  std::string dns(props.at("DNSServerList").as_string());
  // Keeps the first entry of the comma-separated list: "a,b" stores "a", and text without a comma
  // is stored whole. configureHcsSystem commits by an explicit list of keys, so a key added to
  // these settings must be added there for that commit to write it.
  confSetString("lkv.dns_server2", dns.substr(0, dns.find(',')));
  confSetInstanceI32("status.adb_port", static_cast<int32_t>(externalPort));
  confSetInstanceString("status.ip_guest_addr", std::string(props.at("IPAddress").as_string()));
  confSetInstanceString("status.ip_gateway_addr", std::string(props.at("GatewayAddress").as_string()));
  confSetInstanceI64("status.ip_addr_prefix_len", props.at("PrefixLength").as_int64());
}

void VmmgrMachineHyperv::configureHcsSystem() {
  // One operation carries the terminate, create and query requests in turn, so each must be waited
  // for before the next is issued.
  VmmgrHypervOperation op;
  op.op = VMMGR_HYPERV_CALL(HcsCreateOperation)(nullptr, nullptr);
  if (!op.op) {
    XLOGF_E("{}: HcsCreateOperation failed", __func__);
    XPL_THROW(VmmgrMachineStartFailed());
  }
  const std::u16string id = xstrUtf8ToWide(name + "_zyn");
  if (system) {
    vmmgrHypervKeepErrno([&] { VMMGR_HYPERV_CALL(HcsCloseComputeSystem)(system); });
    system = nullptr;
  }
  VmmgrHypervDoc doc;
  HcsResult r = VMMGR_HYPERV_CALL(HcsOpenComputeSystem)(id.c_str(), kHcsGenericAll, &system);
  // Success is the unusual case here: a system with this instance's identifier still exists and
  // has to end before a new one can take the identifier.
  if (!vmmgrHypervFailed(r)) {
    XLOGF_I("A virtual machine or container with the specified identifier already exists. Terminating!!!");
    VMMGR_HYPERV_CALL(HcsTerminateComputeSystem)(system, op.op, nullptr);
    r = VMMGR_HYPERV_CALL(HcsWaitForOperationResult)(op.op, kHcsInfinite, doc.out());
    if (vmmgrHypervFailed(r)) {
      XLOGF_E("{}: Wait for operation result for compute terminate failed!: result {} errStr {}", __func__, r,
              doc.utf8());
      XPL_THROW(VmmgrMachineStartFailed());
    }
  }
  // The handle of the terminated system is closed before the creation below stores a new one in
  // the same field.
  if (system) {
    vmmgrHypervKeepErrno([&] { VMMGR_HYPERV_CALL(HcsCloseComputeSystem)(system); });
    system = nullptr;
  }
  std::u16string document = vmmgrHypervWide(description.at("HcsSystem"));
  r = VMMGR_HYPERV_CALL(HcsCreateComputeSystem)(id.c_str(), document.c_str(), op.op, nullptr, &system);
  if (vmmgrHypervFailed(r)) {
    XLOGF_E("{}: Failed to create compute system: result {}", __func__, r);
    XPL_THROW(VmmgrMachineStartFailed());
  }
  // The creation also completes through the operation. If it fails at this point, a handle already
  // stored in the field is closed by the destructor or by the next start.
  r = VMMGR_HYPERV_CALL(HcsWaitForOperationResult)(op.op, kHcsInfinite, doc.out());
  if (vmmgrHypervFailed(r)) {
    XLOGF_E("{}: Wait for operation result for compute create failed!: result {} errStr {}", __func__, r, doc.utf8());
    XPL_THROW(VmmgrMachineStartFailed());
  }
  // The properties are only logged, yet failing to get them still fails the start.
  r = VMMGR_HYPERV_CALL(HcsGetComputeSystemProperties)(
      system, op.op, u" { \"PropertyTypes\": [\"Memory\", \"Statistics\", \"GuestConnection\"] }");
  if (vmmgrHypervFailed(r)) {
    XLOGF_E("{}: Failed to get compute system properties", __func__);
    XPL_THROW(VmmgrMachineStartFailed());
  }
  r = VMMGR_HYPERV_CALL(HcsWaitForOperationResult)(op.op, kHcsInfinite, doc.out());
  if (vmmgrHypervFailed(r)) {
    XLOGF_E("{}: Wait for operation result failed!, result {}", __func__, r);
    XPL_THROW(VmmgrMachineStartFailed());
  }
  XLOGF_I("HcsProperties -> {}", doc.utf8());
  const bool ssse3 = utlIsSsse3Supported();
  confSetBool("lkv.status.ssse3_available", ssse3);
  XLOGF_I("SSSE3 supported = {}", ssse3);
  confSetBool("lkv.status.raw_mode", false);
  // Only the facts the back end set (here and with the endpoint): a settings page may hold edits the
  // user has not saved. Written beside the rest of the start (the values are in memory already).
  factsCommitted = std::async(std::launch::async, confCommitKeys,
                              std::vector<std::string>{"lkv.dns_server2", confGetInstanceKey("status.adb_port"),
                                                       confGetInstanceKey("status.ip_guest_addr"),
                                                       confGetInstanceKey("status.ip_gateway_addr"),
                                                       confGetInstanceKey("status.ip_addr_prefix_len"),
                                                       "lkv.status.ssse3_available", "lkv.status.raw_mode"});
}

void VmmgrMachineHyperv::configureMachineJson() {
  // Must finish before the copy below is taken, so that the saved file holds the completed
  // description.
  vmmgrHypervConfigureDescription(description, name);
  // Saved beside the network and system steps, which read the description only; start awaits the save
  // before the system starts.
  descriptionSaved = std::async(std::launch::async,
                                [saved = description, path = xplPathToUtf8(utlDataDir() / "Engine" / name / "HypervVm.json")] {
                                  xjsonWriteToFile(saved, path);
                                });
}

// Started at the end of configureHdvHost. It keeps only the pipe's path, never the machine, so it
// may outlive the machine object.
void vmmgrHypervStartSerialReader(const boost::json::value& description) {
  const boost::json::object& ports =
      description.at("HcsSystem").at("VirtualMachine").at("Devices").at("ComPorts").as_object();
  // Only the first port is read. Without this check, begin() on an empty object would be
  // dereferenced.
  if (ports.empty()) throw std::out_of_range("ComPorts has no member");
  const std::string pipeName(ports.begin()->value().at("NamedPipe").as_string());
  std::string path = vmmgrHypervPipePath(pipeName);
  // A refused pipe name costs only the console log; the start goes on.
  if (path.empty()) {
    XLOGF_W("guest console pipe name \"{}\" refused", pipeName);
    return;
  }
  // Detached, as nobody joins it: it ends when the pipe does or when its attempts to open run out.
  std::thread(vmmgrHypervSerialReader, std::move(path)).detach();
}
