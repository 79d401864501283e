/*
 * Finds the cluster module's shared object, loads it and returns its function table once the size
 * and version in it match this build. The first directory that holds the file decides: a module
 * there that fails to load or to match ends the search with an error, and later directories are
 * not tried.
 */
#include "cluster_link.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "cluster_module.h"

namespace {

constexpr const char* kFile = "corvane-cluster.so";

// Next to the executable (a build tree), then the installation's directory.
std::vector<std::string> module_dirs() {
    std::vector<std::string> dirs;
    char exe[PATH_MAX];
    // readlink writes no terminating NUL, so the string below is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        std::string path(exe, size_t(n));
        dirs.push_back(path.substr(0, path.rfind('/')));
    }
    dirs.push_back(CORVANE_MODULE_DIR);
    return dirs;
}

}  // namespace

const ClusterModule* cluster_module_load(const std::string& dir, std::string* error) {
    const std::vector<std::string> dirs = dir.empty() ? module_dirs() : std::vector{dir};
    std::string tried;
    for (const std::string& d : dirs) {
        const std::string path = d + "/" + kFile;
        if (access(path.c_str(), F_OK) != 0) {
            tried += (tried.empty() ? "" : ", ") + path;
            continue;
        }
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            *error = std::string("cannot load the cluster module: ") + dlerror();
            return nullptr;
        }
        using Entry = const ClusterModule* (*)();
        auto entry = reinterpret_cast<Entry>(dlsym(handle, CORVANE_CLUSTER_ENTRY));
        const ClusterModule* m = entry ? entry() : nullptr;
        // On a match the handle stays open, because m and its function pointers lie inside the
        // loaded module.
        if (m && m->size == sizeof(ClusterModule) && strcmp(m->version, CORVANE_VERSION) == 0)
            return m;
        *error = path + " is not the cluster module of corvane " CORVANE_VERSION;
        dlclose(handle);
        return nullptr;
    }
    *error = "no cluster module: none of " + tried;
    return nullptr;
}
