#include "zone.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

const char* const kZoneDir = "/usr/share/zoneinfo";
const char* const kLocaltime = "/etc/localtime";

std::string zone_dir() {
    const char* dir = getenv("TZDIR");
    return dir && *dir ? dir : kZoneDir;
}

// TZ without its leading ':'; null when TZ is unset.
const char* tz_name() {
    const char* tz = getenv("TZ");
    return tz && *tz == ':' ? tz + 1 : tz;
}

// The file the C library reads for a zone name.
std::string zone_path(const char* name) {
    return name[0] == '/' ? std::string(name) : zone_dir() + "/" + name;
}

// A zone file begins with "TZif"; the zone directory holds other files
// (zone.tab, iso3166.tab) and directories that are no zones.
bool is_zone_file(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    char magic[4];
    bool zone = read(fd, magic, sizeof magic) == 4 && memcmp(magic, "TZif", 4) == 0;
    close(fd);
    return zone;
}

bool is_alpha(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The start of a POSIX TZ rule: a name of at least three letters (or
// <...>, which may hold digits and signs), then an offset.
bool posix_rule(const char* p) {
    size_t n = 0;
    if (*p == '<') {
        for (++p; *p && *p != '>'; ++p, ++n)
            if (!is_alpha(*p) && !is_digit(*p) && *p != '+' && *p != '-') return false;
        if (*p++ != '>') return false;
    } else {
        for (; is_alpha(*p); ++p)
            ++n;
    }
    if (n < 3) return false;
    if (*p == '+' || *p == '-') ++p;
    return is_digit(*p);
}

// A zone file's name: its path from the last "zoneinfo/" on, else the path.
std::string name_of(const std::string& path) {
    size_t at = path.rfind("zoneinfo/");
    return at == std::string::npos ? path : path.substr(at + strlen("zoneinfo/"));
}

// The zone when TZ is unset: the one /etc/localtime links to; a copied
// zone file has no name but its path; without one the C library uses UTC.
std::string localtime_name() {
    if (!is_zone_file(kLocaltime)) return "UTC";
    char target[PATH_MAX];
    ssize_t n = readlink(kLocaltime, target, sizeof target - 1);
    if (n <= 0) return kLocaltime;
    return name_of(std::string(target, static_cast<size_t>(n)));
}

}  // namespace

std::string zone_name() {
    const char* name = tz_name();
    if (!name) return localtime_name();
    if (*name == '\0' || !zone_known()) return "UTC";
    return name[0] == '/' ? name_of(name) : name;
}

bool zone_known() {
    const char* tz = getenv("TZ");
    const char* name = tz_name();
    if (!name || *name == '\0') return true;  // unset: /etc/localtime; empty: UTC
    if (is_zone_file(zone_path(name))) return true;
    return *tz != ':' && posix_rule(name);
}

std::string zone_warning() {
    if (zone_known()) return "";
    const char* tz = getenv("TZ");
    std::string why = "no zone file " + zone_path(tz_name());
    if (*tz != ':') why += ", not a POSIX TZ rule";
    return std::string("TZ \"") + tz + "\" names no zone this system knows (" + why +
           "): local time is UTC";
}
