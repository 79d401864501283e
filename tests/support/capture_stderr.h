// Points fd 2 at an anonymous file for the life of the object, so a test
// can read back exactly the bytes that were written to stderr. Where the
// writer queues its output (the log), drain_before_reading names what
// empties that queue.
#pragma once

#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/text.h"

class CaptureStderr {
public:
    // What was queued before is the previous stderr's, what is queued
    // during its life is its own.
    CaptureStderr() : fd_(memfd_create("stderr", MFD_CLOEXEC)), saved_(dup(2)) {
        drain();
        dup2(fd_, 2);
    }
    ~CaptureStderr() {
        drain();
        dup2(saved_, 2);
        close(saved_);
        close(fd_);
    }
    CaptureStderr(const CaptureStderr&) = delete;
    CaptureStderr& operator=(const CaptureStderr&) = delete;

    // "DEV:INODE" of the file, as JOURNAL_STREAM names a stream.
    std::string dev_ino() const {
        struct stat st;
        fstat(fd_, &st);
        return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    }
    // A name to open the file by, for readers that poll a path.
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }
    static void drain_before_reading(void (*drain)()) { drain_ = drain; }

    std::string text() const {
        drain();
        std::string s;
        char buf[4096];
        ssize_t n;
        for (off_t off = 0; (n = pread(fd_, buf, sizeof buf, off)) > 0; off += n)
            s.append(buf, size_t(n));
        return s;
    }
    std::vector<std::string> lines() const { return ::lines(text()); }

private:
    static void drain() {
        if (drain_) drain_();
    }

    static inline void (*drain_)() = nullptr;
    int fd_;
    int saved_;
};
