// The options isle reads itself, taken off the command line before the
// engine parses the rest (the engine would take --help as its own).
#pragma once

#include <string>
#include <vector>

struct CommandLine {
  enum class Action { kRun, kHelp, kVersion, kEngineOptions, kRefuse };

  Action action = Action::kRun;
  // With kRefuse: what is wrong, for "isle: <refusal> (see isle --help)".
  std::string refusal;
  bool quiet = false;
  // False with --no-sandbox (Sandbox.h): no walls, every process dumpable.
  bool sandbox = true;
  // -e CODE / -p CODE: the main script is this text; -p prints its value.
  bool evaluate = false;
  bool printValue = false;
  std::string source;
  // Everything after the first "--", for the main task's global `args`.
  std::vector<std::string> scriptArguments;

  // Removes -h/--help, -v/--version, --v8-options, --quiet, --no-sandbox,
  // -e/--eval and -p/--print with their code, "--" and the arguments after
  // it from argv (which stays NULL-terminated) and lowers *argc to match.
  // Everything else is left in order for the engine and the script-path
  // scan. An option isle cannot complete (-e without code) makes the action
  // kRefuse, unless help or the versions were asked for.
  void take(int* argc, char* argv[]);

  // After the engine has taken its own options from argv: the script paths
  // left (the last one runs) and the child mode's settings; anything else
  // that looks like an option is refused. false then, with the refusal
  // set.
  bool takeRest(int argc, char* argv[]);

  bool child = false;
  unsigned long long memoryLimit = 0;
  unsigned long long timeLimit = 0;
  std::vector<std::string> scriptPaths;
};

// The text printed by --help.
extern const char kUsageText[];

// The exit status of a refused command line.
constexpr int kExitBadOption = 9;
