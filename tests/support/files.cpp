/*
 * Writes, replaces and reads whole files through plain POSIX calls for the rest of the support
 * code. The writers share one routine that either stores every byte or throws through fail_setup,
 * while a failed read just yields what was got so far.
 */
#include "support/files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace {

void write_all(const std::string& path, int flags, const std::string& text, mode_t mode) {
    const int fd = open(path.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) fail_setup("open " + path);
    // open cuts mode by the umask and ignores it for a file that exists; fchmod sets exactly these
    // bits either way.
    if (fchmod(fd, mode) != 0) fail_setup("fchmod " + path);
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail_setup("write " + path);
        done += size_t(n);
    }
    if (close(fd) != 0) fail_setup("close " + path);
}

}  // namespace

void fail_setup(const std::string& what) { throw SupportError(what + ": " + strerror(errno)); }

TempDir::TempDir(const std::string& prefix) {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp fills in the X's within tmpl itself, so tmpl is the real path only after this.
    if (mkdtemp(tmpl.data()) == nullptr) fail_setup("mkdtemp " + tmpl);
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string& path) {
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
        if (n > 0) text.append(buf, size_t(n));
    close(fd);
    return text;
}

void write_file(const std::string& path, const std::string& text, mode_t mode) {
    // Beside the target, hence on the same filesystem, where rename can replace it in one step.
    const std::string tmp = path + ".new";
    write_all(tmp, O_TRUNC, text, mode);
    if (rename(tmp.c_str(), path.c_str()) != 0) fail_setup("rename " + tmp);
}

void write_in_place(const std::string& path, const std::string& text, mode_t mode) {
    write_all(path, O_TRUNC, text, mode);
}

void append_file(const std::string& path, const std::string& text) {
    struct stat st;
    // Looked up before write_all opens the file: its fchmod would otherwise change the bits of an
    // existing one.
    write_all(path, O_APPEND, text, stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0600);
}

int file_mode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}
