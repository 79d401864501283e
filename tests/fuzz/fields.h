// The time-field grammar and what a field lists, written out on their own
// so that the fuzz targets judge the library by something other than its
// own code.
#ifndef CORVANE_FUZZ_FIELDS_H
#define CORVANE_FUZZ_FIELDS_H

#include <bitset>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace fuzz {

// A broken property is a finding: say which, and crash so that libFuzzer
// keeps the input.
inline void require(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "property broken: %s\n", what);
        abort();
    }
}

struct Bounds {
    int lower, upper;
};
// minute, hour, day of the month, month, day of the week
constexpr Bounds kBounds[5] = {{0, 59}, {0, 23}, {1, 31}, {1, 12}, {0, 6}};

inline bool blank(char c) { return c == ' ' || c == '\t'; }
inline bool digit(char c) { return c >= '0' && c <= '9'; }

// A field: the star, or the set of values its list names.
struct Field {
    bool star = false;
    std::bitset<64> values;
    bool has(int v) const { return star || values.test(static_cast<size_t>(v)); }
};

// Judges the token text[0, n), a maximal run of non-blanks; text[n] is the
// blank or the NUL after it. Returns n + 1 when the field is valid (and
// fills *f), else the offset of the first character that makes it invalid:
// n itself when the line ends where a list would need a blank.
inline size_t judge_field(const char* text, size_t n, Bounds b, Field* f) {
    *f = Field();
    if (n == 0) return 0;
    if (text[0] == '*') {
        f->star = true;
        return n == 1 ? n + 1 : 1;
    }
    size_t i = 0;
    // One number at text[i]: its value, or -1 when out of bounds.
    auto number = [&]() {
        long v = 0;
        for (; i < n && digit(text[i]); ++i)
            v = v > 1000 ? v : v * 10 + (text[i] - '0');
        return v >= b.lower && v <= b.upper ? static_cast<int>(v) : -1;
    };
    for (;;) {
        if (i == n || !digit(text[i])) return i;
        size_t start = i;
        int a = number();
        if (a < 0) return start;
        int z = a;
        bool range = false;
        if (i < n && text[i] == '-') {
            ++i;
            if (i == n || !digit(text[i])) return i;
            start = i;
            z = number();
            if (z < 0) return start;
            range = true;
        }
        for (int v = b.lower; v <= b.upper; ++v) {
            bool in = !range ? v == a : z > a ? (v >= a && v <= z) : (v >= a || v <= z);
            if (in) f->values.set(static_cast<size_t>(v));
        }
        if (i == n) return text[n] == '\0' ? n : n + 1;
        if (text[i] != ',') return i;
        ++i;
    }
}

}  // namespace fuzz

#endif
