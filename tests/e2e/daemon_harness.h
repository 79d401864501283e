// The shared test support for GoogleTest cases that drive the daemon: a
// failed test prints the log of each daemon it started, and the checks that
// several of them make.
#pragma once

#include <gtest/gtest.h>

#include "support/daemon.h"

// Internal linkage: an inline variable that nothing reads is never
// initialized.
namespace {
[[maybe_unused]] const bool kDaemonLogOnFailure =
    (DaemonProcess::show_log_when([] { return ::testing::Test::HasFailure(); }), true);
}  // namespace

// Stops the daemon (it must exit 0); the sorted tags of every run it started
// in the minute from boundary on. mark is a log offset before that minute.
inline std::vector<std::string> tags_after_stop(DaemonProcess& d, const std::string& runs,
                                                size_t mark, Ns boundary) {
    EXPECT_EQ(d.stop(), 0);
    std::vector<JobRun> in_minute;
    for (const JobRun& r : runs_after_exit(d, runs, mark, boundary))
        if (r.start < boundary + kMinute) in_minute.push_back(r);
    return tags(in_minute);
}
