#include "rundir.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

const char* env(const char* name) {
    const char* v = getenv(name);
    return v && *v ? v : nullptr;
}

}  // namespace

std::string rundir_path() {
    if (const char* runtime = env("RUNTIME_DIRECTORY"))
        return std::string(runtime, strcspn(runtime, ":"));
    if (geteuid() == 0) return "/run/corvane";
    if (const char* xdg = env("XDG_RUNTIME_DIR")) return std::string(xdg) + "/corvane";
    const char* tmp = env("TMPDIR");
    return std::string(tmp ? tmp : "/tmp") + "/corvane-" + std::to_string(geteuid());
}

std::string rundir_control_socket() { return rundir_path() + "/control"; }
