#include "runtime/CommandLine.h"

#include <cstdlib>
#include <cstring>

const char kUsageText[] =
    "Usage: isle [options] [script.js] [-- arguments...]\n"
    "       isle [options] -e CODE [-- arguments...]\n"
    "\n"
    "Runs script.js as a trusted task (default: core/core.js, the application\n"
    "host) and ends when its event loop has no work left.\n"
    "\n"
    "Options:\n"
    "  -h, --help        print this text and exit\n"
    "  -v, --version     print the versions of isle and of the V8 engine and "
    "exit\n"
    "  --v8-options      list the engine's options and exit\n"
    "  -e, --eval CODE   run CODE as the main script\n"
    "  -p, --print CODE  run CODE and print its value as console.log does\n"
    "  --quiet           leave out the progress lines of script loading, "
    "also in\n"
    "                    child tasks\n"
    "  --no-sandbox      run untrusted tasks without the system's walls and\n"
    "                    leave every process dumpable (for a debugger or a\n"
    "                    tracer)\n"
    "  --                the arguments after it go to the script as the "
    "global\n"
    "                    array `args`\n"
    "The engine's own options (those --v8-options lists, for example\n"
    "--expose-gc) go to the engine; any other option is refused.\n"
    "\n"
    "Exit status: 0 when the script ran and nothing was left unhandled; 1 "
    "when\n"
    "the script could not be loaded or compiled, or an uncaught exception or\n"
    "an unhandled promise rejection was reported; n after exit(n); 9 for an\n"
    "unknown option.\n";

namespace {

// "--eval=CODE": the code after the '=', or null when arg is not that
// option with a value.
const char* inlineValue(const char* arg, const char* option) {
  size_t length = strlen(option);
  if (strncmp(arg, option, length) != 0 || arg[length] != '=') return nullptr;
  return arg + length + 1;
}

}  // namespace

void CommandLine::take(int* argc, char* argv[]) {
  int kept = 1;
  int count = *argc;
  auto refuse = [&](const std::string& why) {
    if (refusal.empty()) refusal = why;
  };
  for (int i = 1; i < count; ++i) {
    const char* arg = argv[i];
    if (strcmp(arg, "--") == 0) {
      for (int j = i + 1; j < count; ++j) scriptArguments.push_back(argv[j]);
      break;
    }
    bool isEval = strcmp(arg, "-e") == 0 || strcmp(arg, "--eval") == 0;
    bool isPrint = strcmp(arg, "-p") == 0 || strcmp(arg, "--print") == 0;
    const char* value = inlineValue(arg, "--eval");
    if (value != nullptr) isEval = true;
    if (value == nullptr && (value = inlineValue(arg, "--print")) != nullptr) {
      isPrint = true;
    }
    if (isEval || isPrint) {
      if (value == nullptr) {
        if (i + 1 >= count || strcmp(argv[i + 1], "--") == 0) {
          refuse(std::string(arg) + " needs the code to run");
          continue;
        }
        value = argv[++i];
      }
      evaluate = true;
      printValue = printValue || isPrint;
      source = value;
    } else if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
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
  if (action == Action::kRun && !refusal.empty()) action = Action::kRefuse;
}

bool CommandLine::takeRest(int argc, char* argv[]) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (strcmp(arg, "--child") == 0) {
      child = true;
    } else if (child && strncmp(arg, "--memory-limit=", 15) == 0) {
      memoryLimit = strtoull(arg + 15, nullptr, 10);
    } else if (child && strncmp(arg, "--time-limit=", 13) == 0) {
      timeLimit = strtoull(arg + 13, nullptr, 10);
    } else if (arg[0] == '-') {
      // The engine has taken every option it knows, in all its spellings
      // (--no-x, x_y for x-y, --x=value, --x value): what is left is no
      // option of anyone's.
      refusal = std::string("unknown option ") + arg;
      return false;
    } else {
      scriptPaths.push_back(arg);
    }
  }
  if (evaluate && !scriptPaths.empty() && !child) {
    refusal = std::string(printValue ? "-p" : "-e") +
              " runs its code in place of a script; arguments for the "
              "script go after --";
    return false;
  }
  return true;
}
