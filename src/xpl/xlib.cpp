#include "xpl/xpl.h"

#include <dlfcn.h>
#include <unistd.h>

#include <vector>

static constexpr int kLogTag = XLOG_TAG_XLIB;

namespace {

// The file a library name loads. "X.dll" is a library of the installed product, so it is looked for
// only in the install directory (or the folder the name gives), never along the loader's search path.
std::string xlibResolveName(const std::string& name) {
  std::string p = name;
  for (char& c : p)
    if (c == '\\') c = '/';
  if (p.size() <= 4) return name;
  std::string ext = p.substr(p.size() - 4);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (ext != ".dll") return name;
  p.resize(p.size() - 4);
  size_t slash = p.rfind('/');
  std::string dir = slash == std::string::npos ? xplInstallDir() : p.substr(0, slash);
  std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
  if (!dir.empty() && dir.back() != '/') dir += '/';
  // A name that carries the prefix already ("libX.dll") keeps it: the file is libX.so, not liblibX.so.
  const bool prefixed = base.rfind("lib", 0) == 0;
  return dir + (prefixed ? "" : "lib") + base + ".so";
}

}  // namespace

Xlib::Xlib(const std::string& name) { load(name); }

void xlibPreload(const std::string& name) {
  // Bound as Xlib binds it, so the later load finds the library complete; the handle is kept, as every
  // Xlib keeps its library loaded.
  dlopen(xlibResolveName(name).c_str(), RTLD_NOW | RTLD_LOCAL);
}

int Xlib::load(const std::string& name) {
  name_ = name;
  const std::string file = xlibResolveName(name);
  // Imports are bound at once, as the loader of the original platform does, so a library with a
  // missing dependency fails here and not at its first call.
  module_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module_) {
    XLOG_D("loaded library %s from %s", name.c_str(), file.c_str());
    return 0;
  }
  const char* why = dlerror();
  const bool present = file.find('/') != std::string::npos && access(file.c_str(), F_OK) == 0;
  const int err = present ? XERR_NOEXEC : XERR_NOENT;
  XLOG_E("error loading library %s: err %u\n", name.c_str(), static_cast<unsigned>(err));
  XLOG_D("loader said: %s", why ? why : "");
  return err;
}

void* Xlib::resolve(const std::string& symbol) {
  if (!module_) return nullptr;
  dlerror();
  void* address = dlsym(module_, symbol.c_str());
  if (!address) {
    XLOG_E("error finding symbol %s in library %s: err %u\n", symbol.c_str(), name_.c_str(),
           static_cast<unsigned>(XERR_NOENT));
  }
  return address;
}
