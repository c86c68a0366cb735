#include "runtime/CommandLine.h"

#include <cstring>

const char kUsageText[] =
    "Usage: isle [options] [script.js] [-- arguments...]\n"
    "\n"
    "Runs script.js as a trusted task (default: core/core.js, the application\n"
    "host) and ends when its event loop has no work left.\n"
    "\n"
    "Options:\n"
    "  -h, --help      print this text and exit\n"
    "  -v, --version   print the versions of isle and of the V8 engine and "
    "exit\n"
    "  --v8-options    list the engine's options and exit\n"
    "  --quiet         leave out the progress lines of script loading, also "
    "in\n"
    "                  child tasks\n"
    "  --no-sandbox    run untrusted tasks without the system's walls and\n"
    "                  leave every process dumpable (for a debugger or a\n"
    "                  tracer)\n"
    "  --              the arguments after it go to the script as the global\n"
    "                  array `args`\n"
    "Any other option is the engine's (for example --expose-gc).\n"
    "\n"
    "Exit status: 0 when the script ran and nothing was left unhandled; 1 "
    "when\n"
    "the script could not be loaded or compiled, or an uncaught exception or\n"
    "an unhandled promise rejection was reported; n after exit(n).\n";

void CommandLine::take(int* argc, char* argv[]) {
  int kept = 1;
  int count = *argc;
  for (int i = 1; i < count; ++i) {
    const char* arg = argv[i];
    if (strcmp(arg, "--") == 0) {
      for (int j = i + 1; j < count; ++j) scriptArguments.push_back(argv[j]);
      break;
    }
    if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
      if (action == Action::kRun) action = Action::kHelp;
    } else if (strcmp(arg, "-v") == 0 || strcmp(arg, "--version") == 0) {
      if (action == Action::kRun) action = Action::kVersion;
    } else if (strcmp(arg, "--v8-options") == 0) {
      if (action == Action::kRun) action = Action::kEngineOptions;
    } else if (strcmp(arg, "--quiet") == 0) {
      quiet = true;
    } else if (strcmp(arg, "--no-sandbox") == 0) {
      sandbox = false;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argv[kept] = nullptr;
  *argc = kept;
}
