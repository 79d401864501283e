// A crontab turned into a corvane configuration that runs every line it
// carries over at the same minutes: steps and names become lists and
// ranges, macros their five fields, shell commands an explicit shell,
// variables the env of the jobs after them, a system table's user field
// the job's user. What cannot be carried over exactly stays in the output
// as a comment with its reason, and is noted.
#ifndef CORVANE_CHECK_IMPORT_H
#define CORVANE_CHECK_IMPORT_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// An input line that was not carried over exactly.
struct ImportNote {
    size_t line;  // 1-based
    std::string reason;
};

struct CrontabImport {
    std::string config;  // a complete configuration; empty when refused
    std::vector<ImportNote> notes;
    std::string refusal;  // why there is no configuration; empty otherwise
};

// `system`: the format with a user field between the time fields and the
// command (/etc/crontab, /etc/cron.d). `source` names the table in the
// output's first comment. Looks programs up along the table's PATH and
// users in the user database, as cron would at each run.
CrontabImport import_crontab(std::string_view table, bool system, std::string_view source);

#endif
