// A file system that never answers: mounted at MOUNTPOINT, its root can be
// stat'ed, but every lookup of a name in it waits for ever, as on a network
// mount whose server has gone. A program named under it hangs its exec.
//
// hangfs MOUNTPOINT
//
// Prints "mounted" on stdout once the mount is in place; SIGTERM or SIGINT
// unmounts it and ends it (the waiting lookups then fail).
#include "fuse_serve.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void root_attr(struct stat* st) {
    memset(st, 0, sizeof *st);
    st->st_ino = FUSE_ROOT_ID;
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
}

// Left without a reply: the caller waits until the mount goes.
void hang_lookup(fuse_req_t, fuse_ino_t, const char*) {}

void getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    if (ino != FUSE_ROOT_ID) return;  // never answered either
    struct stat st;
    root_attr(&st);
    fuse_reply_attr(req, &st, 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: hangfs MOUNTPOINT\n");
        return 64;
    }
    fuse_lowlevel_ops ops;
    memset(&ops, 0, sizeof ops);
    ops.lookup = hang_lookup;
    ops.getattr = getattr;
    return fuse_serve(argv[0], argv[1], ops, nullptr);
}
