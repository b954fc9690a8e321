// How the simulated engine lets a device module put devices on the machine it powers up. The machine
// file names the module ("LkvVdes/Path" extra data); at every power-up the engine loads it (the same
// copy the player already loaded, since the player and the engine share one process), resolves
// "LkvVdesAttach" and hands it the bus of the machine being built. After the machine has stopped the
// engine calls "LkvVdesDetach", so that interrupts raised late fall on nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct EngineBusBar {
  uint32_t index = 0;
  bool shared = false;
  uint64_t size = 0;
  // Shared BARs: called once with the host address of the BAR's memory when the machine starts.
  std::function<void(uint32_t index, uint8_t* hostAddress)> onMapped;
};

struct EngineBusPciDevice {
  std::string name;
  uint32_t idDword = 0;  // vendor id low 16 bits, device id high 16 bits
  std::vector<EngineBusBar> bars;
  std::function<int(uint32_t bar, uint64_t offset, void* value, uint32_t size)> read;
  std::function<int(uint32_t bar, uint64_t offset, const void* value, uint32_t size)> write;
  std::function<void()> reset;
};

struct EngineBusPortRange {
  std::string name;
  uint16_t base = 0;
  uint16_t count = 0;
  std::function<int(uint16_t port, uint32_t* value, uint32_t size)> read;
  std::function<int(uint16_t port, uint32_t value, uint32_t size)> write;
};

// The engine's side of the bus; valid from LkvVdesAttach until LkvVdesDetach returns.
struct EngineBus {
  void* context = nullptr;
  int (*addPciDevice)(void* context, const EngineBusPciDevice& device) = nullptr;  // slot or -1
  int (*addPortRange)(void* context, const EngineBusPortRange& range) = nullptr;   // 0 or an Xerr
  void (*setIrq)(void* context, int slot, int level) = nullptr;                     // level line of a slot
};

// Exports of the device module, resolved by name.
using LkvVdesAttachFn = int (*)(const EngineBus* bus);  // 0, or an Xerr when a device cannot be added
using LkvVdesDetachFn = void (*)();
