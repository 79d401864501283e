// Command texts: get_args on any text, and the shape of what it returns.
#include <cstdint>
#include <cstring>
#include <string>

#include "fields.h"
#include "corvane/sched.h"

using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The text ends at the first NUL, as a C string does.
    const std::string input(reinterpret_cast<const char*>(data), size);
    const char* text = input.c_str();
    while (fuzz::blank(*text))
        ++text;
    const size_t len = strlen(text);
    // Every element after the first begins after a run of blanks.
    size_t runs = 0;
    for (size_t i = 1; i < len; ++i)
        runs += fuzz::blank(text[i]) && !fuzz::blank(text[i - 1]);

    char** args = get_args(input.c_str());
    if (!args) {
        // Nothing but blanks, or a first word of at most two characters
        // that begins with a quote, which quote removal empties: the whole
        // text, or a closed pair of quotes before a blank.
        const char q = text[0];
        const bool quote = q == '\'' || q == '"';
        const bool empties =
            len == 0 || (quote && (len <= 2 || (text[1] == q && fuzz::blank(text[2]))));
        require(empties, "null for a text whose first word is not empty");
        return 0;
    }
    require(len > 0, "a vector for a blank text");

    // The copy of the text follows the vector: one slot for each element
    // that the runs of blanks allow, and the closing null.
    const size_t slots = (runs + 1 < 1022 ? runs + 1 : 1022) + 1;
    const char* copy = reinterpret_cast<const char*>(args + slots);
    size_t n = 0;
    const char* prev_end = nullptr;
    for (; args[n]; ++n) {
        require(n < 1022, "more than 1022 elements");
        const char* a = args[n];
        require(a >= copy && a <= copy + len, "an element points outside the copy");
        const size_t alen = strlen(a);
        require(a + alen <= copy + len, "an element runs past the copy");
        require(memcmp(a, text + (a - copy), alen) == 0, "an element is not text of the command");
        require(prev_end == nullptr || a > prev_end, "elements overlap or are out of order");
        prev_end = a + alen;
    }
    require(n <= runs + 1, "more elements than runs of blanks allow");
    require(args[0][0] != '\0', "element 0 is empty");
    require(args[0] == copy || args[0] == copy + 1, "element 0 does not begin the copy");
    free_args(args);
    return 0;
}
