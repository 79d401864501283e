// Schedule lines: new_event, parse_event and next_field on any text, judged
// against a tokeniser and field grammar of the target's own.
#include <cstdint>
#include <cstring>
#include <string>

#include "fields.h"
#include "sched_internal.h"

using fuzz::require;

namespace {

// What the line should give: the five fields' places, or the field that
// fails and the offset of the character that makes it fail.
struct Expect {
    bool ok = false;
    int field = 0;
    size_t bad = 0;
    size_t start[5] = {};
    size_t len[5] = {};
    size_t end = 0;  // where the command text begins
};

Expect expect(const char* buf) {
    Expect x;
    size_t p = 0;
    for (int k = 0; k < 5; ++k) {
        while (fuzz::blank(buf[p]))
            ++p;
        size_t s = p;
        while (buf[p] != '\0' && !fuzz::blank(buf[p]))
            ++p;
        fuzz::Field f;
        size_t r = fuzz::judge_field(buf + s, p - s, fuzz::kBounds[k], &f);
        if (r != p - s + 1) {
            x.field = k;
            x.bad = s + r;
            return x;
        }
        x.start[k] = s;
        x.len[k] = p - s;
    }
    x.ok = true;
    x.end = p;
    return x;
}

void check_fields(const event* e, const char* buf, const Expect& x) {
    const char* fields[5] = {e->minute, e->hour, e->daymon, e->month, e->dayweek};
    for (int k = 0; k < 5; ++k) {
        require(fields[k] != nullptr, "a field of an accepted line is null");
        size_t n = strlen(fields[k]);
        require(n == x.len[k] && memcmp(fields[k], buf + x.start[k], n) == 0,
                "a stored field is not the text of its time field");
        // Judged standing alone: followed by a blank, as a list must be.
        const std::string alone = std::string(fields[k]) + " ";
        fuzz::Field f;
        require(fuzz::judge_field(alone.c_str(), n, fuzz::kBounds[k], &f) == n + 1,
                "a stored field is not a star or a list within its bounds");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The line ends at the first NUL, as a C string does.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* buf = text.c_str();
    const Expect x = expect(buf);

    static const char mark = 0;  // what *opt holds before a call
    const char* opt = &mark;
    event* e = new_event(buf, &opt);
    require((e != nullptr) == x.ok,
            x.ok ? "a valid line was refused" : "an invalid line was accepted");
    if (e) {
        check_fields(e, buf, x);
        require(opt == buf + x.end, "*opt is not the first character after the fifth field");
        free_event(e);
    } else {
        require(opt == &mark, "a refusal wrote *opt");
    }

    opt = &mark;
    const char* errpos = &mark;
    int errfield = -1;
    e = parse_event(buf, &opt, &errpos, &errfield);
    require((e != nullptr) == x.ok, "parse_event and new_event disagree");
    if (e) {
        check_fields(e, buf, x);
        require(opt == buf + x.end, "parse_event: *opt misplaced");
        require(errpos == &mark && errfield == -1, "parse_event wrote an error report on success");
        free_event(e);
    } else {
        require(opt == &mark, "parse_event: a refusal wrote *opt");
        require(errfield == x.field, "parse_event blames the wrong field");
        require(errpos == buf + x.bad, "parse_event blames the wrong character");
    }

    e = new_event(buf, nullptr);
    require((e != nullptr) == x.ok, "new_event without opt disagrees");
    if (e) free_event(e);

    // next_field alone, on the minute's bounds.
    const char* pos = buf;
    char* first = next_field(&pos, 0, 59);
    size_t s = 0;
    while (fuzz::blank(buf[s]))
        ++s;
    size_t n = 0;
    while (buf[s + n] != '\0' && !fuzz::blank(buf[s + n]))
        ++n;
    fuzz::Field f;
    const bool valid = fuzz::judge_field(buf + s, n, fuzz::kBounds[0], &f) == n + 1;
    require((first != nullptr) == valid, "next_field judges the first field wrongly");
    if (first) {
        require(strlen(first) == n && memcmp(first, buf + s, n) == 0,
                "next_field copied the wrong text");
        require(pos == buf + s + n, "next_field moved to the wrong place");
        free(first);
    } else {
        require(pos == buf, "next_field moved on a refusal");
    }
    return 0;
}
