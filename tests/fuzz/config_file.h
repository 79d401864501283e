// The configuration file of a fuzz target that feeds the reader: in a
// directory of its own under $TMPDIR, removed at exit. The reader refuses
// a file that group or others may write: 0600. The file is replaced by
// rename, so that a refresh never waits for it to settle.
#ifndef CORVANE_FUZZ_CONFIG_FILE_H
#define CORVANE_FUZZ_CONFIG_FILE_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "config.h"
#include "fields.h"

namespace fuzz {

inline std::string& config_dir() {
    static std::string dir;
    return dir;
}

inline std::string config_path() { return config_dir() + "/corvane.toml"; }

inline void remove_config_file() {
    unlink(config_path().c_str());
    unlink((config_path() + ".new").c_str());
    rmdir(config_dir().c_str());
}

// Makes the directory (named after `target`) and points the reader there.
inline void make_config_file(const char* target) {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + target + ".XXXXXX";
    require(mkdtemp(&pattern[0]) != nullptr, "cannot make a temporary directory");
    config_dir() = pattern;
    atexit(remove_config_file);
    static const std::string path = config_path();
    configmsg_setfile(path.c_str());
}

inline void write_config_file(std::string_view text) {
    const std::string tmp = config_path() + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    require(fd >= 0, "cannot create the configuration file");
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        require(n > 0, "cannot write the configuration file");
        done += size_t(n);
    }
    close(fd);
    require(rename(tmp.c_str(), config_path().c_str()) == 0,
            "cannot replace the configuration file");
}

}  // namespace fuzz

#endif
