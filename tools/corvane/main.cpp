#include <malloc.h>

#include "daemon.h"

int main(int argc, char** argv) {
    // A fixed threshold: glibc's own rises to the largest block freed so
    // far, after which such blocks (a state compaction's read, a large
    // refresh's text) are carved from an arena, and a thread's arena gives
    // the top of its heap back to no trim. Each large block now costs an
    // mmap and its page faults, and goes back to the system when freed.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    Daemon daemon;
    return service_start("corvane", "corvane", argc, argv, Daemon::start, Daemon::control, &daemon);
}
