// The base layer: the one header other modules include for logging, error codes, text, registry,
// memory, files, time, JSON, processes, libraries, named mutexes, timers and the thread pool.
#pragma once

#include "xpl/xbuild.h"
#include "xpl/xerr.h"
#include "xpl/xlog.h"
#include "xpl/xstr.h"
#include "xpl/xmem.h"
#include "xpl/xreg.h"
#include "xpl/xfile.h"
#include "xpl/xtime.h"
#include "xpl/xjson.h"
#include "xpl/xproc.h"
#include "xpl/xlib.h"
#include "xpl/xmutex.h"
#include "xpl/xtimer.h"
#include "xpl/xthr.h"
