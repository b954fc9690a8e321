// The serial console device "lkvserial": COM1 at I/O ports 0x3F8-0x3FF, enough of a 16550 UART for
// the guest kernel to write its console to. The device only listens: each line the guest writes is
// logged as "GUEST: <line>" with the tag SER; the guest reads no characters and gets no interrupts.
#pragma once

#include <cstdint>

class VmmgrMachine;

inline constexpr uint16_t kSerPortBase = 0x3F8;
inline constexpr uint32_t kSerPortCount = 8;
// A line longer than this is logged in pieces of this many bytes, so a guest that never ends its
// line cannot grow the host's memory without limit.
inline constexpr uint32_t kSerMaxLineBytes = 1024;

// Appends the device's descriptor to the machine's device list; the device state is not reset.
void serLibInit(VmmgrMachine* machine);

// Guest port accesses (one byte wide): 0, or XERR_INVAL for a refused access.
int serPortRead(uint16_t port, uint32_t* value, uint32_t size);
int serPortWrite(uint16_t port, uint32_t value, uint32_t size);
