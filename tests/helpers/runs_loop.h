// The daemon's runs on the real dispatcher, driven from inside its loop as
// their timers would drive them.
#pragma once

#include <chrono>
#include <functional>

#include "gdisp.h"
#include "runs.h"

// Calls begin() from inside cx's loop, then runs the loop until runs has no
// run left or limit has passed; begin may end it sooner with
// GDispCx_Shutdown. It takes cx's clock-change call, so that a step of the
// clock does not hold back its looks. Whether no run was left.
bool drive_runs(GDispCx* cx, Runs& runs, const std::function<void()>& begin,
                std::chrono::seconds limit);
