/*
 * Folds bytes into h one by one, XOR before multiply.
 */
#include "hash.h"

uint64_t fnv1a(const void* data, size_t len, uint64_t h) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    // Zero len returns h unchanged.
    for (size_t i = 0; i < len; ++i)
        h = (h ^ p[i]) * 1099511628211ULL;
    return h;
}
