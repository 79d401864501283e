#include <cstdlib>
#include <cstring>

#include "sched.h"

// Everything here allocates with malloc rather than new: the library is
// built without exceptions, and running out of memory must come back as a
// null result, not end the process.

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Moves *p past the digits there. Returns null when their value lies in
// [lower, upper], else the first digit. The value stops growing once it is
// past upper, so any number of digits is judged without overflow.
const char* skip_number(const char** p, int lower, int upper)
{
    const char* first = *p;
    long value = 0;
    for (; is_digit(**p); ++*p)
        if (value <= upper)
            value = value * 10 + (**p - '0');
    return value >= lower && value <= upper ? nullptr : first;
}

// Moves *p to the end of the field that starts there. Returns null for a
// valid field, else the first character that makes it invalid (the end of
// the line when the field is missing); *p is then left alone.
const char* skip_field(const char** p, int lower, int upper)
{
    const char* s = *p;
    if (*s == '\0')
        return s;
    if (*s == '*') {
        ++s;
        if (!is_blank(*s) && *s != '\0')
            return s;
        *p = s;
        return nullptr;
    }
    for (;;) {
        if (!is_digit(*s))
            return s;
        if (const char* bad = skip_number(&s, lower, upper))
            return bad;
        if (*s == '-') {
            ++s;
            if (!is_digit(*s))
                return s;
            if (const char* bad = skip_number(&s, lower, upper))
                return bad;
        }
        if (is_blank(*s)) {
            *p = s;
            return nullptr;
        }
        if (*s != ',')  // the end of the line included: a list needs a blank after it
            return s;
        ++s;
    }
}

// next_field that also tells why a field was refused: *errpos is the
// offending character, left alone when the copy could not be allocated.
char* scan_field(const char** buf, int lower, int upper, const char** errpos)
{
    const char* start = *buf;
    while (is_blank(*start))
        ++start;
    const char* end = start;
    if (const char* bad = skip_field(&end, lower, upper)) {
        *errpos = bad;
        return nullptr;
    }
    size_t len = end - start;
    char* text = static_cast<char*>(malloc(len + 1));
    if (!text)
        return nullptr;
    memcpy(text, start, len);
    text[len] = '\0';
    *buf = end;
    return text;
}

}  // namespace

char* next_field(const char** buf, int lower, int upper)
{
    const char* errpos;
    return scan_field(buf, lower, upper, &errpos);
}

event* parse_event(const char* buf, const char** opt, const char** errpos, int* errfield)
{
    struct Bounds {
        int lower, upper;
    };
    static const Bounds bounds[5] = {{0, 59}, {0, 23}, {1, 31}, {1, 12}, {0, 6}};

    const char* bad = nullptr;
    int field = 0;
    event* e = static_cast<event*>(malloc(sizeof(event)));
    if (e) {
        char** fields[5] = {&e->minute, &e->hour, &e->daymon, &e->month, &e->dayweek};
        for (char** f : fields)
            *f = nullptr;
        const char* pos = buf;
        for (; field < 5; ++field) {
            *fields[field] = scan_field(&pos, bounds[field].lower, bounds[field].upper, &bad);
            if (!*fields[field])
                break;
        }
        if (field == 5) {
            if (opt)
                *opt = pos;
            return e;
        }
        free_event(e);
    }
    if (errpos)
        *errpos = bad;
    if (errfield)
        *errfield = field;
    return nullptr;
}

event* new_event(const char* buf, const char** opt)
{
    return parse_event(buf, opt, nullptr, nullptr);
}

void free_event(event* e)
{
    free(e->minute);
    free(e->hour);
    free(e->daymon);
    free(e->month);
    free(e->dayweek);
    free(e);
}

namespace {

// The block never has more slots than this, so a vector holds at most
// 1022 elements: the hidden slot and the closing null take two.
const size_t max_slots = 1024;

}  // namespace

char** get_args(const char* cmdline)
{
    if (!cmdline)
        return nullptr;
    while (is_blank(*cmdline))
        ++cmdline;
    if (*cmdline == '\0')
        return nullptr;

    // Each run of blanks can start at most one more word; quotes are
    // ignored here, so this may count more slots than are used.
    size_t max = 3;
    for (const char* p = cmdline + 1; *p && max < max_slots; ++p)
        if (is_blank(*p) && !is_blank(p[-1]))
            ++max;

    char** block = static_cast<char**>(malloc(max * sizeof(char*)));
    if (!block)
        return nullptr;
    size_t len = strlen(cmdline);
    char* copy = static_cast<char*>(malloc(len + 1));
    if (!copy) {
        free(block);
        return nullptr;
    }
    memcpy(copy, cmdline, len + 1);
    block[0] = copy;  // the hidden slot, through which free_args finds the copy
    char** args = block + 1;
    args[0] = copy;

    size_t n = 1;
    bool literal = false, squoted = false, dquoted = false, space = false;
    for (char* p = copy; p < copy + len; ++p) {
        if (space && !is_blank(*p)) {
            space = false;
            args[n++] = p;
            if (n == max - 2)
                break;  // the last element keeps the rest of the text as it is
        }
        if (literal)
            literal = false;
        else if (*p == '\\')
            literal = true;
        else if (squoted)
            squoted = *p != '\'';
        else if (dquoted)
            dquoted = *p != '"';
        else if (is_blank(*p)) {
            *p = '\0';
            space = true;
        } else if (*p == '\'')
            squoted = true;
        else if (*p == '"')
            dquoted = true;
    }
    args[n] = nullptr;

    // A leading quote is taken to pair with the element's last character,
    // whatever that is; inner quotes stay.
    for (char** a = args; *a; ++a) {
        if (**a == '\'' || **a == '"') {
            (*a)[strlen(*a) - 1] = '\0';
            ++*a;
        }
    }
    if (args[0][0] == '\0') {
        free_args(args);
        return nullptr;
    }
    return args;
}

void free_args(char** args)
{
    if (!args)
        return;
    char** block = args - 1;
    free(block[0]);
    free(block);
}
