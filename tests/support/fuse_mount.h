// A FUSE file system of the test helpers (hangfs, changingfs) mounted at
// DIR/mnt for the object's life.
#pragma once

#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"

// The helper starts with the mount point and its own arguments, and says
// "mounted" on stdout once the mount is in place. At the end it is ended
// first, which fails the calls still waiting on it, and the mount is
// detached whatever happened.
class FuseMount {
public:
    FuseMount(const TempDir& dir, const std::string& helper,
              const std::vector<std::string>& args = {});
    ~FuseMount();
    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;

    // False when the mount could not be made here (no /dev/fuse, or
    // mounting refused); error() then says why.
    bool ready() const { return ready_; }
    const std::string& path() const { return path_; }
    std::string error() const { return read_file(err_); }

private:
    static std::vector<std::string> command(const std::string& helper, const std::string& path,
                                            const std::vector<std::string>& args);

    std::string path_, out_, err_;
    bool ready_;
    Process proc_;
};
