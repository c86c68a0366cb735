// Module resolution over real folders: relative names, files, folders and
// package.json "main", node_modules searched upwards, package "exports"
// (conditions, subpaths, patterns, refusals), formats, built-in names, and
// confinement to a root against "..", absolute paths and symbolic links.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "runtime/ModuleResolver.h"

namespace {

// Gives each test its own real folder tree on disk, because links, folders and package.json files
// are what is being resolved. Tests lay out files with file() and link(), then compare the text
// that resolve() returns.
class Resolver : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be a writable array: mkdtemp replaces the X's in place with the name it chose.
    char pattern[] = "/tmp/isle-resolver-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    char real[4096];
    // The resolver reports real paths, so top must be one too. If /tmp were itself a link, the
    // prefix cut in resolve() would not match otherwise.
    ASSERT_NE(realpath(pattern, real), nullptr);
    top = real;
  }
  void TearDown() override {
    // rm removes symbolic links themselves and does not follow them, so the links made by tests
    // need no special care.
    std::string command = "rm -rf '" + top + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }

  // Writes a file below the top folder, making its folders.
  void file(const std::string& relative, const std::string& text = "") {
    std::string path = top + "/" + relative;
    // The search starts past the slash that follows top, so top itself is not made again and the
    // last name is left for fopen. For "app/lib/a.js" this makes app, then app/lib.
    for (size_t slash = path.find('/', top.size() + 1);
         slash != std::string::npos; slash = path.find('/', slash + 1)) {
      // The result is ignored because the folder often exists from an earlier call; a real failure
      // shows up when fopen fails.
      mkdir(path.substr(0, slash).c_str(), 0755);
    }
    // Writing the same path again replaces its text, which PackageJsonText relies on for its "odd"
    // package.
    FILE* f = fopen(path.c_str(), "w");
    // A failed assertion returns from this helper alone; the test that called it goes on, marked
    // as failed.
    ASSERT_NE(f, nullptr) << path;
    fputs(text.c_str(), f);
    fclose(f);
  }

  // The arguments come in symlink's order, target first. Unlike file(), this makes no folders, so
  // the link's folder must already exist from an earlier file() call.
  void link(const std::string& target, const std::string& relative) {
    ASSERT_EQ(symlink(target.c_str(), (top + "/" + relative).c_str()), 0);
  }

  // The result of resolving name from a folder below the top, as
  // "status:relative path".
  std::string resolve(const std::string& name, const std::string& from,
                      RequestKind kind = RequestKind::kRequire,
                      const std::string& root = "") {
    // A new resolver for each call, so that nothing carries over from one case to the next, even
    // where a package.json has been rewritten in between.
    ModuleResolver resolver;
    ResolvedModule out;
    // An empty root is passed on as empty and means no confinement, while an empty from means the
    // top folder.
    std::string rootPath = root.empty() ? "" : top + "/" + root;
    ResolveStatus status = resolver.resolve(
        name, from.empty() ? top : top + "/" + from, kind, rootPath, &out);
    switch (status) {
      case ResolveStatus::kFound: {
        // The prefix compared includes the slash, so a sibling whose name merely begins like top
        // is not cut. A path outside top stays absolute and makes the comparison fail visibly.
        std::string path = out.path.compare(0, top.size() + 1, top + "/") == 0
                               ? out.path.substr(top.size() + 1)
                               : out.path;
        const char* format = out.format == ModuleFormat::kEsModule ? "esm"
                             : out.format == ModuleFormat::kJson   ? "json"
                                                                   : "cjs";
        // A found module reads as path, space, format, such as "app/main.js cjs"; the other
        // statuses give bare words without a path.
        return path + " " + format;
      }
      case ResolveStatus::kBuiltin:
        return "builtin";
      case ResolveStatus::kNotFound:
        return "not found";
      case ResolveStatus::kOutsideRoot:
        return "outside";
      case ResolveStatus::kNotExported:
        return "not exported";
      case ResolveStatus::kBadPackage:
        return "bad package";
    }
    return "?";
  }

  std::string top;
};

struct Case {
  const char* name;
  const char* from;
  const char* expected;
};

TEST_F(Resolver, FilesFoldersAndPackages) {
  file("app/main.js");
  file("app/greeting.js");
  file("app/data.json", "{}");
  file("app/lib/util.js");
  file("app/lib/index.js");
  file("app/lib/deep/x.mjs");
  // The main has neither "./" nor an extension: it is taken relative to the package folder and
  // completed to src/start.js.
  file("app/withmain/package.json", "{\"main\": \"src/start\"}");
  file("app/withmain/src/start.js");
  file("app/maindir/package.json", "{\"main\": \"./dist\"}");
  file("app/maindir/dist/index.js");
  file("app/badmain/package.json", "{\"main\": \"nowhere.js\"}");
  file("app/badmain/index.js");
  // The type reaches down into folders without a package.json of their own, so inner/c.js is an ES
  // module too, while the .cjs extension overrides it for b.cjs.
  file("app/typed/package.json", "{\"type\": \"module\"}");
  file("app/typed/a.js");
  file("app/typed/b.cjs");
  file("app/typed/inner/c.js");
  file("app/node_modules/plain/package.json", "{\"main\": \"lib/plain.js\"}");
  file("app/node_modules/plain/lib/plain.js");
  file("app/node_modules/plain/extra.js");
  file("app/node_modules/noindex/index.js");
  // Shares its name with a built-in module: the bare name gives the built-in, and the trailing
  // slash reaches this folder.
  file("app/node_modules/punycode/punycode.js");
  file("app/node_modules/punycode/package.json", "{\"main\": \"punycode.js\"}");
  file("app/node_modules/@scope/pkg/index.js");
  file("app/node_modules/@scope/pkg/sub.js");
  // Lies above app, so it is found only by walking up past app/node_modules.
  file("node_modules/above/index.js");
  // A second "plain", nearer to app/lib than the one in app/node_modules. It has no package.json,
  // so index.js is its entry.
  file("app/lib/node_modules/plain/index.js");
  file("app/node_modules/esm/package.json",
       "{\"type\": \"module\", \"main\": \"main.js\"}");
  file("app/node_modules/esm/main.js");

  // A trailing slash demands a folder: "./lib/" finds index.js, but "./greeting/" fails although
  // greeting.js exists. "@scope" alone names no package, and ".hidden" is not a relative path,
  // since its dot is not a whole segment.
  const Case cases[] = {
      {"./greeting", "app", "app/greeting.js cjs"},
      {"./greeting.js", "app", "app/greeting.js cjs"},
      {"./data", "app", "app/data.json json"},
      {"./data.json", "app", "app/data.json json"},
      {"./lib/util", "app", "app/lib/util.js cjs"},
      {"./lib", "app", "app/lib/index.js cjs"},
      {"./lib/", "app", "app/lib/index.js cjs"},
      {".", "app/lib", "app/lib/index.js cjs"},
      {"..", "app/lib/deep", "app/lib/index.js cjs"},
      {"../util", "app/lib/deep", "app/lib/util.js cjs"},
      {"./x.mjs", "app/lib/deep", "app/lib/deep/x.mjs esm"},
      {"./missing", "app", "not found"},
      {"./greeting/", "app", "not found"},
      {"./withmain", "app", "app/withmain/src/start.js cjs"},
      {"./maindir", "app", "app/maindir/dist/index.js cjs"},
      // A main that names nothing falls back to index.js, as in Node.js.
      {"./badmain", "app", "app/badmain/index.js cjs"},
      {"./typed/a.js", "app", "app/typed/a.js esm"},
      {"./typed/b.cjs", "app", "app/typed/b.cjs cjs"},
      {"./typed/inner/c.js", "app", "app/typed/inner/c.js esm"},
      {"plain", "app", "app/node_modules/plain/lib/plain.js cjs"},
      {"plain/extra", "app", "app/node_modules/plain/extra.js cjs"},
      {"plain/", "app", "app/node_modules/plain/lib/plain.js cjs"},
      // The nearest node_modules wins.
      {"plain", "app/lib/deep", "app/lib/node_modules/plain/index.js cjs"},
      {"plain", "app/lib", "app/lib/node_modules/plain/index.js cjs"},
      {"noindex", "app/lib/deep", "app/node_modules/noindex/index.js cjs"},
      {"above", "app/lib", "node_modules/above/index.js cjs"},
      {"@scope/pkg", "app", "app/node_modules/@scope/pkg/index.js cjs"},
      {"@scope/pkg/sub", "app", "app/node_modules/@scope/pkg/sub.js cjs"},
      {"@scope", "app", "not found"},
      {"esm", "app", "app/node_modules/esm/main.js esm"},
      {"nothing", "app", "not found"},
      {"fs", "app", "builtin"},
      {"node:fs", "app", "builtin"},
      {"node:anything", "app", "builtin"},
      {"fs/promises", "app", "builtin"},
      // A trailing slash names the package, never the built-in.
      {"punycode", "app", "builtin"},
      {"punycode/", "app", "app/node_modules/punycode/punycode.js cjs"},
      {"", "app", "not found"},
      {".hidden", "app", "not found"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve(c.name, c.from), c.expected)
        << "require('" << c.name << "') from " << c.from;
  }
}

TEST_F(Resolver, PackageExports) {
  // A plain string stands for the entry of the package itself. Once exports is present, main is
  // ignored and other files are closed: other.js exists but is refused.
  file("node_modules/sugar/package.json",
       "{\"exports\": \"./sugar.js\", \"main\": \"ignored.js\"}");
  file("node_modules/sugar/sugar.js");
  file("node_modules/sugar/ignored.js");
  file("node_modules/sugar/other.js");
  file("node_modules/dual/package.json",
       "{\"exports\": {\".\": {\"import\": \"./esm/index.mjs\","
       " \"require\": \"./cjs/index.js\"},"
       " \"./feature\": {\"node\": \"./node-only.js\","
       " \"default\": \"./feature.js\"},"
       " \"./package.json\": \"./package.json\","
       " \"./lib/*\": \"./src/*.js\","
       " \"./lib/private/*\": null,"
       " \"./list\": [\"not a path\", \"./list.js\"],"
       " \"./nested\": {\"import\": {\"default\": \"./nested.mjs\"},"
       " \"default\": \"./nested.js\"},"
       " \"./escape\": \"./../outside.js\","
       " \"./modules\": \"./node_modules/x.js\","
       " \"./gone\": \"./gone.js\"}}");
  file("node_modules/dual/esm/index.mjs");
  file("node_modules/dual/cjs/index.js");
  file("node_modules/dual/node-only.js");
  file("node_modules/dual/feature.js");
  file("node_modules/dual/src/a.js");
  file("node_modules/dual/src/deep/b.js");
  file("node_modules/dual/src/private/c.js");
  file("node_modules/dual/list.js");
  file("node_modules/dual/nested.mjs");
  file("node_modules/dual/nested.js");
  // Keys without a leading dot are conditions for the package's own entry, as if they stood under
  // ".".
  file("node_modules/conditions/package.json",
       "{\"exports\": {\"import\": \"./i.mjs\", \"default\": \"./d.js\"}}");
  file("node_modules/conditions/i.mjs");
  file("node_modules/conditions/d.js");
  // Subpath keys and condition keys may not be mixed in one object; the whole package is refused,
  // although "." alone would have matched.
  file("node_modules/mixed/package.json",
       "{\"exports\": {\".\": \"./a.js\", \"import\": \"./b.js\"}}");
  file("node_modules/broken/package.json", "{\"main\": ");
  // The index.js is there to show that an unreadable package.json stops the resolution instead of
  // falling back.
  file("node_modules/broken/index.js");
  // Balanced brackets nested 100 deep, with an array as the root: the reader must come back with a
  // refusal.
  file("node_modules/deepjson/package.json",
       std::string(100, '[') + std::string(100, ']'));

  const RequestKind R = RequestKind::kRequire;
  const RequestKind I = RequestKind::kImport;
  struct ExportsCase {
    const char* name;
    RequestKind kind;
    const char* expected;
  };
  const ExportsCase cases[] = {
      {"sugar", R, "node_modules/sugar/sugar.js cjs"},
      {"sugar/other", R, "not exported"},
      {"sugar/other.js", R, "not exported"},
      {"dual", R, "node_modules/dual/cjs/index.js cjs"},
      {"dual", I, "node_modules/dual/esm/index.mjs esm"},
      {"dual/feature", R, "node_modules/dual/feature.js cjs"},
      {"dual/package.json", R, "node_modules/dual/package.json json"},
      {"dual/lib/a", R, "node_modules/dual/src/a.js cjs"},
      {"dual/lib/deep/b", R, "node_modules/dual/src/deep/b.js cjs"},
      {"dual/lib/private/c", R, "not exported"},
      {"dual/lib/../package", R, "bad package"},
      {"dual/list", R, "node_modules/dual/list.js cjs"},
      {"dual/nested", I, "node_modules/dual/nested.mjs esm"},
      {"dual/nested", R, "node_modules/dual/nested.js cjs"},
      {"dual/escape", R, "bad package"},
      {"dual/modules", R, "bad package"},
      {"dual/gone", R, "not found"},
      {"dual/cjs/index.js", R, "not exported"},
      {"conditions", I, "node_modules/conditions/i.mjs esm"},
      {"conditions", R, "node_modules/conditions/d.js cjs"},
      {"mixed", R, "bad package"},
      {"broken", R, "bad package"},
      {"deepjson", R, "bad package"},
  };
  // Resolved from the top folder with no root, so node_modules beside it is searched first.
  for (const ExportsCase& c : cases) {
    EXPECT_EQ(resolve(c.name, "", c.kind), c.expected)
        << c.name << (c.kind == I ? " imported" : " required");
  }
}

TEST_F(Resolver, ConfinedToTheRoot) {
  // The root in this test is app, so whatever lies directly below top, like this file, must be out
  // of reach.
  file("secret.js");
  file("node_modules/outer/index.js");
  file("app/main.js");
  file("app/lib/a.js");
  file("app/node_modules/inner/index.js");
  // From app/node_modules/exported the three ".." lead to node_modules, app and then top, so main
  // names top/secret.js.
  file("app/node_modules/exported/package.json",
       "{\"main\": \"../../../secret.js\"}");
  file("app/node_modules/linked-main/package.json", "{\"main\": \"link.js\"}");
  // The link's own path is inside the root; only its real target lies outside, so a check on the
  // path's text would not catch it.
  link(top + "/secret.js", "app/node_modules/linked-main/link.js");
  link(top + "/secret.js", "app/escape.js");
  // Makes the two "outer" cases differ: from app nothing is found below the root, while from
  // app/lib the package is found through this link and refused. "inner" is missing behind the
  // link, and the search goes on up to app/node_modules.
  link(top + "/node_modules", "app/lib/node_modules");
  // A link that stays inside is allowed, and the result names its target, app/lib/a.js, not the
  // link.
  link(top + "/app/lib/a.js", "app/inside.js");

  const Case cases[] = {
      {"./lib/a", "app", "app/lib/a.js cjs"},
      {"../main", "app/lib", "app/main.js cjs"},
      {"../secret", "app", "outside"},
      {"../../secret", "app/lib", "outside"},
      {"./lib/../../secret", "app", "outside"},
      {"/etc/passwd", "app", "outside"},
      {"./escape", "app", "outside"},
      {"./inside", "app", "app/lib/a.js cjs"},
      {"inner", "app/lib", "app/node_modules/inner/index.js cjs"},
      // The search stops at the root, and a linked node_modules leads out.
      {"outer", "app", "not found"},
      {"outer", "app/lib", "outside"},
      {"exported", "app", "outside"},
      {"linked-main", "app", "outside"},
      {"inner/../../../secret", "app", "outside"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve(c.name, c.from, RequestKind::kRequire, "app"), c.expected)
        << "require('" << c.name << "') from " << c.from;
  }
  // Unconfined, the same names lead where Node.js takes them.
  EXPECT_EQ(resolve("../secret", "app"), "secret.js cjs");
  // The search now climbs above app, where the confined one stopped.
  EXPECT_EQ(resolve("outer", "app"), "node_modules/outer/index.js cjs");
  EXPECT_EQ(resolve("./escape", "app"), "secret.js cjs");
}

// package.json is read strictly: escapes and surrogate pairs decode, and
// every truncation of a valid file, trailing text or a root that is no
// object makes the package broken.
TEST_F(Resolver, PackageJsonText) {
  file("node_modules/escaped/package.json",
       "{\"main\" : \"\\u0073rc\\/m\\u00e9\\ud83d\\ude00.js\", \"n\": [1, "
       "-2.5e3, true, "
       "false, null, {}]}");
  file("node_modules/escaped/src/m\xc3\xa9\xf0\x9f\x98\x80.js");
  EXPECT_EQ(resolve("escaped", ""),
            "node_modules/escaped/src/m\xc3\xa9\xf0\x9f\x98\x80.js cjs");
  const std::string valid =
      "{\"main\": \"lib/a.js\", \"exports\": {\".\": [\"./lib/a.js\"]}, \"x\": "
      "1.5}";
  file("node_modules/whole/package.json", valid);
  file("node_modules/whole/lib/a.js");
  EXPECT_EQ(resolve("whole", ""), "node_modules/whole/lib/a.js cjs");
  // The closing brace is the last character, so no proper prefix is a whole object; length 0 gives
  // an empty file. The index.js beside each one would be found if a broken file were treated as
  // absent.
  for (size_t length = 0; length < valid.size(); ++length) {
    std::string name = "cut" + std::to_string(length);
    file("node_modules/" + name + "/package.json", valid.substr(0, length));
    file("node_modules/" + name + "/index.js");
    EXPECT_EQ(resolve(name, ""), "bad package") << valid.substr(0, length);
  }
  // In order: two roots that are no object, text after the object, a leading zero, an unknown
  // escape, a raw tab inside a string (C++ turns \t into the character itself), single quotes and
  // a trailing comma.
  for (const char* text :
       {"[]", "\"main\"", "{} {}", "{\"a\": 01}", "{\"a\": \"\\x\"}",
        "{\"a\": \"tab\there\"}", "{'a': 1}", "{\"a\": 1,}"}) {
    file("node_modules/odd/package.json", text);
    file("node_modules/odd/index.js");
    EXPECT_EQ(resolve("odd", ""), "bad package") << text;
  }
}

TEST_F(Resolver, Paths) {
  // Works on the text alone, as none of these paths need exist: empty and "." segments drop out,
  // and ".." takes "c" with it.
  EXPECT_EQ(ModuleResolver::normalize("/a/./b//c/../d"), "/a/b/d");
  // Going up from the root stays at the root.
  EXPECT_EQ(ModuleResolver::normalize("/../.."), "/");
  EXPECT_EQ(ModuleResolver::normalize("/a/b/"), "/a/b");
  EXPECT_EQ(ModuleResolver::directoryOf("/a/b.js"), "/a");
  // The slash must remain here, since cutting before it would leave an empty string.
  EXPECT_EQ(ModuleResolver::directoryOf("/b.js"), "/");
  EXPECT_TRUE(ModuleResolver::isInside("/a/b", "/a"));
  EXPECT_TRUE(ModuleResolver::isInside("/a", "/a"));
  // A shared prefix is not enough: the next character must be a slash. The root "/" already ends
  // in one, hence its own check below.
  EXPECT_FALSE(ModuleResolver::isInside("/ab", "/a"));
  EXPECT_TRUE(ModuleResolver::isInside("/x", "/"));
  for (const char* name : {".", "..", "./x", "../x", "/x"}) {
    EXPECT_TRUE(ModuleResolver::isPathName(name)) << name;
  }
  // Dots count only as a whole first segment, so ".x" and "..x" are package names here, as is
  // "x/./y" with its dot further in.
  for (const char* name : {"x", ".x", "..x", "x/./y", "@a/b"}) {
    EXPECT_FALSE(ModuleResolver::isPathName(name)) << name;
  }
}

}  // namespace
