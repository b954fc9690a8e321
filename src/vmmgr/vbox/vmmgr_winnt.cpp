// The engine's COM registrar, run when the engine's server is not registered.
#include <filesystem>

#include "utl/utl.h"
#include "vmmgr/vbox/vmmgr_vbox.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_VMMGR;

int vmmgrGlueRunComRegistrar() {
  const std::string path = (utlInstallDir() / "KV-ComRegistrar.exe").string();
  // Registration needs elevation; the program is started with an argument vector, never a shell.
  void* process = nullptr;
  if (xprocCreateElevated(&process, {path, "-reg"}) != 0) {
    XLOG_E("call to GetExitCodeProcess failed\n");
    return -1;
  }
  unsigned exitCode = 0;
  if (xprocWait(&process, &exitCode) != 0) {
    XLOG_E("call to GetExitCodeProcess failed\n");
    return -1;
  }
  if (exitCode != 0) {
    XLOG_E("KV-ComRegistrar returned error code %d\n", static_cast<int>(exitCode));
    return -1;
  }
  return 0;
}
