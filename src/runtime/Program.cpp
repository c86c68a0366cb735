/*
 * Holds process-wide state and asks libuv for the executable's path on the first call; later calls
 * return at once.
 */
#include "runtime/Program.h"

#include <uv.h>

char executablePath[1024];
v8::Platform* enginePlatform = nullptr;
bool quietProgress = false;

namespace {
bool executablePathReady = false;
}

void ensureExecutablePath() {
  if (executablePathReady) return;
  size_t size = sizeof(executablePath);
  uv_exepath(executablePath, &size);
  executablePathReady = true;
}
