// The shared test support for GoogleTest cases that drive the daemon: a
// failed test prints the log of each daemon it started.
#pragma once

#include <gtest/gtest.h>

#include "support/daemon.h"

inline const bool kDaemonLogOnFailure =
    (Daemon::show_log_when([] { return ::testing::Test::HasFailure(); }), true);
