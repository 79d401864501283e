/*
 * Makes the mount point, runs the helper on it and watches the helper's output file for the word
 * that the mount is up.
 */
#include "support/fuse_mount.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "support/clock.h"

std::vector<std::string> FuseMount::command(const std::string& helper, const std::string& path,
                                            const std::vector<std::string>& args) {
    std::vector<std::string> v = {helper, path};
    v.insert(v.end(), args.begin(), args.end());
    return v;
}

FuseMount::FuseMount(const TempDir& dir, const std::string& helper,
                     const std::vector<std::string>& args)
    : path_(dir / "mnt"),
      out_(dir / "fuse.out"),
      err_(dir / "fuse.err"),
      ready_(mkdir(path_.c_str(), 0755) == 0),
      proc_(command(helper, path_, args), {dir.path(), out_, err_}) {
    // The wait also ends when the helper does, so the output is checked once more to tell the two
    // apart.
    const auto mounted = [this] { return read_file(out_).find("mounted\n") != std::string::npos; };
    ready_ = ready_ && wait_until([&] { return mounted() || proc_.ended(); }) && mounted();
}

FuseMount::~FuseMount() {
    if (!proc_.ended()) {
        proc_.send(SIGTERM);
        proc_.wait_exit();
    }
    // Detaching works even while something still uses the mount.
    umount2(path_.c_str(), MNT_DETACH);
}
