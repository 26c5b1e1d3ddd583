// The process-wide pseudo-random source behind the agent's random identifiers.
//
// One generator (64-bit Mersenne Twister) per process, seeded from the wall clock in nanoseconds
// when it is first used. Every call locks it, so any task may call at any time. Not for secrets.
#pragma once

#include <cstdint>

namespace tarvek::keygen {

// Seeds the generator again with the current time in nanoseconds since 1970-01-01 UTC.
void Seed();

// A normally distributed number (mean 0, standard deviation 1) drawn from the generator, returned
// as the bit pattern of the 64-bit IEEE-754 value read as a signed integer: a draw of 1.0 gives
// 4607182418800017408. Never the bits of a NaN or an infinity.
int64_t Next();

}  // namespace tarvek::keygen
