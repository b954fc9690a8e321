// Data-disk conversion of engine instances to the VHDX format used by the Hyper-V back end.
// Included through utl/utl.h.
#pragma once

#include <string>

// Converts the data disk "Data.vdi" (else "Data.vhd") of the instance folder <data dir>/Engine/<name>
// to "Data.vhdx" with the engine's manager tool "LkvrVMMgr.exe", gives the new disk the old disk's
// identity and points the machine file's "HardDisk" entries at it; for the base instance of an image
// it then converts the kept disk "Data_orig.vdi"/".vhd" and points "Android.lkvr.in" at "Data.vhdx".
//
// The old disk is deleted last: at every moment the machine file (and the template) names a disk
// that exists, so a process that dies midway leaves a usable instance, and the next call redoes or
// finishes the conversion. A tool run that fails, exits non-zero or outlasts its 30-minute limit
// leaves the old disk and the machine file as they were and its partial output removed.
//
// Reports nothing and logs nothing: success shows in which disk files exist afterwards. The
// free-space and file-size queries may throw std::filesystem::filesystem_error.
void utlConvertDataDiskToVhdx(const std::string& instanceName);

// Points of the conversion a test can stop the process at, reported to the hook after each step.
enum UtlDiskStep : int {
  UTL_DISK_STEP_CONVERTED = 1,         // the tool wrote the new disk
  UTL_DISK_STEP_ID_SET = 2,            // the new disk has the old identity
  UTL_DISK_STEP_MACHINE_FILE_SAVED = 3,
  UTL_DISK_STEP_SOURCE_DELETED = 4,
  UTL_DISK_STEP_KEPT_CONVERTED = 5,    // base instance: the kept disk's copy was written
  UTL_DISK_STEP_TEMPLATE_SAVED = 6,
  UTL_DISK_STEP_KEPT_DELETED = 7,
};
using UtlDiskStepHook = void (*)(int step);
// Test seam: the hook is called after each step (null: none). Not for use by the program.
void utlSetDiskConversionHook(UtlDiskStepHook hook);
