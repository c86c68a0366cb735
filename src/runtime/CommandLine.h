// The options isle reads itself, taken off the command line before the
// engine parses the rest (the engine would take --help as its own).
#pragma once

#include <string>
#include <vector>

struct CommandLine {
  enum class Action { kRun, kHelp, kVersion, kEngineOptions };

  Action action = Action::kRun;
  bool quiet = false;
  // False with --no-sandbox (Sandbox.h): no walls, every process dumpable.
  bool sandbox = true;
  // Everything after the first "--", for the main task's global `args`.
  std::vector<std::string> scriptArguments;

  // Removes -h/--help, -v/--version, --v8-options, --quiet, --no-sandbox,
  // "--" and the arguments after it from argv (which stays NULL-terminated)
  // and lowers *argc to match. Everything else is left in order for the engine
  // and the script-path scan.
  void take(int* argc, char* argv[]);
};

// The text printed by --help.
extern const char kUsageText[];
