/*
 * Turns a module name and the folder that asks for it into a file's real path and its format,
 * using only the file system and package.json files. resolve answers from earlier finds or calls
 * resolveUncached, which sends path names to loadPath and, for names that are not built in, walks
 * up the node_modules folders with loadPackage. These steps check root by name alone, so resolve
 * then takes the real path and checks it against root again before formatOf judges it. Of all
 * statuses, only kNotFound lets the upward walk go on. The caches are plain members changed
 * without a lock, so calls on one resolver must not overlap.
 */
#include "runtime/ModuleResolver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/FileBytes.h"
#include "base/JsonText.h"

namespace {

// package.json files larger than this are taken as broken.
constexpr size_t kPackageSizeLimit = 1 << 20;
// Nesting a package.json may have; "exports" needs a handful of levels.
constexpr int kJsonDepthLimit = 32;
// Entries each cache holds before it is emptied and filled anew.
constexpr size_t kCacheLimit = 8192;

// stat follows symbolic links, so a link to a regular file counts as a file. Any failure of stat,
// a missing file or a folder that may not be searched, reads as "no".
bool isFile(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool isDirectory(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool systemRealPath(const std::string& path, std::string* out) {
  // realpath writes up to PATH_MAX bytes into a buffer the caller gives, so the array must not be
  // smaller.
  char buffer[PATH_MAX];
  if (realpath(path.c_str(), buffer) == nullptr) return false;
  *out = buffer;
  return true;
}

bool endsWith(const std::string& text, const char* suffix) {
  size_t length = strlen(suffix);
  // The length test must come first: the subtraction is unsigned and would wrap for a text shorter
  // than the suffix.
  return text.size() >= length &&
         text.compare(text.size() - length, length, suffix) == 0;
}

// Segments an "exports" target may not have after its leading "./".
bool hasForbiddenSegment(const std::string& path, size_t from) {
  // from skips the leading "./", whose "." would otherwise be refused. For "./a//b" the segments
  // are "a", "" and "b", and the empty one in the middle is refused; for "./a/" the last one is
  // empty and passes.
  size_t start = from;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string segment = path.substr(start, end - start);
    if (segment == "." || segment == ".." || segment == "node_modules" ||
        segment.empty()) {
      // An empty segment is only a trailing slash's, which names a folder.
      if (!(segment.empty() && end == path.size())) return true;
    }
    start = end + 1;
  }
  return false;
}

const char* const kBuiltins[] = {"_http_agent",
                                 "_http_client",
                                 "_http_common",
                                 "_http_incoming",
                                 "_http_outgoing",
                                 "_http_server",
                                 "_stream_duplex",
                                 "_stream_passthrough",
                                 "_stream_readable",
                                 "_stream_transform",
                                 "_stream_wrap",
                                 "_stream_writable",
                                 "_tls_common",
                                 "_tls_wrap",
                                 "assert",
                                 "assert/strict",
                                 "async_hooks",
                                 "buffer",
                                 "child_process",
                                 "cluster",
                                 "console",
                                 "constants",
                                 "crypto",
                                 "dgram",
                                 "diagnostics_channel",
                                 "dns",
                                 "dns/promises",
                                 "domain",
                                 "events",
                                 "fs",
                                 "fs/promises",
                                 "http",
                                 "http2",
                                 "https",
                                 "inspector",
                                 "inspector/promises",
                                 "module",
                                 "net",
                                 "os",
                                 "path",
                                 "path/posix",
                                 "path/win32",
                                 "perf_hooks",
                                 "process",
                                 "punycode",
                                 "querystring",
                                 "readline",
                                 "readline/promises",
                                 "repl",
                                 "stream",
                                 "stream/consumers",
                                 "stream/promises",
                                 "stream/web",
                                 "string_decoder",
                                 "sys",
                                 "timers",
                                 "timers/promises",
                                 "tls",
                                 "trace_events",
                                 "tty",
                                 "url",
                                 "util",
                                 "util/types",
                                 "v8",
                                 "vm",
                                 "wasi",
                                 "worker_threads",
                                 "zlib"};

}  // namespace

// What the resolver keeps of one package.json. The cache in _packages owns these objects, and a
// null entry there stands for a folder without the file.
struct ModuleResolver::Package {
  // The file is there but is not a JSON object.
  bool broken = false;
  // Stays empty when "main" is missing or not a string, which loadAsDirectory treats as having no
  // main.
  std::string main;
  bool typeModule = false;
  // Tells loadPackage to use exports and nothing else; the file and folder rules apply only while
  // this is false.
  bool hasExports = false;
  JsonValue exports;
};

namespace {

// kNoMatch lets a search through conditions go on to the next key, while kNull, an explicit null,
// ends it. Both come out of resolveExports as kNotExported; kInvalid becomes kBadPackage.
enum class Target { kFound, kNull, kNoMatch, kInvalid };

// A target of "exports" for the conditions of kind, the pattern's match
// put in for each "*". Arrays give their first usable entry.
Target exportsTarget(const JsonValue& target, const std::string& match,
                     bool pattern, RequestKind kind, const std::string& base,
                     std::string* out) {
  // Arrays and condition objects recurse until a string or null is reached. *out may also be
  // written for a target that is then refused, so it means something only with kFound.
  switch (target.type) {
    case JsonValue::kString: {
      const std::string& text = target.text;
      // A target must start with "./", so bare names and absolute paths are refused here, before
      // anything is joined to base.
      if (text.compare(0, 2, "./") != 0 || hasForbiddenSegment(text, 2)) {
        return Target::kInvalid;
      }
      std::string resolved;
      if (pattern) {
        for (char c : text) {
          if (c == '*') {
            resolved += match;
          } else {
            resolved.push_back(c);
          }
        }
        if (hasForbiddenSegment(resolved, 2)) return Target::kInvalid;
      } else {
        // resolveExports sets match and pattern together, so without a pattern match is empty and
        // the target stays as written.
        resolved = text + match;
      }
      *out = ModuleResolver::normalize(base + "/" + resolved);
      if (!ModuleResolver::isInside(*out, base)) return Target::kInvalid;
      return Target::kFound;
    }
    case JsonValue::kArray: {
      // The first entry that leads somewhere; else what the last entry
      // that matched at all said.
      Target last = Target::kNoMatch;
      for (const JsonValue& item : target.items) {
        Target result = exportsTarget(item, match, pattern, kind, base, out);
        if (result == Target::kFound) return result;
        // A kNoMatch does not overwrite an earlier kNull or kInvalid, so for [null, {}] the answer
        // stays kNull.
        if (result != Target::kNoMatch) last = result;
      }
      return last;
    }
    case JsonValue::kObject: {
      const char* condition =
          kind == RequestKind::kRequire ? "require" : "import";
      // The package's key order decides, not how specific a key is: with "default" listed before
      // "require", "default" wins even for a require. Other condition names are passed over.
      for (size_t i = 0; i < target.keys.size(); ++i) {
        const std::string& key = target.keys[i];
        if (key != "default" && key != condition) continue;
        Target result =
            exportsTarget(target.items[i], match, pattern, kind, base, out);
        // A nested object without a fitting condition does not end the search. For a require,
        // {"require": {"x": "./a.js"}, "default": "./b.js"} falls through to "./b.js".
        if (result == Target::kNoMatch) continue;
        return result;
      }
      return Target::kNoMatch;
    }
    case JsonValue::kNull:
      return Target::kNull;
    default:
      return Target::kInvalid;
  }
}

// Node.js's order of pattern keys: the longer part before "*" first, then
// the longer key.
bool betterPattern(const std::string& key, const std::string& best) {
  size_t keyStar = key.find('*');
  size_t bestStar = best.find('*');
  if (keyStar != bestStar) return keyStar > bestStar;
  return key.size() > best.size();
}

// The file subpath ("." or "./x") of a package maps to, or why not.
ResolveStatus resolveExports(const JsonValue& exports,
                             const std::string& subpath, RequestKind kind,
                             const std::string& base, std::string* out) {
  // Exports are either a map of subpaths ("./x") or, for the package's
  // main entry alone, a target (a string, an array, conditions).
  bool subpathMap = exports.type == JsonValue::kObject &&
                    !exports.keys.empty() && exports.keys[0].size() > 0 &&
                    exports.keys[0][0] == '.';
  if (exports.type == JsonValue::kObject) {
    for (const std::string& key : exports.keys) {
      bool dotted = !key.empty() && key[0] == '.';
      // The first key decides which form the object has, and each other key must agree. A mix such
      // as "./x" beside "import" has no clear meaning and makes the package bad.
      if (dotted != subpathMap) return ResolveStatus::kBadPackage;
    }
  }
  const JsonValue* target = nullptr;
  std::string match;
  bool pattern = false;
  if (!subpathMap) {
    // Without a map of subpaths only the package itself can be asked for, so "pkg/x" ends here as
    // not exported.
    if (subpath != ".") return ResolveStatus::kNotExported;
    target = &exports;
  } else {
    const JsonValue* exact = exports.member(subpath.c_str());
    // An exact key wins over any pattern, even when its target is null, which is how a package
    // hides one file of a wider pattern. A subpath with a "*" of its own must not pick a pattern
    // key as if it were a plain name.
    if (exact != nullptr && subpath.find('*') == std::string::npos) {
      target = exact;
    } else {
      std::string best;
      for (size_t i = 0; i < exports.keys.size(); ++i) {
        const std::string& key = exports.keys[i];
        size_t star = key.find('*');
        // Keys without a "*" were dealt with by the exact lookup, and a key with two of them is no
        // pattern.
        if (star == std::string::npos ||
            key.find('*', star + 1) != std::string::npos) {
          continue;
        }
        std::string prefix = key.substr(0, star);
        std::string suffix = key.substr(star + 1);
        // The size test keeps prefix and suffix from overlapping in the subpath and the
        // subtraction below from wrapping. A subpath equal to the prefix is refused because the
        // "*" would stand for nothing.
        if (subpath.size() < prefix.size() + suffix.size() ||
            subpath.compare(0, prefix.size(), prefix) != 0 ||
            subpath == prefix ||
            subpath.compare(subpath.size() - suffix.size(), suffix.size(),
                            suffix) != 0) {
          continue;
        }
        if (target == nullptr || betterPattern(key, best)) {
          best = key;
          target = &exports.items[i];
          match = subpath.substr(
              prefix.size(), subpath.size() - prefix.size() - suffix.size());
          pattern = true;
        }
      }
    }
  }
  if (target == nullptr) return ResolveStatus::kNotExported;
  switch (exportsTarget(*target, match, pattern, kind, base, out)) {
    case Target::kFound:
      return ResolveStatus::kFound;
    case Target::kInvalid:
      return ResolveStatus::kBadPackage;
    default:
      return ResolveStatus::kNotExported;
  }
}

}  // namespace

// Constructor and destructor are defined here, where Package is complete: the map's unique_ptr
// entries delete Package objects, which the header's bare declaration would not allow.
ModuleResolver::ModuleResolver() = default;
ModuleResolver::~ModuleResolver() = default;

bool ModuleResolver::isBuiltin(const std::string& specifier) {
  // Any name after "node:" counts, listed or not, so such a name never reaches the node_modules
  // search.
  if (specifier.compare(0, 5, "node:") == 0) return true;
  for (const char* name : kBuiltins) {
    // Whole names are compared, so "punycode" is built in while "punycode/" is not and leads to a
    // package folder of that name.
    if (specifier == name) return true;
  }
  return false;
}

bool ModuleResolver::isPathName(const std::string& specifier) {
  // A leading dot alone is not enough: ".x" is no path name, and resolveUncached later refuses it
  // as a package name.
  return specifier == "." || specifier == ".." ||
         specifier.compare(0, 2, "./") == 0 ||
         specifier.compare(0, 3, "../") == 0 ||
         (!specifier.empty() && specifier[0] == '/');
}

// Works on the text without touching the disk, so ".." after a symbolic link goes by the link's
// name, not its target. The result starts with "/" and has no trailing slash, so callers that care
// about a trailing slash must look for it beforehand.
std::string ModuleResolver::normalize(const std::string& path) {
  std::vector<std::string> segments;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string segment = path.substr(start, end - start);
    if (segment == "..") {
      // A ".." at the top has nothing to remove and is dropped: "/a/../../b" becomes "/b".
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(std::move(segment));
    }
    start = end + 1;
  }
  std::string result;
  for (const std::string& segment : segments) {
    result += '/';
    result += segment;
  }
  return result.empty() ? "/" : result;
}

std::string ModuleResolver::directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // The top folder is its own parent, so loops that climb with this function must test for "/"
  // themselves. They also need an absolute path: a relative one would arrive at "." and stay
  // there.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool ModuleResolver::isInside(const std::string& path,
                              const std::string& root) {
  // "/" needs its own case because it already ends in the slash that the test below looks for
  // after the root.
  if (root == "/") return !path.empty() && path[0] == '/';
  // The character after the prefix must be a slash, else "/srv/app2" would count as inside
  // "/srv/app". Both paths must be normalized, since only text is compared.
  return path.compare(0, root.size(), root) == 0 &&
         (path.size() == root.size() || path[root.size()] == '/');
}

// The pointer belongs to the cache and holds only until a later call empties it, so callers finish
// with one package before asking for the next. A null result with *bad false means the folder has
// no package.json.
const ModuleResolver::Package* ModuleResolver::packageAt(
    const std::string& directory, bool* bad) {
  *bad = false;
  auto found = _packages.find(directory);
  if (found != _packages.end()) {
    // A null entry is an answer too: the folder was looked at before and had no package.json, so
    // it is not opened again.
    const Package* package = found->second.get();
    if (package != nullptr && package->broken) {
      *bad = true;
      return nullptr;
    }
    return package;
  }
  if (_packages.size() >= kCacheLimit) _packages.clear();
  std::unique_ptr<Package> package;
  std::string path = directory + "/package.json";
  struct stat status;
  int fd = openRegularFile(path.c_str(), 0, &status);
  if (fd >= 0) {
    package.reset(new Package);
    JsonValue root;
    bool parsed = false;
    size_t size = static_cast<size_t>(status.st_size);
    // A file that is too large is not read at all; parsed stays false and it ends as broken below.
    if (size < kPackageSizeLimit) {
      std::string text(size, '\0');
      ssize_t length = readAll(fd, &text[0], size);
      // The read may give fewer bytes than the size promised, so the text is cut to what came
      // before it is parsed.
      if (length >= 0) {
        text.resize(static_cast<size_t>(length));
        parsed = readJson(text.data(), text.size(), kJsonDepthLimit, &root);
      }
    }
    close(fd);
    // The broken state is cached like a good result, so a bad file is read once and still reported
    // on each later request.
    if (!parsed || root.type != JsonValue::kObject) {
      package->broken = true;
      _packages[directory] = std::move(package);
      *bad = true;
      return nullptr;
    }
    const JsonValue* main = root.member("main");
    if (main != nullptr && main->type == JsonValue::kString) {
      package->main = main->text;
    }
    const JsonValue* type = root.member("type");
    package->typeModule = type != nullptr && type->type == JsonValue::kString &&
                          type->text == "module";
    // Walking the keys gives access to the item itself, so a large exports tree is moved out of
    // root, which dies here anyway, instead of being copied.
    for (size_t i = 0; i < root.keys.size(); ++i) {
      if (root.keys[i] == "exports") {
        package->hasExports = true;
        package->exports = std::move(root.items[i]);
      }
    }
  }
  // The raw pointer is taken before the move, which leaves package empty. The object itself stays
  // where it is when the map grows.
  const Package* result = package.get();
  _packages[directory] = std::move(package);
  return result;
}

bool ModuleResolver::realPath(const std::string& path, std::string* out) {
  // A file that is no link lies in its folder's real path: the folders are
  // kept, so each module costs one lstat instead of one per segment.
  struct stat status;
  if (lstat(path.c_str(), &status) != 0) return false;
  // A link may lead to another folder and another file name, so the folder's real path plus the
  // old name would be wrong; the whole path is resolved instead.
  if (S_ISLNK(status.st_mode)) return systemRealPath(path, out);
  std::string directory = directoryOf(path);
  auto found = _realDirectories.find(directory);
  if (found == _realDirectories.end()) {
    std::string real;
    if (!systemRealPath(directory, &real)) return false;
    // Emptying must come before the insertion: found and the reference taken from it below would
    // not survive a clear.
    if (_realDirectories.size() >= kCacheLimit) _realDirectories.clear();
    found = _realDirectories.emplace(directory, std::move(real)).first;
  }
  // A real folder of "/" is turned into an empty string, because the part appended next brings its
  // own slash; "//x.js" would be the result otherwise.
  const std::string& real = found->second;
  *out = real == "/" ? "" : real;
  *out += path.substr(path.rfind('/'));
  return true;
}

ModuleFormat ModuleResolver::formatOf(const std::string& path) {
  // These three extensions settle the format alone, without any package.json being read.
  if (endsWith(path, ".mjs")) return ModuleFormat::kEsModule;
  if (endsWith(path, ".cjs")) return ModuleFormat::kCommonJs;
  if (endsWith(path, ".json")) return ModuleFormat::kJson;
  // The package scope: the nearest package.json, not looking past the
  // node_modules folder a package sits in.
  std::string directory = directoryOf(path);
  while (true) {
    bool bad;
    const Package* package = packageAt(directory, &bad);
    // The nearest package.json ends the climb even if it has no "type", so an outer "module" does
    // not reach into an inner package. Within a module package, a file with another extension than
    // .js still counts as CommonJS.
    if (package != nullptr) {
      return package->typeModule && endsWith(path, ".js")
                 ? ModuleFormat::kEsModule
                 : ModuleFormat::kCommonJs;
    }
    if (bad || directory == "/" || endsWith(directory, "/node_modules")) {
      return ModuleFormat::kCommonJs;
    }
    directory = directoryOf(directory);
  }
}

ResolveStatus ModuleResolver::loadAsFile(const std::string& target,
                                         std::string* path) {
  // The bare name comes first, so an existing "x" wins over "x.js". A folder is not a regular
  // file: with both a folder "data" and a file "data.js", "./data" gives the file.
  for (const char* extension : {"", ".js", ".json"}) {
    std::string candidate = target + extension;
    if (isFile(candidate)) {
      *path = candidate;
      return ResolveStatus::kFound;
    }
  }
  return ResolveStatus::kNotFound;
}

ResolveStatus ModuleResolver::loadAsDirectory(const std::string& target,
                                              const std::string& root,
                                              std::string* path,
                                              std::string* detail) {
  // Testing the folder first keeps names that lead nowhere from filling the package cache with
  // null entries.
  if (!isDirectory(target)) return ResolveStatus::kNotFound;
  bool bad;
  const Package* package = packageAt(target, &bad);
  if (bad) {
    if (detail != nullptr) *detail = target + "/package.json";
    return ResolveStatus::kBadPackage;
  }
  if (package != nullptr && !package->main.empty()) {
    std::string main = normalize(target + "/" + package->main);
    // "main" may climb with "..", so it is normalized before the check: "../../x.js" in "/app/lib"
    // becomes "/x.js", which a root of "/app" refuses.
    if (!root.empty() && !isInside(main, root)) {
      return ResolveStatus::kOutsideRoot;
    }
    if (loadAsFile(main, path) == ResolveStatus::kFound) {
      return ResolveStatus::kFound;
    }
    // A main that is itself a folder is tried by its index files only; a package.json in that
    // folder is not read, so there is no recursion.
    for (const char* index : {"/index.js", "/index.json"}) {
      if (isFile(main + index)) {
        *path = main + index;
        return ResolveStatus::kFound;
      }
    }
  }
  // Reached without a "main" and also when "main" leads to no file, so a stale "main" still falls
  // back to the folder's own index.
  for (const char* index : {"/index.js", "/index.json"}) {
    if (isFile(target + index)) {
      *path = target + index;
      return ResolveStatus::kFound;
    }
  }
  return ResolveStatus::kNotFound;
}

ResolveStatus ModuleResolver::loadPath(const std::string& target,
                                       bool directoryOnly,
                                       const std::string& root,
                                       std::string* path, std::string* detail) {
  // The root check stands before the first file test, so a name that leads out is refused without
  // asking whether the file exists.
  if (!root.empty() && !isInside(target, root)) {
    return ResolveStatus::kOutsideRoot;
  }
  if (!directoryOnly && loadAsFile(target, path) == ResolveStatus::kFound) {
    return ResolveStatus::kFound;
  }
  return loadAsDirectory(target, root, path, detail);
}

ResolveStatus ModuleResolver::loadPackage(
    const std::string& modulesDirectory, const std::string& name,
    const std::string& subpath, RequestKind kind, const std::string& root,
    std::string* path, std::string* detail) {
  std::string packageDirectory = modulesDirectory + "/" + name;
  bool bad;
  // The package is read before any file is tried, because its "exports" decide whether the file
  // rules apply at all.
  const Package* package = packageAt(packageDirectory, &bad);
  if (bad) {
    if (detail != nullptr) *detail = packageDirectory + "/package.json";
    return ResolveStatus::kBadPackage;
  }
  if (package != nullptr && package->hasExports) {
    // The package lists its entry points: nothing else of it is reachable,
    // and a listed file is taken as named.
    std::string file;
    ResolveStatus status = resolveExports(package->exports, subpath, kind,
                                          packageDirectory, &file);
    if (status != ResolveStatus::kFound) {
      if (detail != nullptr) *detail = packageDirectory + "/package.json";
      return status;
    }
    if (!root.empty() && !isInside(file, root)) {
      return ResolveStatus::kOutsideRoot;
    }
    // No extensions are tried here. A listed file that is missing gives kNotFound, so the caller
    // goes on to node_modules folders further up.
    if (!isFile(file)) return ResolveStatus::kNotFound;
    *path = file;
    return ResolveStatus::kFound;
  }
  std::string target = normalize(packageDirectory + "/" + subpath);
  // normalize has already dropped the trailing slash from target, so the wish for a folder is read
  // from subpath: "pkg/lib/" must not find "lib.js".
  bool directoryOnly = subpath == "." || endsWith(subpath, "/");
  return loadPath(target, directoryOnly, root, path, detail);
}

ResolveStatus ModuleResolver::resolveUncached(const std::string& specifier,
                                              const std::string& fromDirectory,
                                              RequestKind kind,
                                              const std::string& root,
                                              std::string* path,
                                              std::string* detail) {
  if (isPathName(specifier)) {
    std::string joined =
        specifier[0] == '/' ? specifier : fromDirectory + "/" + specifier;
    // These endings name a folder, and normalize removes them: "./a/" and "./a" both become
    // ".../a", but only the second may find "a.js".
    bool directoryOnly = endsWith(specifier, "/") || specifier == "." ||
                         specifier == ".." || endsWith(specifier, "/.") ||
                         endsWith(specifier, "/..");
    return loadPath(normalize(joined), directoryOnly, root, path, detail);
  }
  // Built-in names are settled before the package search, so an installed package of the same name
  // does not shadow them.
  if (isBuiltin(specifier)) return ResolveStatus::kBuiltin;
  // A package name is one segment, or two for a scope ("@scope/name");
  // the rest is a subpath inside it.
  size_t end = specifier.find('/');
  if (!specifier.empty() && specifier[0] == '@') {
    if (end == std::string::npos) return ResolveStatus::kNotFound;
    // In "@scope/name/x" the slashes stand at 6 and 11, so the name is "@scope/name" and the
    // subpath "./x".
    end = specifier.find('/', end + 1);
  }
  std::string name =
      end == std::string::npos ? specifier : specifier.substr(0, end);
  std::string subpath =
      end == std::string::npos ? "." : "." + specifier.substr(end);
  // The empty test must come first, as back() needs a character. The trailing slash catches
  // "@scope/" and "@scope//x", where the part after the scope is empty.
  if (name.empty() || name[0] == '.' || name.back() == '/' ||
      name.find('\\') != std::string::npos ||
      name.find('%') != std::string::npos || name == "@" ||
      name.find('\0') != std::string::npos) {
    return ResolveStatus::kNotFound;
  }
  std::string directory = fromDirectory;
  while (true) {
    // From "/app/src" with root "/app" the walk looks in "/app/src/node_modules" and
    // "/app/node_modules", then stops at "/". Without a root it goes on through "/node_modules".
    if (!root.empty() && !isInside(directory, root)) break;
    // A folder that is itself node_modules is skipped, so "node_modules/node_modules" is not
    // searched.
    if (!endsWith(directory, "/node_modules")) {
      std::string modules =
          directory == "/" ? "/node_modules" : directory + "/node_modules";
      if (isDirectory(modules)) {
        ResolveStatus status =
            loadPackage(modules, name, subpath, kind, root, path, detail);
        // A nearer package that is broken, or does not export the subpath, ends the search; a copy
        // further up is not used in its place.
        if (status != ResolveStatus::kNotFound) return status;
      }
    }
    if (directory == "/") break;
    directory = directoryOf(directory);
  }
  return ResolveStatus::kNotFound;
}

ResolveStatus ModuleResolver::resolve(const std::string& specifier,
                                      const std::string& fromDirectory,
                                      RequestKind kind, const std::string& root,
                                      ResolvedModule* out,
                                      std::string* detail) {
  // Besides cutting a path short in the C calls, a null character in the name would blur the cache
  // key, which uses it as separator.
  if (specifier.empty() || specifier.find('\0') != std::string::npos) {
    return ResolveStatus::kNotFound;
  }
  std::string key;
  key.reserve(fromDirectory.size() + specifier.size() + root.size() + 4);
  key += fromDirectory;
  // The separators keep folder and name apart: without them "/a" with "bc" and "/ab" with "c"
  // would share one entry. The kind takes exactly one character, so root can follow it directly.
  key += '\0';
  key += specifier;
  key += '\0';
  key += kind == RequestKind::kRequire ? 'r' : 'i';
  key += root;
  auto cached = _resolved.find(key);
  if (cached != _resolved.end()) {
    *out = cached->second;
    return ResolveStatus::kFound;
  }
  std::string path;
  ResolveStatus status =
      resolveUncached(specifier, fromDirectory, kind, root, &path, detail);
  // Only finds are cached, so a failed name is searched again next time. A built-in name also
  // leaves here, with *out untouched.
  if (status != ResolveStatus::kFound) return status;
  ResolvedModule resolved;
  if (!realPath(path, &resolved.path)) return ResolveStatus::kNotFound;
  // The earlier checks saw names only; a symbolic link inside root may still lead out, which shows
  // only in the real path. root must be a real path too, or files inside it would be refused.
  if (!root.empty() && !isInside(resolved.path, root)) {
    return ResolveStatus::kOutsideRoot;
  }
  // The format goes by the real path, so a linked file takes the extension and package.json of the
  // place where it really lies.
  resolved.format = formatOf(resolved.path);
  if (_resolved.size() >= kCacheLimit) _resolved.clear();
  _resolved.emplace(std::move(key), resolved);
  *out = std::move(resolved);
  return ResolveStatus::kFound;
}
