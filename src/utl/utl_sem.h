// Machine-wide counted semaphores of launch units.
//
// A semaphore named N lives under the system root's shm/ folder as a size file N.size, holding its
// number of units (1 to 64) in decimal, and one unit file N.<i> for each unit. Holding a unit is
// holding an exclusive flock on its file: the kernel drops the lock when the holder's process ends,
// so a player that crashes or is killed gives its unit back instead of blocking the others for ever.
// A size file is written once, whole, by the first writer; it outlives the processes until the
// player's start-up clears the folder while no other player runs.
#pragma once

#include <string>

// Package names that may name a semaphore: ^[A-Za-z][A-Za-z0-9_]*(\.[A-Za-z0-9_]+)+$, at most 255 bytes.
bool utlIsValidPackageName(const std::string& package);

inline constexpr int kUtlSemaphoreMaxUnits = 64;

// The number of units of the semaphore: its size file's value, or 1 when there is none (a size file
// that is not a number in 1..64 also counts as 1, with a W line). Never writes.
int utlGetSemaphoreSize(const std::string& name);
// Writes the size file with `size` (1..64) when there is none yet, so the first writer fixes the
// size, and returns the size in force (1 when the file can neither be read nor written).
int utlInitSemaphoreSize(const std::string& name, int size);
inline constexpr int kUtlSemaphoreError = -2;
// Takes a free one of the semaphore's `size` units without waiting: the descriptor that holds the
// unit's lock, -1 when every unit is held, kUtlSemaphoreError when a unit file cannot be opened or
// the name is no file name (logged).
int utlTryTakeSemaphoreUnit(const std::string& name, int size);
// Gives back a unit taken by utlTryTakeSemaphoreUnit; a negative value is ignored.
void utlGiveSemaphoreUnit(int fd);
