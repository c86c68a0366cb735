// The text helpers of the value view: ASCII and engine strings as UTF-16
// text, numbers, bigints and symbols as the view writes them, the escaping
// and quoting of strings, and the columns text takes on a terminal.
#include "globals/InspectText.h"

#include <cmath>
#include <cstdio>

#include "base/CivilTime.h"
#include "base/Strings.h"

void append(Text* out, const char* ascii) {
  while (*ascii != '\0') out->push_back(static_cast<unsigned char>(*ascii++));
}

Text ascii(const char* text) {
  Text out;
  append(&out, text);
  return out;
}

Text ascii(const std::string& text) { return ascii(text.c_str()); }

Text textOf(v8::Isolate* isolate, v8::Local<v8::String> string) {
  return toUtf16(isolate, string);
}

Text spaces(int count) { return Text(count > 0 ? count : 0, u' '); }

Text plural(size_t count, const char* what) {
  std::string text = std::to_string(count) + " " + what;
  if (count != 1) text += "s";
  return ascii(text);
}

Text numberText(v8::Isolate* isolate, double value) {
  if (value == 0 && std::signbit(value)) return ascii("-0");
  v8::Local<v8::String> text;
  if (!v8::Number::New(isolate, value)
           ->ToString(isolate->GetCurrentContext())
           .ToLocal(&text)) {
    return ascii("NaN");
  }
  return textOf(isolate, text);
}

Text bigIntText(v8::Isolate* isolate, v8::Local<v8::Value> value) {
  v8::Local<v8::String> text;
  if (!value->ToString(isolate->GetCurrentContext()).ToLocal(&text)) {
    return ascii("0n");
  }
  Text out = textOf(isolate, text);
  out.push_back(u'n');
  return out;
}

Text symbolText(v8::Isolate* isolate, v8::Local<v8::Symbol> symbol) {
  Text out = ascii("Symbol(");
  v8::Local<v8::Value> description = symbol->Description(isolate);
  if (description->IsString()) {
    out += textOf(isolate, description.As<v8::String>());
  }
  out.push_back(u')');
  return out;
}

namespace {

// The escape of one UTF-16 unit inside a quoted string, or empty when it
// stands for itself.
Text escapeUnit(char16_t unit, char16_t quote) {
  char buffer[8];
  switch (unit) {
    case '\b':
      return ascii("\\b");
    case '\t':
      return ascii("\\t");
    case '\n':
      return ascii("\\n");
    case '\f':
      return ascii("\\f");
    case '\r':
      return ascii("\\r");
    case '\\':
      return ascii("\\\\");
    default:
      break;
  }
  if (unit == quote) return Text(u"\\") + unit;
  if (unit < 0x20 || (unit >= 0x7f && unit <= 0x9f)) {
    snprintf(buffer, sizeof(buffer), "\\x%02X", unit);
    return ascii(buffer);
  }
  return Text();
}

}  // namespace

// Escapes control characters, backslashes, the quote and lone surrogates.
Text escape(const Text& text, char16_t quote) {
  Text out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      if (unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
          text[i + 1] <= 0xDFFF) {
        out.push_back(unit);
        out.push_back(text[++i]);
        continue;
      }
      char buffer[8];
      snprintf(buffer, sizeof(buffer), "\\u%x", unit);
      append(&out, buffer);
      continue;
    }
    Text escaped = escapeUnit(unit, quote);
    if (escaped.empty()) {
      out.push_back(unit);
    } else {
      out += escaped;
    }
  }
  return out;
}

// Single quotes, or double quotes when the text has a single one, or
// backticks when it has both (and no backtick or "${").
Text quote(const Text& text) {
  char16_t quote = u'\'';
  if (text.find(u'\'') != Text::npos) {
    if (text.find(u'"') == Text::npos) {
      quote = u'"';
    } else if (text.find(u'`') == Text::npos &&
               text.find(u"${") == Text::npos) {
      quote = u'`';
    }
  }
  Text out(1, quote);
  out += escape(text, quote);
  out.push_back(quote);
  return out;
}

bool isIdentifier(const Text& key) {
  if (key.empty()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char16_t c = key[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// A time value as Date.prototype.toISOString writes it.
Text isoDate(double time) {
  CivilTime civil = civilFromMilliseconds(static_cast<int64_t>(time));
  char buffer[48];
  char yearText[24];
  if (civil.year >= 0 && civil.year <= 9999) {
    snprintf(yearText, sizeof(yearText), "%04d", static_cast<int>(civil.year));
  } else {
    snprintf(yearText, sizeof(yearText), "%c%06lld", civil.year < 0 ? '-' : '+',
             static_cast<long long>(civil.year < 0 ? -civil.year : civil.year));
  }
  snprintf(buffer, sizeof(buffer), "%s-%02d-%02dT%02d:%02d:%02d.%03dZ",
           yearText, civil.month, civil.day, civil.hour, civil.minute,
           civil.second, civil.millisecond);
  return ascii(buffer);
}

// Columns a character takes on a terminal: 2 for the wide East Asian and
// emoji ranges, 0 for combining marks and joiners, else 1.
size_t columnsOf(const std::u16string& text) {
  size_t width = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    }
    if ((c >= 0x300 && c <= 0x36F) || c == 0x200B || c == 0x200D ||
        (c >= 0xFE00 && c <= 0xFE0F)) {
      continue;
    }
    bool wide =
        (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
        (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
        (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
        (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
        (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x3FFFD);
    width += wide ? 2 : 1;
  }
  return width;
}
