// One read of the configuration on a thread of its own, so that the loop
// goes on while the file is read, checked for stability and parsed (two
// seconds for a million entries). The loop hears of its end through an
// eventfd that it watches.
#ifndef CORVANE_REFRESH_READ_H
#define CORVANE_REFRESH_READ_H

#include <pthread.h>

#include <atomic>
#include <memory>

struct config_cache;
struct GDispCx;
struct GDispFd;

class RefreshRead {
public:
    // configmsg_read, or a test's stand-in.
    using Reader = int (*)(config_cache** fresh, const std::atomic<bool>* cancel);

    // Starts the read; done(arg) is called in the loop of cx once it is
    // over. Null when no descriptor or thread can be had (errno says why).
    static std::unique_ptr<RefreshRead> start(GDispCx* cx, Reader reader, void (*done)(void*),
                                              void* arg);
    // Cancels a read still under way and waits for its thread, which the
    // cancel stops within 64 KB of the parse; frees a cache not taken.
    ~RefreshRead();
    RefreshRead(const RefreshRead&) = delete;
    RefreshRead& operator=(const RefreshRead&) = delete;

    // Once done: the reader's verdict, and the new cache for
    // CONFIGMSG_REFRESHED, which the caller then owns (null after).
    int verdict() const { return verdict_; }
    config_cache* take();

private:
    RefreshRead() = default;
    static void* main(void* self);
    static void on_done(void* self, int fd, unsigned events);

    Reader reader_ = nullptr;
    void (*done_)(void*) = nullptr;
    void* arg_ = nullptr;
    int event_fd_ = -1;
    GDispFd* watch_ = nullptr;
    pthread_t thread_{};
    bool joined_ = true;
    std::atomic<bool> cancel_{false};
    // Written by the thread before it signals; read after the join.
    int verdict_ = 0;
    config_cache* fresh_ = nullptr;
};

#endif
