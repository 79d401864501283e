// Moved to the shared test support library.
#pragma once
#include "support/capture_stderr.h"
