/*
 * Works out where the runtime directory and control socket are, from the environment, the
 * effective user and the configuration's real path, and vets such a directory. Naming a path
 * creates nothing; only rundir_own_directory touches the disk.
 */
#include "rundir.h"

#include <sys/stat.h>
#include <unistd.h>

#include "hash.h"

#include <cerrno>
#include <cstdio>

#include <cstdlib>
#include <cstring>

namespace {

// A variable set to the empty string counts as unset.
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

namespace {

std::string real_path(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    std::string out = real ? real : path;
    free(real);
    return out;
}

}  // namespace

std::string rundir_control_socket(const std::string& config) {
    const std::string real = real_path(config);
    // Both sides are resolved, so a symlink to the default file also gets the plain name.
    if (real == real_path(CORVANE_DEFAULT_CONFIG)) return rundir_path() + "/control";
    char name[32];
    snprintf(name, sizeof name, "/control-%016llx",
             static_cast<unsigned long long>(fnv1a(real.data(), real.size())));
    return rundir_path() + name;
}

bool rundir_own_directory(const std::string& dir) {
    if (mkdir(dir.c_str(), 0755) < 0 && errno != EEXIST) return false;
    struct stat st;
    // lstat, since stat would follow a symlink and judge its target instead.
    if (lstat(dir.c_str(), &st) < 0) return false;
    // Set ahead of the test and meaningful only on false: mode 0755 passes, 0775 fails with EPERM.
    errno = S_ISDIR(st.st_mode) ? EPERM : ENOTDIR;
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 022) == 0;
}
