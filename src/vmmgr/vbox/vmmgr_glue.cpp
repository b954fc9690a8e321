// The engine glue: the one place that touches the engine's binding and interfaces. Each function does
// one engine operation, releases what it obtained, logs a failure with the engine's status in hex and
// returns a plain integer; none throws.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "engine/engine_capi.h"
#include "vmmgr/vbox/vmmgr_vbox.h"
#include "vmmgr/vbox/vmmgr_vbox_create.h"
#include "xpl/xpl.h"

// Drives virtual machines through the engine's C binding, whose function table, client and root
// object sit in one process-wide state. vmmgrGlueInit must succeed before machines are opened or
// listed. Opening one yields a handle with a locked session, its mutable machine and its console,
// which the settings, power and event calls use until it is released. Starting and the waiting
// power-down block on a progress object, and the event loop turns engine events into result codes.
// Machine lists need no handle: they are filled, stepped through and freed.
static constexpr int kLogTag = XLOG_TAG_VMMGR;

// Owns one reference to each object. A handle from vmmgrGlueOpenVm has all three set and its
// session locked. Copying the struct adds no references, so only one copy may ever be released.
struct VmmgrVboxVm {
  EngineConsole* console = nullptr;
  EngineMachine* machine = nullptr;  // the session's mutable machine
  EngineSession* session = nullptr;
};

namespace {

// A failing GetEvent is waited out this long before the next wait, so an engine that keeps failing
// the call costs a few log lines a second instead of a spinning thread.
constexpr int64_t kGlueGetEventRetryUs = 200000;

// Filled in the order capi, client, root and taken down in reverse. No lock guards it, so init and
// term must not overlap other glue calls.
struct GlueState {
  const EngineCapi* capi = nullptr;
  EngineClient* client = nullptr;
  EngineRoot* root = nullptr;
};

GlueState g;

// Clears the caller's pointer, so releasing twice does nothing, and error paths can release
// objects they never obtained.
template <typename I>
void release(I*& object) {
  if (object) object->vtbl->Release(object);
  object = nullptr;
}

// UTF-16 text for one engine call, freed with the binding's own function.
class EngineArg {
 public:
  // Both the conversion and the free go through the function table, so an argument must be created
  // and destroyed while the binding is loaded.
  explicit EngineArg(const std::string& text) { g.capi->pfnUtf8ToUtf16(text.c_str(), &text_); }
  ~EngineArg() {
    if (text_) g.capi->pfnUtf16Free(text_);
  }
  // A copy would free the same buffer a second time.
  EngineArg(const EngineArg&) = delete;
  EngineArg& operator=(const EngineArg&) = delete;
  const char16_t* get() const { return text_; }

 private:
  char16_t* text_ = nullptr;
};

// Takes an engine string: converts, frees the conversion and releases the engine's string.
std::string takeText(EngineText text) {
  // A getter that yields no string leaves null, which becomes an empty string here, so callers
  // need not test first.
  if (!text) return std::string();
  char* utf8 = nullptr;
  g.capi->pfnUtf16ToUtf8(text, &utf8);
  std::string out = utf8 ? utf8 : "";
  if (utf8) g.capi->pfnUtf8Free(utf8);
  g.capi->pfnComUnallocString(text);
  return out;
}

// Engine failures are negative. The cast gives %x the unsigned value it expects, so -1 prints as
// 0xffffffff.
unsigned hex(EngineResult rc) { return static_cast<unsigned>(rc); }

// A library that exports the binding's entry stays loaded for the life of the process (the function
// table lives in it), one object per name, reused by every later init or reconnect. Null for a library
// that does not export the entry; its object is freed at once.
Xlib* glueLibrary(const std::string& name) {
  // The mutex and the map are allocated and never deleted, so no static destructor unloads a
  // library at exit while something may still call into it.
  static std::mutex* mutex = new std::mutex;
  static auto* loaded = new std::map<std::string, std::unique_ptr<Xlib>>;
  std::lock_guard<std::mutex> lock(*mutex);
  if (auto it = loaded->find(name); it != loaded->end()) return it->second.get();
  auto lib = std::make_unique<Xlib>(name);
  // A failure is not remembered, so a later init tries the same name again.
  if (!lib->resolve("VBoxGetCAPIFunctions")) return nullptr;
  return loaded->emplace(name, std::move(lib)).first->second.get();
}

// Loads the binding: the library in VBOX_APP_HOME first, then the install directory's copy; the table
// must be of major version 4. 0 or -1.
int glueLoadBinding(EngineResult* status) {
  std::vector<std::string> candidates;
  if (const char* home = std::getenv("VBOX_APP_HOME"); home && *home) {
    const std::string path = (std::filesystem::path(home) / "libVBoxCAPI.so").string();
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) candidates.push_back(path);
  }
  candidates.push_back("VBoxCAPI.dll");
  for (const std::string& name : candidates) {
    Xlib* lib = glueLibrary(name);
    // Only a library without the entry passes the search on to the next candidate. One that has
    // the entry but returns an unsuitable table ends it.
    if (!lib) continue;
    auto get = reinterpret_cast<EngineGetCapiFunctionsFn>(lib->resolve("VBoxGetCAPIFunctions"));
    const EngineCapi* table = get(kEngineCapiVersion);
    // The major version is the upper 16 bits: 0x00040001 and 0x00040003 both shift down to 4, so
    // the minor version may differ. The version repeated at the table's end must match the first,
    // which shows that the structure has the expected extent.
    if (table && (table->uVersion >> 16) == (kEngineCapiVersion >> 16) && table->uEndVersion == table->uVersion) {
      g.capi = table;
      return 0;
    }
    *status = kEngineNoInterface;
    return -1;
  }
  *status = kEngineClassNotRegistered;
  return -1;
}

// Only the pointer is forgotten. The library stays loaded in glueLibrary's map, ready for the next
// init.
void glueUnloadBinding() { g.capi = nullptr; }

// The objects go first, while the client runtime is still up, and the table goes last because the
// uninitialize call is reached through it. It also works after a partial init, since release skips
// null.
void glueDisconnect() {
  release(g.root);
  release(g.client);
  if (g.capi) g.capi->pfnClientUninitialize();
  glueUnloadBinding();
}

}  // namespace

// Loads the binding, then gets the client, then the root object. A failure after the binding has
// loaded disconnects again, so a later attempt starts clean. Call vmmgrGlueTerm before a second
// init, because the pointers are overwritten without being released.
int vmmgrGlueInit() {
  EngineResult rc = kEngineFail;
  if (glueLoadBinding(&rc) != 0) {
    XLOG_E("FATAL: VBoxCGlueInit failed. Err = 0x%x\n", hex(rc));
    return -1;
  }
  rc = g.capi->pfnClientInitialize(nullptr, &g.client);
  // The client pointer decides success here. The status only chooses between giving up and
  // registering the server.
  if (!g.client) {
    XLOG_W("Get VirtualBoxClient failed. Err = 0x%x\n", hex(rc));
    if (rc != kEngineClassNotRegistered) {
      glueDisconnect();
      return -1;
    }
    XLOG_I("Trying to register COM server...\n");
    if (vmmgrGlueRunComRegistrar() != 0) {
      XLOG_E("Failed registering Lkvr com server\n");
      glueDisconnect();
      return -1;
    }
    XLOG_I("Successfully registered COM server, retrying initialization");
    // Retried once on the same binding. A second failure is final, so a registration without
    // effect cannot cause a loop.
    rc = g.capi->pfnClientInitialize(nullptr, &g.client);
    if (!g.client) {
      XLOG_E("Get VirtualBoxClient failed again, Err = 0x%x\n", hex(rc));
      glueDisconnect();
      return -1;
    }
  }
  rc = g.client->vtbl->GetVirtualBox(g.client, &g.root);
  if (rc < 0 || !g.root) {
    XLOG_E("FATAL: get VirtualBox failed. Err = 0x%x\n", hex(rc));
    glueDisconnect();
    return -1;
  }
  return 0;
}

namespace {
bool vmmgrGlueIsConnected() { return g.capi && g.client && g.root; }
}  // namespace

void vmmgrGlueTerm() {
  // A partial connection cannot be left over here, because init cleans up after its own failures.
  if (!g.root || !g.client) return;
  glueDisconnect();
}

// Attaches the calling thread to the binding. Pair each success with vmmgrGlueThreadUninit on the
// same thread. Without a loaded binding it returns -1 and logs nothing.
int vmmgrGlueThreadInit() {
  if (!g.capi) return -1;
  EngineResult rc = g.capi->pfnClientThreadInitialize();
  if (rc < 0) {
    XLOG_E("FATAL: pfnClientThreadInitialize failed. rc = 0x%x\n", hex(rc));
    return -1;
  }
  return 0;
}

void vmmgrGlueThreadUninit() {
  if (g.capi) g.capi->pfnClientThreadUninitialize();
}

// Returns 123 when there is no connection or the machine is not found, and -1 when a later step
// fails. In both cases the handle stays null and nothing remains locked or referenced. On success
// the caller must pass the handle to vmmgrGlueReleaseVm.
int vmmgrGlueOpenVm(const std::string& name, VmmgrVboxVm** handle) {
  *handle = nullptr;
  if (!vmmgrGlueIsConnected()) {
    XLOG_E("FindMachine failed for %s. Err = 0x%x. machine = %p\n", name.c_str(), hex(kEngineFail), nullptr);
    return 123;
  }
  EngineMachine* found = nullptr;
  EngineResult rc;
  {
    EngineArg wide(name);
    rc = g.root->vtbl->FindMachine(g.root, wide.get(), &found);
  }
  if (rc < 0 || !found) {
    XLOG_E("FindMachine failed for %s. Err = 0x%x. machine = %p\n", name.c_str(), hex(rc), static_cast<void*>(found));
    release(found);
    return 123;
  }
  // Filled step by step on the stack and copied to the heap only when complete, so a caller never
  // gets a half-open handle.
  VmmgrVboxVm vm;
  bool locked = false;
  // Undoes whatever has been done so far. It captures by reference and so sees the current
  // pointers and lock state. The unlock comes first because it needs the session that is released
  // last.
  auto fail = [&]() {
    if (locked) vm.session->vtbl->UnlockMachine(vm.session);
    release(found);
    release(vm.console);
    release(vm.machine);
    release(vm.session);
    return -1;
  };
  rc = g.client->vtbl->GetSession(g.client, &vm.session);
  if (rc < 0 || !vm.session) {
    XLOG_E("FATAL: get Session  failed. Err = 0x%x\n", hex(rc));
    return fail();
  }
  // The machine runs inside the session that locks it; a lock refused (another process holds the
  // machine) must not go on as if this process ran it.
  rc = found->vtbl->LockMachine(found, vm.session, kEngineLockVm);
  if (rc < 0) {
    XLOG_E("LockMachine failed for %s. Err = 0x%x\n", name.c_str(), hex(rc));
    return fail();
  }
  // Set only after the lock succeeded, so a refused lock is never answered with an unlock.
  locked = true;
  rc = vm.session->vtbl->GetMachine(vm.session, &vm.machine);
  if (rc < 0 || !vm.machine) {
    XLOG_E("Failed to get mutable machine %s. Err = 0x%x. machine = %p\n", name.c_str(), hex(rc),
           static_cast<void*>(vm.machine));
    return fail();
  }
  // The session's own machine replaces it from here on. The pointer becomes null, so a later
  // fail() does not release it again.
  release(found);
  rc = vm.session->vtbl->GetConsole(vm.session, &vm.console);
  if (rc < 0 || !vm.console) {
    XLOG_E("get_Console failed for %s. Err = 0x%x. machine = %p\n", name.c_str(), hex(rc), static_cast<void*>(vm.machine));
    return fail();
  }
  *handle = new VmmgrVboxVm(vm);
  return 0;
}

void vmmgrGlueReleaseVm(VmmgrVboxVm* handle) {
  if (!handle) return;
  // Unlocking needs a live session, so it comes before the references are dropped.
  if (handle->session) handle->session->vtbl->UnlockMachine(handle->session);
  release(handle->console);
  release(handle->machine);
  release(handle->session);
  delete handle;
}

// Logs the binding's pending error and the errors chained behind it, then clears it. The argument
// is not used, and without a pending error nothing is logged. The binding must be loaded.
void vmmgrPrintDetailedErrorInfo(int32_t) {
  EngineErrorInfo* info = nullptr;
  g.capi->pfnGetException(&info);
  if (!info) return;
  EngineErrorInfo* current = info;
  // The loop releases each link it visits, the first included. This extra reference keeps the head
  // valid for the separate release of info at the end.
  current->vtbl->AddRef(current);
  while (current) {
    int32_t result = 0;
    EngineText component = nullptr;
    EngineText text = nullptr;
    current->vtbl->GetResultCode(current, &result);
    current->vtbl->GetComponent(current, &component);
    current->vtbl->GetText(current, &text);
    XLOG_E("Extended error info (IVirtualBoxErrorInfo):");
    XLOG_E("  resultCode=%#010x\n", static_cast<unsigned>(result));
    XLOG_E("  component=%s\n", takeText(component).c_str());
    XLOG_E("  text=%s\n", takeText(text).c_str());
    EngineErrorInfo* next = nullptr;
    // The next link is read from the current one, so it must be fetched before the current one is
    // released.
    current->vtbl->GetNext(current, &next);
    release(current);
    current = next;
  }
  release(info);
  // Without this, a later failure could print this old error again.
  g.capi->pfnClearException();
}

// Blocks without a time limit, as -1 asks for. The progress object is only borrowed, and the
// caller releases it.
int vmmgrWaitForCompletion(void* progressObject) {
  auto* progress = static_cast<EngineProgress*>(progressObject);
  progress->vtbl->WaitForCompletion(progress, -1);
  EngineBool completed = 0;
  EngineResult rc = progress->vtbl->GetCompleted(progress, &completed);
  // This only warns. The result code read below decides what is returned.
  if (rc < 0 || !completed) XLOG_W("Failed to get completion status. rc = 0x%x", hex(rc));
  int32_t result = 0;
  rc = progress->vtbl->GetResultCode(progress, &result);
  // Both must be good: rc says whether the code could be read, result says how the operation
  // itself ended.
  if (rc >= 0 && result == 0) return 0;
  XLOG_E("Get result code failed, or invalid result. rc = 0x%x, result = 0x%x", hex(rc), static_cast<unsigned>(result));
  vmmgrPrintDetailedErrorInfo(rc < 0 ? rc : result);
  return -1;
}

// Blocks until the machine is up or has failed. The buffer is written only when PowerUp began and
// its progress then failed with a readable error; a refused PowerUp leaves it untouched.
int vmmgrGlueStartVm(VmmgrVboxVm* handle, char* buffer, uint32_t size) {
  EngineProgress* progress = nullptr;
  EngineResult rc = handle->console->vtbl->PowerUp(handle->console, &progress);
  if (rc < 0 || !progress) {
    XLOG_E("PowerUp failed. rc = 0x%x. progress = %p\n", hex(rc), static_cast<void*>(progress));
    release(progress);
    return -1;
  }
  if (vmmgrWaitForCompletion(progress) == 0) {
    release(progress);
    return 0;
  }
  EngineErrorInfo* info = nullptr;
  rc = progress->vtbl->GetErrorInfo(progress, &info);
  if (rc < 0 || !info) {
    XLOG_E("Get errorInfo failed. rc = %d errorInfo = %p", rc, static_cast<void*>(info));
  } else {
    EngineText text = nullptr;
    rc = info->vtbl->GetText(info, &text);
    if (rc < 0 || !text) {
      XLOG_E("Get errorInfo text failed. rc = %d errStr = %p", rc, static_cast<void*>(text));
    }
    const std::string message = takeText(text);
    // Copies the smaller of the two lengths and adds no terminating zero: with a size of 256, a
    // 40-byte message changes only the first 40 bytes, so the caller should clear the buffer
    // first.
    if (size != 0 && buffer) std::memcpy(buffer, message.data(), std::min<size_t>(size, message.size()));
  }
  release(info);
  release(progress);
  return -1;
}

int vmmgrGluePowerDownMachine(VmmgrVboxVm* handle) {
  EngineProgress* progress = nullptr;
  EngineResult rc = handle->console->vtbl->PowerDown(handle->console, &progress);
  if (rc < 0 || !progress) {
    XLOG_W("PowerDown failed for machine %p. rc = 0x%x\n", static_cast<void*>(handle->machine), hex(rc));
    release(progress);
    return -1;
  }
  int result = vmmgrWaitForCompletion(progress);
  release(progress);
  return result;
}

// Returns once the request is made, without waiting for the machine to stop. The result is the
// engine's own status, so test for a negative value rather than for -1.
int vmmgrGluePowerDownAsync(VmmgrVboxVm* handle) {
  EngineProgress* progress = nullptr;
  EngineResult rc = handle->console->vtbl->PowerDown(handle->console, &progress);
  release(progress);
  return rc;
}

namespace {

// The state number is the index: 5 gives "Running". Number 19 has no name, so like anything
// outside 0 to 22 it gives "no idea". An added name must also raise the upper bound.
const char* glueStateName(int32_t state) {
  static const char* const kNames[] = {"<null>",
                                       "PoweredOff",
                                       "Saved",
                                       "Teleported",
                                       "Aborted",
                                       "Running",
                                       "Paused",
                                       "Stuck",
                                       "Teleporting",
                                       "LiveSnapshotting",
                                       "Starting",
                                       "Stopping",
                                       "Saving",
                                       "Restoring",
                                       "TeleportingPausedVM",
                                       "TeleportingIn",
                                       "FaultTolerantSyncing",
                                       "DeletingSnapshotOnline",
                                       "DeletingSnapshotPaused",
                                       nullptr,
                                       "RestoringSnapshot",
                                       "DeletingSnapshot",
                                       "SettingUp"};
  if (state < 0 || state > 22 || !kNames[state]) return "no idea";
  return kNames[state];
}

}  // namespace

// Sorts one event into a code for the event loop. The event is borrowed: only the interfaces
// queried from it are released here. UNREADABLE means a value could not be obtained, which the
// loop logs past and does not treat as an end.
int vmmgrGlueProcessEvent(void* eventObject) {
  auto* event = static_cast<EngineEvent*>(eventObject);
  int32_t type = 0;
  EngineResult rc = event->vtbl->GetType(event, &type);
  if (rc < 0) {
    XLOG_W("cannot get event type. Err = 0x%x\n", hex(rc));
    return VMMGR_VBOX_EVENT_UNREADABLE;
  }
  if (type == kEngineEventStateChanged) {
    EngineStateChangedEvent* changed = nullptr;
    rc = event->vtbl->QueryInterface(event, &kEngineIidStateChangedEvent, reinterpret_cast<void**>(&changed));
    if (rc < 0 || !changed) {
      XLOG_W("cannot get StateChangedEvent interface. Err = 0x%x. ev = %p\n", hex(rc), eventObject);
      return VMMGR_VBOX_EVENT_UNREADABLE;
    }
    int32_t state = 0;
    rc = changed->vtbl->GetState(changed, &state);
    release(changed);
    if (rc < 0) {
      XLOG_W("cannot get state. Err = 0x%x\n", hex(rc));
      return VMMGR_VBOX_EVENT_UNREADABLE;
    }
    XLOG_I("OnStateChanged: %s\n", glueStateName(state));
    // Only the powered-off state gets a code that ends the loop. Other states are just logged.
    return state == kEngineStatePoweredOff ? VMMGR_VBOX_EVENT_POWERED_OFF : VMMGR_VBOX_EVENT_HANDLED;
  }
  if (type == kEngineEventRuntimeError) {
    EngineRuntimeErrorEvent* error = nullptr;
    rc = event->vtbl->QueryInterface(event, &kEngineIidRuntimeErrorEvent, reinterpret_cast<void**>(&error));
    if (rc < 0 || !error) {
      XLOG_W("cannot get RuntimeErrorEvent interface. Err = 0x%x. ev = %p\n", hex(rc), eventObject);
      return VMMGR_VBOX_EVENT_UNREADABLE;
    }
    EngineText idText = nullptr;
    rc = error->vtbl->GetId(error, &idText);
    release(error);
    if (rc < 0) {
      XLOG_W("cannot get id. Err = 0x%x\n", hex(rc));
      return VMMGR_VBOX_EVENT_UNREADABLE;
    }
    const std::string id = takeText(idText);
    // The ids are compared exactly, case included. An error with another id counts as handled, so
    // it does not end the loop.
    if (id == "DevAHCI_DISKFULL") return VMMGR_VBOX_EVENT_DISK_FULL;
    if (id == "HostMemoryLow") return VMMGR_VBOX_EVENT_HOST_MEMORY_LOW;
    return VMMGR_VBOX_EVENT_HANDLED;
  }
  return VMMGR_VBOX_EVENT_HANDLED;
}

// Blocks the calling thread until the machine powers off or reports a full disk or low host
// memory. Returns 0 for a power-off, -1 when the setup fails, and otherwise the event code that
// ended the loop.
int vmmgrGlueEventLoop(VmmgrVboxVm* handle) {
  EngineEventSource* source = nullptr;
  EngineEventListener* listener = nullptr;
  EngineSafeArray* types = nullptr;
  // Every exit goes through here. It may run at any stage of the setup, since whatever was not yet
  // obtained is still null.
  auto cleanup = [&](int result) {
    release(listener);
    if (types) g.capi->pfnSafeArrayDestroy(types);
    release(source);
    return result;
  };
  EngineResult rc = handle->console->vtbl->GetEventSource(handle->console, &source);
  if (rc < 0 || !source) {
    XLOG_E("get_EventSource failed. Err = 0x%x, eventSrc = %p\n", hex(rc), static_cast<void*>(source));
    return cleanup(-1);
  }
  // Both ends of the range are included, hence the + 1: a range from 10 to 12 would need three
  // entries.
  int32_t wanted[kEngineEventLastConsole - kEngineEventFirstConsole + 1];
  for (int32_t k = 0; k < static_cast<int32_t>(std::size(wanted)); ++k) wanted[k] = kEngineEventFirstConsole + k;
  types = g.capi->pfnSafeArrayCreateVector(kEngineVtI4, 0, static_cast<uint32_t>(std::size(wanted)));
  // The helper takes a size in bytes, while the vector above was created with a number of
  // elements.
  g.capi->pfnSafeArrayCopyInParamHelper(types, wanted, sizeof wanted);
  rc = source->vtbl->CreateListener(source, &listener);
  if (rc < 0 || !listener) {
    XLOG_E("Event CreateListener failed. Err = 0x%x, consoleListener = %p\n", hex(rc), static_cast<void*>(listener));
    return cleanup(-1);
  }
  // The final 0 registers a passive listener: events queue up until GetEvent fetches them, and no
  // callback is made.
  rc = source->vtbl->RegisterListener(source, listener, types, 0);
  if (rc < 0) {
    XLOG_E("Registeristener failed. Err = 0x%x, consoleListener = %p\n", hex(rc), static_cast<void*>(listener));
    return cleanup(-1);
  }
  XLOG_I("Starting event loop...");
  int code = VMMGR_VBOX_EVENT_HANDLED;
  for (;;) {
    EngineEvent* event = nullptr;
    rc = source->vtbl->GetEvent(source, listener, -1, &event);
    if (rc < 0) {
      XLOG_W("GetEvent failed. Err = 0x%x, event = %p\n", hex(rc), static_cast<void*>(event));
      release(event);
      xtimeSleepUs(kGlueGetEventRetryUs);
      continue;
    }
    // A wait can succeed without delivering an event, and then there is nothing to acknowledge or
    // release.
    if (!event) continue;
    code = vmmgrGlueProcessEvent(event);
    // Unreadable events are acknowledged too, since the engine may be waiting for that. It must
    // happen before the reference is dropped.
    rc = source->vtbl->EventProcessed(source, listener, event);
    if (rc < 0) XLOG_W("Failed to mark event as processed. Err = 0x%x\n", hex(rc));
    release(event);
    if (code != VMMGR_VBOX_EVENT_HANDLED && code != VMMGR_VBOX_EVENT_UNREADABLE) break;
  }
  XLOG_I("Exited event loop.");
  // Needed only on this path, because the earlier exits come before a successful registration. The
  // listener must still be alive for it.
  source->vtbl->UnregisterListener(source, listener);
  return cleanup(code == VMMGR_VBOX_EVENT_POWERED_OFF ? 0 : code);
}

// Like the other setters, it changes the session's mutable machine. vmmgrGlueSaveSettings makes
// the change permanent.
int vmmgrGlueSetCPUCount(VmmgrVboxVm* handle, uint32_t count) {
  EngineResult rc = handle->machine->vtbl->PutCPUCount(handle->machine, count);
  if (rc < 0) {
    XLOG_E("SetCPUCount %u failed. Err = 0x%x\n", count, hex(rc));
    return -1;
  }
  return 0;
}

int vmmgrGlueSetMemorySize(VmmgrVboxVm* handle, uint32_t mib) {
  EngineResult rc = handle->machine->vtbl->PutMemorySize(handle->machine, mib);
  if (rc < 0) {
    XLOG_E("SetMemorySize %u MB failed. Err = 0x%x\n", mib, hex(rc));
    return -1;
  }
  return 0;
}

// Extra data holds only text, so the flag is passed as "1" or "0".
int vmmgrGlueSetHMForced(VmmgrVboxVm* handle, bool forced) {
  EngineArg key("VBoxInternal/HM/HMForced");
  EngineArg value(forced ? "1" : "0");
  EngineResult rc = handle->machine->vtbl->SetExtraData(handle->machine, key.get(), value.get());
  if (rc < 0) {
    XLOG_E("SetExtraData failed. Err = 0x%x\n", hex(rc));
    return -1;
  }
  return 0;
}

int vmmgrGlueSetHwVirt(VmmgrVboxVm* handle, bool enabled) {
  EngineResult rc = handle->machine->vtbl->SetHWVirtExProperty(handle->machine, kEngineHwVirtEnabled, enabled ? 1 : 0);
  if (rc < 0) {
    XLOG_E("SetHWVirtExProperty enabled %d failed. Err = 0x%x\n", enabled ? 1 : 0, hex(rc));
    return -1;
  }
  return 0;
}

int vmmgrGlueEnablePageFusion(VmmgrVboxVm* handle, bool enabled) {
  EngineResult rc = handle->machine->vtbl->PutPageFusionEnabled(handle->machine, enabled ? 1 : 0);
  if (rc < 0) {
    XLOG_W("Enabling Mem_Dedup failed. Err = 0x%x\n", hex(rc));
    return -1;
  }
  return 0;
}

// Adds the rules to the first network adapter, slot 0. It stops at the first refusal and returns
// -1, and the rules added before it stay in place. A count of 0 succeeds.
int vmmgrGlueAddForwardPort(VmmgrVboxVm* handle, const VmmgrVboxPortRule* rules, int count, bool remoteAccess) {
  EngineNetworkAdapter* adapter = nullptr;
  EngineResult rc = handle->machine->vtbl->GetNetworkAdapter(handle->machine, 0, &adapter);
  if (rc < 0 || !adapter) {
    XLOG_E("GetNetworkAdapter failed. Err = 0x%x. adapter = %p\n", hex(rc), static_cast<void*>(adapter));
    release(adapter);
    return -1;
  }
  EngineNatEngine* nat = nullptr;
  rc = adapter->vtbl->GetNATEngine(adapter, &nat);
  // The NAT engine carries its own reference, so the adapter can go before the result is even
  // checked.
  release(adapter);
  if (rc < 0 || !nat) {
    XLOG_E("get_NATEngine failed. Err = 0x%x. engine = %p\n", hex(rc), static_cast<void*>(nat));
    release(nat);
    return -1;
  }
  EngineArg loopback("127.0.0.1");
  // Null binds the host port on all interfaces; otherwise only the host itself can connect. The
  // pointer borrows from loopback, which therefore has to live until the loop is done.
  const char16_t* hostIp = remoteAccess ? nullptr : loopback.get();
  int result = 0;
  for (int k = 0; k < count; ++k) {
    rc = nat->vtbl->AddRedirect(nat, nullptr, kEngineNatTcp, hostIp, rules[k].hostPort, nullptr, rules[k].guestPort);
    if (rc < 0) {
      XLOG_E("AddRedirect failed for rule #%d. Err = 0x%x\n", k, hex(rc));
      result = -1;
      break;
    }
  }
  release(nat);
  return result;
}

int vmmgrGlueSaveSettings(VmmgrVboxVm* handle) {
  EngineResult rc = handle->machine->vtbl->SaveSettings(handle->machine);
  if (rc < 0) {
    XLOG_E("SaveSettings failed. Err = 0x%x\n", hex(rc));
    return -1;
  }
  return 0;
}

// Passes the three values on unchanged and returns the engine's status as it is, not reduced to 0
// or -1.
int vmmgrGlueConsoleCall(VmmgrVboxVm* handle, intptr_t a, intptr_t b, intptr_t c) {
  return handle->console->vtbl->Resume(handle->console, a, b, c);
}

// An empty result covers a null handle, a missing machine and a failed query alike.
std::string vmmgrGlueVmName(VmmgrVboxVm* handle) {
  if (!handle || !handle->machine) return std::string();
  EngineText text = nullptr;
  if (handle->machine->vtbl->GetName(handle->machine, &text) < 0) return std::string();
  return takeText(text);
}

// Needs a connected glue. On failure the list is left unwritten, so it must not be stepped through
// or freed unless the caller had set it up beforehand.
int vmmgrGlueInitVmListIterator(VmmgrVboxVmList* list) {
  EngineSafeArray* array = g.capi->pfnSafeArrayOutParamAlloc();
  EngineResult rc = g.root->vtbl->GetMachines(g.root, array);
  EngineUnknown** objects = nullptr;
  uint32_t count = 0;
  if (rc >= 0) rc = g.capi->pfnSafeArrayCopyOutIfaceParamHelper(&objects, &count, array);
  // The interface pointers were copied into an array of their own, so the list does not depend on
  // this one.
  g.capi->pfnSafeArrayDestroy(array);
  if (rc < 0) {
    XLOG_E("could not get list of machines");
    return -1;
  }
  list->machines = reinterpret_cast<void**>(objects);
  list->count = count;
  // The cursor stands before the first entry, since vmmgrGlueVmListNext advances before it reads.
  list->cursor = -1;
  return 0;
}

// Returns 0 for an entry, 2 at the end and 13 for a machine that is not accessible. The cursor has
// already moved when 13 comes back, so the caller can simply go on. With two machines it runs from
// -1 to 0 to 1, and the third call returns 2.
int vmmgrGlueVmListNext(VmmgrVboxVmList* list, std::string* name) {
  name->clear();
  if (list->cursor + 1 >= static_cast<int32_t>(list->count)) return 2;
  ++list->cursor;
  auto* machine = static_cast<EngineMachine*>(list->machines[list->cursor]);
  // A null entry counts as a success with an empty name, so callers should expect one.
  if (!machine) return 0;
  EngineBool accessible = 0;
  machine->vtbl->GetAccessible(machine, &accessible);
  if (!accessible) return 13;
  EngineText text = nullptr;
  machine->vtbl->GetName(machine, &text);
  *name = takeText(text);
  return 0;
}

// Releases the machines before the array that holds them. The fields are then reset, so a second
// call finds a count of 0 and frees a null pointer, which does nothing.
void vmmgrGlueFreeVmList(VmmgrVboxVmList* list) {
  for (uint32_t k = 0; k < list->count; ++k) {
    auto* machine = static_cast<EngineMachine*>(list->machines[k]);
    release(machine);
  }
  std::free(list->machines);
  list->machines = nullptr;
  list->count = 0;
  list->cursor = -1;
}
