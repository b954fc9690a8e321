#include "hst_fixture.h"

#include "test_support.h"

namespace hsttest {

Renderer& loadRenderer() {
  static Renderer* renderer = [] {
    xplSetInstallDir(lkvtest::installDir());
    static Xlib lib("KV-Opengl-Native.dll");
    auto* r = new Renderer;
    r->init = reinterpret_cast<GrApiInitFn>(lib.resolve(kGrApiInitSymbol));
    r->setReady = reinterpret_cast<RndSetReadyFn>(lib.resolve("rndSetReady"));
    r->setAccept = reinterpret_cast<RndSetAcceptChannelsFn>(lib.resolve("rndSetAcceptChannels"));
    r->waitIdle = reinterpret_cast<RndWaitIdleFn>(lib.resolve("rndWaitIdle"));
    r->lastInfo = reinterpret_cast<RndLastInfoFn>(lib.resolve("rndLastInfo"));
    return r;
  }();
  // Other tests of this process may have put their own entries in the table.
  if (renderer->init) renderer->init(grGetApi(), nullptr, nullptr, xlogGetLogger());
  return *renderer;
}

std::future<int> startGuest(SimMachine& sim, std::function<int(MachineVcpu&)> fn, int vcpu) {
  auto promise = std::make_shared<std::promise<int>>();
  std::future<int> result = promise->get_future();
  machineRunGuest(sim.machine(), vcpu, [promise, fn = std::move(fn)](MachineVcpu& v) { promise->set_value(fn(v)); });
  return result;
}

int runGuest(SimMachine& sim, std::function<int(MachineVcpu&)> fn, int vcpu) {
  std::future<int> result = startGuest(sim, std::move(fn), vcpu);
  if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "guest program did not finish";
    machinePowerOff(sim.machine());
    return -1000;
  }
  return result.get();
}

namespace {
LogCapture*& current() {
  static LogCapture* c = nullptr;
  return c;
}
}  // namespace

LogCapture::LogCapture() {
  XlogLogger* logger = xlogGetLogger();
  saved_ = *logger;
  current() = this;
  logger->isEnabled = [](int tag, int level) { return tag == XLOG_TAG_HST && level <= XLOG_I ? 1 : 0; };
  logger->log = &LogCapture::write;
}

LogCapture::~LogCapture() {
  *xlogGetLogger() = saved_;
  current() = nullptr;
}

bool LogCapture::contains(int level, const std::string& part) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [l, text] : lines_)
    if (l == level && text.find(part) != std::string::npos) return true;
  return false;
}

int LogCapture::write(int level, int, const char*, const char*, int, const char* format, ...) {
  char buffer[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buffer, sizeof buffer, format, ap);
  va_end(ap);
  if (LogCapture* c = current()) {
    std::lock_guard<std::mutex> lock(c->mutex_);
    c->lines_.emplace_back(level, buffer);
  }
  return 0;
}

}  // namespace hsttest
