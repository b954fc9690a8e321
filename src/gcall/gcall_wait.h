// Calls that stop waiting for the guest when their caller's owner ends.
#pragma once

#include <atomic>

// The calling thread's waits for a guest request (gcallGetEncBuffer) end, the call unsent and logged,
// once *abandoned is true; null: they wait as long as the guest takes. For a worker that serves a
// queue which its owner may close while a call waits for a guest that never posts again.
void gcallSetWaitAbandoned(const std::atomic<bool>* abandoned);
// Makes waiting threads read their flag again: call it after setting one.
void gcallWakeWaits();
