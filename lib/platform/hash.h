// FNV-1a, the one hash for names that must agree across runs and hosts: a
// lock file named after a configuration's path, a run's preferred node.
// Not for anything an adversary chooses to collide.
#ifndef CORVANE_HASH_H
#define CORVANE_HASH_H

#include <cstddef>
#include <cstdint>

constexpr uint64_t kFnv1aBasis = 14695981039346656037ULL;

// Continues h over len bytes of data; chained calls hash the concatenation.
uint64_t fnv1a(const void* data, size_t len, uint64_t h = kFnv1aBasis);

// A finaliser that spreads every bit of h over the result: FNV-1a alone
// leaves its last bytes in the low bits, which a modulo would keep.
inline uint64_t hash_mix(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    return h ^ (h >> 33);
}

#endif
