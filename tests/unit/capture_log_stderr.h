// Captured stderr for the tests of components that log: the log's queue is
// drained before the capture is read.
#pragma once

#include "support/capture_stderr.h"
#include "tavlog.h"

// Internal linkage: an inline variable that nothing reads is never
// initialized.
namespace {
[[maybe_unused]] const bool kDrainLogBeforeReading =
    (CaptureStderr::drain_before_reading([] { tavlog_flush(10000); }), true);
}  // namespace
