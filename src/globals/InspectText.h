// Text of the value view and the console: UTF-16 text (what the engine's
// strings hold) made from ASCII, numbers and engine values as the view
// writes them, strings escaped and quoted as Node.js quotes them, and the
// width of text on a terminal.
#pragma once

#include <v8.h>

#include <string>

using Text = std::u16string;

// Appends ASCII text.
void append(Text* out, const char* ascii);
Text ascii(const char* text);
Text ascii(const std::string& text);
Text textOf(v8::Isolate* isolate, v8::Local<v8::String> string);
Text spaces(int count);
// "1 item", "2 items".
Text plural(size_t count, const char* what);

// A number as the engine writes it, with -0 kept.
Text numberText(v8::Isolate* isolate, double value);
// A bigint with its n.
Text bigIntText(v8::Isolate* isolate, v8::Local<v8::Value> value);
// Symbol(description).
Text symbolText(v8::Isolate* isolate, v8::Local<v8::Symbol> symbol);

// Escapes control characters, backslashes, the quote and lone surrogates.
Text escape(const Text& text, char16_t quote);
// Single quotes, or double quotes when the text has a single one, or
// backticks when it has both (and no backtick or "${").
Text quote(const Text& text);
// Whether a key shows without quotes.
bool isIdentifier(const Text& key);
// A time value as Date.prototype.toISOString writes it.
Text isoDate(double time);

// Columns a character takes on a terminal: 2 for the wide East Asian and
// emoji ranges, 0 for combining marks and joiners, else 1.
size_t columnsOf(const std::u16string& text);
