// What the test helpers' FUSE file systems share: the mount, the "mounted"
// line the tests wait for, and the loop until SIGTERM or SIGINT.
#pragma once

#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>

#include <stdio.h>

// Serves ops (with data as their user data) at mountpoint; main's status.
inline int fuse_serve(const char* prog, const char* mountpoint, const fuse_lowlevel_ops& ops,
                      void* data) {
    char* fuse_argv[] = {const_cast<char*>(prog), nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, fuse_argv);
    fuse_session* se = fuse_session_new(&args, &ops, sizeof ops, data);
    if (!se || fuse_set_signal_handlers(se) != 0 || fuse_session_mount(se, mountpoint) != 0) {
        fprintf(stderr, "%s: cannot mount %s\n", prog, mountpoint);
        return 1;
    }
    printf("mounted\n");
    fflush(stdout);
    const int rc = fuse_session_loop(se);
    fuse_session_unmount(se);
    fuse_remove_signal_handlers(se);
    fuse_session_destroy(se);
    return rc == 0 ? 0 : 1;
}
