// Refusal reasons and line warnings on any text: they never fail on what
// the daemon may be handed, and agree with the parser on what is refused.
#include <cstdint>
#include <cstring>
#include <string>

#include "corvane/lint.h"
#include "corvane/sched.h"
#include "fields.h"

using fuzz::require;

namespace {

void warned(const char* text, void* count) {
    size_t n = strlen(text);
    require(n > 0 && n < 400, "a warning is empty or too long");
    ++*static_cast<int*>(count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const char* line = input.c_str();
    const size_t len = strlen(line);

    // A reference in 2024, so that the answer never depends on the clock.
    const time_t ref = 1704067200;
    SchReason r;
    const SchStatus rc = sch_explain(line, ref, &r);
    require(strnlen(r.text, sizeof r.text) < sizeof r.text, "the reason is not terminated");
    require((rc == SCH_SUCCESS) == (r.text[0] == '\0'), "a reason without a refusal, or none");
    require((rc == SCH_SUCCESS) == (r.next > ref), "a first run without success, or none");
    const int field = r.field, column = r.column;
    const char* reason = r.text;

    const char* cmd = nullptr;
    event* e = new_event(line, &cmd);
    require((e == nullptr) == (field >= 0), "the reason names a field for a line that parses");
    if (field >= 0) {
        require(rc == SCH_ERR_TASK && field < 5, "a refused field with the wrong status");
        require(column >= 1 && static_cast<size_t>(column) <= len + 1, "column off the line");
        require(strncmp(reason, sch_field_name(field), strlen(sch_field_name(field))) == 0,
                "the reason does not begin with its field");
    }
    char** args = e ? get_args(cmd) : nullptr;
    if (e && !args) require(rc == SCH_ERR_TASK, "no command, but not refused as such");
    free_args(args);
    free_event(e);

    int count = 0;
    const SchStatus lint = sch_lint(line, warned, &count);
    require((lint == SCH_SUCCESS) == (e && args), "linted a line without a task, or not one with");
    return 0;
}
