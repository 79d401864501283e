/*
 * Gathers bytes in the attached buffer between calls, so a line split over several feeds still
 * comes out as one record; cut_ likewise remembers a full piece from the previous feed.
 */
#include "output.h"

void LineSplitter::feed(const char* data, size_t n, Emit emit, void* arg) {
    for (size_t i = 0; i < n; ++i) {
        if (data[i] == '\n') {
            if (len_ > 0 || !cut_) emit(arg, buf_, len_);
            len_ = 0;
            cut_ = false;
            continue;
        }
        cut_ = false;
        buf_[len_++] = data[i];
        if (len_ == kMax) {
            emit(arg, buf_, len_);
            len_ = 0;
            cut_ = true;
        }
    }
}

void LineSplitter::flush(Emit emit, void* arg) {
    if (len_ > 0) emit(arg, buf_, len_);
    len_ = 0;
}
