#include "refresh_read.h"

#include <malloc.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>

#include "config.h"
#include "gdisp.h"

std::unique_ptr<RefreshRead> RefreshRead::start(GDispCx* cx, Reader reader, void (*done)(void*),
                                                void* arg) {
    std::unique_ptr<RefreshRead> r(new (std::nothrow) RefreshRead);
    if (!r) {
        errno = ENOMEM;
        return nullptr;
    }
    r->reader_ = reader;
    r->done_ = done;
    r->arg_ = arg;
    r->event_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (r->event_fd_ < 0) return nullptr;
    r->watch_ = GDispFd_New(cx, r->event_fd_, GDISP_READABLE, on_done, r.get());
    if (!r->watch_) return nullptr;
    // No signal is taken on the reader's thread.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    const int rc = pthread_create(&r->thread_, nullptr, main, r.get());
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (rc != 0) {
        errno = rc;
        return nullptr;
    }
    r->joined_ = false;
    return r;
}

RefreshRead::~RefreshRead() {
    cancel_.store(true, std::memory_order_relaxed);
    if (!joined_) pthread_join(thread_, nullptr);
    GDispFd_Free(watch_);
    if (event_fd_ >= 0) close(event_fd_);
    if (fresh_) configmsg_discard(fresh_);
}

config_cache* RefreshRead::take() {
    config_cache* c = fresh_;
    fresh_ = nullptr;
    return c;
}

void* RefreshRead::main(void* self) {
    RefreshRead* r = static_cast<RefreshRead*>(self);
    r->verdict_ = r->reader_(&r->fresh_, &r->cancel_);
    // The parse's nodes went back to this thread's arena in small pieces,
    // which glibc keeps: as much as 100,000 tasks take. The trim is done
    // here rather than in the loop; the loop's own arena, compact, takes
    // it in microseconds.
    malloc_trim(0);
    const uint64_t one = 1;
    while (write(r->event_fd_, &one, sizeof one) < 0 && errno == EINTR) {}
    return nullptr;
}

// The thread's last act was the signal: the join is prompt.
void RefreshRead::on_done(void* self, int, unsigned) {
    RefreshRead* r = static_cast<RefreshRead*>(self);
    uint64_t n;
    while (read(r->event_fd_, &n, sizeof n) < 0 && errno == EINTR) {}
    GDispFd_Modify(r->watch_, 0);
    pthread_join(r->thread_, nullptr);
    r->joined_ = true;
    r->done_(r->arg_);
}
