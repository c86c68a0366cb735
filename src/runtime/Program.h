// Process-wide state of the entry point (defined in Program.cpp, so the
// native tests link it too).
#pragma once

#include <v8.h>

#include <string>

// The running executable's path, UTF-8, filled once by ensureExecutablePath.
extern char executablePath[1024];
void ensureExecutablePath();

// Where the program's own files are (core/, apps/, lib/). Installed, the
// executable is PREFIX/bin/isle and they are in PREFIX/share/isle; that
// folder is the answer when it holds core/core.js. Otherwise the program
// runs from a build folder (build/isle) and the answer is empty.
const std::string& installedShareDirectory();

// The path of `relative`, a file the program loads from beside itself at
// run time (lib/NAME.js): in installedShareDirectory() when installed,
// else in the executable's own folder.
std::string programFilePath(const std::string& relative);

// The engine's platform while an Engine (Engine.h) runs, else null; the
// Engine owns it.
extern v8::Platform* enginePlatform;

// isle's own version, printed by --version.
constexpr const char* kIsleVersion = "0.1.0";

// Set by --quiet: the progress lines of script loading ("Running script",
// "Looking in", "Requiring script", "Script ... completed") are left out.
// Child tasks are started with --quiet too while it is set.
extern bool quietProgress;
