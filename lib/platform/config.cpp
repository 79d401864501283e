#include "config.h"

#include "config_doc.h"
#include "tavlog.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <istream>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>
#include <unordered_set>
#include <utility>
#include <vector>

#ifndef CORVANE_DEFAULT_CONFIG
#define CORVANE_DEFAULT_CONFIG "/etc/corvane/corvane.toml"
#endif

// An open descriptor, closed by its one owner.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// The file's size and a 64-bit hash of its bytes, so that a refresh can
// tell the text in force without keeping it. The file is written by root
// or the daemon's own user, who need no collision to change the schedule:
// an edit of the same size goes unnoticed once in 2^64, and that is the
// cost of not loading a cryptographic library for it.
struct Digest {
    size_t size = 0;
    size_t hash = 0;

    bool operator==(const Digest& o) const { return size == o.size && hash == o.hash; }
};

// The schedule entries are taken out of the document into one block of
// text, in file order: a scan is a walk over an array, and 100,000 entries
// cost a few bytes each beyond their text instead of a tree node apiece.
// The scan releases them: every task holds its own copy.
struct config_cache {
    struct Entry {
        size_t name, line;  // offsets into text; line is npos when not a string
    };
    toml::table doc;   // everything but [schedule]
    std::string text;  // "name\0line\0" for every entry, until scanned
    std::vector<Entry> entries;
    Digest digest;  // of the file's bytes
};

namespace {

// The cause of the latest refusal, for callers that report it elsewhere
// too (a reload asked for over the control socket).
char g_refusal[1024] = "";

__attribute__((format(printf, 1, 2))) void refusal(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(g_refusal, sizeof g_refusal, fmt, ap);
    va_end(ap);
    tavlog(nullptr, LOG_ERR, "%s", g_refusal);
}

const char* const kDefaultFile = CORVANE_DEFAULT_CONFIG;

std::string g_setfile;                   // from configmsg_setfile; empty when not given
std::string g_path;                      // the file read at init and at every refresh
const config_known* g_schema = nullptr;  // from configmsg_setschema
std::unique_ptr<config_cache> g_cache;
// The file read last, held open so that its inode number cannot be reused:
// the path naming that inode again means the file was rewritten in place.
struct {
    Fd fd;
    dev_t dev = 0;
    ino_t ino = 0;
} g_last;
// Every string config_get_string handed out, each kept once, so that it
// outlives the refreshes until configmsg_free; the same for arrays.
std::unordered_set<std::string> g_handed;
std::map<std::vector<std::string>, std::vector<const char*>> g_handed_arrays;

// ---- reading the file ----

// A file rewritten in place must have been left alone this long before a
// refresh takes it, and a refresh waits at most kSettleLimit for that.
const long long kQuietNs = 2'000'000'000;
const long long kSettleLimitNs = 3'000'000'000;

long long now_ns(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
}

long long ns(const struct timespec& ts) { return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec; }

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           ns(a.st_mtim) == ns(b.st_mtim) && ns(a.st_ctim) == ns(b.st_ctim);
}

bool acceptable(const char* path, const struct stat& st) {
    if (!S_ISREG(st.st_mode)) {
        refusal("configuration %s: not a regular file: refused", path);
    } else if (st.st_uid != 0 && st.st_uid != geteuid()) {
        refusal("configuration %s: owned by uid %u, not by root or uid %u: refused", path,
                unsigned(st.st_uid), unsigned(geteuid()));
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        refusal("configuration %s: writable by group or others (mode %03o): refused", path,
                unsigned(st.st_mode & 0777));
    } else if (st.st_size > off_t(CONFIG_MAX_SIZE)) {
        refusal("configuration %s: %lld bytes, more than the limit of %u: refused", path,
                static_cast<long long>(st.st_size), unsigned(CONFIG_MAX_SIZE));
    } else {
        return true;
    }
    return false;
}

// Reads fd to its end into text, up to one byte past the size limit.
bool read_all(const char* path, int fd, size_t size, std::string& text) {
    text.resize(std::min(size, size_t(CONFIG_MAX_SIZE)) + 1);
    size_t got = 0;
    for (;;) {
        if (got == text.size()) {
            if (got > CONFIG_MAX_SIZE) {
                refusal("configuration %s: grew past the limit of %u bytes: refused", path,
                        unsigned(CONFIG_MAX_SIZE));
                return false;
            }
            text.resize(std::min(got * 2, size_t(CONFIG_MAX_SIZE) + 1));
        }
        const ssize_t n = read(fd, &text[got], text.size() - got);
        if (n > 0) {
            got += size_t(n);
        } else if (n == 0) {
            text.resize(got);
            return true;
        } else if (errno != EINTR) {
            refusal("configuration %s: cannot read: %s", path, strerror(errno));
            return false;
        }
    }
}

enum class Read { kOk, kFailed, kChanged };

// One read of the whole file, left open in file. kChanged: it was written
// to or replaced while we read it.
Read read_once(const char* path, std::string& text, struct stat& st, Fd& file) {
    // O_NONBLOCK: opening a FIFO must not hang; it is refused below.
    file = Fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    const int fd = file.get();
    if (fd < 0) {
        refusal("configuration %s: cannot open: %s", path, strerror(errno));
        return Read::kFailed;
    }
    Read r = Read::kFailed;
    struct stat after, named;
    if (fstat(fd, &st) != 0) {
        refusal("configuration %s: cannot stat: %s", path, strerror(errno));
    } else if (acceptable(path, st) && read_all(path, fd, size_t(st.st_size), text)) {
        const bool same = fstat(fd, &after) == 0 && stat(path, &named) == 0 &&
                          same_file(st, after) && same_file(st, named);
        r = same ? Read::kOk : Read::kChanged;
    }
    return r;
}

// The standard library's string hash: about 9 GB a second here.
Digest digest_of(const std::string& text) {
    return {text.size(), std::hash<std::string_view>{}(text)};
}

void sleep_ns(long long n) {
    struct timespec ts = {time_t(n / 1'000'000'000), long(n % 1'000'000'000)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
}

// Reads a file that holds still. One that changed during the read is read
// again; one whose text differs from the text in force although it is the
// file read last (rewritten in place) and was modified within kQuietNs is
// read again once it has been left alone that long, since the writer may
// not be done. A file replaced by rename never waits. At a refresh the
// caller is never held: kWait says when to ask again (g_settle_ns), and a
// file still changing kSettleLimitNs after the first ask is refused. At
// init, before any loop runs, a file that changed under the read is read
// again after a short pause, within the same bound.
enum class Settle { kRead, kRefused, kWait };
long long g_settle_deadline = 0;  // monotonic; 0: no refresh is waiting
long long g_settle_ns = 0;
unsigned g_warnings = 0;  // said about the text read last, and of its keys since

bool cancelled(const std::atomic<bool>* cancel) {
    return cancel != nullptr && cancel->load(std::memory_order_relaxed);
}

Settle read_settled(const char* path, const config_cache* in_force, std::string& text,
                    Digest& digest, struct stat& st, Fd& file, const std::atomic<bool>* cancel) {
    for (;;) {
        const Read r = read_once(path, text, st, file);
        if (r == Read::kFailed) return Settle::kRefused;
        long long wait = 50'000'000;  // for a file that changed under the read
        if (r == Read::kOk) {
            digest = digest_of(text);
            if (in_force == nullptr || digest == in_force->digest) return Settle::kRead;
            if (g_last.fd.get() < 0 || st.st_dev != g_last.dev || st.st_ino != g_last.ino)
                return Settle::kRead;
            wait = ns(st.st_mtim) + kQuietNs - now_ns(CLOCK_REALTIME);
            // A time stamp in the future says nothing about the writer.
            if (wait <= 0 || wait > kQuietNs) return Settle::kRead;
        }
        // Nothing logged for a cancel: the caller stops.
        if (in_force == nullptr && cancelled(cancel)) return Settle::kRefused;
        const long long now = now_ns(CLOCK_MONOTONIC);
        if (g_settle_deadline == 0) g_settle_deadline = now + kSettleLimitNs;
        if (now >= g_settle_deadline) {
            refusal("configuration %s: still being written after %lld seconds: refused", path,
                    kSettleLimitNs / 1'000'000'000);
            return Settle::kRefused;
        }
        if (in_force == nullptr) {
            sleep_ns(std::min(wait, g_settle_deadline - now));
            continue;
        }
        g_settle_ns = std::min(wait, g_settle_deadline - now);
        return Settle::kWait;
    }
}

// ---- the pre-scan: nesting and NULs, before the parser sees the text ----

// The characters each part of the pre-scan stops at; it steps over the
// rest, most of the text, one table look-up each.
struct Stops {
    bool text[256], basic[256], literal[256];
};
constexpr Stops kStops = [] {
    Stops s{};
    for (const unsigned char c : std::string_view("\"'#.=[]{},\n"))
        s.text[c] = true;
    s.basic[size_t('"')] = s.basic[size_t('\\')] = s.basic[size_t('\n')] = true;
    s.literal[size_t('\'')] = s.literal[size_t('\n')] = true;
    return s;
}();

bool stops(const bool (&table)[256], char c) { return table[static_cast<unsigned char>(c)]; }

// From the quote that opens a string at t[i] to just past its end (or to the
// end of its line when it has none: the parser refuses it there). Sets nul
// at an escape that stands for NUL.
size_t skip_string(std::string_view t, size_t i, bool& nul) {
    const char q = t[i];
    const char triple[] = {q, q, q, '\0'};
    const bool multi = t.substr(i, 3) == triple;
    i += multi ? 3 : 1;
    const bool(&table)[256] = q == '"' ? kStops.basic : kStops.literal;
    while (i < t.size()) {
        const char c = t[i];
        if (!stops(table, c)) {
            ++i;
        } else if (c == '\\') {
            const std::string_view esc = t.substr(i + 1, 9);
            if (esc.substr(0, 5) == "u0000" || esc == "U00000000" || esc.substr(0, 3) == "x00") {
                nul = true;
            }
            i += 2;
        } else if (c == '\n' && !multi) {
            return i;
        } else if (c == q && !multi) {
            return i + 1;
        } else if (c == q && t.substr(i, 3) == triple) {
            i += 3;
            // Up to two more quotes are the string's own last characters.
            for (int k = 0; k < 2 && i < t.size() && t[i] == q; ++k)
                ++i;
            return i;
        } else {
            ++i;
        }
    }
    return i;
}

struct Nesting {
    size_t too_deep = std::string_view::npos;  // where nesting first passes the bound
    bool nul = false;  // a NUL byte or escape somewhere: worth the search for it
};

// The parser recurses once per level of nesting, and a dotted key nests as
// deep as it has parts: bound the depth of every value the text defines
// (header parts, key parts, arrays and inline tables) before it is parsed.
// This only follows valid TOML; on anything else the parser stops first.
class NestingScan {
public:
    explicit NestingScan(std::string_view t) : t_(t) {}

    Nesting run() {
        Nesting n;
        n.nul = t_.find('\0') != std::string_view::npos;
        for (size_t i = 0; i < t_.size(); ++i) {
            const char c = t_[i];
            if (!stops(kStops.text, c)) continue;
            bool fits = true;
            if (c == '"' || c == '\'') {
                i = skip_string(t_, i, n.nul) - 1;
            } else if (c == '#') {
                i = t_.find('\n', i) - 1;  // npos - 1 ends the loop too
            } else {
                fits = ctx_ == kKey ? key(i) : ctx_ == kHeader ? header(i) : value(i);
            }
            if (!fits) {
                n.too_deep = i;
                break;
            }
        }
        return n;
    }

private:
    struct Open {
        unsigned depth;
        char kind;
    };

    unsigned here() const { return open_.empty() ? base_ : open_.back().depth; }
    bool next_is(size_t i, char c) const { return i + 1 < t_.size() && t_[i + 1] == c; }
    void expect_key() {
        ctx_ = kKey;
        dots_ = 0;
    }

    bool key(size_t& i) {
        const char c = t_[i];
        if (c == '.') return here() + ++dots_ + 1 <= CONFIG_MAX_DEPTH;
        if (c == '=') {
            element_ = here() + dots_ + 1;
            ctx_ = kValue;
        } else if (c == '[' && open_.empty()) {
            aot_ = next_is(i, '[');
            i += aot_;
            ctx_ = kHeader;
            dots_ = 0;
        } else if (c == '}' && !open_.empty()) {
            open_.pop_back();
            ctx_ = kValue;
        } else if (c == '\n') {
            dots_ = 0;
        }
        return true;
    }

    bool header(size_t& i) {
        const char c = t_[i];
        if (c == '.') return ++dots_ + 1 + aot_ <= CONFIG_MAX_DEPTH;
        if (c == ']' || c == '\n') {
            base_ = dots_ + 1 + aot_;
            i += aot_ && next_is(i, ']');
            expect_key();
            if (c == ']') ctx_ = kValue;  // the rest of the header's line
        }
        return true;
    }

    bool value(size_t i) {
        const char c = t_[i];
        if (c == '[' || c == '{') {
            if (element_ > CONFIG_MAX_DEPTH) return false;
            open_.push_back({element_, c});
            element_ += 1;
            if (c == '{') expect_key();
        } else if (c == ']' || c == '}' || c == ',') {
            if (c != ',' && !open_.empty()) open_.pop_back();
            if (c == ',' && !open_.empty() && open_.back().kind == '{') expect_key();
            element_ = here() + 1;
        } else if (c == '\n' && open_.empty()) {
            expect_key();
        }
        return true;
    }

    std::string_view t_;
    enum { kKey, kHeader, kValue } ctx_ = kKey;
    std::vector<Open> open_;  // arrays and inline tables, never past the bound
    unsigned base_ = 0;       // depth of the table the last header opened
    unsigned dots_ = 0;       // of the key or header being read
    unsigned element_ = 0;    // depth of a value that starts here
    bool aot_ = false;        // the header is [[...]]
};

// Line and column (in characters, as the parser counts them) of t[at].
std::pair<unsigned, unsigned> position(std::string_view t, size_t at) {
    unsigned line = 1, column = 1;
    for (size_t i = 0; i < at; ++i) {
        if (t[i] == '\n') {
            ++line;
            column = 1;
        } else if ((static_cast<unsigned char>(t[i]) & 0xC0) != 0x80) {
            ++column;
        }
    }
    return {line, column};
}

// ---- checks on the parsed document ----

// A key shown in a message: a NUL in it is written as \0.
std::string shown(std::string_view key) {
    std::string s;
    for (char c : key)
        s += c == '\0' ? std::string("\\0") : std::string(1, c);
    return s;
}

struct NulFound {
    toml::source_position where{};
    std::string path;
    bool in_key = false;
};

// A NUL would cut a name or a line where the daemon reads it as a C
// string, so it is refused in every key and every string of the file.
bool find_nul(const toml::node& n, NulFound& f) {
    if (const toml::table* t = n.as_table()) {
        for (auto&& [k, v] : *t) {
            if (k.str().find('\0') != std::string_view::npos) {
                f.where = k.source().begin;
                f.path = shown(k.str());
                f.in_key = true;
                return true;
            }
            if (find_nul(v, f)) {
                const bool sep = !f.path.empty() && f.path[0] != '[';
                f.path = shown(k.str()) + (sep ? "." : "") + f.path;
                return true;
            }
        }
    } else if (const toml::array* a = n.as_array()) {
        for (size_t i = 0; i < a->size(); ++i) {
            if (find_nul((*a)[i], f)) {
                f.path = "[" + std::to_string(i) + "]" + f.path;
                return true;
            }
        }
    } else if (const toml::value<std::string>* s = n.as_string()) {
        if (s->get().find('\0') != std::string::npos) {
            f.where = n.source().begin;
            return true;
        }
    }
    return false;
}

bool refuse_nul(const char* path, const toml::table& doc) {
    NulFound f;
    if (!find_nul(doc, f)) return false;
    refusal("configuration %s: line %u, column %u: NUL character in %s \"%s\"", path,
            unsigned(f.where.line), unsigned(f.where.column), f.in_key ? "key" : "the string of",
            f.path.c_str());
    return true;
}

const char* type_name(const toml::node& n) {
    switch (n.type()) {
        case toml::node_type::table:
            return "a table";
        case toml::node_type::array:
            return "an array";
        case toml::node_type::string:
            return "a string";
        case toml::node_type::integer:
            return "an integer";
        case toml::node_type::floating_point:
            return "a floating-point number";
        case toml::node_type::boolean:
            return "a boolean";
        case toml::node_type::date:
            return "a date";
        case toml::node_type::time:
            return "a time";
        case toml::node_type::date_time:
            return "a date-time";
        case toml::node_type::none:
            break;
    }
    return "nothing";
}

void warn_type(const char* key, const char* expected, const toml::node& n) {
    ++g_warnings;
    tavlog(nullptr, LOG_WARNING,
           "configuration key \"%s\": expected %s, found %s; using the default", key, expected,
           type_name(n));
}

// ---- the names its user knows ----

using Known = config_known;

// Edits (insert, delete, replace, swap two neighbours) from a to b.
size_t distance(std::string_view a, std::string_view b) {
    std::vector<size_t> prev2(b.size() + 1), prev(b.size() + 1), cur(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        prev[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        cur[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t sub = prev[j - 1] + (a[i - 1] != b[j - 1]);
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                cur[j] = std::min(cur[j], prev2[j - 2] + 1);
            }
        }
        prev2.swap(prev);
        prev.swap(cur);
    }
    return prev[b.size()];
}

// The known name closest to an unknown one, when it is close enough to be
// a slip of the hand.
const char* nearest(std::string_view name, const Known* keys) {
    const char* best = nullptr;
    size_t best_d = SIZE_MAX;
    for (const Known* k = keys; k->name != nullptr; ++k) {
        if (strcmp(k->name, "*") == 0) continue;
        const size_t d = distance(name, k->name);
        if (d < best_d && d <= (strlen(k->name) <= 4 ? 1u : 2u)) {
            best = k->name;
            best_d = d;
        }
    }
    return best;
}

// A path part as it would be written in the file.
std::string part(std::string_view name) {
    const bool bare = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
    });
    return bare ? std::string(name) : "\"" + shown(name) + "\"";
}

struct Warning {
    toml::source_position where;
    std::string text;
};

void check_names(const toml::table& t, const Known* keys, const std::string& prefix,
                 std::vector<Warning>& out) {
    for (auto&& [k, v] : t) {
        const std::string path = prefix + part(k.str());
        const Known* known = keys;
        while (known->name != nullptr && k.str() != known->name && strcmp(known->name, "*") != 0)
            ++known;
        const bool table = v.is_table() || v.is_array_of_tables();
        if (known->name == nullptr) {
            const char* near = nearest(k.str(), keys);
            const std::string p = prefix + (near != nullptr ? near : "");
            std::string text =
                table ? "unknown table [" + path + "]" : "unknown key \"" + path + "\"";
            if (near != nullptr)
                text += table ? "; did you mean [" + p + "]?" : "; did you mean \"" + p + "\"?";
            out.push_back({k.source().begin, text});
        } else if (known->keys != nullptr && known->keys != config_free_keys) {
            if (const toml::table* sub = v.as_table()) {
                check_names(*sub, known->keys, path + ".", out);
            } else {
                out.push_back({k.source().begin, "key \"" + path + "\": expected a table, found " +
                                                     type_name(v) + "; ignored"});
            }
        }
    }
}

// Warns, in file order, about every key and table the daemon does not know.
void warn_unknown(const char* path, const toml::table& doc) {
    if (g_schema == nullptr) return;
    std::vector<Warning> out;
    check_names(doc, g_schema, "", out);
    std::sort(out.begin(), out.end(), [](const Warning& a, const Warning& b) {
        return a.where.line != b.where.line ? a.where.line < b.where.line
                                            : a.where.column < b.where.column;
    });
    g_warnings += unsigned(out.size());
    for (const Warning& w : out) {
        tavlog(nullptr, LOG_WARNING, "configuration %s: line %u, column %u: %s", path,
               unsigned(w.where.line), unsigned(w.where.column), w.text.c_str());
    }
}

// ---- taking the document apart ----

bool before(const toml::source_position& a, const toml::source_position& b) {
    return a.line != b.line ? a.line < b.line : a.column < b.column;
}

struct Item {
    toml::source_position pos;
    std::string_view name;
    std::string_view line;
    bool is_string;
};

// ---- the fast path of the common schedule line ----

// At a million entries toml++ takes two seconds, nearly all of it on
// [schedule] lines of one shape: `key = "text"`, a bare key or a quoted one
// without escapes, printable ASCII, a plain comment at most. Such lines,
// under a `[schedule]` header and outside any array or table value, are
// taken by a line scanner and left blank for toml++ (so that every line
// and column it reports stays right), which parses the rest. Whatever the
// scanner is not sure of goes to toml++ whole: a text with a multi-line
// string or a CR anywhere, a key taken twice or taken and defined in the
// rest too, and any text the rest of which toml++ refuses (its message
// must be the one for the whole text). So the entries, the document and
// every message are what toml++ alone makes of the text.
struct Taken {
    uint32_t line, key, key_size, value, value_size;  // offsets into the text
};

struct Split {
    std::string rest;  // the text with the taken lines blank
    std::vector<Taken> taken;
};

bool blank(char c) { return c == ' ' || c == '\t'; }
bool printable(char c) { return c >= 0x20 && c <= 0x7e; }
bool bare_key_char(char c) {
    return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}

size_t skip_blanks(std::string_view l, size_t i) {
    while (i < l.size() && blank(l[i]))
        ++i;
    return i;
}

// Whether the rest of l from i is blanks, then a plain comment or nothing.
bool ends_plainly(std::string_view l, size_t i) {
    i = skip_blanks(l, i);
    if (i == l.size()) return true;
    if (l[i] != '#') return false;
    return std::all_of(l.begin() + long(i), l.end(),
                       [](char c) { return printable(c) || c == '\t'; });
}

// A quoted string without escapes from the quote at l[i]: its text's end,
// or npos.
size_t plain_string_end(std::string_view l, size_t i) {
    for (size_t j = i + 1; j < l.size(); ++j) {
        if (l[j] == '"') return j;
        if (!printable(l[j]) || l[j] == '\\') return std::string_view::npos;
    }
    return std::string_view::npos;
}

// `key = "text"` with an optional comment: the key's and the text's
// offsets in l.
bool common_entry(std::string_view l, size_t& key, size_t& key_end, size_t& value,
                  size_t& value_end) {
    size_t i = skip_blanks(l, 0);
    if (i == l.size()) return false;
    if (l[i] == '"') {
        key = i + 1;
        key_end = plain_string_end(l, i);
        if (key_end == std::string_view::npos || key_end == key) return false;
        i = key_end + 1;
    } else {
        key = i;
        while (i < l.size() && bare_key_char(l[i]))
            ++i;
        key_end = i;
        if (key_end == key) return false;
    }
    i = skip_blanks(l, i);
    if (i == l.size() || l[i] != '=') return false;
    i = skip_blanks(l, i + 1);
    if (i == l.size() || l[i] != '"') return false;
    value = i + 1;
    value_end = plain_string_end(l, i);
    return value_end != std::string_view::npos && ends_plainly(l, value_end + 1);
}

bool schedule_header(std::string_view l) {
    const size_t i = skip_blanks(l, 0);
    return l.substr(i, 10) == "[schedule]" && ends_plainly(l, i + 10);
}

// Follows the brackets of a line the scanner leaves to toml++, so that
// no line inside an array or table value is taken. False when it cannot
// tell (a string without its end, a bracket closed that was never
// opened): no line after it is taken.
bool follow_brackets(std::string_view l, int& depth) {
    for (size_t i = 0; i < l.size(); ++i) {
        const char c = l[i];
        if (c == '#') return true;
        if (c == '"' || c == '\'') {
            for (++i; i < l.size() && l[i] != c; ++i)
                i += c == '"' && l[i] == '\\';
            if (i >= l.size()) return false;
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if ((c == ']' || c == '}') && --depth < 0) {
            return false;
        }
    }
    return true;
}

// Keys by hash, open addressing: a million of them in 8 MB.
class KeySet {
public:
    KeySet(std::string_view text, const std::vector<Taken>& taken) : text_(text), taken_(taken) {
        size_t n = 16;
        while (n < taken.size() * 2)
            n *= 2;
        slots_.assign(n, kEmpty);
    }
    // False when an equal key is in already.
    bool insert(uint32_t i) {
        for (size_t s = slot(key(i));; s = (s + 1) & (slots_.size() - 1)) {
            if (slots_[s] == kEmpty) {
                slots_[s] = i;
                return true;
            }
            if (key(slots_[s]) == key(i)) return false;
        }
    }
    bool contains(std::string_view k) const {
        for (size_t s = slot(k);; s = (s + 1) & (slots_.size() - 1)) {
            if (slots_[s] == kEmpty) return false;
            if (key(slots_[s]) == k) return true;
        }
    }

private:
    static constexpr uint32_t kEmpty = UINT32_MAX;
    std::string_view key(uint32_t i) const {
        return text_.substr(taken_[i].key, taken_[i].key_size);
    }
    size_t slot(std::string_view k) const {
        return std::hash<std::string_view>{}(k) & (slots_.size() - 1);
    }
    std::string_view text_;
    const std::vector<Taken>& taken_;
    std::vector<uint32_t> slots_;
};

// False when the text goes to toml++ whole.
bool split_schedule(std::string_view t, Split& out) {
    if (t.find('\r') != std::string_view::npos || t.find("\"\"\"") != std::string_view::npos ||
        t.find("'''") != std::string_view::npos || t.size() >= UINT32_MAX)
        return false;
    out.rest.reserve(t.size() / 8);
    bool in_schedule = false, sure = true;
    int depth = 0;
    uint32_t line = 1;
    for (size_t at = 0; at < t.size(); ++line) {
        size_t end = t.find('\n', at);
        if (end == std::string_view::npos) end = t.size();
        const std::string_view l = t.substr(at, end - at);
        size_t key, key_end, value, value_end;
        if (sure && depth == 0 && in_schedule && common_entry(l, key, key_end, value, value_end)) {
            out.taken.push_back({line, uint32_t(at + key), uint32_t(key_end - key),
                                 uint32_t(at + value), uint32_t(value_end - value)});
        } else {
            if (sure && depth == 0 && l.substr(skip_blanks(l, 0), 1) == "[")
                in_schedule = schedule_header(l);
            sure = sure && follow_brackets(l, depth);
            out.rest.append(l);
        }
        if (end < t.size()) out.rest.push_back('\n');
        at = end + 1;
    }
    if (out.taken.empty()) return false;
    KeySet keys(t, out.taken);
    for (uint32_t i = 0; i < out.taken.size(); ++i)
        if (!keys.insert(i)) return false;
    return true;
}

// The rest's own [schedule] shares no key with the lines taken: toml++
// would have refused the whole text for that.
bool apart(std::string_view text, const Split& split, const toml::table& doc) {
    const toml::table* t = doc.get_as<toml::table>("schedule");
    if (t == nullptr) return false;
    if (t->empty()) return true;
    KeySet keys(text, split.taken);
    for (uint32_t i = 0; i < split.taken.size(); ++i)
        keys.insert(i);
    for (auto&& [k, v] : *t)
        if (keys.contains(k.str())) return false;
    return true;
}

// Moves [schedule] out of the document into c.text and c.entries, in file
// order (a toml++ table is sorted by key), with the lines taken before the
// parse, if any, in their places.
bool take_schedule(const char* path, config_cache& c, std::string_view text,
                   const std::vector<Taken>& taken) {
    const toml::node* n = c.doc.get("schedule");
    if (n == nullptr) return true;
    toml::table* t = c.doc["schedule"].as_table();
    if (t == nullptr) {
        const toml::source_position at = c.doc.find("schedule")->first.source().begin;
        refusal("configuration %s: line %u, column %u: \"schedule\" is %s, not a table: refused",
                path, unsigned(at.line), unsigned(at.column), type_name(*n));
        return false;
    }
    std::vector<Item> items;
    items.reserve(t->size() + taken.size());
    size_t size = 0;
    for (auto&& [k, v] : *t) {
        const toml::value<std::string>* s = v.as_string();
        items.push_back({k.source().begin, k.str(), s != nullptr ? std::string_view(s->get()) : "",
                         s != nullptr});
        size += k.str().size() + 1 + (s != nullptr ? s->get().size() + 1 : 0);
    }
    std::sort(items.begin(), items.end(),
              [](const Item& a, const Item& b) { return before(a.pos, b.pos); });
    const size_t own = items.size();
    for (const Taken& e : taken) {
        items.push_back({{e.line, 1},
                         text.substr(e.key, e.key_size),
                         text.substr(e.value, e.value_size),
                         true});
        size += e.key_size + e.value_size + 2;
    }
    std::inplace_merge(items.begin(), items.begin() + long(own), items.end(),
                       [](const Item& a, const Item& b) { return before(a.pos, b.pos); });
    c.text.reserve(size);
    c.entries.reserve(items.size());
    for (const Item& it : items) {
        config_cache::Entry e{c.text.size(), std::string::npos};
        c.text.append(it.name).push_back('\0');
        if (it.is_string) {
            e.line = c.text.size();
            c.text.append(it.line).push_back('\0');
        }
        c.entries.push_back(e);
    }
    c.doc.erase("schedule");
    return true;
}

// The text for the parser kCancelSlice bytes at a time, so that a read no
// longer wanted stops within a slice: the stream then ends early, and the
// parser takes it for a text cut short. As fast as a parse of the whole
// string, but a stream brings in the C++ library's locale and stream
// code (400 kB of an empty daemon's memory), so a text of one slice or
// less is parsed whole.
constexpr size_t kCancelSlice = 64 * 1024;

class CancellableText : public std::streambuf {
public:
    CancellableText(const std::string& text, const std::atomic<bool>& cancel)
        : base_(const_cast<char*>(text.data())), end_(base_ + text.size()), cancel_(cancel) {
        setg(base_, base_, base_);
    }

protected:
    int_type underflow() override {
        if (egptr() == end_ || cancel_.load(std::memory_order_relaxed)) return traits_type::eof();
        setg(base_, egptr(), std::min(end_, egptr() + off_type(kCancelSlice)));
        return traits_type::to_int_type(*gptr());
    }
    // The parser looks for a byte order mark and goes back.
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
        const off_type at = dir == std::ios_base::beg   ? off
                            : dir == std::ios_base::cur ? (gptr() - base_) + off
                                                        : (end_ - base_) + off;
        if (at < 0 || at > end_ - base_) return pos_type(off_type(-1));
        setg(base_, base_ + at, base_ + at);
        return pos_type(at);
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
        return seekoff(off_type(pos), std::ios_base::beg, which);
    }

private:
    char* base_;
    char* end_;
    const std::atomic<bool>& cancel_;
};

// toml++ on text into doc; false when it refuses it or *cancel stops it,
// with its error in error.
bool parse_toml(const std::string& text, toml::table& doc, const std::atomic<bool>* cancel,
                std::optional<toml::parse_error>& error) {
    try {
        if (cancel != nullptr && text.size() > kCancelSlice) {
            CancellableText slices(text, *cancel);
            std::istream in(&slices);
            doc = toml::parse(in);
        } else {
            doc = toml::parse(std::string_view(text));
        }
    } catch (const toml::parse_error& e) {
        error = e;
        return false;
    }
    // A stream cut at the end of a line is a valid text: the flag says.
    return !cancelled(cancel);
}

// False for a refused text (the cause logged) and for a parse cancelled by
// *cancel (nothing logged). fast false: the whole text to toml++.
bool parse(const char* path, const std::string& text, config_cache& c,
           const std::atomic<bool>* cancel, bool fast = true) {
    const Nesting n = NestingScan(text).run();
    if (n.too_deep != std::string_view::npos) {
        const auto [line, column] = position(text, n.too_deep);
        refusal("configuration %s: line %u, column %u: nested more than %d levels deep: refused",
                path, line, column, CONFIG_MAX_DEPTH);
        return false;
    }
    std::optional<toml::parse_error> error;
    Split split;
    bool split_ok = fast && split_schedule(text, split);
    if (split_ok) {
        split_ok = parse_toml(split.rest, c.doc, cancel, error) && apart(text, split, c.doc);
        if (cancelled(cancel)) return false;
        if (!split_ok) {
            split.taken.clear();
            c.doc = toml::table();
            error.reset();
        }
    }
    if (!split_ok && !parse_toml(text, c.doc, cancel, error)) {
        if (cancelled(cancel) || !error) return false;
        refusal("configuration %s: line %u, column %u: %s", path,
                unsigned(error->source().begin.line), unsigned(error->source().begin.column),
                std::string(error->description()).c_str());
        return false;
    }
    std::string().swap(split.rest);
    if (n.nul && refuse_nul(path, c.doc)) return false;
    if (!take_schedule(path, c, text, split.taken)) return false;
    g_warnings = 0;
    warn_unknown(path, c.doc);
    return true;
}

// Reads and checks the file into c; on failure logs the cause at severity
// 3. CONFIGMSG_UNCHANGED when it holds exactly the text in force.
int load(const char* path, const config_cache* in_force, config_cache& c,
         const std::atomic<bool>* cancel) {
    try {
        struct stat st;
        std::string text;
        Digest digest;
        Fd file;
        const Settle settled = read_settled(path, in_force, text, digest, st, file, cancel);
        if (settled == Settle::kWait) return CONFIGMSG_SETTLING;
        g_settle_deadline = 0;
        if (settled == Settle::kRefused) return CONFIGMSG_REFUSED;
        g_last.fd = std::move(file);
        g_last.dev = st.st_dev;
        g_last.ino = st.st_ino;
        if (in_force != nullptr && digest == in_force->digest) return CONFIGMSG_UNCHANGED;
        if (!parse(path, text, c, cancel)) return CONFIGMSG_REFUSED;
        c.digest = digest;
        return CONFIGMSG_REFRESHED;
    } catch (const std::bad_alloc&) {
        refusal("configuration %s: out of memory while reading it: refused", path);
        return CONFIGMSG_REFUSED;
    }
}

// Keeps the cache object itself, so a pointer from config_getdefaultcache
// stays good across refreshes.
void install(config_cache&& fresh) {
    if (g_cache) {
        *g_cache = std::move(fresh);
    } else {
        g_cache = std::make_unique<config_cache>(std::move(fresh));
    }
}

const toml::node* find(config_cache* c, const char* key) {
    if (c == nullptr || key == nullptr) return nullptr;
    return toml::at_path(c->doc, key).node();
}

// ---- job options ----

// The strings behind one value's pairs.
struct Pairs {
    std::vector<std::string> keys;
    std::vector<const char*> ptrs;
};

config_value job_value(const toml::node& v, Pairs& pairs) {
    config_value out{CONFIG_OTHER, nullptr, 0, nullptr, type_name(v), 0, 0};
    out.line = unsigned(v.source().begin.line);
    out.column = unsigned(v.source().begin.column);
    if (const toml::value<std::string>* s = v.as_string()) {
        out.type = CONFIG_STRING;
        out.str = s->get().c_str();
    } else if (const toml::value<int64_t>* i = v.as_integer()) {
        out.type = CONFIG_INT;
        out.num = i->get();
    } else if (const toml::value<bool>* b = v.as_boolean()) {
        out.type = CONFIG_BOOL;
        out.num = b->get();
    } else if (const toml::table* t = v.as_table()) {
        pairs.keys.clear();
        pairs.ptrs.clear();
        for (auto&& [k, e] : *t)
            pairs.keys.emplace_back(k.str());
        size_t i = 0;
        for (auto&& [k, e] : *t) {
            pairs.ptrs.push_back(pairs.keys[i++].c_str());
            pairs.ptrs.push_back(e.is_string() ? e.as_string()->get().c_str() : nullptr);
        }
        pairs.ptrs.push_back(nullptr);
        out.type = CONFIG_TABLE;
        out.pairs = pairs.ptrs.data();
    } else if (const toml::array* a = v.as_array()) {
        pairs.ptrs.clear();
        for (const toml::node& e : *a)
            pairs.ptrs.push_back(e.is_string() ? e.as_string()->get().c_str() : nullptr);
        pairs.ptrs.push_back(nullptr);
        out.type = CONFIG_ARRAY;
        out.num = (long long)a->size();
        out.pairs = pairs.ptrs.data();
    }
    return out;
}

// The members of t in file order.
std::vector<std::pair<const toml::key*, const toml::node*>> in_file_order(const toml::table& t) {
    std::vector<std::pair<const toml::key*, const toml::node*>> out;
    for (auto&& [k, v] : t)
        out.emplace_back(&k, &v);
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return before(a.first->source().begin, b.first->source().begin);
    });
    return out;
}

}  // namespace

const config_known config_free_keys[] = {{nullptr, nullptr}};

void configmsg_setfile(const char* path) { g_setfile = path != nullptr ? path : ""; }

void configmsg_setschema(const config_known* root) { g_schema = root; }

const char* configmsg_getfile(void) { return g_path.c_str(); }

// The reserved pointer, the flags and argv0 select nothing: there is one
// configuration file, found as configmsg_setfile says.
int configmsg_init(const char*, int, const char*, const std::atomic<bool>* cancel) {
    const char* env = getenv("CORVANE_CONFIG");
    g_path = !g_setfile.empty() ? g_setfile : env != nullptr && *env != '\0' ? env : kDefaultFile;
    g_settle_deadline = 0;
    config_cache fresh;
    if (load(g_path.c_str(), nullptr, fresh, cancel) != CONFIGMSG_REFRESHED)
        return cancelled(cancel) ? -1 : 1;
    install(std::move(fresh));
    return 0;
}

void configmsg_scanschedule(configmsg_scheduleproc_t* proc, void* arg) {
    size_t next = 0;
    configmsg_scanschedule_some(&next, LLONG_MAX, proc, arg);
}

size_t configmsg_schedule_size(void) { return g_cache ? g_cache->entries.size() : 0; }

bool configmsg_scanschedule_some(size_t* next, long long until_ns, configmsg_scheduleproc_t* proc,
                                 void* arg) {
    if (!g_cache || proc == nullptr) return false;
    const char* text = g_cache->text.data();
    const std::vector<config_cache::Entry>& entries = g_cache->entries;
    size_t i = *next;
    for (; i < entries.size(); ++i) {
        // The clock is read every 64 entries: a few microseconds of them.
        if (i > *next && (i - *next) % 64 == 0 && now_ns(CLOCK_MONOTONIC) >= until_ns) break;
        const config_cache::Entry& e = entries[i];
        proc(text + e.name, e.line == std::string::npos ? nullptr : text + e.line, arg);
    }
    *next = i;
    if (i < entries.size()) return true;
    std::string().swap(g_cache->text);
    std::vector<config_cache::Entry>().swap(g_cache->entries);
    return false;
}

void configmsg_scanjobs(configmsg_jobproc_t* proc, void* arg) {
    if (!g_cache || proc == nullptr) return;
    const toml::table* jobs = g_cache->doc["job"].as_table();
    if (jobs == nullptr) return;
    Pairs pairs;
    for (const auto& [name, job] : in_file_order(*jobs)) {
        if (!job->is_table()) continue;
        const std::string job_name(name->str());
        for (const auto& [key, v] : in_file_order(*job->as_table())) {
            const config_value value = job_value(*v, pairs);
            proc(job_name.c_str(), std::string(key->str()).c_str(), &value, arg);
        }
    }
}

const char* configmsg_refusal(void) { return g_refusal; }

unsigned configmsg_warnings(void) { return g_warnings; }

long configmsg_settle_ms(void) { return long(g_settle_ns / 1'000'000) + 1; }

int configmsg_read(config_cache** fresh, const std::atomic<bool>* cancel) {
    *fresh = nullptr;
    if (!g_cache) {
        tavlog(nullptr, LOG_ERR, "configuration: refresh before the configuration was loaded");
        return CONFIGMSG_REFUSED;
    }
    std::unique_ptr<config_cache> c(new (std::nothrow) config_cache);
    if (!c) {
        refusal("configuration %s: out of memory while reading it: refused", g_path.c_str());
        return CONFIGMSG_REFUSED;
    }
    const int rc = load(g_path.c_str(), g_cache.get(), *c, cancel);
    if (rc == CONFIGMSG_REFUSED && !cancelled(cancel)) {
        tavlog(nullptr, LOG_ERR, "configuration %s: not refreshed, the previous one stays in force",
               g_path.c_str());
    } else if (rc == CONFIGMSG_REFRESHED) {
        *fresh = c.release();
    }
    return rc;
}

void configmsg_install(config_cache* fresh) {
    install(std::move(*fresh));
    delete fresh;
}

void configmsg_discard(config_cache* fresh) { delete fresh; }

int configmsg_refresh(void) {
    config_cache* fresh;
    const int rc = configmsg_read(&fresh, nullptr);
    if (fresh) configmsg_install(fresh);
    return rc;
}

void configmsg_free(void) {
    g_cache.reset();
    g_last.fd = Fd();
    g_handed.clear();
    g_handed_arrays.clear();
    g_path.clear();
}

config_cache* config_getdefaultcache(void) { return g_cache.get(); }

const toml::table* config_document(config_cache* c) { return c != nullptr ? &c->doc : nullptr; }

config_cache* configmsg_parse(const std::string& text, bool fast) {
    std::unique_ptr<config_cache> c(new config_cache);
    if (!parse(g_path.c_str(), text, *c, nullptr, fast)) return nullptr;
    return c.release();
}

std::vector<std::pair<std::string, std::string>> config_entries(const config_cache* c) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const config_cache::Entry& e : c->entries)
        out.emplace_back(c->text.data() + e.name,
                         e.line == std::string::npos ? "\x01" : c->text.data() + e.line);
    return out;
}

int config_get_switch(config_cache* c, const char* key, int def) {
    const toml::node* n = find(c, key);
    if (n == nullptr) return def;
    if (const toml::value<bool>* b = n->as_boolean()) return b->get() ? 1 : 0;
    warn_type(key, "a boolean", *n);
    return def;
}

const char* config_get_string(config_cache* c, const char* key, const char* def) {
    const toml::node* n = find(c, key);
    if (n == nullptr) return def;
    if (const toml::value<std::string>* s = n->as_string()) {
        return g_handed.insert(s->get()).first->c_str();
    }
    warn_type(key, "a string", *n);
    return def;
}

int config_get_int(config_cache* c, const char* key, int def) {
    const toml::node* n = find(c, key);
    if (n == nullptr) return def;
    const toml::value<int64_t>* i = n->as_integer();
    if (i == nullptr) {
        warn_type(key, "an integer", *n);
        return def;
    }
    if (i->get() < INT_MIN || i->get() > INT_MAX) {
        ++g_warnings;
        tavlog(nullptr, LOG_WARNING,
               "configuration key \"%s\": %lld does not fit an int; using the default", key,
               static_cast<long long>(i->get()));
        return def;
    }
    return int(i->get());
}

const char* const* config_get_strings(config_cache* c, const char* key) {
    const toml::node* n = find(c, key);
    if (n == nullptr) return nullptr;
    const toml::array* a = n->as_array();
    if (a == nullptr ||
        !std::all_of(a->begin(), a->end(), [](const toml::node& e) { return e.is_string(); })) {
        warn_type(key, "an array of strings", *n);
        return nullptr;
    }
    std::vector<std::string> strings;
    for (const toml::node& e : *a)
        strings.push_back(e.as_string()->get());
    auto [it, fresh] = g_handed_arrays.try_emplace(std::move(strings));
    if (fresh) {
        for (const std::string& s : it->first)
            it->second.push_back(s.c_str());
        it->second.push_back(nullptr);
    }
    return it->second.data();
}
