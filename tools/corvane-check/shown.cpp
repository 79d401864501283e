/*
 * Text is walked one UTF-8 character at a time, utf8_char giving the byte length of the next one,
 * or 0 where none can be read. is_utf8 stops at the first such place, while add_shown escapes that
 * byte and goes on; shown is add_shown on a fresh string.
 */
#include "shown.h"

#include "printable.h"

#include <cstdio>

bool is_utf8(std::string_view s) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
    for (size_t i = 0; i < s.size();) {
        unsigned cp;
        const size_t len = utf8_char(p + i, s.size() - i, &cp);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

void add_shown(std::string& out, std::string_view s, bool delimited) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t plain = 0;  // most texts are printable ASCII throughout
    while (plain < s.size() && p[plain] >= 0x20 && p[plain] < 0x7f &&
           !(delimited && (p[plain] == '\\' || p[plain] == ']')))
        ++plain;
    // The loop below resumes at the first byte that needs a decision.
    out.append(s, 0, plain);
    for (size_t i = plain; i < s.size();) {
        unsigned char c = p[i];
        unsigned cp = c;
        int len = int(utf8_char(p + i, s.size() - i, &cp));
        if (len > 1 && cp >= 0xa0) {
            out.append(s, i, len);
            i += len;
            continue;
        }
        if (len == 1 && c >= 0x20 && c != 0x7f) {
            // A typed backslash and n come out as \\n, distinct from a newline's \n.
            if (delimited && (c == '\\' || c == ']')) out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            // A C1 control shows all its bytes, anything else just this one.
            int n = len > 1 ? len : 1;
            // U+0085, bytes c2 85, gives \xc2\x85; a stray ff gives \xff, and decoding resumes at
            // the next byte.
            for (int k = 0; k < n; ++k) {
                char hex[5];
                snprintf(hex, sizeof hex, "\\x%02x", p[i + k]);
                out += hex;
            }
            i += n;
            continue;
        }
        ++i;
    }
}

std::string shown(std::string_view s, bool delimited) {
    std::string out;
    add_shown(out, s, delimited);
    return out;
}
