// One-shot timers, all run on one timer thread in due-time order. Included through xpl/xpl.h.
#pragma once

#include <cstdint>
#include <functional>

int xtimerLibInit();
// Runs callback once on the timer thread when delayUs microseconds have passed (at once when the delay
// is 0 or negative). Equal due times run in the order they were added. Callable from any thread, also
// from inside a callback.
int xtimerAdd(int64_t delayUs, std::function<void()> callback);
