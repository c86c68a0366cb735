// The globals every task has: print, setTimeout, require, parent, exit,
// utf8Length, exports, imports, version, statistics.
#pragma once

#include <v8.h>

// Adds the fixed globals to a global template, in their defined order.
void installGlobals(v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> global);

// Getter of an import turned global: reads the property of the same name
// from the task's imports value at the time of the read.
void importGetter(v8::Local<v8::Name> name,
                  const v8::PropertyCallbackInfo<v8::Value>& info);
