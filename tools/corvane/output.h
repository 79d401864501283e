// A run's output, cut into records: a line each, and a line longer than
// kMax in pieces of kMax bytes. The buffer is the caller's (kMax bytes), so
// that a run's splitter lives in the run's one allocation.
#ifndef CORVANE_OUTPUT_H
#define CORVANE_OUTPUT_H

#include <cstddef>

class LineSplitter {
public:
    static constexpr size_t kMax = 1024;
    typedef void (*Emit)(void* arg, const char* text, size_t len);

    void attach(char* buf) { buf_ = buf; }
    // Calls emit for every line that data completes. A newline right after a
    // piece cut at kMax ends no record of its own.
    void feed(const char* data, size_t n, Emit emit, void* arg);
    // The rest of an unfinished line, at the end of the output.
    void flush(Emit emit, void* arg);

private:
    char* buf_ = nullptr;
    size_t len_ = 0;
    bool cut_ = false;
};

#endif
