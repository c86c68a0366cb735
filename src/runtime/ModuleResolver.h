// ModuleResolver: where a module name leads, as Node.js finds it, without
// the engine: names and paths in, a file's real path and its format out.
//
// Relative names ("./x", "../x", ".", "..") and absolute ones are taken
// from the requiring module's folder and tried as a file (as named, then
// with .js and .json) and as a folder (its package.json "main", then
// index.js and index.json). Any other name is a package: each folder from
// the requiring one upwards is searched for node_modules/NAME, whose
// package.json "exports" (with the conditions of the kind of request, in
// the order the package lists them) decides the file when present, else
// the same file and folder rules. Node.js's built-in names are reported
// as such; what to do with them and with the task's own neighbour modules
// is the caller's rule.
//
// Confinement: with a root (a real path), no candidate outside it is even
// looked at (no ".." out), the upward search stops at the root, and a
// file whose real path leaves it (a symbolic link out) is refused.
//
// package.json files are parsed once per folder, real paths of folders
// found once, and results of resolutions kept per (folder, name, kind,
// root): the caches are bounded, and like Node.js's they do not notice
// files that change later.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

enum class ModuleFormat : uint8_t { kCommonJs, kEsModule, kJson };

// Which package "exports" conditions apply: "require" or "import", and
// "default" for both.
enum class RequestKind : uint8_t { kRequire, kImport };

enum class ResolveStatus : uint8_t {
  kFound,
  // A Node.js built-in module ("fs", "node:fs", ...).
  kBuiltin,
  kNotFound,
  // The name leads out of the root.
  kOutsideRoot,
  // The package's "exports" do not list the subpath for these conditions.
  kNotExported,
  // A package.json that is not JSON, or an "exports" target that is not a
  // path inside its package.
  kBadPackage,
};

struct ResolvedModule {
  // The file's real path, every link and dot resolved.
  std::string path;
  ModuleFormat format = ModuleFormat::kCommonJs;
};

class ModuleResolver {
 public:
  ModuleResolver();
  ~ModuleResolver();
  ModuleResolver(const ModuleResolver&) = delete;
  ModuleResolver& operator=(const ModuleResolver&) = delete;

  // Resolves specifier as required or imported from the absolute folder
  // fromDirectory, within root when root is not empty. *out is set for
  // kFound; *detail names the package.json at fault for kBadPackage and
  // kNotExported.
  ResolveStatus resolve(const std::string& specifier,
                        const std::string& fromDirectory, RequestKind kind,
                        const std::string& root, ResolvedModule* out,
                        std::string* detail = nullptr);

  // The format of the file at an absolute path: .mjs an ES module, .cjs
  // CommonJS, .json JSON; anything else CommonJS unless the nearest
  // package.json says "type": "module" (then .js is an ES module).
  ModuleFormat formatOf(const std::string& path);

  // True for Node.js's built-in module names and any "node:" name.
  static bool isBuiltin(const std::string& specifier);
  // True for names taken from the requiring module's folder: "./...",
  // "../...", ".", ".." and absolute paths.
  static bool isPathName(const std::string& specifier);
  // An absolute path with "." and ".." segments and repeated slashes
  // resolved by name alone.
  static std::string normalize(const std::string& path);
  // The folder part of an absolute path ("/" for a file at the top).
  static std::string directoryOf(const std::string& path);
  // True when path is root or lies below it.
  static bool isInside(const std::string& path, const std::string& root);

  struct Package;

 private:
  // The parsed package.json of a folder, or null when it has none. Sets
  // *bad when the file is there but is not JSON.
  const Package* packageAt(const std::string& directory, bool* bad);
  ResolveStatus resolveUncached(const std::string& specifier,
                                const std::string& fromDirectory,
                                RequestKind kind, const std::string& root,
                                std::string* path, std::string* detail);
  ResolveStatus loadPath(const std::string& target, bool directoryOnly,
                         const std::string& root, std::string* path,
                         std::string* detail);
  ResolveStatus loadAsFile(const std::string& target, std::string* path);
  ResolveStatus loadAsDirectory(const std::string& target,
                                const std::string& root, std::string* path,
                                std::string* detail);
  ResolveStatus loadPackage(const std::string& modulesDirectory,
                            const std::string& name, const std::string& subpath,
                            RequestKind kind, const std::string& root,
                            std::string* path, std::string* detail);

  // The real path of an absolute, normalized path; false when it does not
  // exist.
  bool realPath(const std::string& path, std::string* out);

  std::unordered_map<std::string, std::unique_ptr<Package>> _packages;
  std::unordered_map<std::string, ResolvedModule> _resolved;
  std::unordered_map<std::string, std::string> _realDirectories;
};
