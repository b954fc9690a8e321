// Product facts every module needs: directories, names of cross-process objects, Android image
// traits, tool locks and system facts, text encryption, security functions.
#pragma once

#include "utl/utl_dirs.h"
#include "utl/utl_traits.h"
#include "utl/utl_sys.h"
#include "utl/utl_sec.h"
#include "utl/utl_aes.h"
#include "utl/utl_proc.h"
#include "utl/utl_disk.h"
