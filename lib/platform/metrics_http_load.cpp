// The daemon's side of the metrics server's module: where it is, and
// loading it.
#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "metrics_http.h"

namespace {

constexpr char kModule[] = "metrics-http.so";

std::string program_dir() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    path[n] = '\0';
    char* slash = strrchr(path, '/');
    if (slash) *slash = '\0';
    return path;
}

}  // namespace

std::string metrics_http_module_path() {
    const std::string dir = program_dir();
    const std::string beside = dir + "/" + kModule;
    if (access(beside.c_str(), F_OK) == 0) return beside;
    return dir + "/" CORVANE_MODULE_RELDIR "/" + kModule;
}

namespace {

// Why the file or directory must not be loaded from; "" when it may.
std::string refusal(const struct stat& st, bool dir) {
    char text[160] = "";
    if (dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        snprintf(text, sizeof text, "not a regular file: refused");
    } else if (st.st_uid != 0 && st.st_uid != geteuid()) {
        snprintf(text, sizeof text, "%sowned by uid %ld, not by root or uid %ld: refused",
                 dir ? "its directory is " : "", long(st.st_uid), long(geteuid()));
    } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        snprintf(text, sizeof text, "%swritable by group or others (mode %o): refused",
                 dir ? "its directory is " : "", unsigned(st.st_mode & 07777));
    }
    return text;
}

}  // namespace

const metrics_http_ops* metrics_http_load(const std::string& path, std::string& why) {
    // Loaded by its real name: the loader takes a name it has loaded before
    // for that module, without opening the file again.
    char* real = realpath(path.c_str(), nullptr);
    if (!real) {
        why = path + ": cannot open: " + strerror(errno);
        return nullptr;
    }
    const std::string file = real;
    free(real);
    // Only whoever may replace the daemon's own files may replace the file
    // or its directory.
    const std::string dir = file.substr(0, file.rfind('/') + 1);
    struct stat st, dst;
    if (stat(file.c_str(), &st) < 0 || stat(dir.c_str(), &dst) < 0) {
        why = path + ": cannot open: " + strerror(errno);
        return nullptr;
    }
    std::string no = refusal(st, false);
    if (no.empty()) no = refusal(dst, true);
    if (!no.empty()) {
        why = path + ": " + no;
        return nullptr;
    }
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* err = dlerror();
        why = path + ": cannot load: " + (err ? err : "unknown error");
        return nullptr;
    }
    using Entry = const metrics_http_ops* (*)(unsigned);
    const Entry entry = reinterpret_cast<Entry>(dlsym(handle, "metrics_http_module"));
    const metrics_http_ops* ops = entry ? entry(METRICS_HTTP_ABI) : nullptr;
    if (!ops) {
        dlclose(handle);
        why = path + ": not the metrics module of this build";
    }
    return ops;
}
