#pragma once
// Cancellable sleeps on the boot-time clock, which also counts the time the
// machine spends suspended.

#include <chrono>

namespace platform {

class CancellationToken;

// CLOCK_BOOTTIME now, since boot.
std::chrono::nanoseconds bootTimeNow();

// Sleeps for `duration` (CLOCK_BOOTTIME); returns true when it elapsed and
// false, at once, when `token` is or gets cancelled.
bool sleepFor(std::chrono::nanoseconds duration, const CancellationToken& token);
// Sleeps until bootTimeNow() >= deadline; same return as sleepFor.
bool sleepUntil(std::chrono::nanoseconds deadline, const CancellationToken& token);

}  // namespace platform
