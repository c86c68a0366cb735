// Format strings of console output (%s %d %i %f %j %o %O %c %%), as
// console.log applies them in Node.js: the directives that convert by
// definition (%s of an object with its own toString, %d, %i, %f and %j)
// call into script; the others show the value view (InspectView.cpp).
#include <cmath>
#include <cstdlib>
#include <string>

#include "base/Strings.h"
#include "globals/Inspect.h"
#include "globals/InspectText.h"
#include "globals/Inspector.h"

namespace {

// Whether String(value) would use a built-in toString: then %s shows the
// view instead. Found by walking the prototypes to the first own toString,
// without running script.
bool hasBuiltInToString(v8::Local<v8::Context> context,
                        v8::Local<v8::Object> object) {
  v8::Isolate* isolate = context->GetIsolate();
  // Proxies are unwrapped down to their target first, so that the checks below meet no trap of the
  // outer value. A revoked proxy has a null target and answers true, which sends %s to the view
  // instead of a conversion that would throw.
  while (object->IsProxy()) {
    v8::Local<v8::Value> target = object.As<v8::Proxy>()->GetTarget();
    if (!target->IsObject()) return true;
    object = target.As<v8::Object>();
  }
  v8::Local<v8::String> toString = newKey(isolate, "toString");
  if (object->HasOwnProperty(context, toString).FromMaybe(false)) return false;
  v8::Local<v8::Value> current = object->GetPrototype();
  // The walk gives up after 64 prototypes. Running off the end, as for Object.create(null), yields
  // true: there is no toString to call, so the view is shown.
  for (int hops = 0; hops < 64 && current->IsObject(); ++hops) {
    v8::Local<v8::Object> holder = current.As<v8::Object>();
    if (holder->HasOwnProperty(context, toString).FromMaybe(false)) {
      // The holder's own constructor tells who supplied this toString. For [1, 2] the holder is
      // Array.prototype, its constructor is named Array, and the answer is true; for an instance
      // of class Foo with a toString method the name is Foo and the answer is false.
      v8::Local<v8::Value> constructor =
          dataProperty(context, holder, newKey(isolate, "constructor"), true);
      if (constructor.IsEmpty() || !constructor->IsFunction()) return false;
      Text name;
      v8::Local<v8::Value> functionName =
          constructor.As<v8::Function>()->GetName();
      if (functionName->IsString())
        name = textOf(isolate, functionName.As<v8::String>());
      return isBuiltInConstructor(name);
    }
    current = holder->GetPrototype();
  }
  return true;
}

bool isJsSpace(char16_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r' || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// parseInt(text) with no radix.
double parseInteger(const Text& text) {
  size_t i = 0;
  while (i < text.size() && isJsSpace(text[i])) ++i;
  double sign = 1;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    if (text[i] == '-') sign = -1;
    ++i;
  }
  int radix = 10;
  // The prefix is skipped even when no hex digit follows, so "0x" ends with no digits and gives
  // NaN.
  if (i + 1 < text.size() && text[i] == '0' &&
      (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    radix = 16;
    i += 2;
  }
  std::string digits;
  for (; i < text.size(); ++i) {
    char16_t c = text[i];
    // 99 exceeds both radixes, so any other character ends the number, as a letter does in
    // decimal: "42px" gives 42.
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'z' ? c - 'a' + 10
                : c >= 'A' && c <= 'Z' ? c - 'A' + 10
                                       : 99;
    if (digit >= radix) break;
    digits.push_back(static_cast<char>(c));
  }
  if (digits.empty()) return NAN;
  double value =
      radix == 10 ? strtod(digits.c_str(), nullptr)
                  : static_cast<double>(strtoull(digits.c_str(), nullptr, 16));
  // Fifteen hex digits take 60 bits and fit strtoull, but from 17 digits on it could saturate at
  // its 64-bit maximum. Longer runs are summed in a double instead: 1 followed by sixteen zeros
  // gives 2^64.
  if (radix == 16 && digits.size() > 15) {
    value = 0;
    for (char c : digits)
      value = value * 16 + strtol(std::string(1, c).c_str(), nullptr, 16);
  }
  return sign * value;
}

// parseFloat(text).
double parseDecimal(const Text& text) {
  size_t i = 0;
  while (i < text.size() && isJsSpace(text[i])) ++i;
  std::string literal;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    literal.push_back(static_cast<char>(text[i++]));
  }
  if (text.compare(i, 8, u"Infinity") == 0) {
    return literal == "-" ? -INFINITY : INFINITY;
  }
  // Appends the decimal digits at *at to out and steps over them; how many
  // there were.
  auto takeDigits = [&text](size_t* at, std::string* out) {
    size_t count = 0;
    while (*at < text.size() && text[*at] >= '0' && text[*at] <= '9') {
      out->push_back(static_cast<char>(text[(*at)++]));
      ++count;
    }
    return count;
  };
  // Digits on both sides of the point are counted together: ".5" and "5." are numbers, a lone "."
  // is NaN.
  size_t digits = takeDigits(&i, &literal);
  if (i < text.size() && text[i] == '.') {
    literal.push_back('.');
    ++i;
    digits += takeDigits(&i, &literal);
  }
  if (digits == 0) return NAN;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    // The exponent is collected apart and joined only if it has a digit, so "1e+" reads as 1 and
    // "1e3" as 1000.
    size_t mark = i + 1;
    std::string exponent = "e";
    if (mark < text.size() && (text[mark] == '+' || text[mark] == '-')) {
      exponent.push_back(static_cast<char>(text[mark++]));
    }
    if (takeDigits(&mark, &exponent) > 0) literal += exponent;
  }
  return strtod(literal.c_str(), nullptr);
}

// Converts as String() does, which accepts a symbol where ToString would throw. False means that
// the conversion threw, and the exception is left for the caller of formatArguments.
bool stringOf(v8::Isolate* isolate, v8::Local<v8::Value> value, Text* out) {
  if (value->IsSymbol()) {
    *out = symbolText(isolate, value.As<v8::Symbol>());
    return true;
  }
  v8::Local<v8::String> string;
  if (!value->ToString(isolate->GetCurrentContext()).ToLocal(&string))
    return false;
  *out = textOf(isolate, string);
  return true;
}

}  // namespace

bool formatArguments(v8::Isolate* isolate,
                     const v8::FunctionCallbackInfo<v8::Value>& info, int first,
                     std::u16string* out) {
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  int count = info.Length();
  if (first >= count) return true;
  // Index of the last argument used up, at first the format itself. ++a therefore takes the next
  // value, and a + 1 == count means that none is left.
  int a = first;
  Text join;
  InspectOptions defaults;
  auto view = [&](v8::Local<v8::Value> value, const InspectOptions& options) {
    Text text;
    inspectValue(isolate, value, options, &text);
    return text;
  };
  if (info[first]->IsString()) {
    Text format = textOf(isolate, info[first].As<v8::String>());
    // A lone string is not treated as a format: "100%%" keeps both percent signs.
    if (count - first == 1) {
      *out += format;
      return true;
    }
    // Start of the format text not yet written. Each replacement writes the text before it and
    // moves this past the directive.
    size_t lastPos = 0;
    // The bound leaves a % at the very end as plain text, since no directive letter can follow.
    for (size_t i = 0; i + 1 < format.size(); ++i) {
      if (format[i] != u'%') continue;
      char16_t next = format[++i];
      if (a + 1 != count) {
        Text temp;
        switch (next) {
          case u's': {
            v8::Local<v8::Value> argument = info[++a];
            if (argument->IsNumber()) {
              temp = numberText(isolate, argument.As<v8::Number>()->Value());
            } else if (argument->IsBigInt()) {
              temp = bigIntText(isolate, argument);
            } else if (!argument->IsObject() || argument->IsFunction() ||
                       !hasBuiltInToString(context,
                                           argument.As<v8::Object>())) {
              // A function converts as String() converts it (its source
              // text), as Node.js does for anything not an object.
              if (!stringOf(isolate, argument, &temp)) return false;
            } else {
              InspectOptions shallow;
              shallow.depth = 0;
              temp = view(argument, shallow);
            }
            break;
          }
          case u'j': {
            v8::Local<v8::Value> argument = info[++a];
            v8::TryCatch tryCatch(isolate);
            v8::Local<v8::String> json;
            if (v8::JSON::Stringify(context, argument).ToLocal(&json)) {
              temp = textOf(isolate, json);
            } else if (!tryCatch.CanContinue()) {
              tryCatch.ReThrow();
              return false;
            } else {
              // A cycle shows as [Circular]; other failures go to the caller.
              Text message;
              v8::Local<v8::Value> exception = tryCatch.Exception();
              bool cyclic = false;
              if (exception->IsNativeError()) {
                v8::Local<v8::String> text;
                if (exception->ToString(context).ToLocal(&text)) {
                  cyclic = textOf(isolate, text).find(u"circular structure") !=
                           Text::npos;
                }
              }
              if (!cyclic) {
                tryCatch.ReThrow();
                return false;
              }
              temp = ascii("[Circular]");
            }
            break;
          }
          case u'd':
          case u'i':
          case u'f': {
            v8::Local<v8::Value> argument = info[++a];
            if (argument->IsBigInt() && next != u'f') {
              temp = bigIntText(isolate, argument);
            } else if (argument->IsSymbol()) {
              // Converting a symbol to a number would throw.
              temp = ascii("NaN");
            } else if (next == u'd') {
              double number;
              if (argument->IsBigInt()) {
                number = argument.As<v8::BigInt>()->Int64Value();
              } else if (!argument->NumberValue(context).To(&number)) {
                return false;
              }
              temp = numberText(isolate, number);
            } else {
              Text text;
              if (!stringOf(isolate, argument, &text)) return false;
              // %i and %f parse the leading part of the text where %d converts the whole: for
              // "42px", %i shows 42 and %d shows NaN.
              temp = numberText(isolate, next == u'i' ? parseInteger(text)
                                                      : parseDecimal(text));
            }
            break;
          }
          case u'O':
            temp = view(info[++a], defaults);
            break;
          case u'o': {
            InspectOptions hidden;
            hidden.showHidden = true;
            hidden.showProxy = true;
            hidden.depth = 4;
            temp = view(info[++a], hidden);
            break;
          }
          case u'c':
            ++a;
            break;
          // i stands on the second %, so the text written ends with the first one, and no argument
          // is used.
          case u'%':
            *out += format.substr(lastPos, i - lastPos);
            lastPos = i + 1;
            continue;
          default:
            continue;
        }
        // i - 1 is the position of the %. With "a%sb" and X, i is 2: "a" is written, then X, and
        // lastPos becomes 3 so that "b" follows later.
        if (lastPos != i - 1) *out += format.substr(lastPos, i - 1 - lastPos);
        *out += temp;
        lastPos = i + 1;
      } else if (next == u'%') {
        *out += format.substr(lastPos, i - lastPos);
        // With the arguments used up, %% still shrinks to % but other directives stay as written:
        // "%s %% %s" with only x gives "x % %s".
        lastPos = i + 1;
      }
    }
    // Something was replaced, so the rest of the format is written here and a steps to the first
    // unused argument. Otherwise a still points at the format, and the loop below prints it like
    // any other string.
    if (lastPos != 0) {
      ++a;
      join = u" ";
      if (lastPos < format.size()) *out += format.substr(lastPos);
    }
  }
  for (; a < count; ++a) {
    *out += join;
    v8::Local<v8::Value> value = info[a];
    if (value->IsString()) {
      *out += textOf(isolate, value.As<v8::String>());
    } else {
      *out += view(value, defaults);
    }
    join = u" ";
  }
  return true;
}
