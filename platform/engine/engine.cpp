// libVBoxCAPI.so: the binding table and a small simulated engine behind it.
//
// Machines come from the engine's global settings file (<data dir>/Engine/Manager/LkvrGlobal.xml, its
// MachineEntry "src" attributes naming machine files) and keep their settings for the life of the
// process. A session locks one machine; its console powers the machine up as a simulated machine
// (platform/machine) with the devices of the device module named in the machine file, runs the guest
// program on it and reports state changes and runtime errors as events.
//
// What tests can steer, in <system root>/engine/faults.json (read at each call, every member optional):
//   "fail":             {"<method>": code}   the method returns the code (e.g. "LockMachine", "PutCPUCount",
//                                            "SetExtraData", "SetHWVirtExProperty", "PutMemorySize",
//                                            "PutPageFusionEnabled", "GetNetworkAdapter", "GetNATEngine",
//                                            "GetEventSource", "CreateListener", "RegisterListener",
//                                            "PowerUp", "PowerDown", "FindMachine", "GetVirtualBox")
//   "powerUpErrors":    ["text", ""]         the error text of power-up attempt N of this process ("" or
//                                            past the end: the machine boots)
//   "getEventFailures": N                    the first N GetEvent calls of this process fail
//   "addRedirectFailAt": N                   AddRedirect fails for the N-th call (from 0) of this process
//   "classNotRegistered": true               the client cannot be created until the registrar has
//                                            written <system root>/engine/com-registered
// Test hooks exported by name: LkvEngineSetGuestProgram, LkvEngineRaiseRuntimeError,
// LkvEngineDescribeMachine, LkvEngineFreeText.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <QDomDocument>
#include <QFile>
#include <boost/json.hpp>

#include "engine/engine_bus.h"
#include "engine/engine_capi.h"
#include "machine/machine.h"
#include "utl/utl.h"
#include "xpl/xpl.h"

namespace fs = std::filesystem;

// Offers a reference-counted object model behind a table of C functions. VBoxGetCAPIFunctions
// hands out the table, its client creates the root and sessions, and a session that has locked a
// machine gives its settings and console. Handles are thin objects that share one VmRecord per
// machine, so settings, state and events are the same through each of them. A successful power-up
// leaves a watcher thread that later tears the machine down and completes the waiting power-downs.
// EngineState, each VmRecord and each EventHub have their own mutex; failures leave their text in
// a per-thread slot.
static constexpr int kLogTag = XLOG_TAG_VMMGR;

using LkvEngineGuestProgram = void (*)(MachineVcpu* vcpu, void* context);

namespace {

// Applied in bootMachine only: a machine set to 1024 MiB boots with 128, while its record and the
// description keep 1024.
constexpr uint64_t kEngineMaxGuestRamMb = 128;  // the simulated guest needs little; larger sizes are capped

// ---- Faults ----------------------------------------------------------------------------------------

boost::json::object engineFaults() {
  // A missing file, broken JSON or a top-level value that is no object all give an empty object,
  // which means no faults.
  std::ifstream in(xplSysRoot() + "/engine/faults.json", std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  // With an error code given, parse reports bad text through it instead of throwing.
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(ss.str(), ec);
  if (ec || !v.is_object()) return {};
  return v.as_object();
}

// Accepts numbers, booleans and strings. Base 0 lets a string carry its own notation: "0x10" gives
// 16, "010" gives 8, and text without a number gives 0. A missing value, a fraction or null gives
// the fallback.
int64_t jsonNumber(const boost::json::value* v, int64_t fallback) {
  if (!v) return fallback;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->as_uint64());
  if (v->is_string()) return static_cast<int64_t>(std::strtoll(v->as_string().c_str(), nullptr, 0));
  if (v->is_bool()) return v->as_bool() ? 1 : 0;
  return fallback;
}

// Looks the method up under "fail" and returns its code, or kEngineOk when it is not listed. An
// entry that is no usable number becomes kEngineFail. Callers test for nonzero, so a listed code
// of 0 injects nothing.
EngineResult engineInjected(const char* method) {
  boost::json::object faults = engineFaults();
  const boost::json::value* fail = faults.if_contains("fail");
  if (!fail || !fail->is_object()) return kEngineOk;
  const boost::json::value* code = fail->as_object().if_contains(method);
  if (!code) return kEngineOk;
  // Narrowing through uint32_t keeps the low 32 bits, so a failure code written as a large
  // positive number keeps its bit pattern.
  return static_cast<EngineResult>(static_cast<uint32_t>(jsonNumber(code, static_cast<uint32_t>(kEngineFail))));
}

// ---- Objects ---------------------------------------------------------------------------------------
// Every object starts with its method table pointer (what callers hold), then a reference count and
// its own destructor.

struct ObjHeader {
  // Must stay at the very start of the object: an interface pointer is the address of this field,
  // and hdr() and self() cast on that basis. A virtual method in this struct would put a hidden
  // pointer in front of it.
  const void* vtbl = nullptr;
  // Starts at 1 for the creator, whose reference is normally passed to the caller through an out
  // parameter.
  std::atomic<uint32_t> refs{1};
  void (*destroy)(ObjHeader*) = nullptr;
  // Answers QueryInterface for ids other than "any"; null: every id gives the object itself.
  bool (*supports)(ObjHeader*, const EngineIid&) = nullptr;
};

// ObjHeader has no virtual destructor, so the object is deleted as its real type; deleting it as a
// header would skip the strings, shared pointers and queues of the derived struct.
template <typename T>
void destroyAs(ObjHeader* h) {
  delete static_cast<T*>(h);
}

template <typename I>
ObjHeader* hdr(I* self) {
  return reinterpret_cast<ObjHeader*>(self);
}

template <typename I>
uint32_t objAddRef(I* self) {
  return ++hdr(self)->refs;
}

template <typename I>
uint32_t objRelease(I* self) {
  ObjHeader* h = hdr(self);
  // The result of the decrement itself decides who destroys. Reading refs again afterwards could
  // show zero to two threads, or touch an object already deleted.
  uint32_t left = --h->refs;
  if (left == 0) h->destroy(h);
  return left;
}

// Gives back the same pointer with one more reference, since one method table serves each id an
// object accepts. A null id is accepted like "any". On refusal the out pointer is null and the
// count stays unchanged.
template <typename I>
EngineResult objQueryInterface(I* self, const EngineIid* iid, void** out) {
  if (!out) return kEngineInvalidArg;
  ObjHeader* h = hdr(self);
  if (iid && h->supports && !h->supports(h, *iid)) {
    *out = nullptr;
    return kEngineNoInterface;
  }
  ++h->refs;
  *out = self;
  return kEngineOk;
}

// Fills the first three slots of a method table, instantiated for that interface. Because the
// tables share this start, code that knows only EngineUnknown, such as the safe array's
// destructor, can release any of these objects.
#define OBJ_UNKNOWN(I) &objQueryInterface<I>, &objAddRef<I>, &objRelease<I>

// Unchecked: T has to be the struct the object was created as, since nothing at run time would
// notice a wrong one.
template <typename T, typename I>
T* self(I* iface) {
  return static_cast<T*>(reinterpret_cast<ObjHeader*>(iface));
}

template <typename T, typename I>
I* iface(T* obj) {
  return reinterpret_cast<I*>(static_cast<ObjHeader*>(obj));
}

// Allocated with malloc because the binding table's text functions release it with free. Empty
// text still gives a buffer, holding just the terminator.
char16_t* dupText(const std::string& text) {
  std::u16string w = xstrUtf8ToWide(text);
  auto* out = static_cast<char16_t*>(std::malloc((w.size() + 1) * sizeof(char16_t)));
  std::memcpy(out, w.c_str(), (w.size() + 1) * sizeof(char16_t));
  return out;
}

std::string text8(const char16_t* text) { return text ? xstrWideToUtf8(text) : std::string(); }

// ---- Error infos and the thread's pending error --------------------------------------------------

struct ErrorInfoObj : ObjHeader {
  int32_t result = kEngineFail;
  std::string component;
  std::string text;
  ErrorInfoObj* next = nullptr;  // owned reference
  ~ErrorInfoObj() {
    if (next) objRelease(iface<ErrorInfoObj, EngineErrorInfo>(next));
  }
};

EngineResult errGetResultCode(EngineErrorInfo* s, int32_t* out) {
  if (!out) return kEngineInvalidArg;
  *out = self<ErrorInfoObj>(s)->result;
  return kEngineOk;
}
EngineResult errGetComponent(EngineErrorInfo* s, EngineText* out) {
  if (!out) return kEngineInvalidArg;
  *out = dupText(self<ErrorInfoObj>(s)->component);
  return kEngineOk;
}
EngineResult errGetText(EngineErrorInfo* s, EngineText* out) {
  if (!out) return kEngineInvalidArg;
  *out = dupText(self<ErrorInfoObj>(s)->text);
  return kEngineOk;
}
// The caller gets its own reference to the next info. The end of the chain is a null pointer with
// kEngineOk, so a loop must test the pointer and not the code.
EngineResult errGetNext(EngineErrorInfo* s, EngineErrorInfo** out) {
  if (!out) return kEngineInvalidArg;
  ErrorInfoObj* n = self<ErrorInfoObj>(s)->next;
  if (n) ++n->refs;
  *out = n ? iface<ErrorInfoObj, EngineErrorInfo>(n) : nullptr;
  return kEngineOk;
}
// Tables are filled by position, so the functions must stand in the order in which the table type
// declares its slots.
const EngineErrorInfoVtbl kErrorInfoVtbl = {OBJ_UNKNOWN(EngineErrorInfo), errGetResultCode, errGetComponent, errGetText,
                                            errGetNext};

ErrorInfoObj* newErrorInfo(int32_t result, const std::string& component, const std::string& text) {
  auto* e = new ErrorInfoObj;
  e->vtbl = &kErrorInfoVtbl;
  e->destroy = destroyAs<ErrorInfoObj>;
  e->result = result;
  e->component = component;
  e->text = text;
  return e;
}

// A failure's text can be fetched only on the thread whose call failed. A later successful call
// does not remove it; it stays until another error replaces it or capiClearException runs.
thread_local ErrorInfoObj* t_exception = nullptr;

// The previous info is released first; passing null just empties the slot.
void setException(ErrorInfoObj* info) {  // takes a reference
  if (t_exception) objRelease(iface<ErrorInfoObj, EngineErrorInfo>(t_exception));
  t_exception = info;
}

// Stores the new info's only reference in the thread's slot and returns the code, so a method can
// report and leave in one statement.
EngineResult failWith(EngineResult code, const std::string& text) {
  setException(newErrorInfo(code, "Engine", text));
  return code;
}

// ---- Progress ----------------------------------------------------------------------------------

struct ProgressState {
  // Guards the three values below. The state is held by shared pointer, so the watcher thread can
  // still finish it after the caller has released the progress object, and the caller can read it
  // after the watcher has ended.
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  int32_t result = 0;
  std::string errorText;

  // The flag, code and text change under one lock, so whoever sees done also sees the matching
  // result. A result of 0 means success.
  void finish(int32_t r, const std::string& text) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
      result = r;
      errorText = text;
    }
    cv.notify_all();
  }
};

struct ProgressObj : ObjHeader {
  std::shared_ptr<ProgressState> state;
};

EngineResult progGetCompleted(EngineProgress* s, EngineBool* out) {
  if (!out) return kEngineInvalidArg;
  auto& st = *self<ProgressObj>(s)->state;
  std::lock_guard<std::mutex> lock(st.mutex);
  *out = st.done ? 1 : 0;
  return kEngineOk;
}
EngineResult progGetResultCode(EngineProgress* s, int32_t* out) {
  if (!out) return kEngineInvalidArg;
  auto& st = *self<ProgressObj>(s)->state;
  std::lock_guard<std::mutex> lock(st.mutex);
  // No result exists yet; callers wait or poll the completed flag first.
  if (!st.done) return kEngineInvalidObjectState;
  *out = st.result;
  // The call itself succeeds even when the operation failed. The operation's text is also put in
  // the thread's error slot, where capiGetException finds it.
  if (st.result != 0) setException(newErrorInfo(st.result, "Progress", st.errorText));
  return kEngineOk;
}
EngineResult progGetErrorInfo(EngineProgress* s, EngineErrorInfo** out) {
  if (!out) return kEngineInvalidArg;
  // An operation that is unfinished or succeeded gives null with kEngineOk. For a failed one, each
  // call builds a new info that the caller must release.
  auto& st = *self<ProgressObj>(s)->state;
  std::lock_guard<std::mutex> lock(st.mutex);
  *out = st.done && st.result != 0 ? iface<ErrorInfoObj, EngineErrorInfo>(newErrorInfo(st.result, "Console", st.errorText))
                                   : nullptr;
  return kEngineOk;
}
// A negative timeout waits without limit. Running out of time also returns kEngineOk, so the
// caller has to ask progGetCompleted whether the operation is done.
EngineResult progWait(EngineProgress* s, int32_t timeoutMs) {
  auto& st = *self<ProgressObj>(s)->state;
  std::unique_lock<std::mutex> lock(st.mutex);
  if (timeoutMs < 0) {
    st.cv.wait(lock, [&] { return st.done; });
  } else {
    st.cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return st.done; });
  }
  return kEngineOk;
}
const EngineProgressVtbl kProgressVtbl = {OBJ_UNKNOWN(EngineProgress), progGetCompleted, progGetResultCode,
                                          progGetErrorInfo, progWait};

EngineProgress* newProgress(std::shared_ptr<ProgressState> state) {
  auto* p = new ProgressObj;
  p->vtbl = &kProgressVtbl;
  p->destroy = destroyAs<ProgressObj>;
  p->state = std::move(state);
  return iface<ProgressObj, EngineProgress>(p);
}

// ---- Events -----------------------------------------------------------------------------------

struct EventObj : ObjHeader {
  // The type decides which other fields mean something: state belongs to state changes, id and
  // fatal to runtime errors.
  int32_t type = 0;
  int32_t state = 0;
  std::string id;
  bool fatal = false;
};

// Only the two specific event ids are tied to the type. This matters because asking a state change
// for the runtime-error interface would otherwise let the caller use table slots that its method
// table lacks.
bool eventSupports(ObjHeader* h, const EngineIid& iid) {
  auto* e = static_cast<EventObj*>(h);
  if (engineIidEqual(iid, kEngineIidStateChangedEvent)) return e->type == kEngineEventStateChanged;
  if (engineIidEqual(iid, kEngineIidRuntimeErrorEvent)) return e->type == kEngineEventRuntimeError;
  return true;
}

// A template because each of the three event tables needs the function with its own interface type
// in the signature.
template <typename I>
EngineResult evGetType(I* s, int32_t* out) {
  if (!out) return kEngineInvalidArg;
  *out = static_cast<EventObj*>(hdr(s))->type;
  return kEngineOk;
}
EngineResult evGetState(EngineStateChangedEvent* s, int32_t* out) {
  if (!out) return kEngineInvalidArg;
  *out = static_cast<EventObj*>(hdr(s))->state;
  return kEngineOk;
}
EngineResult evGetFatal(EngineRuntimeErrorEvent* s, EngineBool* out) {
  if (!out) return kEngineInvalidArg;
  *out = static_cast<EventObj*>(hdr(s))->fatal ? 1 : 0;
  return kEngineOk;
}
EngineResult evGetId(EngineRuntimeErrorEvent* s, EngineText* out) {
  if (!out) return kEngineInvalidArg;
  *out = dupText(static_cast<EventObj*>(hdr(s))->id);
  return kEngineOk;
}
EngineResult evGetMessage(EngineRuntimeErrorEvent* s, EngineText* out) {
  if (!out) return kEngineInvalidArg;
  *out = dupText("The engine paused the machine: " + static_cast<EventObj*>(hdr(s))->id);
  return kEngineOk;
}
// One method table per event kind; their common start (the unknown methods and GetType) lines up, so
// any event is also a plain event.
const EngineEventVtbl kEventVtbl = {OBJ_UNKNOWN(EngineEvent), evGetType<EngineEvent>};
const EngineStateChangedEventVtbl kStateEventVtbl = {OBJ_UNKNOWN(EngineStateChangedEvent),
                                                     evGetType<EngineStateChangedEvent>, evGetState};
const EngineRuntimeErrorEventVtbl kRuntimeEventVtbl = {OBJ_UNKNOWN(EngineRuntimeErrorEvent),
                                                       evGetType<EngineRuntimeErrorEvent>, evGetFatal, evGetId,
                                                       evGetMessage};

EventObj* newEvent(int32_t type, int32_t state, const std::string& id) {
  auto* e = new EventObj;
  // The table must match the type stored below, since eventSupports answers from the type while
  // the caller's calls go through the table.
  e->vtbl = type == kEngineEventStateChanged   ? static_cast<const void*>(&kStateEventVtbl)
            : type == kEngineEventRuntimeError ? static_cast<const void*>(&kRuntimeEventVtbl)
                                               : static_cast<const void*>(&kEventVtbl);
  e->destroy = destroyAs<EventObj>;
  e->supports = eventSupports;
  e->type = type;
  e->state = state;
  e->id = id;
  return e;
}

struct ListenerState {
  // Event types this listener takes, copied from the caller's array at registration. All fields
  // here are guarded by the mutex of the hub the listener is registered with.
  std::vector<int32_t> types;
  bool registered = false;
  std::deque<EventObj*> queue;  // owned references
};

struct ListenerObj : ObjHeader {
  std::shared_ptr<ListenerState> state;
  ~ListenerObj() {
    // Events that were queued but never fetched are still owned by the queue, which holds raw
    // pointers and would leak them.
    for (EventObj* e : state->queue) objRelease(iface<EventObj, EngineEvent>(e));
    state->queue.clear();
  }
};
const EngineEventListenerVtbl kListenerVtbl = {OBJ_UNKNOWN(EngineEventListener)};

// The console's event source of one machine. Events that arrive while no listener is registered are
// kept and handed to the next listener that registers for their type, so a caller that registers
// just after powering up (or between two waits) misses no state change.
struct EventHub {
  // Guards the listener list, the backlog and the state of the registered listeners. It may be
  // taken while a VmRecord mutex is held, as finishMachine does, so code holding this one must not
  // lock the record.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::shared_ptr<ListenerState>> listeners;
  // Owned references, in order of arrival.
  std::deque<EventObj*> backlog;

  // Each listener that takes the event gets its own reference and the poster's is dropped at the
  // end: with two takers the count goes 1, 3, 2.
  void post(EventObj* e) {  // takes the reference
    {
      std::lock_guard<std::mutex> lock(mutex);
      bool delivered = false;
      for (auto& l : listeners) {
        if (!l->registered || std::find(l->types.begin(), l->types.end(), e->type) == l->types.end()) continue;
        ++e->refs;
        l->queue.push_back(e);
        delivered = true;
      }
      if (!delivered) {
        backlog.push_back(e);
        // The poster's reference now belongs to the backlog, so the release below must be skipped.
        e = nullptr;
      }
    }
    if (e) objRelease(iface<EventObj, EngineEvent>(e));
    // All listeners of the machine share one condition variable, so each waiter wakes and checks
    // its own queue.
    cv.notify_all();
  }
};

// ---- Machines -------------------------------------------------------------------------------------

struct SessionObj;

struct Redirect {
  std::string name;
  int32_t protocol = 0;
  std::string hostIp;
  uint16_t hostPort = 0;
  std::string guestIp;
  uint16_t guestPort = 0;
};

struct VmRecord {
  std::string name;
  std::string uuid;
  std::string file;
  // Read from the extra data when the file is loaded. Setting that key later changes extraData but
  // not the module that bootMachine loads.
  std::string vdesPath;

  // Guards the settings, lock, state and run fields. The four strings above are fixed once loaded,
  // and events has its own mutex. The vdes and bus members are handled without the lock: by
  // bootMachine before the watcher starts, and by the watcher afterwards.
  std::mutex mutex;
  std::condition_variable cv;
  // This and the memory size are defaults for a machine file that does not give the values.
  uint32_t cpus = 2;
  uint32_t memoryMb = 1024;
  bool hwVirt = true;
  bool pageFusion = false;
  std::map<std::string, std::string> extraData;
  std::vector<Redirect> redirects;
  int saves = 0;
  boost::json::array attempts;  // the settings of each power-up
  // Identifies the owning session without keeping it alive. destroySession unlocks before
  // deleting, so the pointer is cleared before the session goes.
  SessionObj* lockedBy = nullptr;
  // Changes together with running under the mutex at boot and at the end, but is finer: while
  // running is true it can be Running, Paused or Stopping.
  int32_t state = kEngineStatePoweredOff;
  bool running = false;  // a simulated machine exists (also while paused or stopping)
  Machine* machine = nullptr;
  void* vdes = nullptr;  // the device module's handle while attached
  std::unique_ptr<EngineBus> bus;  // what the device module uses while attached
  // One entry for each PowerDown call still waiting; the watcher completes them when the machine
  // is gone.
  std::vector<std::shared_ptr<ProgressState>> powerDowns;
  // Joined by the next successful boot or by the session's unlock. Assigning over a thread that is
  // still joinable would terminate the process.
  std::thread watcher;
  EventHub events;
};

struct EngineState {
  std::mutex mutex;
  // Entries are added by findMachine and not removed, which is what keeps changed settings from
  // one session to the next.
  std::map<std::string, std::shared_ptr<VmRecord>> machines;  // by name
  LkvEngineGuestProgram program = nullptr;
  void* programContext = nullptr;
  // This and the two counters below number the calls, from 0, for the faults that pick a call by
  // its position.
  int powerUpAttempts = 0;
  int getEventCalls = 0;
  int redirectCalls = 0;
  bool clientAlive = false;
};

EngineState& engine() {
  static EngineState* s = new EngineState;  // never freed: machine threads may run at exit
  return *s;
}

std::string globalSettingsPath() { return utlGetDataDir() + "Engine/Manager/LkvrGlobal.xml"; }

bool readMachineDom(const std::string& path, QDomDocument* doc) {
  QFile f(QString::fromStdString(path));
  if (!f.open(QIODevice::ReadOnly)) return false;
  return doc->setContent(&f);
}

// The machine files the global settings list.
std::vector<std::string> registeredFiles() {
  std::vector<std::string> files;
  QDomDocument doc;
  const std::string global = globalSettingsPath();
  // Without a readable global file no machine is registered, and the list is simply empty.
  if (!readMachineDom(global, &doc)) return files;
  QDomNodeList entries = doc.elementsByTagName("MachineEntry");
  for (int k = 0; k < entries.count(); ++k) {
    std::string src = entries.at(k).toElement().attribute("src").toStdString();
    if (src.empty()) continue;
    fs::path p(src);
    // Relative entries count from the folder of the global file, not from the working directory:
    // "vm/a.xml" becomes "<data dir>/Engine/Manager/vm/a.xml".
    if (p.is_relative()) p = fs::path(global).parent_path() / p;
    files.push_back(p.string());
  }
  return files;
}

// A record for the machine file, or null when the file is missing or unreadable (inaccessible).
std::shared_ptr<VmRecord> loadMachineFile(const std::string& file) {
  QDomDocument doc;
  if (!readMachineDom(file, &doc)) return nullptr;
  // The first Machine element at any depth is used. Asking an empty list for item 0 gives a null
  // node, so a file without one ends at the next check instead of crashing.
  QDomElement m = doc.elementsByTagName("Machine").at(0).toElement();
  if (m.isNull()) return nullptr;
  auto vm = std::make_shared<VmRecord>();
  vm->file = file;
  vm->name = m.attribute("name").toStdString();
  vm->uuid = m.attribute("uuid").toStdString();
  QDomElement cpu = m.elementsByTagName("CPU").at(0).toElement();
  // Text that is no number gives 0 here, as the range check of mPutCPUCount applies only to later
  // changes.
  if (!cpu.isNull() && cpu.hasAttribute("count")) vm->cpus = cpu.attribute("count").toUInt();
  QDomElement mem = m.elementsByTagName("Memory").at(0).toElement();
  if (!mem.isNull() && mem.hasAttribute("RAMSize")) vm->memoryMb = mem.attribute("RAMSize").toUInt();
  QDomNodeList items = m.elementsByTagName("ExtraDataItem");
  for (int k = 0; k < items.count(); ++k) {
    QDomElement e = items.at(k).toElement();
    // When a name occurs twice, the later item wins.
    vm->extraData[e.attribute("name").toStdString()] = e.attribute("value").toStdString();
  }
  auto it = vm->extraData.find("LkvVdes/Path");
  if (it != vm->extraData.end()) vm->vdesPath = it->second;
  return vm;
}

// The machine by name or id; machines keep their record (and settings) once found.
std::shared_ptr<VmRecord> findMachine(const std::string& nameOrId) {
  EngineState& e = engine();
  // Held while the files are read as well, so two threads looking for the same machine cannot each
  // create a record for it.
  std::lock_guard<std::mutex> lock(e.mutex);
  for (auto& [name, vm] : e.machines)
    if (name == nameOrId || vm->uuid == nameOrId) return vm;
  // Reached only for a machine not found before. A known one must come from the map, because a
  // fresh load would lose settings changed since.
  for (const std::string& file : registeredFiles()) {
    auto vm = loadMachineFile(file);
    // Machines without a name are passed over, since the name is the key of the map.
    if (vm && (vm->name == nameOrId || vm->uuid == nameOrId) && !vm->name.empty()) {
      e.machines[vm->name] = vm;
      return vm;
    }
  }
  return nullptr;
}

// Takes the hub's mutex but not the machine's, so it may be called with or without vm.mutex held.
void postState(VmRecord& vm, int32_t state) {
  vm.events.post(newEvent(kEngineEventStateChanged, state, ""));
}

// ---- Machine interface (the found machine and the session's mutable machine) ---------------------

struct MachineObj : ObjHeader {
  std::shared_ptr<VmRecord> vm;  // null: an inaccessible registered machine
  // True only for objects from a session's sGetMachine; those from the root can be read and locked
  // but not changed.
  bool isMutable = false;
};

struct SessionObj : ObjHeader {
  std::shared_ptr<VmRecord> vm;  // set while the session holds a lock
};

EngineResult mGetAccessible(EngineMachine* s, EngineBool* out) {
  // The one question an inaccessible machine answers with success; the name, settings and lock
  // calls refuse it.
  if (!out) return kEngineInvalidArg;
  *out = self<MachineObj>(s)->vm ? 1 : 0;
  return kEngineOk;
}
EngineResult mGetName(EngineMachine* s, EngineText* out) {
  if (!out) return kEngineInvalidArg;
  auto& vm = self<MachineObj>(s)->vm;
  if (!vm) return failWith(kEngineInvalidObjectState, "The machine is not accessible");
  *out = dupText(vm->name);
  return kEngineOk;
}

// Settings change only through the mutable machine of a locking session, and not while it runs.
template <typename F>
EngineResult mSetting(EngineMachine* s, const char* method, F change) {
  // The injected fault is checked first, so it fires whatever state the machine is in.
  if (EngineResult r = engineInjected(method)) return failWith(r, std::string(method) + " failed (injected)");
  MachineObj* m = self<MachineObj>(s);
  if (!m->vm || !m->isMutable) return failWith(kEngineInvalidObjectState, "The machine is not mutable");
  std::lock_guard<std::mutex> lock(m->vm->mutex);
  if (m->vm->running) return failWith(kEngineInvalidVmState, "The machine is running");
  // The change runs with the record locked, so it must not call anything that locks the record
  // again.
  change(*m->vm);
  return kEngineOk;
}
EngineResult mPutCPUCount(EngineMachine* s, uint32_t count) {
  // Checked before mSetting, so a count outside 1 to 32 is refused even when a fault for the
  // method is set.
  if (count < 1 || count > 32) return failWith(kEngineInvalidArg, "Invalid processor count");
  return mSetting(s, "PutCPUCount", [&](VmRecord& vm) { vm.cpus = count; });
}
EngineResult mPutMemorySize(EngineMachine* s, uint32_t mib) {
  if (mib < 4) return failWith(kEngineInvalidArg, "Invalid memory size");
  return mSetting(s, "PutMemorySize", [&](VmRecord& vm) { vm.memoryMb = mib; });
}
EngineResult mPutPageFusion(EngineMachine* s, EngineBool on) {
  return mSetting(s, "PutPageFusionEnabled", [&](VmRecord& vm) { vm.pageFusion = on != 0; });
}
EngineResult mSetHwVirt(EngineMachine* s, int32_t property, EngineBool value) {
  if (property != kEngineHwVirtEnabled) return failWith(kEngineInvalidArg, "Unknown property");
  return mSetting(s, "SetHWVirtExProperty", [&](VmRecord& vm) { vm.hwVirt = value != 0; });
}
// An empty value is stored as it is and does not remove the key; a null key counts as empty and is
// refused.
EngineResult mSetExtraData(EngineMachine* s, const char16_t* key, const char16_t* value) {
  const std::string k = text8(key), v = text8(value);
  if (k.empty()) return failWith(kEngineInvalidArg, "Empty key");
  return mSetting(s, "SetExtraData", [&](VmRecord& vm) { vm.extraData[k] = v; });
}
EngineResult mSaveSettings(EngineMachine* s) {
  if (EngineResult r = engineInjected("SaveSettings")) return failWith(r, "SaveSettings failed (injected)");
  MachineObj* m = self<MachineObj>(s);
  if (!m->vm || !m->isMutable) return failWith(kEngineInvalidObjectState, "The machine is not mutable");
  std::lock_guard<std::mutex> lock(m->vm->mutex);
  // Nothing is written to the machine file. The settings already live in the record, and the count
  // only shows that a save was asked for.
  ++m->vm->saves;
  return kEngineOk;
}
// Links both sides, the record to its owning session and the session to the record, after checking
// under the machine's mutex that neither is taken. Both lock types are equally exclusive.
EngineResult mLockMachine(EngineMachine* s, EngineSession* session, int32_t lockType) {
  if (EngineResult r = engineInjected("LockMachine")) return failWith(r, "LockMachine failed (injected)");
  MachineObj* m = self<MachineObj>(s);
  SessionObj* sess = session ? self<SessionObj>(session) : nullptr;
  if (!m->vm || !sess) return failWith(kEngineInvalidArg, "No machine or session");
  if (lockType != kEngineLockVm && lockType != kEngineLockWrite) return failWith(kEngineInvalidArg, "Unknown lock type");
  std::lock_guard<std::mutex> lock(m->vm->mutex);
  if (sess->vm) return failWith(kEngineInvalidObjectState, "The session already holds a machine");
  if (m->vm->lockedBy) return failWith(kEngineInvalidObjectState, "The machine is locked by another session");
  m->vm->lockedBy = sess;
  sess->vm = m->vm;
  return kEngineOk;
}

// The slot number is not kept, so adapters of different slots all lead to the same redirect list.
struct AdapterObj : ObjHeader {
  std::shared_ptr<VmRecord> vm;
};
struct NatObj : ObjHeader {
  std::shared_ptr<VmRecord> vm;
};

EngineResult natAddRedirect(EngineNatEngine* s, const char16_t* name, int32_t protocol, const char16_t* hostIp,
                            uint16_t hostPort, const char16_t* guestIp, uint16_t guestPort) {
  int call;
  {
    std::lock_guard<std::mutex> lock(engine().mutex);
    // Each call takes its own number under the lock, and failing calls use one up too: with
    // addRedirectFailAt set to 1, the first call passes, the second fails and the third passes.
    call = engine().redirectCalls++;
  }
  // The fallback of -1 equals no call number, so without the member nothing fails here.
  if (jsonNumber(engineFaults().if_contains("addRedirectFailAt"), -1) == call)
    return failWith(kEngineInvalidArg, "AddRedirect failed (injected)");
  if (EngineResult r = engineInjected("AddRedirect")) return failWith(r, "AddRedirect failed (injected)");
  auto& vm = *self<NatObj>(s)->vm;
  std::lock_guard<std::mutex> lock(vm.mutex);
  // Appended without comparing names or ports; a repeated rule appears twice in the description.
  vm.redirects.push_back({text8(name), protocol, text8(hostIp), hostPort, text8(guestIp), guestPort});
  return kEngineOk;
}
const EngineNatEngineVtbl kNatVtbl = {OBJ_UNKNOWN(EngineNatEngine), natAddRedirect};

EngineResult adGetNat(EngineNetworkAdapter* s, EngineNatEngine** out) {
  if (!out) return kEngineInvalidArg;
  *out = nullptr;
  if (EngineResult r = engineInjected("GetNATEngine")) return failWith(r, "GetNATEngine failed (injected)");
  auto* n = new NatObj;
  n->vtbl = &kNatVtbl;
  n->destroy = destroyAs<NatObj>;
  n->vm = self<AdapterObj>(s)->vm;
  *out = iface<NatObj, EngineNatEngine>(n);
  return kEngineOk;
}
const EngineNetworkAdapterVtbl kAdapterVtbl = {OBJ_UNKNOWN(EngineNetworkAdapter), adGetNat};

EngineResult mGetNetworkAdapter(EngineMachine* s, uint32_t slot, EngineNetworkAdapter** out) {
  if (!out) return kEngineInvalidArg;
  *out = nullptr;
  if (EngineResult r = engineInjected("GetNetworkAdapter")) return failWith(r, "GetNetworkAdapter failed (injected)");
  MachineObj* m = self<MachineObj>(s);
  // Valid slots are 0 to 7.
  if (!m->vm || slot > 7) return failWith(kEngineInvalidArg, "No such adapter");
  auto* a = new AdapterObj;
  a->vtbl = &kAdapterVtbl;
  a->destroy = destroyAs<AdapterObj>;
  a->vm = m->vm;
  *out = iface<AdapterObj, EngineNetworkAdapter>(a);
  return kEngineOk;
}

const EngineMachineVtbl kMachineVtbl = {OBJ_UNKNOWN(EngineMachine), mGetAccessible,  mGetName,
                                        mPutCPUCount,               mPutMemorySize,  mPutPageFusion,
                                        mLockMachine,               mGetNetworkAdapter, mSetHwVirt,
                                        mSaveSettings,              mSetExtraData};

// A null record is allowed and makes an object that reports itself as inaccessible. The caller
// owns the one reference.
EngineMachine* newMachineObj(std::shared_ptr<VmRecord> vm, bool isMutable) {
  auto* m = new MachineObj;
  m->vtbl = &kMachineVtbl;
  m->destroy = destroyAs<MachineObj>;
  m->vm = std::move(vm);
  m->isMutable = isMutable;
  return iface<MachineObj, EngineMachine>(m);
}

// ---- Power -----------------------------------------------------------------------------------------

void detachDevices(VmRecord& vm) {
  // A machine without a device module has nothing to detach.
  if (!vm.vdes) return;
  // Detaching comes before dlclose, as the module's code must still be loaded, and before the bus
  // is freed, as the module works through it.
  if (auto detach = reinterpret_cast<LkvVdesDetachFn>(dlsym(vm.vdes, "LkvVdesDetach"))) detach();
  dlclose(vm.vdes);  // the player keeps its own reference; this only drops the engine's
  vm.vdes = nullptr;
  vm.bus.reset();
}

// Runs on the machine's watcher thread once the machine was asked to power off (by the guest, by
// PowerDown or by the session's end): stops the vCPUs, resets and detaches the devices.
void finishMachine(const std::shared_ptr<VmRecord>& vmp) {
  xthrSetName("vm-watcher");
  VmRecord& vm = *vmp;
  // Read without the lock: bootMachine stores the pointer before it starts this thread, and only
  // this thread clears it, further down.
  machineWaitPowerOff(vm.machine, -1);
  {
    std::lock_guard<std::mutex> lock(vm.mutex);
    // PowerDown has already set and posted this state. Only a power-off by the guest or by the
    // session's end still needs it, so listeners get one Stopping event per run.
    if (vm.state != kEngineStateStopping) {
      vm.state = kEngineStateStopping;
      postState(vm, kEngineStateStopping);
    }
  }
  // The order matters: the vCPUs must be stopped before the device module goes, because the
  // devices' read and write handlers live in it, and the machine is destroyed last.
  machineStop(vm.machine);
  detachDevices(vm);
  machineDestroy(vm.machine);
  std::vector<std::shared_ptr<ProgressState>> waiting;
  {
    std::lock_guard<std::mutex> lock(vm.mutex);
    vm.machine = nullptr;
    vm.running = false;
    vm.state = kEngineStatePoweredOff;
    // Taken in the same locked step that clears running. A PowerDown that saw the machine running
    // is therefore in this list, and any later one is refused, so no progress is left waiting.
    waiting.swap(vm.powerDowns);
  }
  // Posted before the progresses finish, so a caller that has waited for its power-down finds the
  // event already delivered or in the backlog.
  postState(vm, kEngineStatePoweredOff);
  for (auto& p : waiting) p->finish(0, "");
  // Wakes powerOffAndWait, which waits for running to become false.
  vm.cv.notify_all();
}

// Translates the device module's description of a PCI device into the machine's own type. The
// context is the Machine that bootMachine stored in the bus, and the result of adding the device
// goes back to the module.
int busAddPci(void* context, const EngineBusPciDevice& d) {
  MachinePciDevice p;
  p.name = d.name;
  // The first dword of PCI configuration space holds the vendor id in its low half and the device
  // id in its high half.
  p.config[0] = d.idDword;
  for (const EngineBusBar& b : d.bars) {
    MachineBar bar;
    bar.index = b.index;
    bar.kind = b.shared ? MachineBarKind::Shared : MachineBarKind::Trapped;
    bar.size = b.size;
    bar.onMapped = b.onMapped;
    p.bars.push_back(std::move(bar));
  }
  p.read = d.read;
  p.write = d.write;
  p.reset = d.reset;
  return machineAddPciDevice(static_cast<Machine*>(context), std::move(p));
}
int busAddPorts(void* context, const EngineBusPortRange& r) {
  return machineAddPortRange(static_cast<Machine*>(context), MachinePortRange{r.name, r.base, r.count, r.read, r.write});
}
void busSetIrq(void* context, int slot, int level) { machineSetPciIrq(static_cast<Machine*>(context), slot, level); }

// Builds and starts the simulated machine; the error text on failure.
std::string bootMachine(const std::shared_ptr<VmRecord>& vmp) {
  VmRecord& vm = *vmp;
  MachineConfig config;
  config.name = vm.name;
  // Limits the size to 16 up to 128 MiB and turns it into bytes: 1024 becomes 128, or 134217728
  // bytes, and 4 becomes 16. The 64-bit type keeps the shift from overflowing.
  config.ramBytes = std::clamp<uint64_t>(vm.memoryMb, 16, kEngineMaxGuestRamMb) << 20;
  config.vcpuCount = static_cast<int>(vm.cpus);
  Machine* machine = machineCreate(config);
  if (!machine) return "VERR_NO_MEMORY: the machine could not be created";
  if (!vm.vdesPath.empty()) {
    // RTLD_NOW makes a module with unresolved functions fail here rather than in the middle of a
    // run, and RTLD_LOCAL keeps its symbols from being used to resolve those of other libraries.
    void* lib = dlopen(vm.vdesPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto attach = lib ? reinterpret_cast<LkvVdesAttachFn>(dlsym(lib, "LkvVdesAttach")) : nullptr;
    if (!attach) {
      if (lib) dlclose(lib);
      machineDestroy(machine);
      return "VERR_PDM_DEVICE_NOT_FOUND: device module " + vm.vdesPath + " cannot be loaded";
    }
    // Kept in the record rather than on the stack, because the module goes on using it after
    // attach has returned.
    vm.bus = std::make_unique<EngineBus>(EngineBus{machine, busAddPci, busAddPorts, busSetIrq});
    if (attach(vm.bus.get()) != 0) {
      // A refused attach may have left something set up, so detach is still called. The cleanup is
      // written out here because vm.vdes is not set yet and detachDevices would do nothing.
      if (auto detach = reinterpret_cast<LkvVdesDetachFn>(dlsym(lib, "LkvVdesDetach"))) detach();
      dlclose(lib);
      vm.bus.reset();
      machineDestroy(machine);
      return "VERR_PDM_DEVICE_INIT_FAILED: the device module refused the machine";
    }
    vm.vdes = lib;
  }
  // The machine starts only after the module has added its devices, so the guest finds them from
  // its first instruction.
  if (machineStart(machine) != 0) {
    detachDevices(vm);
    machineDestroy(machine);
    return "VERR_INTERNAL_ERROR: the machine did not start";
  }
  LkvEngineGuestProgram program;
  void* context;
  {
    // Program and context are copied as a pair under one lock, so a change made meanwhile cannot
    // mix an old program with a new context.
    std::lock_guard<std::mutex> lock(engine().mutex);
    program = engine().program;
    context = engine().programContext;
  }
  if (program) machineRunGuest(machine, 0, [program, context](MachineVcpu& v) { program(&v, context); });
  {
    // Makes the machine visible to the other calls in one step: from here on PowerDown accepts it
    // and settings are refused.
    std::lock_guard<std::mutex> lock(vm.mutex);
    vm.machine = machine;
    vm.running = true;
    vm.state = kEngineStateRunning;
  }
  std::thread previous;
  {
    std::lock_guard<std::mutex> lock(vm.mutex);
    // The old thread object is moved out before the new one is assigned, since overwriting a
    // joinable thread ends the process. The new thread gets its own shared pointer, which keeps
    // the record alive while it runs.
    previous = std::move(vm.watcher);
    vm.watcher = std::thread(finishMachine, vmp);
  }
  // Joined after the lock is released, because the watcher's function takes the same mutex.
  if (previous.joinable()) previous.join();  // the previous run's watcher has finished
  return "";
}

struct ConsoleObj : ObjHeader {
  std::shared_ptr<VmRecord> vm;
};

// Boots within the call and reports a boot error through the progress, not the return code. Only
// an injected fault, a null out pointer or a machine in the wrong state fails the call itself.
EngineResult cPowerUp(EngineConsole* s, EngineProgress** out) {
  if (!out) return kEngineInvalidArg;
  *out = nullptr;
  if (EngineResult r = engineInjected("PowerUp")) return failWith(r, "PowerUp failed (injected)");
  auto vmp = self<ConsoleObj>(s)->vm;
  VmRecord& vm = *vmp;
  int attempt;
  {
    std::lock_guard<std::mutex> lock(engine().mutex);
    // Counted before the state check, so an attempt refused below also uses up its position in
    // powerUpErrors; one stopped by an injected PowerUp fault does not.
    attempt = engine().powerUpAttempts++;
  }
  {
    std::lock_guard<std::mutex> lock(vm.mutex);
    // A console can outlive its session's lock, so the lock is checked again here.
    if (vm.running || vm.lockedBy == nullptr) return failWith(kEngineInvalidVmState, "The machine cannot be powered up now");
    boost::json::object a;
    a["cpus"] = vm.cpus;
    a["memoryMb"] = vm.memoryMb;
    a["hwVirt"] = vm.hwVirt;
    // The key is looked for first because operator[] would add an empty entry to the machine's
    // settings.
    a["hmForced"] = vm.extraData.count("VBoxInternal/HM/HMForced") ? vm.extraData["VBoxInternal/HM/HMForced"] : "";
    // Recorded before booting, so failed attempts appear in the description with the settings they
    // used.
    vm.attempts.push_back(a);
    vm.state = kEngineStateStarting;
  }
  postState(vm, kEngineStateStarting);
  std::string error;
  boost::json::object faults = engineFaults();
  if (const boost::json::value* errors = faults.if_contains("powerUpErrors"); errors && errors->is_array()) {
    const auto& list = errors->as_array();
    if (attempt < static_cast<int>(list.size()) && list[attempt].is_string()) error = list[attempt].as_string().c_str();
  }
  // An error text from the faults file replaces the boot; no machine is created then.
  if (error.empty()) error = bootMachine(vmp);
  // Already finished when the caller gets it, so waiting on it returns at once.
  auto progress = std::make_shared<ProgressState>();
  if (!error.empty()) {
    {
      std::lock_guard<std::mutex> lock(vm.mutex);
      vm.state = kEngineStatePoweredOff;
    }
    postState(vm, kEngineStatePoweredOff);
    progress->finish(kEngineFail, error);
  } else {
    postState(vm, kEngineStateRunning);
    progress->finish(0, "");
  }
  *out = newProgress(progress);
  return kEngineOk;
}
EngineResult cPowerUpPaused(EngineConsole*, EngineProgress** out) {
  // The out pointer is optional here, and the call fails either way.
  if (out) *out = nullptr;
  return failWith(kEngineFail, "Not offered by this engine");
}
EngineResult cPowerDown(EngineConsole* s, EngineProgress** out) {
  if (!out) return kEngineInvalidArg;
  *out = nullptr;
  if (EngineResult r = engineInjected("PowerDown")) return failWith(r, "PowerDown failed (injected)");
  VmRecord& vm = *self<ConsoleObj>(s)->vm;
  auto progress = std::make_shared<ProgressState>();
  Machine* m;
  {
    std::lock_guard<std::mutex> lock(vm.mutex);
    if (!vm.running) return failWith(kEngineInvalidVmState, "The machine is not running");
    // Added under the same lock that showed the machine running, so the watcher is certain to find
    // it. Each call gets its own progress, even when the machine is already stopping.
    vm.powerDowns.push_back(progress);
    m = vm.machine;
    vm.state = kEngineStateStopping;
  }
  postState(vm, kEngineStateStopping);
  machinePowerOff(m);
  *out = newProgress(progress);
  return kEngineOk;
}
EngineResult cReset(EngineConsole*, intptr_t, intptr_t, intptr_t) { return failWith(kEngineFail, "Not offered by this engine"); }
// Changes the recorded state and posts it, without a call to the simulated machine. Only Running
// can be paused, so a second pause is refused.
EngineResult cPause(EngineConsole* s, intptr_t, intptr_t, intptr_t) {
  VmRecord& vm = *self<ConsoleObj>(s)->vm;
  {
    std::lock_guard<std::mutex> lock(vm.mutex);
    if (vm.state != kEngineStateRunning) return failWith(kEngineInvalidVmState, "The machine is not running");
    vm.state = kEngineStatePaused;
  }
  postState(vm, kEngineStatePaused);
  return kEngineOk;
}
EngineResult cResume(EngineConsole* s, intptr_t, intptr_t, intptr_t) {
  VmRecord& vm = *self<ConsoleObj>(s)->vm;
  {
    std::lock_guard<std::mutex> lock(vm.mutex);
    // A machine paused by LkvEngineRaiseRuntimeError is resumed in the same way.
    if (vm.state != kEngineStatePaused) return failWith(kEngineInvalidVmState, "The machine is not paused");
    vm.state = kEngineStateRunning;
  }
  vm.cv.notify_all();
  postState(vm, kEngineStateRunning);
  return kEngineOk;
}

struct SourceObj : ObjHeader {
  std::shared_ptr<VmRecord> vm;
};

// The new listener belongs to no source yet; it receives events only after esRegister.
EngineResult esCreateListener(EngineEventSource*, EngineEventListener** out) {
  if (!out) return kEngineInvalidArg;
  *out = nullptr;
  if (EngineResult r = engineInjected("CreateListener")) return failWith(r, "CreateListener failed (injected)");
  auto* l = new ListenerObj;
  l->vtbl = &kListenerVtbl;
  l->destroy = destroyAs<ListenerObj>;
  l->state = std::make_shared<ListenerState>();
  *out = iface<ListenerObj, EngineEventListener>(l);
  return kEngineOk;
}
// Declared ahead because the source's table needs it, while its body needs the full
// EngineSafeArray, which is defined further down.
EngineResult esRegister(EngineEventSource* s, EngineEventListener* listener, EngineSafeArray* types, EngineBool active);
EngineResult esUnregister(EngineEventSource* s, EngineEventListener* listener) {
  if (!listener) return kEngineInvalidArg;
  EventHub& hub = self<SourceObj>(s)->vm->events;
  auto state = self<ListenerObj>(listener)->state;
  std::lock_guard<std::mutex> lock(hub.mutex);
  auto it = std::find(hub.listeners.begin(), hub.listeners.end(), state);
  if (it == hub.listeners.end()) return failWith(kEngineInvalidArg, "The listener is not registered");
  // Found by its shared state, not by its handle. Events already queued stay with the listener
  // until it registers again or is destroyed.
  hub.listeners.erase(it);
  state->registered = false;
  return kEngineOk;
}
EngineResult esGetEvent(EngineEventSource* s, EngineEventListener* listener, int32_t timeoutMs, EngineEvent** out) {
  if (!out || !listener) return kEngineInvalidArg;
  *out = nullptr;
  int call;
  {
    std::lock_guard<std::mutex> lock(engine().mutex);
    call = engine().getEventCalls++;
  }
  // With getEventFailures at 2, calls 0 and 1 of the process fail, whichever listener they are
  // for.
  if (call < jsonNumber(engineFaults().if_contains("getEventFailures"), 0))
    return failWith(kEngineFail, "GetEvent failed (injected)");
  EventHub& hub = self<SourceObj>(s)->vm->events;
  auto state = self<ListenerObj>(listener)->state;
  std::unique_lock<std::mutex> lock(hub.mutex);
  if (!state->registered) return failWith(kEngineInvalidArg, "The listener is not registered");
  // A wake-up may be meant for another listener of this machine, so each waiter looks at its own
  // queue, and at whether it is still registered.
  auto ready = [&] { return !state->queue.empty() || !state->registered; };
  if (timeoutMs < 0) {
    hub.cv.wait(lock, ready);
  } else {
    hub.cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
  }
  // A timeout is no error: the caller gets kEngineOk with a null event and has to test the
  // pointer.
  if (state->queue.empty()) return kEngineOk;
  *out = iface<EventObj, EngineEvent>(state->queue.front());  // the queue's reference goes to the caller
  state->queue.pop_front();
  return kEngineOk;
}
// There is nothing to acknowledge, so only the arguments are checked. The caller still has to
// release the event.
EngineResult esEventProcessed(EngineEventSource*, EngineEventListener* listener, EngineEvent* event) {
  return listener && event ? kEngineOk : kEngineInvalidArg;
}
const EngineEventSourceVtbl kSourceVtbl = {OBJ_UNKNOWN(EngineEventSource), esCreateListener, esRegister, esUnregister,
                                           esGetEvent, esEventProcessed};

EngineResult cGetEventSource(EngineConsole* s, EngineEventSource** out) {
  if (!out) return kEngineInvalidArg;
  *out = nullptr;
  if (EngineResult r = engineInjected("GetEventSource")) return failWith(r, "GetEventSource failed (injected)");
  auto* src = new SourceObj;
  src->vtbl = &kSourceVtbl;
  src->destroy = destroyAs<SourceObj>;
  // Each call makes a new source, but all of them lead to the hub in the record, so a listener
  // registered through one can be waited on through another.
  src->vm = self<ConsoleObj>(s)->vm;
  *out = iface<SourceObj, EngineEventSource>(src);
  return kEngineOk;
}
const EngineConsoleVtbl kConsoleVtbl = {OBJ_UNKNOWN(EngineConsole), cGetEventSource, cPowerUp, cPowerUpPaused,
                                        cPowerDown, cReset, cPause, cResume};

// ---- Sessions, root, client ---------------------------------------------------------------------

void powerOffAndWait(VmRecord& vm) {
  std::unique_lock<std::mutex> lock(vm.mutex);
  // Returning here is the usual case after a completed PowerDown.
  if (!vm.running) return;
  Machine* m = vm.machine;
  // The lock must be free during the power-off, as the watcher needs it to record each step.
  lock.unlock();
  machinePowerOff(m);
  lock.lock();
  // Ends once finishMachine has destroyed the machine and cleared running.
  vm.cv.wait(lock, [&] { return !vm.running; });
}

EngineResult sUnlock(EngineSession* s) {
  SessionObj* sess = self<SessionObj>(s);
  if (!sess->vm) return failWith(kEngineInvalidObjectState, "The session holds no machine");
  // The machine runs inside the locking session: it ends with it.
  powerOffAndWait(*sess->vm);
  std::thread watcher;
  {
    std::lock_guard<std::mutex> lock(sess->vm->mutex);
    // From here another session may lock the machine, which by now is powered off.
    if (sess->vm->lockedBy == sess) sess->vm->lockedBy = nullptr;
    // The machine is off: its watcher has done its work and is joined here, not left to the exit.
    if (sess->vm->watcher.get_id() != std::this_thread::get_id()) watcher = std::move(sess->vm->watcher);
  }
  // The watcher clears running before it posts its last event and completes the progresses, so the
  // join can still wait a moment for that.
  if (watcher.joinable()) watcher.join();
  // Comes last because the steps above work through this pointer. Afterwards the session is empty
  // and can lock a machine again.
  sess->vm.reset();
  return kEngineOk;
}
EngineResult sGetMachine(EngineSession* s, EngineMachine** out) {
  if (!out) return kEngineInvalidArg;
  SessionObj* sess = self<SessionObj>(s);
  *out = nullptr;
  if (!sess->vm) return failWith(kEngineInvalidObjectState, "The session holds no machine");
  *out = newMachineObj(sess->vm, true);
  return kEngineOk;
}
EngineResult sGetConsole(EngineSession* s, EngineConsole** out) {
  if (!out) return kEngineInvalidArg;
  SessionObj* sess = self<SessionObj>(s);
  *out = nullptr;
  if (!sess->vm) return failWith(kEngineInvalidObjectState, "The session holds no machine");
  auto* c = new ConsoleObj;
  c->vtbl = &kConsoleVtbl;
  c->destroy = destroyAs<ConsoleObj>;
  // Consoles carry no state of their own, so several of them for one machine act on the same
  // record.
  c->vm = sess->vm;
  *out = iface<ConsoleObj, EngineConsole>(c);
  return kEngineOk;
}
const EngineSessionVtbl kSessionVtbl = {OBJ_UNKNOWN(EngineSession), sGetMachine, sGetConsole, sUnlock};

// A session released while it still holds a machine unlocks it first, which also powers it off.
// Otherwise the machine would stay locked by a pointer to freed memory.
void destroySession(ObjHeader* h) {
  auto* sess = static_cast<SessionObj*>(h);
  if (sess->vm) sUnlock(iface<SessionObj, EngineSession>(sess));
  delete sess;
}

struct SafeArrayData {
  // Tells which store is in use: bytes for kEngineVtI4, objects for kEngineVtUnknown. It is 0 in
  // an out array until a call fills it.
  uint32_t vt = 0;
  std::vector<uint8_t> bytes;
  std::vector<EngineUnknown*> objects;  // owned references (VT_UNKNOWN arrays)
};

}  // namespace

// Defined outside the unnamed namespace because the binding table's signatures already use this
// name; inside it would be a different type.
struct EngineSafeArray {
  SafeArrayData data;
  // Releases the objects nobody took; capiSafeArrayCopyOutIface empties the list when it hands
  // them over.
  ~EngineSafeArray() {
    for (EngineUnknown* o : data.objects)
      if (o) o->vtbl->Release(o);
  }
};

namespace {

EngineResult esRegister(EngineEventSource* s, EngineEventListener* listener, EngineSafeArray* types, EngineBool active) {
  if (EngineResult r = engineInjected("RegisterListener")) return failWith(r, "RegisterListener failed (injected)");
  // The types must come as an array of 32-bit integers, as the bytes are copied into int32_t
  // values below.
  if (!listener || !types || types->data.vt != kEngineVtI4) return failWith(kEngineInvalidArg, "Bad listener or types");
  if (active) return failWith(kEngineInvalidArg, "Only passive listeners are offered");
  EventHub& hub = self<SourceObj>(s)->vm->events;
  auto state = self<ListenerObj>(listener)->state;
  std::lock_guard<std::mutex> lock(hub.mutex);
  if (state->registered) return failWith(kEngineInvalidObjectState, "Already registered");
  // Four bytes per type: an 8-byte array gives two.
  state->types.resize(types->data.bytes.size() / 4);
  std::memcpy(state->types.data(), types->data.bytes.data(), state->types.size() * 4);
  state->registered = true;
  hub.listeners.push_back(state);
  // Moves the waiting events this listener takes into its queue, oldest first. This happens under
  // the same lock as the registration, so a new event can neither slip in before the old ones nor
  // be missed.
  for (auto it = hub.backlog.begin(); it != hub.backlog.end();) {
    if (std::find(state->types.begin(), state->types.end(), (*it)->type) != state->types.end()) {
      // The backlog's reference passes to the queue, so the count does not change.
      state->queue.push_back(*it);
      // erase already gives the following element, which is why only the other branch advances.
      it = hub.backlog.erase(it);
    } else {
      ++it;
    }
  }
  return kEngineOk;
}

EngineResult rootGetMachines(EngineRoot*, EngineSafeArray* out) {
  if (!out) return kEngineInvalidArg;
  out->data.vt = kEngineVtUnknown;
  for (const std::string& file : registeredFiles()) {
    std::shared_ptr<VmRecord> vm = loadMachineFile(file);
    // The file just read serves only for its name; the shared record with its current settings
    // takes its place. An unreadable file keeps its null pointer and still gets an entry, shown as
    // inaccessible.
    if (vm) vm = findMachine(vm->name);
    // The array owns this reference until it is copied out or destroyed.
    out->data.objects.push_back(reinterpret_cast<EngineUnknown*>(newMachineObj(vm, false)));
  }
  return kEngineOk;
}
EngineResult rootFindMachine(EngineRoot*, const char16_t* nameOrId, EngineMachine** out) {
  if (!out) return kEngineInvalidArg;
  *out = nullptr;
  if (EngineResult r = engineInjected("FindMachine")) return failWith(r, "FindMachine failed (injected)");
  // Null text becomes an empty name.
  auto vm = findMachine(text8(nameOrId));
  if (!vm) return failWith(kEngineObjectNotFound, "Could not find a registered machine named '" + text8(nameOrId) + "'");
  *out = newMachineObj(vm, false);
  return kEngineOk;
}
const EngineRootVtbl kRootVtbl = {OBJ_UNKNOWN(EngineRoot), rootGetMachines, rootFindMachine};

EngineResult clGetRoot(EngineClient*, EngineRoot** out) {
  if (!out) return kEngineInvalidArg;
  *out = nullptr;
  if (EngineResult r = engineInjected("GetVirtualBox")) return failWith(r, "GetVirtualBox failed (injected)");
  // The root has no state of its own, so a bare header with its table is enough, and each call
  // makes a new one.
  auto* root = new ObjHeader;
  root->vtbl = &kRootVtbl;
  root->destroy = [](ObjHeader* h) { delete h; };
  *out = reinterpret_cast<EngineRoot*>(root);
  return kEngineOk;
}
EngineResult clGetSession(EngineClient*, EngineSession** out) {
  if (!out) return kEngineInvalidArg;
  // Starts without a machine; one is set by LockMachine.
  auto* s = new SessionObj;
  s->vtbl = &kSessionVtbl;
  s->destroy = destroySession;
  *out = iface<SessionObj, EngineSession>(s);
  return kEngineOk;
}
const EngineClientVtbl kClientVtbl = {OBJ_UNKNOWN(EngineClient), clGetRoot, clGetSession};

// ---- Binding table ------------------------------------------------------------------------------

uint32_t capiGetVersion() { return kEngineCapiVersion; }

EngineResult capiClientInitialize(const char*, EngineClient** out) {
  if (!out) return kEngineInvalidArg;
  *out = nullptr;
  // The presence of the member counts, not its value. The marker file is looked for at each call,
  // so creation succeeds as soon as the registrar has written it.
  if (engineFaults().if_contains("classNotRegistered") && !fs::exists(xplSysRoot() + "/engine/com-registered"))
    return kEngineClassNotRegistered;
  // Returns the bare code; no error text is stored for the thread.
  if (EngineResult r = engineInjected("ClientInitialize")) return r;
  auto* c = new ObjHeader;
  c->vtbl = &kClientVtbl;
  c->destroy = [](ObjHeader* h) { delete h; };
  // Only reported by LkvEngineDescribeMachine; no call in the engine depends on it.
  engine().clientAlive = true;
  *out = reinterpret_cast<EngineClient*>(c);
  return kEngineOk;
}
void capiClientUninitialize() { engine().clientAlive = false; }
EngineResult capiThreadInit() { return engineInjected("ClientThreadInitialize"); }
EngineResult capiThreadUninit() { return kEngineOk; }

// Null text gives an empty string. The extra byte copies the terminator, and the caller releases
// the buffer with capiUtf8Free.
int capiUtf16ToUtf8(const char16_t* text, char** out) {
  if (!out) return -1;
  std::string s = text8(text);
  *out = static_cast<char*>(std::malloc(s.size() + 1));
  std::memcpy(*out, s.c_str(), s.size() + 1);
  return 0;
}
int capiUtf8ToUtf16(const char* text, char16_t** out) {
  if (!out) return -1;
  *out = dupText(text ? text : "");
  return 0;
}
void capiUtf16Free(char16_t* text) { std::free(text); }
void capiUtf8Free(char* text) { std::free(text); }
void capiComUnallocString(char16_t* text) { std::free(text); }

// Only integer arrays get storage, zero-filled at four bytes per element; the cast to size_t keeps
// a large count from wrapping at 32 bits. The third argument counts elements, and the second is
// ignored.
EngineSafeArray* capiSafeArrayCreateVector(uint32_t vt, int32_t, uint32_t count) {
  auto* a = new EngineSafeArray;
  a->data.vt = vt;
  if (vt == kEngineVtI4) a->data.bytes.assign(static_cast<size_t>(count) * 4, 0);
  return a;
}
EngineSafeArray* capiSafeArrayOutParamAlloc() { return new EngineSafeArray; }
EngineResult capiSafeArrayCopyIn(EngineSafeArray* a, const void* values, uint32_t bytes) {
  // The array must be filled whole: one made for two integers takes exactly 8 bytes, neither fewer
  // nor more.
  if (!a || (bytes && !values) || bytes != a->data.bytes.size()) return kEngineInvalidArg;
  std::memcpy(a->data.bytes.data(), values, bytes);
  return kEngineOk;
}
EngineResult capiSafeArrayCopyOutIface(EngineUnknown*** objects, uint32_t* count, EngineSafeArray* a) {
  // At least one slot is allocated below, because malloc(0) may return null. The caller frees the
  // list and releases each object in it.
  if (!objects || !count || !a) return kEngineInvalidArg;
  *count = static_cast<uint32_t>(a->data.objects.size());
  *objects = static_cast<EngineUnknown**>(std::malloc(std::max<size_t>(1, a->data.objects.size()) * sizeof(EngineUnknown*)));
  for (size_t k = 0; k < a->data.objects.size(); ++k) (*objects)[k] = a->data.objects[k];
  a->data.objects.clear();  // the references go to the caller
  return kEngineOk;
}
EngineResult capiSafeArrayDestroy(EngineSafeArray* a) {
  // Deleting null does nothing, so a null array is accepted.
  delete a;
  return kEngineOk;
}
EngineResult capiGetException(EngineErrorInfo** out) {
  if (!out) return kEngineInvalidArg;
  *out = nullptr;
  if (t_exception) {
    // The caller gets a reference of its own, while the thread's slot keeps the error until it is
    // cleared or replaced.
    ++t_exception->refs;
    *out = iface<ErrorInfoObj, EngineErrorInfo>(t_exception);
  }
  return kEngineOk;
}
EngineResult capiClearException() {
  setException(nullptr);
  return kEngineOk;
}

// Filled by position, in the order EngineCapi declares. The version stands in both the first and
// the last slot.
const EngineCapi kCapi = {
    kEngineCapiVersion,        capiGetVersion,       capiClientInitialize,   capiClientUninitialize,
    capiThreadInit,            capiThreadUninit,     capiUtf16ToUtf8,        capiUtf8ToUtf16,
    capiUtf16Free,             capiUtf8Free,         capiComUnallocString,   capiSafeArrayCreateVector,
    capiSafeArrayOutParamAlloc, capiSafeArrayCopyIn, capiSafeArrayCopyOutIface, capiSafeArrayDestroy,
    capiGetException,          capiClearException,   kEngineCapiVersion,
};

}  // namespace

// The upper 16 bits hold the major version and the lower 16 the minor. A request for the same
// major and an equal or lower minor gets the table; a higher minor gets null, as the caller could
// expect slots that are not there.
extern "C" __attribute__((visibility("default"))) const EngineCapi* VBoxGetCAPIFunctions(uint32_t version) {
  // Same major version: the table only grows at its end within one major version.
  if ((version >> 16) != (kEngineCapiVersion >> 16) || version > kEngineCapiVersion) return nullptr;
  return &kCapi;
}

// ---- Test hooks -------------------------------------------------------------------------------

// The program the guest runs on vCPU 0 of every machine powered up from now on (null: none; the
// machine then idles until it is powered down).
extern "C" __attribute__((visibility("default"))) void LkvEngineSetGuestProgram(LkvEngineGuestProgram program,
                                                                               void* context) {
  // Machines already running keep the program and context they copied at boot.
  std::lock_guard<std::mutex> lock(engine().mutex);
  engine().program = program;
  engine().programContext = context;
}

// What the engine does when the host runs short: pauses the running machine and reports the error.
// 0, or -1 when the machine is unknown or not running.
extern "C" __attribute__((visibility("default"))) int LkvEngineRaiseRuntimeError(const char* machine, const char* id,
                                                                                int fatal) {
  std::shared_ptr<VmRecord> vm;
  {
    std::lock_guard<std::mutex> lock(engine().mutex);
    // Looks up by name only, not by id, and finds just the machines that were looked up or listed
    // before.
    auto it = engine().machines.find(machine ? machine : "");
    if (it == engine().machines.end()) return -1;
    vm = it->second;
  }
  {
    std::lock_guard<std::mutex> lock(vm->mutex);
    // A machine that is already paused is refused as well, so a second error needs a resume first.
    if (vm->state != kEngineStateRunning) return -1;
    vm->state = kEngineStatePaused;
  }
  // Listeners see the pause before the error that caused it.
  postState(*vm, kEngineStatePaused);
  EventObj* e = newEvent(kEngineEventRuntimeError, 0, id ? id : "");
  // Set before posting, because afterwards another thread may already be reading the event.
  e->fatal = fatal != 0;
  vm->events.post(e);
  return 0;
}

// A JSON description of the machine's record (settings, redirects, state, power-up attempts) and of
// the engine's call counters; free with LkvEngineFreeText. Null for an unknown machine.
extern "C" __attribute__((visibility("default"))) char* LkvEngineDescribeMachine(const char* machine) {
  boost::json::object o;
  std::shared_ptr<VmRecord> vm;
  {
    // Released before the machine's mutex is taken, so the two are never held together.
    std::lock_guard<std::mutex> lock(engine().mutex);
    auto it = engine().machines.find(machine ? machine : "");
    if (it != engine().machines.end()) vm = it->second;
    // Counts for the whole process, not for this machine alone.
    o["powerUpAttempts"] = engine().powerUpAttempts;
    o["getEventCalls"] = engine().getEventCalls;
    o["clientAlive"] = engine().clientAlive;
  }
  if (!vm) return nullptr;
  {
    std::lock_guard<std::mutex> lock(vm->mutex);
    o["name"] = vm->name;
    o["cpus"] = vm->cpus;
    o["memoryMb"] = vm->memoryMb;
    o["hwVirt"] = vm->hwVirt;
    o["pageFusion"] = vm->pageFusion;
    boost::json::object extra;
    for (auto& [k, v] : vm->extraData) extra[k] = v;
    o["extraData"] = extra;
    boost::json::array redirects;
    for (const Redirect& r : vm->redirects) {
      boost::json::object j;
      j["name"] = r.name;
      j["protocol"] = r.protocol;
      j["hostIp"] = r.hostIp;
      j["hostPort"] = r.hostPort;
      j["guestIp"] = r.guestIp;
      j["guestPort"] = r.guestPort;
      redirects.push_back(j);
    }
    o["redirects"] = redirects;
    // One object per recorded power-up attempt, oldest first, with the settings it had at that
    // time.
    o["attempts"] = vm->attempts;
    o["state"] = vm->state;
    o["locked"] = vm->lockedBy != nullptr;
    o["saves"] = vm->saves;
  }
  std::string text = boost::json::serialize(o);
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

extern "C" __attribute__((visibility("default"))) void LkvEngineFreeText(char* text) { std::free(text); }
