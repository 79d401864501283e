// The descriptors a process holds. Header-only: the job probe, which links
// nothing of the tests', lists its own with it too.
#pragma once

#include <dirent.h>
#include <stdlib.h>

#include <algorithm>
#include <vector>

// This process's open descriptors in ascending order, less the one that
// lists them; empty when /proc cannot be read.
inline std::vector<int> open_fds() {
    std::vector<int> fds;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return fds;
    const int own = dirfd(d);
    while (const dirent* e = readdir(d))
        if (e->d_name[0] != '.' && atoi(e->d_name) != own) fds.push_back(atoi(e->d_name));
    closedir(d);
    std::sort(fds.begin(), fds.end());
    return fds;
}
