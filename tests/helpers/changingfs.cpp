// A file system holding one file that never holds still: mounted at
// MOUNTPOINT, it serves "corvane.toml" with the text of SOURCE (read once),
// owned by the caller with mode 0600, and every look at its attributes
// finds it modified again, as a file that a writer rewrites without end.
//
// changingfs MOUNTPOINT SOURCE
//
// Prints "mounted" on stdout once the mount is in place; SIGTERM or SIGINT
// unmounts it and ends it.
#include "fuse_serve.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr fuse_ino_t kFile = 2;
const char* const kName = "corvane.toml";

struct Fs {
    std::string text;
    long long looks = 0;
};

Fs& fs_of(fuse_req_t req) { return *static_cast<Fs*>(fuse_req_userdata(req)); }

void attr_of(Fs& fs, fuse_ino_t ino, struct stat* st) {
    memset(st, 0, sizeof *st);
    st->st_ino = ino;
    st->st_uid = getuid();
    st->st_gid = getgid();
    if (ino == FUSE_ROOT_ID) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return;
    }
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_size = off_t(fs.text.size());
    // A second further on at every look.
    st->st_mtim.tv_sec = 1800000000 + ++fs.looks;
    st->st_ctim = st->st_mtim;
}

void lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    if (parent != FUSE_ROOT_ID || strcmp(name, kName) != 0) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fuse_entry_param e;
    memset(&e, 0, sizeof e);
    e.ino = kFile;
    attr_of(fs_of(req), kFile, &e.attr);
    fuse_reply_entry(req, &e);
}

void getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    struct stat st;
    attr_of(fs_of(req), ino, &st);
    fuse_reply_attr(req, &st, 0);
}

void open_file(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    if (ino != kFile) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    fi->direct_io = 1;
    fuse_reply_open(req, fi);
}

void read_file(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info*) {
    const std::string& t = fs_of(req).text;
    const size_t at = std::min(size_t(off), t.size());
    fuse_reply_buf(req, t.data() + at, std::min(size, t.size() - at));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: changingfs MOUNTPOINT SOURCE\n");
        return 64;
    }
    Fs fs;
    std::ifstream in(argv[2]);
    std::ostringstream text;
    text << in.rdbuf();
    fs.text = text.str();
    fuse_lowlevel_ops ops;
    memset(&ops, 0, sizeof ops);
    ops.lookup = lookup;
    ops.getattr = getattr;
    ops.open = open_file;
    ops.read = read_file;
    return fuse_serve(argv[0], argv[1], ops, &fs);
}
