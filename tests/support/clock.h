// Time for tests and benchmarks. Schedules follow the wall clock and the
// job probe records it, so minute boundaries and launch delays are read from
// CLOCK_REALTIME; durations come from CLOCK_MONOTONIC.
#pragma once

#include <functional>

using Ns = long long;
inline constexpr Ns kUs = 1000LL;
inline constexpr Ns kMs = 1000 * kUs;
inline constexpr Ns kSecond = 1000 * kMs;
inline constexpr Ns kMinute = 60 * kSecond;

Ns wall_ns();
Ns mono_ns();
inline Ns minute_of(Ns t) { return t / kMinute * kMinute; }
inline Ns next_minute(Ns t) { return minute_of(t) + kMinute; }

// Sleeps the whole span, signals or not.
void nap(Ns ns);
// Until the wall clock reads t (in steps, so that a clock step is noticed).
void sleep_until(Ns t);
// The pause between two looks at something that is awaited.
void pause_briefly();

// Polls every step until done() holds or limit (monotonic) has passed;
// whether it held.
bool wait_until(const std::function<bool()>& done, Ns limit = 10 * kSecond, Ns step = 10 * kMs);

// The first boundary at least margin away, so that what is set up now is in
// force at it.
inline Ns boundary_after(Ns margin) { return next_minute(wall_ns() + margin); }
// Returns once the next boundary is at least margin away.
void clear_of_boundary(Ns margin);
