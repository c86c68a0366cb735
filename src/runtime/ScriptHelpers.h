// The runtime's report of unhandled promise rejections (Rejections.cpp).
// The globals script sees are the globals layer's (globals/Globals.h).
#pragma once

#include <v8.h>

#include <string>

#include "base/Errors.h"

// Task::reportUnhandledRejections, for callers that hold a Task*.
void reportUnhandledRejections(class Task* task);
