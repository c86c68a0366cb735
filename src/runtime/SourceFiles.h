// Script sources: every file that runs as script (the main script, a file
// a child executes, an app) or loads as a module is read whole and decoded
// as UTF-8, each invalid sequence one U+FFFD as TextDecoder does, a leading
// byte-order mark dropped. File.readFile keeps its byte strings.
#pragma once

#include <v8.h>

#include <cstddef>
#include <string>

// Sources of this many bytes or more are refused (UV_EFBIG): the engine's
// strings hold at most about 2^29 characters anyway.
constexpr size_t kSourceSizeLimit = 256u << 20;

// The text of bytes[0, length) decoded as a source is.
v8::MaybeLocal<v8::String> decodeSource(v8::Isolate* isolate, const char* bytes,
                                        size_t length);

// The decoded text of the regular file at path. On failure the result is
// empty and *error a negative libuv error code (UV_ENOENT, UV_EISDIR,
// UV_EFBIG...; UV_ENOMEM when the engine cannot make the string).
v8::MaybeLocal<v8::String> readSourceFile(v8::Isolate* isolate,
                                          const char* path, int* error);

// "no such file or directory": the system's reason for a libuv error code.
std::string errorReason(int error);

// path made absolute against the current directory (unchanged when it is
// absolute already), without resolving links or dots.
std::string absolutePath(const std::string& path);
