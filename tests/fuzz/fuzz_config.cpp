// The configuration reader on any file contents: load, scan the entries
// and the job options, look keys up, refresh to a second file text, scan
// again, release.
//
// Input: the first file text, then, after a line "---", the text the file
// is replaced with before the refresh (the same text when there is none).
// The reader logs every refusal; scripts/fuzz runs this target with
// -close_fd_mask=2 so that the records do not drown libFuzzer's own.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "config.h"
#include "config_file.h"
#include "schema.h"
#include "fields.h"

using fuzz::require;

namespace {

void scan_entry(const char* name, const char* line, void*) {
    require(name != nullptr, "a schedule entry without a name");
    // Reading both whole lets the address sanitizer check they are strings.
    volatile size_t n = strlen(name) + (line ? strlen(line) : 0);
    (void)n;
}

void scan_option(const char* job, const char* key, const config_value* v, void*) {
    require(job != nullptr && key != nullptr && v != nullptr, "a job option without a name");
    volatile size_t n = strlen(job) + strlen(key) + (v->str ? strlen(v->str) : 0);
    for (const char* const* p = v->pairs; p != nullptr && *p != nullptr; p += 2)
        n = n + strlen(p[0]) + (p[1] ? strlen(p[1]) : 0);
    (void)n;
}

void look_up() {
    config_cache* c = config_getdefaultcache();
    require(c != nullptr, "no cache while a configuration is loaded");
    config_get_switch(c, "local.watcher.enable", 0);
    config_get_string(c, "service.listenaddr", "localhost");
    config_get_int(c, "local.watcher.port", 0);
    config_get_int(c, "log.level", 7);
    config_get_string(c, "schedule", nullptr);
    for (const char* const* a = config_get_strings(c, "cluster.endpoints"); a && *a; ++a)
        require(strlen(*a) < (1u << 30), "an endpoint that is not a string");
    configmsg_scanjobs(scan_option, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::make_config_file("corvane-fuzz-config");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view first = input;
    std::string_view second = input;
    const size_t cut = input.find("\n---\n");
    if (cut != std::string_view::npos) {
        first = input.substr(0, cut + 1);
        second = input.substr(cut + 5);
    }

    fuzz::write_config_file(first);
    configmsg_setschema(daemon_schema());
    if (configmsg_init(nullptr, 0, "corvane") == 0) {
        configmsg_scanschedule(scan_entry, nullptr);
        look_up();
        fuzz::write_config_file(second);
        configmsg_refresh();  // a refused text keeps the first in force
        configmsg_scanschedule(scan_entry, nullptr);
        look_up();
    } else {
        require(config_getdefaultcache() == nullptr, "a cache after a failed first load");
    }
    configmsg_free();
    return 0;
}
