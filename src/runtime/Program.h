// Process-wide state of the entry point (defined in Program.cpp, so the
// native tests link it too).
#pragma once

#include <v8.h>

// The running executable's path, UTF-8, filled once by ensureExecutablePath.
extern char executablePath[1024];
void ensureExecutablePath();

// The engine's platform while an Engine (Engine.h) runs, else null; the
// Engine owns it.
extern v8::Platform* enginePlatform;

// isle's own version, printed by --version.
constexpr const char* kIsleVersion = "0.1.0";

// Set by --quiet: the progress lines of script loading ("Running script",
// "Looking in", "Requiring script", "Script ... completed") are left out.
// Child tasks are started with --quiet too while it is set.
extern bool quietProgress;
