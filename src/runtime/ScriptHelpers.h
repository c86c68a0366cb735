// The runtime's report of unhandled promise rejections (Rejections.cpp).
// The globals script sees are the globals layer's (globals/Globals.h).
#pragma once

#include <v8.h>

#include <string>

#include "base/Errors.h"

// Reports the promises that were rejected without a handler and still have
// none (Rejections.cpp); called at the end of every loop turn and when a
// script run ends.
void reportUnhandledRejections(class Task* task);
// The engine's hook that tracks them.
void onPromiseRejected(v8::PromiseRejectMessage message);
