#pragma once

// kelda::monotonicMicros and kelda::Timestamp live with the injectable clock
// in common/classlib/clock.h; this header stays for the code that includes it.
#include "common/classlib/clock.h"
