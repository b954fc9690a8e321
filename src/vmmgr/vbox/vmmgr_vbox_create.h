// Making and removing engine instances: a new image's first instance from its template, clones and
// fresh instances of an image, deletion, and the data-disk copy they share.
#pragma once

#include <optional>
#include <string>

#include "vmmgr/vbox/vmmgr_vbox.h"

// ---- Instance glue (one engine operation each; never throw) ---------------------------------------

// Opens the machine file and registers the machine with the engine. 0 / -1.
int vmmgrGlueRegisterVmByFileName(const std::string& machineFile);
// Gives the disk a new medium id. 0 / -1.
int vmmgrGlueSetId(const std::string& diskPath);
// Puts newDisk at "SATA" port 1, device 0 of the machine in place of what the copied machine file
// named there, and saves its settings. machineFile and oldDisk are not used. 0, 123 (unknown machine)
// or -1.
int vmmgrGlueCreateNewVmSwitchMedium(const std::string& machineFile, const std::string& vm, const std::string& oldDisk,
                                     const std::string& newDisk);
// Unregisters the machine and deletes its configuration with its hard disks. 0 / -1.
int vmmgrGlueDeleteInstance(const std::string& vm);
// The data disk of an open session's machine, at "SATA" port 1, device 0: attach the disk at diskPath
// (opened as a hard disk, its id kept), detach what is there, or read where the attached disk lies.
// 0 / -1; the location, or nothing when no disk is attached or the engine cannot say.
int vmmgrGlueAttachDataDisk(VmmgrVboxVm* handle, const std::string& diskPath);
int vmmgrGlueDetachDataDisk(VmmgrVboxVm* handle);
std::optional<std::string> vmmgrGlueGetVmDataDiskName(VmmgrVboxVm* handle);
// All of these reach the engine's instance functions in the binding library the glue loads; the switch
// and the data-disk functions work on a machine's session, so they need the glue connected
// (vmmgrGlueInit).

// The name of the machine an open session holds (empty when the engine does not say).
std::string vmmgrGlueVmName(VmmgrVboxVm* handle);

// ---- Instance operations ----------------------------------------------------------------------------

// Makes the machine file of a newly installed image's instance from its template, registers it and
// keeps a copy of its data disk as "Data_orig.vhdx". Throws VmmgrInstanceCreationFailed.
void createInstanceForNewImage(const std::string& vm);
// Makes the instance `vm` of src's image with a copy of src's data disk (its initial copy when
// fromOriginal). `vm` must name an instance of that image: src's image name, "_", a suffix.
// Throws VmmgrInstanceCreationFailed.
void createInstance(const std::string& src, const std::string& vm, bool fromOriginal);
void cloneInstance(const std::string& src, const std::string& vm);
void createInstanceFromOriginal(const std::string& src, const std::string& vm);
// Unregisters the instance and deletes its machine file and disks. 0 / -1.
int deleteInstance(const std::string& vm);

// Copies a disk in 1 MiB chunks and gives the copy a new medium id. 0; -1 when cancelled or when a
// file cannot be opened, read or written (the partial copy stays); or the id step's error.
int copyMedium(const std::string& from, const std::string& to);
// Percent of the running (or last) copy.
int getCloneProgress();
// Stops the running copy before its next chunk; does nothing when no copy runs.
void cancelCloning();
