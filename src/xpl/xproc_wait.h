// Waiting for a started process with a time limit, for callers that must not hang on a program that
// never ends (they kill it with xprocKill and reap it with xprocWait).
#pragma once

// Waits at most timeoutMs for the process to end. Ended: as xprocWait (its exit code read when exitCode
// is not null, the handle closed), 0. Still running: XERR_TIMEDOUT, the handle stays open.
int xprocWaitFor(void** processHandle, unsigned* exitCode, int timeoutMs);
