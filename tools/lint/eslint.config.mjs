// ESLint for the application host, core/, the shipped apps and examples and
// the libraries of lib/ (make lint runs it from the top of the tree). Each file is a script, not a
// module: the engine runs it with isle's globals, and require() gives what a
// module assigned to exports.
import js from "@eslint/js";

// The globals isle gives every task (README: The script API), read-only
// unless a script may assign them.
const task = {
  print: "readonly",
  console: "readonly",
  setTimeout: "readonly",
  setInterval: "readonly",
  clearTimeout: "readonly",
  clearInterval: "readonly",
  queueMicrotask: "readonly",
  require: "readonly",
  exit: "readonly",
  utf8Length: "readonly",
  version: "readonly",
  statistics: "readonly",
  exports: "writable",
  imports: "readonly",
  parent: "readonly",
  TextEncoder: "readonly",
  TextDecoder: "readonly",
  atob: "readonly",
  btoa: "readonly",
  structuredClone: "readonly",
  crypto: "readonly",
  performance: "readonly",
  setImmediate: "readonly",
  clearImmediate: "readonly",
  // The web classes of the libraries beside the program (lib/).
  URL: "readonly",
  URLSearchParams: "readonly",
  EventTarget: "readonly",
  Event: "readonly",
  CustomEvent: "readonly",
  AbortController: "readonly",
  AbortSignal: "readonly",
  DOMException: "readonly",
};

// What trusted tasks have besides (the host is one).
const trusted = {
  env: "readonly",
  args: "readonly",
  Task: "readonly",
  Socket: "readonly",
  TlsContext: "readonly",
  Database: "readonly",
  Postgres: "readonly",
  File: "readonly",
  LogFile: "readonly",
  onSignal: "readonly",
  onRuntimeReport: "readonly",
  notifyServiceManager: "readonly",
};

// What the host hands each app's task besides (README: What an app may use).
const app = {
  store: "readonly",
  log: "readonly",
  settings: "readonly",
  // Where an app.js written as a Node.js module puts module.exports.
  module: "readonly",
};

export default [
  js.configs.recommended,
  {
    languageOptions: {
      // The engine is V8 10.2 (Node.js 18's): ES2022.
      ecmaVersion: 2022,
      sourceType: "script",
    },
    rules: {
      // The host's parsers look for control characters on purpose (in
      // request heads, paths, log lines).
      "no-control-regex": "off",
    },
  },
  // The host and the examples run as trusted tasks.
  {
    files: ["core/**/*.js", "examples/**/*.js"],
    ignores: ["core/app-runtime.js"],
    languageOptions: {globals: {...task, ...trusted}},
  },
  // The app runtime runs in each app's task after its app.js, as the apps do.
  {
    files: ["core/app-runtime.js", "apps/**/*.js"],
    languageOptions: {globals: {...task, ...app}},
  },
  {
    files: ["apps/**/*.js"],
    rules: {
      // An example app names the arguments of the functions it implements.
      "no-unused-vars": ["error", {args: "none"}],
    },
  },
  // A library beside the program is the body of a function of (module,
  // exports, natives) with the engine's own globals only (globals/Library.h).
  {
    files: ["lib/*.js"],
    languageOptions: {globals: {module: "readonly", exports: "readonly", natives: "readonly"}},
    rules: {strict: ["error", "global"]},
  },
  // Strict mode everywhere: a module's in its wrapping function, a main
  // script's (core.js, an app, an example) for the whole file.
  {
    files: ["core/**/*.js"],
    ignores: ["core/core.js"],
    rules: {strict: ["error", "function"]},
  },
  {
    files: ["core/core.js", "apps/**/*.js", "examples/**/*.js"],
    rules: {strict: ["error", "global"]},
  },
];
