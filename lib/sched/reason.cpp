// Why a line is refused, in the words both the daemon's records and
// corvane-check use. Texts are built in the caller's buffer: nothing here
// allocates but the library calls that judge the line.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "corvane/lint.h"
#include "field_bounds.h"
#include "printable.h"
#include "sched_internal.h"

const SchBounds kSchFieldBounds[5] = {{0, 59}, {0, 23}, {1, 31}, {1, 12}, {0, 6}};

namespace {

const char* const kFieldNames[5] = {"minute", "hour", "day-of-month", "month", "day-of-week"};

const char* const kMonths[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                 "jul", "aug", "sep", "oct", "nov", "dec"};
const char* const kDays[7] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

// A text growing in a fixed buffer; what does not fit is dropped.
struct Text {
    char* buf;
    size_t size;
    size_t len;

    void add(const char* s, size_t n) {
        if (size == 0) return;
        size_t room = size - 1 - len;
        if (n > room) n = room;
        memcpy(buf + len, s, n);
        len += n;
        buf[len] = '\0';
    }
    void add(const char* s) { add(s, strlen(s)); }
    void number(long v) {
        char digits[24];
        add(digits, static_cast<size_t>(snprintf(digits, sizeof digits, "%ld", v)));
    }
};

// The character at s as it may appear in a record: printable characters as
// they are, controls (C0, DEL, C1) and bytes that are not UTF-8 as escapes.
void add_char(Text& out, const char* s) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
    unsigned cp = p[0];
    const int len = int(utf8_char(p, 4, &cp));
    if (len == 1 && cp >= 0x20 && cp != 0x7f) return out.add(s, 1);
    if (len > 1 && cp >= 0xa0) return out.add(s, len);
    if (cp == '\t') return out.add("\\t");
    if (cp == '\n') return out.add("\\n");
    if (cp == '\r') return out.add("\\r");
    for (int k = 0; k < (len > 1 ? len : 1); ++k) {
        char hex[8];
        snprintf(hex, sizeof hex, "\\x%02x", p[k]);
        out.add(hex);
    }
}

// The list item that ends just before `end`: back to a comma or a blank.
const char* item_start(const char* line, const char* end) {
    while (end > line && !is_blank(end[-1]) && end[-1] != ',')
        --end;
    return end;
}

// Reads the digits at *p, keeping the value small enough for any bound.
long read_number(const char** p) {
    long v = 0;
    for (; is_digit(**p); ++*p)
        if (v < 100000) v = v * 10 + (**p - '0');
    return v;
}

// "*/5", "8-17/2" or "10/15", at the '/' at `slash`: the values they would
// list, when they form an ascending range within the field and a step over 0.
void hint_step(const char* line, const char* slash, const SchBounds& b, Text& out) {
    const char* item = item_start(line, slash);
    const char* p = item;
    long lo = b.lower, hi = b.upper;
    if (*p != '*') {
        lo = read_number(&p);
        if (*p == '-') {
            ++p;
            hi = read_number(&p);
        }
    }
    const char* end = slash + 1;
    long step = read_number(&end);
    if (step <= 0 || lo < b.lower || hi > b.upper || lo > hi)
        return out.add("; there are no steps: list the values instead");
    out.add("; there are no steps: write ");
    for (long v = lo; v <= hi; v += step) {
        if (v != lo) out.add(",");
        out.number(v);
    }
    out.add(" for ");
    out.add(item, static_cast<size_t>(end - item));
}

// Month or day names: the whole field with each name as its number.
void hint_names(const char* line, const char* bad, int field, Text& out) {
    if (field < 3) return;
    const char* start = bad;
    while (start > line && !is_blank(start[-1]))
        --start;
    char rewritten[96];
    Text r{rewritten, sizeof rewritten, 0};
    rewritten[0] = '\0';
    const char* p = start;
    while (*p && !is_blank(*p)) {
        if (is_alpha(*p)) {
            int v = is_alpha(p[1]) && is_alpha(p[2]) && !is_alpha(p[3]) ? cron_name_value(p, field)
                                                                        : -1;
            if (v < 0) return out.add("; there are no names: use numbers");
            r.number(v);
            p += 3;
        } else if (is_digit(*p) || *p == ',' || *p == '-') {
            r.add(p++, 1);
        } else {
            return out.add("; there are no names: use numbers");
        }
    }
    // Only a rewritten field that the parser takes is worth suggesting (a
    // list must be followed by a blank).
    size_t len = r.len;
    r.add(" ");
    const char* check = rewritten;
    char* valid = next_field(&check, kSchFieldBounds[field].lower, kSchFieldBounds[field].upper);
    free(valid);
    if (!valid || *check != ' ' || r.len != len + 1)
        return out.add("; there are no names: use numbers");
    rewritten[len] = '\0';
    out.add("; there are no names: write ");
    out.add(rewritten);
    out.add(" for ");
    out.add(start, static_cast<size_t>(p - start));
}

// "@daily" and its kind, which stand where the five fields would.
void hint_shorthand(const char* at, Text& out) {
    size_t n = 0;
    while (at[n] && !is_blank(at[n]))
        ++n;
    for (const CronShorthand& s : kCronShorthands) {
        if (strlen(s.name) != n || strncmp(s.name, at, n) != 0) continue;
        if (!s.fields)
            return out.add("; there is no @reboot: a job runs only at the times it lists");
        out.add("; there are no @ forms: write ");
        out.add(s.fields);
        out.add(" for ");
        out.add(s.name);
        return;
    }
}

// What is wrong at `bad`, where parse_event stopped in `field`.
void describe(const char* line, const char* bad, int field, Text& out) {
    const SchBounds& b = kSchFieldBounds[field];
    if (*bad == '\0') {
        // Only a list can end in a digit; a list needs a blank after it.
        if (bad == line || !is_digit(bad[-1])) return out.add("missing, the line ends");
        if (field == 4) return out.add("the line ends right after it, with no command");
        out.add("the line ends right after it; the ");
        out.add(kFieldNames[field + 1]);
        return out.add(" field is missing");
    }
    bool after_star = bad > line && bad[-1] == '*';
    if (is_digit(*bad) && !after_star) {
        const char* end = bad;
        long v = read_number(&end);
        out.add(bad, static_cast<size_t>(end - bad));
        out.add(" is out of range ");
        out.number(b.lower);
        out.add("-");
        out.number(b.upper);
        if (field == 4 && v == 7) out.add("; Sunday is 0");
        return;
    }
    out.add("unexpected '");
    add_char(out, bad);
    out.add(after_star ? "' after the star" : "'");
    if (*bad == '/') return hint_step(line, bad, b, out);
    if (*bad == '@' && field == 0) return hint_shorthand(bad, out);
    if (is_alpha(*bad)) hint_names(line, bad, field, out);
}

}  // namespace

const CronShorthand kCronShorthands[8] = {
    {"@yearly", "0 0 1 1 *"}, {"@annually", "0 0 1 1 *"}, {"@monthly", "0 0 1 * *"},
    {"@weekly", "0 0 * * 0"}, {"@daily", "0 0 * * *"},    {"@midnight", "0 0 * * *"},
    {"@hourly", "0 * * * *"}, {"@reboot", nullptr},
};

int cron_name_value(const char* p, int field) {
    const char* const* names = field == 3 ? kMonths : kDays;
    int count = field == 3 ? 12 : 7, base = field == 3 ? 1 : 0;
    for (int i = 0; i < count; ++i) {
        const char* n = names[i];
        if ((p[0] | 0x20) == n[0] && (p[1] | 0x20) == n[1] && (p[2] | 0x20) == n[2])
            return i + base;
    }
    return -1;
}

const char* sch_field_name(int field) { return field >= 0 && field < 5 ? kFieldNames[field] : ""; }

SchStatus sch_explain(const char* line, time_t ref, SchReason* r) {
    Text out{r->text, sizeof r->text, 0};
    r->text[0] = '\0';
    r->field = -1;
    r->column = 0;
    r->next = 0;
    if (!line) {
        out.add("no line (the value is not a string)");
        return SCH_ERR_SCHEDULE;
    }
    const char* cmd = nullptr;
    const char* bad = nullptr;
    int f = 0;
    event* e = parse_event(line, &cmd, &bad, &f);
    if (!e) {
        if (!bad) {
            out.add("out of memory");
            return SCH_ERR_NOMEM;
        }
        r->field = f;
        r->column = static_cast<int>(bad - line) + 1;
        out.add(kFieldNames[f]);
        out.add(" field, column ");
        out.number(r->column);
        out.add(": ");
        describe(line, bad, f, out);
        return SCH_ERR_TASK;
    }
    char** args = get_args(cmd);
    if (!args) {
        free_event(e);
        while (is_blank(*cmd))
            ++cmd;
        // Past the blanks, only a first word that quote removal empties
        // (or, rarely, a lack of memory) leaves no vector.
        out.add(*cmd ? "no command: the program's name is empty" : "no command");
        return SCH_ERR_TASK;
    }
    free_args(args);
    time_t t = next_time(e, ref);
    free_event(e);
    if (t <= ref) {  // with ref 0 (now), 0 is the only answer that means never
        out.add("never runs: no listed day exists in the listed months");
        return SCH_ERR_SCHEDULE;
    }
    r->next = t;
    return SCH_SUCCESS;
}
