/*
 * Takes LKV_SYSROOT as it is, else .larkvale-system under HOME or /tmp; empty counts as unset.
 */
#include "xpl/xpl.h"

#include <cstdlib>

std::string xplSysRoot() {
  const char* root = std::getenv("LKV_SYSROOT");
  if (root && *root) return root;
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.larkvale-system";
}
