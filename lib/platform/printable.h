// Outside text (job names and lines, a job's output) where a line break or
// a terminal's control sequence would do harm: the log's records and
// corvanectl's text. Such characters are shown as \xHH, byte by byte.
#ifndef CORVANE_PRINTABLE_H
#define CORVANE_PRINTABLE_H

#include <cstddef>
#include <string>

// The one UTF-8 decoder: the length (1-4) of the well-formed character at
// s, reading at most left bytes, with its code point in *cp; 0 when the
// bytes there are not one (overlong, surrogate, beyond U+10FFFF, cut
// short). In a NUL-terminated string the NUL stops it before it reads past.
size_t utf8_char(const unsigned char* s, size_t left, unsigned* cp);

struct PrintableChar {
    size_t len;   // bytes, 1-4
    bool escape;  // shown as len \xHH escapes
};

// The character at s, in a NUL-terminated string: tab, C0, DEL, C1
// (U+0080-U+009F), the line and paragraph separators (U+2028, U+2029, which
// many viewers break lines on) and each byte that is not UTF-8 (overlong,
// surrogate, beyond U+10FFFF, cut short) are escaped.
PrintableChar printable_char(const unsigned char* s);
// Writes the character as it is shown (4 bytes an escaped byte) at out;
// the bytes written.
size_t printable_put(char* out, const unsigned char* s, PrintableChar c);
// text with every such character escaped.
std::string printable(const std::string& text);

#endif
