#include "runtime/Engine.h"

#include <libplatform/libplatform.h>

#include "runtime/Program.h"

Engine::Engine(const char* executable, int threads) {
  v8::V8::InitializeICUDefaultLocation(executable);
  _platform = v8::platform::NewDefaultPlatform(threads);
  enginePlatform = _platform.get();
  v8::V8::InitializePlatform(_platform.get());
  v8::V8::Initialize();
}

Engine::~Engine() {
  v8::V8::Dispose();
  v8::V8::DisposePlatform();
  enginePlatform = nullptr;
  _platform.reset();
}
