#include "config.h"

#include "tavlog.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

// The schedule entries are taken out of the document into one block of
// text, in file order: a scan is a walk over an array, and 100,000 entries
// cost a few bytes each beyond their text instead of a tree node apiece.
struct config_cache {
    struct Entry {
        size_t name, line;  // offsets into text; line is npos when not a string
    };
    toml::table doc;   // everything but [schedule]
    std::string text;  // "name\0line\0" for every entry
    std::vector<Entry> entries;
};

namespace {

const char* const kDefaultFile = "/etc/corvane/corvane.toml";

std::string g_setfile;  // from configmsg_setfile; empty when not given
std::string g_path;     // the file read at init and at every refresh
std::unique_ptr<config_cache> g_cache;
// Every string config_get_string handed out, each kept once, so that it
// outlives the refreshes until configmsg_free.
std::unordered_set<std::string> g_handed;

bool read_file(const char* path, std::string& text) {
    // O_NONBLOCK: opening a FIFO must not hang; it is refused below.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        tavlog(nullptr, 3, "configuration %s: cannot open: %s", path, strerror(errno));
        return false;
    }
    struct stat st;
    bool ok = false;
    if (fstat(fd, &st) != 0) {
        tavlog(nullptr, 3, "configuration %s: cannot stat: %s", path, strerror(errno));
    } else if (!S_ISREG(st.st_mode)) {
        tavlog(nullptr, 3, "configuration %s: not a regular file: refused", path);
    } else if (st.st_uid != 0 && st.st_uid != geteuid()) {
        tavlog(nullptr, 3, "configuration %s: owned by uid %u, not by root or uid %u: refused",
               path, unsigned(st.st_uid), unsigned(geteuid()));
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        tavlog(nullptr, 3, "configuration %s: writable by group or others (mode %03o): refused",
               path, unsigned(st.st_mode & 0777));
    } else {
        text.resize(size_t(st.st_size));
        size_t got = 0;
        for (;;) {
            if (got == text.size()) text.resize(got + 4096);  // the file grew
            const ssize_t n = read(fd, &text[got], text.size() - got);
            if (n > 0) {
                got += size_t(n);
            } else if (n == 0) {
                ok = true;
                break;
            } else if (errno != EINTR) {
                tavlog(nullptr, 3, "configuration %s: cannot read: %s", path, strerror(errno));
                break;
            }
        }
        text.resize(got);
    }
    close(fd);
    return ok;
}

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
    tavlog(nullptr, 4, "configuration key \"%s\": expected %s, found %s; using the default", key,
           expected, type_name(n));
}

// Moves [schedule] out of the document into c.text and c.entries, ordered
// by where each key stands in the file (a toml++ table is sorted by key).
void take_schedule(config_cache& c) {
    toml::table* t = c.doc["schedule"].as_table();
    if (t == nullptr) {
        if (const toml::node* n = c.doc.get("schedule")) {
            warn_type("schedule", "a table", *n);
        }
        return;
    }
    struct Item {
        toml::source_position pos;
        std::string_view name;
        const std::string* line;
    };
    std::vector<Item> items;
    items.reserve(t->size());
    size_t size = 0;
    for (auto&& [k, v] : *t) {
        const toml::value<std::string>* s = v.as_string();
        items.push_back({k.source().begin, k.str(), s != nullptr ? &s->get() : nullptr});
        size += k.str().size() + 1 + (s != nullptr ? s->get().size() + 1 : 0);
    }
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        return a.pos.line != b.pos.line ? a.pos.line < b.pos.line : a.pos.column < b.pos.column;
    });
    c.text.reserve(size);
    c.entries.reserve(items.size());
    for (const Item& it : items) {
        config_cache::Entry e{c.text.size(), std::string::npos};
        c.text.append(it.name).push_back('\0');
        if (it.line != nullptr) {
            e.line = c.text.size();
            c.text.append(*it.line).push_back('\0');
        }
        c.entries.push_back(e);
    }
    c.doc.erase("schedule");
}

// Reads and checks the file into c; on failure logs the cause at
// severity 3 and returns false.
bool load(const char* path, config_cache& c) {
    std::string text;
    if (!read_file(path, text)) return false;
    try {
        c.doc = toml::parse(std::string_view(text));
    } catch (const toml::parse_error& e) {
        tavlog(nullptr, 3, "configuration %s: line %u, column %u: %s", path,
               unsigned(e.source().begin.line), unsigned(e.source().begin.column),
               std::string(e.description()).c_str());
        return false;
    }
    NulFound f;
    if (find_nul(c.doc, f)) {
        if (f.in_key) {
            tavlog(nullptr, 3, "configuration %s: line %u, column %u: NUL character in key \"%s\"",
                   path, unsigned(f.where.line), unsigned(f.where.column), f.path.c_str());
        } else {
            tavlog(nullptr, 3,
                   "configuration %s: line %u, column %u: NUL character in the string of \"%s\"",
                   path, unsigned(f.where.line), unsigned(f.where.column), f.path.c_str());
        }
        return false;
    }
    take_schedule(c);
    return true;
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

}  // namespace

void configmsg_setfile(const char* path) { g_setfile = path != nullptr ? path : ""; }

// The reserved pointer, the flags and argv0 select nothing: there is one
// configuration file, found as configmsg_setfile says.
int configmsg_init(const char*, int, const char*) {
    const char* env = getenv("CORVANE_CONFIG");
    g_path = !g_setfile.empty() ? g_setfile : env != nullptr && *env != '\0' ? env : kDefaultFile;
    config_cache fresh;
    if (!load(g_path.c_str(), fresh)) return 1;
    install(std::move(fresh));
    return 0;
}

int configmsg_initlog(const char*, const char* name) {
    const toml::node* t = find(g_cache.get(), "log.target");
    const toml::node* l = find(g_cache.get(), "log.level");
    tavlog_target target = TAVLOG_STDERR;
    bool bad_target = false;
    if (t != nullptr) {
        const std::optional<std::string_view> s = t->value<std::string_view>();
        if (s && *s == "syslog") {
            target = TAVLOG_SYSLOG;
        } else if (!s || *s != "stderr") {
            bad_target = true;
        }
    }
    int level = 7;
    bool bad_level = false;
    if (l != nullptr) {
        const toml::value<int64_t>* i = l->as_integer();
        if (i != nullptr && i->get() >= 0 && i->get() <= 7) {
            level = int(i->get());
        } else {
            bad_level = true;
        }
    }
    // The warnings wait for the log they belong in.
    tavlog_setup(name, target, level);
    if (bad_target) {
        tavlog(nullptr, 4,
               "configuration key \"log.target\": expected \"stderr\" or \"syslog\"; using "
               "\"stderr\"");
    }
    if (bad_level) {
        tavlog(nullptr, 4,
               "configuration key \"log.level\": expected an integer from 0 to 7; using 7");
    }
    return g_cache ? 0 : 1;
}

void configmsg_scanschedule(configmsg_scheduleproc_t* proc) {
    if (!g_cache || proc == nullptr) return;
    const char* text = g_cache->text.data();
    for (const config_cache::Entry& e : g_cache->entries) {
        proc(text + e.name, e.line == std::string::npos ? nullptr : text + e.line);
    }
}

const char* configmsg_path(void) { return g_path.c_str(); }

int configmsg_refresh(void) {
    if (!g_cache) {
        tavlog(nullptr, 3, "configuration: refresh before the configuration was loaded");
        return 1;
    }
    config_cache fresh;
    if (!load(g_path.c_str(), fresh)) {
        tavlog(nullptr, 3, "configuration %s: not refreshed, the previous one stays in force",
               g_path.c_str());
        return 1;
    }
    install(std::move(fresh));
    return 0;
}

void configmsg_free(void) {
    g_cache.reset();
    g_handed.clear();
    g_path.clear();
}

config_cache* config_getdefaultcache(void) { return g_cache.get(); }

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
        tavlog(nullptr, 4, "configuration key \"%s\": %lld does not fit an int; using the default",
               key, static_cast<long long>(i->get()));
        return def;
    }
    return int(i->get());
}
