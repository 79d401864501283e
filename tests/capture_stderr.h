// Points fd 2 at an anonymous file for the life of the object, so a test
// can read back exactly the bytes that were written to stderr (the log's
// queue is drained first).
#ifndef CORVANE_TESTS_CAPTURE_STDERR_H
#define CORVANE_TESTS_CAPTURE_STDERR_H

#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tavlog.h"

class CaptureStderr {
public:
    // Records queued before the capture belong to the stderr before it.
    CaptureStderr() : fd_(memfd_create("stderr", MFD_CLOEXEC)), saved_(dup(2)) {
        tavlog_flush(10000);
        dup2(fd_, 2);
    }
    ~CaptureStderr() {
        tavlog_flush(10000);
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
    std::string text() const {
        tavlog_flush(10000);
        std::string s;
        char buf[4096];
        ssize_t n;
        for (off_t off = 0; (n = pread(fd_, buf, sizeof buf, off)) > 0; off += n)
            s.append(buf, size_t(n));
        return s;
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        const std::string s = text();
        for (size_t b = 0, e; b < s.size(); b = e + 1) {
            e = s.find('\n', b);
            if (e == std::string::npos) e = s.size();
            out.push_back(s.substr(b, e - b));
        }
        return out;
    }

private:
    int fd_;
    int saved_;
};

#endif
