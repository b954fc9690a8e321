// How much longer a test waits on other processes and drawn windows in a sanitizer build: the player
// and its helpers run several times slower there, more so on a loaded machine. A wait that is met
// still ends at once. Header only.
#pragma once

namespace lkvtest {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kSanitizerSlowdown = 3;
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif

// How many times the memory a test holds counts in its resident size: under the thread sanitizer every
// byte touched is counted again in the sanitizer's shadow of it. For bounds on resident memory.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kSanitizerHeldMemoryFactor = 5;
#else
inline constexpr int kSanitizerHeldMemoryFactor = 1;
#endif

}  // namespace lkvtest
