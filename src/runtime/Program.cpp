/*
 * Finds where the program's own files are. The executable's path is looked up once; its folder
 * leads either to an installed share folder or, failing that, to the folder itself, and
 * programFilePath joins a relative name to whichever applies.
 */
#include "runtime/Program.h"

#include <unistd.h>
#include <uv.h>

char executablePath[1024];
v8::Platform* enginePlatform = nullptr;
bool quietProgress = false;

namespace {
bool executablePathReady = false;

// The executable's folder, without its final slash; "." when the path has
// none.
std::string executableDirectory() {
  // Fills the path on first use, so callers need no earlier setup call.
  ensureExecutablePath();
  std::string directory = executablePath;
  size_t slash = directory.rfind('/');
  if (slash == std::string::npos) return ".";
  // Keeps the root's slash: "/isle" gives "/", while "/opt/bin/isle" gives "/opt/bin".
  directory.resize(slash == 0 ? 1 : slash);
  return directory;
}
}  // namespace

void ensureExecutablePath() {
  if (executablePathReady) return;
  size_t size = sizeof(executablePath);
  if (uv_exepath(executablePath, &size) != 0) executablePath[0] = '\0';
  executablePathReady = true;
}

const std::string& installedShareDirectory() {
  // Worked out on the first call and kept, so later file changes go unnoticed. With "/opt/bin" the
  // candidate is "/opt/share/isle".
  static const std::string directory = [] {
    std::string bin = executableDirectory();
    size_t slash = bin.rfind('/');
    if (slash == std::string::npos) return std::string();
    std::string share = bin.substr(0, slash) + "/share/isle";
    std::string script = share + "/core/core.js";
    return access(script.c_str(), R_OK) == 0 ? share : std::string();
  }();
  return directory;
}

std::string programFilePath(const std::string& relative) {
  const std::string& share = installedShareDirectory();
  if (!share.empty()) return share + "/" + relative;
  return executableDirectory() + "/" + relative;
}
