// Keeps the GL driver loaded until the process ends, for the Qt Quick test programs under the leak
// checker. Header only.
//
// The software GL driver is unloaded when the application object closes its display, before the
// leak check at exit. What the driver's globals still held then shows as leaked from an "unknown
// module" (its name is gone with it, so no suppression can match it). Kept loaded, its globals stay
// in the checker's view and nothing is reported. Call it once the windows have been drawn.
#pragma once

#include <dlfcn.h>
#include <link.h>

#include <string>

namespace lkvtest {

inline void keepGlDriverLoaded() {
#if defined(__SANITIZE_ADDRESS__)
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void*) {
        const std::string name = info->dlpi_name ? info->dlpi_name : "";
        if (name.size() > 7 && name.compare(name.size() - 7, 7, "_dri.so") == 0)
          dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
        return 0;
      },
      nullptr);
#endif
}

}  // namespace lkvtest
