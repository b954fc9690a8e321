// The web engine's environment, set by the start-up before the ad views can make their first page.
#include <unistd.h>

#include <QByteArray>
#include <filesystem>

#include "plr/plr.h"
#include "utl/utl.h"

static constexpr int kLogTag = XLOG_TAG_PLR;

void plrSetWebEngineEnvironment() {
  const std::filesystem::path web = utlInstallDir() / "LarkvaleGamedeckWeb";
  std::error_code ec;
  if (std::filesystem::exists(web, ec)) qputenv("QTWEBENGINEPROCESS_PATH", QByteArray::fromStdString(web.string()));
  else XLOG_I("Web engine process %s not installed, using the default one", web.string().c_str());
  // The engine's sandbox refuses to run as root: only then does it go, and the log says so.
  QByteArray flags = "--disable-gpu --disable-pinch";
  if (::geteuid() == 0) {
    XLOG_W("Running as root: the web engine runs without its sandbox");
    flags += " --no-sandbox";
  }
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
  // Remote debugging opens a port into every web view: only when asked for, and only on loopback.
  const std::string port = plrOption("debugPort");
  if (!port.empty()) {
    char* end = nullptr;
    const long n = std::strtol(port.c_str(), &end, 10);
    if (*end == '\0' && n > 0 && n < 65536) {
      qputenv("QTWEBENGINE_REMOTE_DEBUGGING", QByteArray::fromStdString(fmt::format("127.0.0.1:{}", n)));
    } else {
      XLOGF_E("Ignoring invalid debugPort '{}'", port);
    }
  }
}

