// Text as the checker shows it on a terminal or in a comment: control
// characters and bytes that are not UTF-8 as C escapes.
#ifndef CORVANE_CHECK_SHOWN_H
#define CORVANE_CHECK_SHOWN_H

#include <cstddef>
#include <string>
#include <string_view>

// Whether s is UTF-8 throughout (a NUL counts as a character).
bool is_utf8(std::string_view s);

// Control characters (C0, DEL and C1) and bytes that are not UTF-8 as C
// escapes, so that nothing reaches the terminal that it would act on; with
// `delimited` also backslashes and closing brackets, so that an argument's
// bounds are unambiguous.
void add_shown(std::string& out, std::string_view s, bool delimited);
std::string shown(std::string_view s, bool delimited);

#endif
