/*
 * Opens libpq at run time and fills a table with a pointer for each name in ISLE_LIBPQ_FUNCTIONS,
 * publishing it only when all were found.
 */
#include "sql/LibPq.h"

#include <dlfcn.h>

#include <mutex>

const LibPq* libpq = nullptr;

namespace {

std::mutex loading;
LibPq loaded;

}  // namespace

const LibPq* loadLibPq(std::string* error) {
  std::lock_guard<std::mutex> lock(loading);
  if (libpq != nullptr) return libpq;
  void* library = dlopen("libpq.so.5", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* text = dlerror();
    *error = text != nullptr ? text : "libpq.so.5 could not be loaded";
    return nullptr;
  }
  // Filled locally, so a library that lacks a name leaves loaded and libpq untouched.
  LibPq functions;
  bool complete = true;
#define ISLE_LIBPQ_RESOLVE(name)                                         \
  functions.name =                                                       \
      reinterpret_cast<decltype(functions.name)>(dlsym(library, #name)); \
  if (functions.name == nullptr) {                                       \
    if (complete) *error = "libpq.so.5 has no " #name;                   \
    complete = false;                                                    \
  }
  ISLE_LIBPQ_FUNCTIONS(ISLE_LIBPQ_RESOLVE)
#undef ISLE_LIBPQ_RESOLVE
  if (!complete) {
    dlclose(library);
    return nullptr;
  }
  // Kept loaded for the rest of the run: results and connections point
  // into it.
  loaded = functions;
  // Set after the copy, as a non-null libpq makes later calls return at once.
  libpq = &loaded;
  return libpq;
}
