// Files for tests and benchmarks. A failure to set something up is not a
// verdict on the code under test: it throws SupportError, which the test
// framework reports with its message (and a benchmark dies of).
#pragma once

#include <sys/types.h>

#include <stdexcept>
#include <string>

struct SupportError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws SupportError naming what failed and errno's text.
[[noreturn]] void fail_setup(const std::string& what);

// A fresh directory under $TMPDIR (/tmp when unset), removed with all it
// holds when the object goes.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "corvane-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The whole file; empty when it cannot be read.
std::string read_file(const std::string& path);
// Replaces the file whole by renaming a new one over it, so that a reader
// never sees half of it. Mode 0600 by default: the daemon refuses a
// configuration that others can write.
void write_file(const std::string& path, const std::string& text, mode_t mode = 0600);
// The daemon's configuration: a file of the test's, readable by it alone.
inline void write_config(const std::string& path, const std::string& text) {
    write_file(path, text);
}
// Writes into the file where it stands (created or truncated).
void write_in_place(const std::string& path, const std::string& text, mode_t mode = 0600);
void append_file(const std::string& path, const std::string& text);
// The permission bits, or -1 when there is no such file.
int file_mode(const std::string& path);
