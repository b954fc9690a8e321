// Run-time libraries loaded by name. Included through xpl/xpl.h.
#pragma once

#include <string>

// A library loaded by name and never unloaded. "X.dll" is libX.so in the install directory (see
// xplSetInstallDir in xproc.h); any other name is handed to the loader as given.
class Xlib {
 public:
  explicit Xlib(const std::string& name);
  // Loads (again) into this object: 0 or an Xerr; failures are logged.
  int load(const std::string& name);
  // The address of an exported symbol; null when nothing is loaded (not logged) or the symbol is missing (logged).
  void* resolve(const std::string& symbol);

  const std::string& name() const { return name_; }
  void* handle() const { return module_; }

 private:
  std::string name_;
  void* module_ = nullptr;
};

// Loads the library ahead of its use, quietly: the Xlib that takes it later finds it loaded and pays
// nothing. A library that cannot be loaded is left to that Xlib, which logs why. For a helper thread
// that warms up what a later step needs.
void xlibPreload(const std::string& name);
