/*
 * Searches and splits text in memory, and polls a file until a given text shows up in it.
 */
#include "support/text.h"

#include <stdlib.h>

#include <sstream>

#include "support/clock.h"
#include "support/files.h"

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // what must not be empty, or at would never advance.
    for (size_t at = text.find(what); at != npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    // "a\n\nb" gives a, an empty line and b; "a\n" gives a alone.
    for (size_t b = 0, e; b < text.size(); b = e + 1) {
        e = text.find('\n', b);
        if (e == npos) e = text.size();
        out.push_back(text.substr(b, e - b));
    }
    return out;
}

long long status_field(const std::string& status, const std::string& name) {
    // The added newline lets the first line match too, and the one in key keeps
    // voluntary_ctxt_switches from matching inside nonvoluntary_ctxt_switches.
    const std::string text = "\n" + status;
    const std::string key = "\n" + name + ":";
    const size_t at = text.find(key);
    return at == npos ? 0 : atoll(text.c_str() + at + key.size());
}

std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

size_t wait_text(const std::string& path, const std::string& text, size_t from, Ns deadline) {
    size_t end = npos;
    wait_until(
        [&] {
            const std::string all = read_file(path);
            // The file is read anew each time, so from is an offset into it; a returned end can be
            // the next from.
            const size_t at = all.size() > from ? all.find(text, from) : npos;
            if (at != npos) end = at + text.size();
            return at != npos;
        },
        deadline - wall_ns());
    return end;
}
