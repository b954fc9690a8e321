// Build constants of the product, defined once.
#pragma once

#define LKV_VERSION "5.11.40.1003"
#define LKV_EDITION "zyn"
#define LKV_PRODUCT_NAME "Larkvale"

#include <string>

// The folder that holds every machine-wide object of this platform (registry, locks, local sockets,
// shared memory): LKV_SYSROOT, else ~/.larkvale-system.
std::string xplSysRoot();
