// The crontab importer on any bytes, in both formats: what it writes is a
// configuration that corvane's reader takes, every entry a line that the
// scheduling library schedules and every [job.NAME] table one of an
// entry, with only the options the importer writes; or the input is
// refused, with no configuration. The reader logs its records on stderr:
// scripts/fuzz runs this target with -close_fd_mask=2.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include "config.h"
#include "config_file.h"
#include "corvane/lint.h"
#include "fields.h"
#include "import.h"

using fuzz::require;

namespace {

std::set<std::string> g_entries;  // of the configuration being read

void scan_entry(const char* name, const char* line, void*) {
    require(line != nullptr, "an entry that is not a string");
    SchReason r;
    require(sch_explain(line, 0, &r) == SCH_SUCCESS, "an entry that corvane does not schedule");
    require(g_entries.insert(name).second, "an entry twice");
}

void scan_option(const char* job, const char* key, const config_value* v, void*) {
    require(g_entries.count(job) == 1, "options of no entry");
    const bool text = strcmp(key, "user") == 0 || strcmp(key, "workdir") == 0;
    require(text ? v->type == CONFIG_STRING : strcmp(key, "env") == 0 && v->type == CONFIG_TABLE,
            "an option the importer does not write");
    for (const char* const* p = v->pairs; p && *p; p += 2)
        require(p[1] != nullptr && **p != '\0' && !strchr(*p, '='),
                "a variable the job cannot get");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::make_config_file("corvane-fuzz-import");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view table(reinterpret_cast<const char*>(data), size);
    const size_t lines = std::count(table.begin(), table.end(), '\n') + 1;
    for (bool system : {false, true}) {
        const CrontabImport r = import_crontab(table, system, "fuzz");
        if (!r.refusal.empty()) {
            require(r.config.empty(), "a refused input with a configuration");
            continue;
        }
        require(r.notes.size() <= lines, "more notes than lines");
        fuzz::write_config_file(r.config);
        require(configmsg_init(nullptr, 0, "corvane-check") == 0,
                "the reader refuses the configuration");
        g_entries.clear();
        configmsg_scanschedule(scan_entry, nullptr);
        configmsg_scanjobs(scan_option, nullptr);
        configmsg_free();
    }
    return 0;
}
