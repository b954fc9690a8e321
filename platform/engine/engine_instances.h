// Machine registration and hard disks of the simulated engine: what instance creation and deletion
// ask of the engine (open and register a machine file, open a disk as a medium, put a disk into a
// machine's storage slot, unregister a machine and delete its files). The binding's interface tables
// of this engine carry only what running a machine needs, so these operations are reached through one
// more export of the binding library, "LkvEngineGetInstanceFunctions".
//
// Text is UTF-8; every function returns an engine status (0, or a negative EngineResult). The same
// faults file as the rest of the engine injects failures by method name ("fail": {"<method>": code}):
// "OpenMachine", "RegisterMachine", "OpenMedium", "DetachDevice", "AttachDevice", "GetMedium",
// "Unregister", "DeleteConfig".
//
// The engine keeps its media registry in the global settings file (MediaRegistry/HardDisks, one entry
// per disk path with its id); a machine file names its disks in its own MediaRegistry and attaches
// them under StorageControllers/StorageController/AttachedDevice (port, device, Image uuid).
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/engine_capi.h"

struct EngineInstanceApi {
  // Opens the machine file and registers its machine; fails when the file cannot be read or a machine
  // of that name or id is registered already.
  EngineResult (*RegisterMachine)(const char* machineFile);
  // Opens the disk as a hard disk, read-write. newId: the disk gets a new id; else it keeps the one
  // the registry holds (a disk never opened before gets one). The id, braced, is copied into id.
  EngineResult (*OpenMedium)(const char* path, int32_t newId, char* id, size_t idSize);
  // The registered machine's attachment at controller/port/device (must exist) is removed.
  EngineResult (*DetachDevice)(const char* machineName, const char* controller, int32_t port, int32_t device);
  // Attaches the opened disk as a hard disk at controller/port/device (must be free) and adds it to the
  // machine's media registry.
  EngineResult (*AttachDevice)(const char* machineName, const char* controller, int32_t port, int32_t device,
                               const char* path);
  // The registered machine's file (copied into file); kEngineObjectNotFound when none has the name.
  EngineResult (*FindMachine)(const char* machineName, char* file, size_t fileSize);
  // Unregisters the machine; its machine file and disks stay until DeleteConfig.
  EngineResult (*Unregister)(const char* machineName);
  // The location (an absolute path) of the hard disk attached at controller/port/device of the
  // registered machine, copied into location; kEngineObjectNotFound when nothing is attached there.
  EngineResult (*GetMedium)(const char* machineName, const char* controller, int32_t port, int32_t device,
                            char* location, size_t locationSize);
  // Deletes an unregistered machine's disks (those its file names), the file, its "-prev" copy and
  // the machine's folder when that is left empty.
  EngineResult (*DeleteConfig)(const char* machineFile);
};

using EngineGetInstanceFunctionsFn = const EngineInstanceApi* (*)();
