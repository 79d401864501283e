/*
 * Makes outside text harmless to show. printable walks the string, printable_char sizes and
 * classifies each character through utf8_char, and printable_put copies it or writes its escapes.
 * A byte that does not decode counts as one escaped byte, so the walk always advances.
 */
#include "printable.h"

size_t utf8_char(const unsigned char* s, size_t left, unsigned* cp) {
    if (left == 0) return 0;
    const unsigned char c = s[0];
    if (c < 0x80) {
        *cp = c;
        return 1;
    }
    // 0x80-0xBF only continue a character, 0xC0 and 0xC1 could only begin overlong forms, and
    // leads above 0xF4 pass U+10FFFF.
    if (c < 0xC2 || c > 0xF4) return 0;
    const size_t n = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (n > left) return 0;
    // The second byte's range rules out overlong forms, surrogates and
    // code points beyond U+10FFFF.
    const unsigned char lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
    if (s[1] < lo || s[1] > hi) return 0;
    // Keeps the lead byte's payload bits: E2 80 A8 has n = 3 and mask 0x0F, giving 2, then 0x80,
    // then 0x2028.
    unsigned v = c & (0x7F >> n);
    for (size_t i = 1; i < n; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        v = v << 6 | (s[i] & 0x3F);
    }
    *cp = v;
    return n;
}

PrintableChar printable_char(const unsigned char* s) {
    unsigned cp;
    const size_t n = utf8_char(s, 4, &cp);  // a NUL ends the string before any check reads past it
    if (n == 0) return {1, true};
    const bool escape = (n == 1 && (*s < 0x20 || *s == 0x7f)) ||
                        (n == 2 && s[0] == 0xC2 && s[1] < 0xA0) ||
                        (n == 3 && s[0] == 0xE2 && s[1] == 0x80 && (s[2] == 0xA8 || s[2] == 0xA9));
    return {n, escape};
}

size_t printable_put(char* out, const unsigned char* s, PrintableChar c) {
    static const char hex[] = "0123456789abcdef";
    if (!c.escape) {
        for (size_t i = 0; i < c.len; ++i)
            out[i] = static_cast<char>(s[i]);
        return c.len;
    }
    for (size_t i = 0; i < c.len; ++i) {
        out[4 * i] = '\\';
        out[4 * i + 1] = 'x';
        out[4 * i + 2] = hex[s[i] >> 4];
        out[4 * i + 3] = hex[s[i] & 15];
    }
    return 4 * c.len;
}

std::string printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    auto s = reinterpret_cast<const unsigned char*>(text.c_str());
    const auto end = s + text.size();
    // Bounded by size, not by a NUL, so an embedded NUL comes out as \x00 and the text after it is
    // kept.
    while (s < end) {
        const PrintableChar c = printable_char(s);
        char shown[16];
        out.append(shown, printable_put(shown, s, c));
        s += c.len;
    }
    return out;
}
