// The "hcal" service: registration, the one-worker pool and the handlers whose work lies partly in
// this module (time, advertising id, vibration, URLs and the services program).
#include <QDesktopServices>
#include <QUrl>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "conf/conf.h"
#include "hcall/hcall.h"
#include "hcall/hcall_internal.h"
#include "plr/plr_handlers.h"
#include "vmsg/vmsg.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_HCALL;

namespace {

struct HcallContext {
  XthrPool pool;
  bool poolStarted = false;
  std::mutex poolMutex;
  int cid = -1;
};

HcallContext& ctx() {
  static HcallContext* context = new HcallContext;  // lives until the process ends, like its worker
  return *context;
}

}  // namespace

void hcallQueueTask(std::function<void()> task) {
  HcallContext& c = ctx();
  {
    std::lock_guard<std::mutex> lock(c.poolMutex);
    if (!c.poolStarted) {
      // A call decoded before hcallInit (tests drive the decoder alone) still gets its worker.
      xthrPoolInit(&c.pool, 1);
      c.poolStarted = true;
    }
  }
  xthrPoolAddTask(&c.pool, std::move(task));
}

void hcallInit() {
  HcallContext& c = ctx();
  {
    std::lock_guard<std::mutex> lock(c.poolMutex);
    if (!c.poolStarted) {
      xthrPoolInit(&c.pool, 1);
      c.poolStarted = true;
    }
  }
  vmsgRegisterService(vmsgTag("hcal"), 2, kHcallBufferSize, kHcallBufferSize, hcallSetChannelId, hcallOnRequest);
}

void hcallSetChannelId(int cid) { ctx().cid = cid; }
int hcallGetChannelId() { return ctx().cid; }

int hcallOnRequest(int, uint8_t* request, uint32_t, uint8_t* reply, uint32_t*) {
  // The guest's request length is not trusted: the decoder is bounded by the buffers themselves.
  const bool ok = hcallDecode(request, kHcallBufferSize, reply, kHcallBufferSize);
  // The guest writes each call over the one before, only as far as the new call goes: a call shorter
  // than its signature would read its arguments out of the earlier call's bytes. Decoded arguments
  // are copies, so the buffer is cleared for the next call.
  std::memset(request, 0, kHcallBufferSize);
  return ok ? VMSG_STATUS_DONE : VMSG_STATUS_FAILED;
}

void hcallWaitForTasks() {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  hcallQueueTask([&] {
    std::lock_guard<std::mutex> lock(m);
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(m);
  cv.wait(lock, [&] { return done; });
}

// ---- Handlers with work of their own ---------------------------------------------------------------

int hcallRunGetProps(HcallCall& call) {
  plrHcallSendEngineBootStats("kernel_boot_completed", "");
  int written = 0;
  const int result = plrGetPropsHcall(call.out[0], call.i[1], &written);
  std::memcpy(call.out[1], &written, 4);
  return result;
}

int hcallRunGetTimeInfo(HcallCall& call) {
  char* tzbuf = reinterpret_cast<char*>(call.out[1]);
  plrGetTimeZoneHcall(tzbuf, call.i[2]);
  const uint64_t msecs = static_cast<uint64_t>(xtimeUtcUs() / 1000);
  std::memcpy(call.out[0], &msecs, 8);
  // The zone text was bounded by tzlen; print at most that much even if it holds no NUL.
  XLOG_I("tzbuf = %.*s, msecsUTCFromEpoch = %ld", call.i[2], tzbuf, static_cast<long>(msecs));
  return 0;
}

int hcallRunOnAppInstalled(HcallCall& c) {
  plrOnAppInstalledHcall(c.s[0].c_str(), c.s[1].c_str(), c.s[2].c_str(), c.i[3], c.s[4].c_str(), c.s[5].c_str(),
                         c.s[6].c_str(), c.i[7] != 0, c.i[8] != 0, c.s[9].c_str());
  if (confGetBool("lkv.create_desktop_shortcuts")) {
    if (c.i[7]) plrRemoveDesktopShortcuts(c.s[0].c_str());
    plrCreateDesktopShortcut(c.s[0].c_str(), c.s[2].c_str(), c.s[5].c_str());
  }
  return 0;
}

bool hcallIsOpenableUrl(const std::string& url) {
  const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
  if (!parsed.isValid() || parsed.host().isEmpty()) return false;
  const QString scheme = parsed.scheme().toLower();
  return scheme == "http" || scheme == "https";
}

int hcallRunOpenUrl(HcallCall& call) {
  // Only web pages: a guest must not make the host open files, run handlers of other schemes or
  // reach local programs through the desktop's URL handler.
  if (!hcallIsOpenableUrl(call.s[0])) {
    XLOG_W("%s: refused a URL that is not http or https", __func__);
    return 0;
  }
  QDesktopServices::openUrl(QUrl(QString::fromStdString(call.s[0]), QUrl::StrictMode));
  return 0;
}

int hcallRunSetGoogleAdId(HcallCall& call) {
  // An advertising id is a UUID; anything much longer is not one, and is not let into the shared
  // configuration.
  if (call.s[0].size() > kHcallMaxAdIdLen) {
    XLOG_E("%s: refused an advertising id of %d bytes", __func__, static_cast<int>(call.s[0].size()));
    return 0;
  }
  if (confSetInstanceString("android_google_ad_id", call.s[0]) != 0) return 0;
  confCommit();
  return 0;
}

int hcallRunOnVibrate(HcallCall& call) {
  if (plrHcallGetState() == kPlrHcallStateReady && confGetBool("lkv.enable_gamepad_detection") &&
      confGetBool("lkv.enable_gamepad_vibration")) {
    plrHcallGamepadVibrate(call.i[0]);
  }
  return 0;
}

std::string hcallResolveServicesProgram(const std::string& path) {
  namespace fs = std::filesystem;
  if (path.empty()) return {};
  std::string unified = path;
  for (char& ch : unified)
    if (ch == '\\') ch = '/';
  std::error_code ec;
  const fs::path program = fs::canonical(fs::path(unified), ec);
  if (ec || !fs::is_regular_file(program, ec) || ec) return {};
  const fs::path install = fs::canonical(fs::path(xplInstallDir()), ec);
  if (ec) return {};
  // Inside the folder: the install directory is a prefix of the program's path, component-wise.
  auto p = program.begin();
  for (auto i = install.begin(); i != install.end(); ++i, ++p) {
    if (p == program.end() || *p != *i) return {};
  }
  return program.string();
}

int hcallRunOnWalletMessage(HcallCall& call) {
  const std::string run = xregGetString(HKEY_CURRENT_USER, "Software\\LarkvaleServices", "Run", "");
  if (run.empty()) return 0;
  const std::string program = hcallResolveServicesProgram(run);
  if (program.empty()) {
    XLOG_W("%s: the services program is missing or lies outside the install directory; nothing started", __func__);
    return 0;
  }
  // The URL is one argument of the vector, never part of a command line; the program starts with
  // the user's rights.
  const int err = xprocCreate(nullptr, {program, call.s[0]});
  if (err) XLOG_E("%s: starting the services program failed: err %d", __func__, err);
  return 0;
}
