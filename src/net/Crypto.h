// The global crypto of every task: getRandomValues and randomUUID.
#pragma once

#include <v8.h>

namespace Crypto {
void install(v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> global);
}
