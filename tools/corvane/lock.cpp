#include "lock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hash.h"
#include "rundir.h"
#include "tavlog.h"

namespace {

constexpr int kLockTries = 8;  // each lost to a daemon that was just stopping

// The file name carries a hash of the configuration's real path (FNV-1a),
// so that two names of one file share a lock.
void lock_path(Lock& lock, const char* dir, const char* config) {
    char* real = realpath(config, nullptr);
    const char* name = real ? real : config;
    const unsigned long long h = fnv1a(name, strlen(name));
    free(real);
    snprintf(lock.path, sizeof lock.path, "%s/corvane-%016llx.lock", dir, h);
}

void log_holder(const Lock& lock, int fd, const char* config) {
    char pid[32] = "";
    const ssize_t n = pread(fd, pid, sizeof pid - 1, 0);
    pid[n > 0 ? n : 0] = '\0';
    pid[strcspn(pid, "\n")] = '\0';
    tavlog(nullptr, LOG_ERR, "another corvane runs on configuration %s (pid %s, lock %s)", config,
           *pid ? pid : "unknown", lock.path);
}

// The held lock file must still be the one the path names: the file is
// removed at the stop, so one opened just before that removal is a dead
// one, and the lock must be taken again.
bool still_named(int fd, const char* path) {
    struct stat held, named;
    return fstat(fd, &held) == 0 && stat(path, &named) == 0 && held.st_ino == named.st_ino &&
           held.st_dev == named.st_dev;
}

void write_pid(const Lock& lock) {
    char pid[32];
    const int len = snprintf(pid, sizeof pid, "%ld\n", long(getpid()));
    if (ftruncate(lock.fd, 0) < 0 || pwrite(lock.fd, pid, size_t(len), 0) != len)
        tavlog(nullptr, LOG_WARNING, "cannot write the pid into the lock %s: %s", lock.path,
               strerror(errno));
}

}  // namespace

bool take_lock(Lock& lock, const char* config) {
    // Refused when someone else could have put a lock in it.
    char dir[3800];
    snprintf(dir, sizeof dir, "%s", rundir_path().c_str());
    if (!rundir_own_directory(dir)) {
        tavlog(nullptr, LOG_ERR, "cannot use the lock directory %s: %s", dir, strerror(errno));
        return false;
    }
    lock_path(lock, dir, config);
    for (int tries = 0; tries < kLockTries; ++tries) {
        const int fd = open(lock.path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) break;
        if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
            const int err = errno;
            if (err == EWOULDBLOCK) log_holder(lock, fd, config);
            close(fd);
            if (err == EWOULDBLOCK) return false;
            errno = err;
            break;
        }
        if (still_named(fd, lock.path)) {
            lock.fd = fd;
            write_pid(lock);
            return true;
        }
        close(fd);
    }
    tavlog(nullptr, LOG_ERR, "cannot lock %s: %s", lock.path, strerror(errno));
    return false;
}

void drop_lock(Lock& lock) {
    if (lock.fd < 0) return;
    unlink(lock.path);
    close(lock.fd);
    lock.fd = -1;
}
