#include "base/JsonText.h"

#include <cstring>

#include "base/TextCodecs.h"

namespace {

// A strict JSON reader (RFC 8259) over bytes, nesting bounded.
class JsonReader {
 public:
  JsonReader(const char* data, size_t length, int depthLimit)
      : _at(data), _end(data + length), _depthLimit(depthLimit) {}

  // False unless the whole input is one JSON value.
  bool read(JsonValue* out) {
    space();
    if (!value(out, 0)) return false;
    space();
    // Input left after the trailing space, such as the 2 in "1 2", fails the whole text.
    return _at == _end;
  }

 private:
  void space() {
    while (_at < _end &&
           (*_at == ' ' || *_at == '\t' || *_at == '\n' || *_at == '\r')) {
      ++_at;
    }
  }

  // The remaining length is checked first because the input need not end in a zero byte. What
  // follows the word is left to the caller: "truex" passes here and is refused by read() or
  // separator() at the x.
  bool literal(const char* word) {
    size_t length = strlen(word);
    if (static_cast<size_t>(_end - _at) < length ||
        memcmp(_at, word, length) != 0) {
      return false;
    }
    _at += length;
    return true;
  }

  bool value(JsonValue* out, int depth) {
    // The outermost value has depth 0 and scalars count as a level too: with a limit of 1, [1]
    // passes but the 1 in [[1]] is at depth 2 and fails. The limit bounds the recursion and so the
    // stack it uses.
    if (_at == _end || depth > _depthLimit) return false;
    switch (*_at) {
      case '{':
        out->type = JsonValue::kObject;
        return object(out, depth);
      case '[':
        out->type = JsonValue::kArray;
        return array(out, depth);
      case '"':
        out->type = JsonValue::kString;
        return string(&out->text);
      case 't':
        out->type = JsonValue::kBool;
        out->text = "true";
        return literal("true");
      case 'f':
        out->type = JsonValue::kBool;
        out->text = "false";
        return literal("false");
      case 'n':
        out->type = JsonValue::kNull;
        return literal("null");
      default:
        // Any other character lands here; number() refuses it unless it is a minus sign or a
        // digit.
        out->type = JsonValue::kNumber;
        return number(&out->text);
    }
  }

  bool object(JsonValue* out, int depth) {
    if (opensEmpty('}')) return true;
    while (true) {
      space();
      std::string key;
      // This also runs after a comma, so a trailing comma as in {"a":1,} fails: a quote must come
      // next.
      if (_at == _end || *_at != '"' || !string(&key)) return false;
      space();
      if (_at == _end || *_at != ':') return false;
      ++_at;
      space();
      // Key and slot are added together before the value is read, so keys and items stay equally
      // long even when the value fails; member() relies on that.
      out->keys.push_back(std::move(key));
      out->items.emplace_back();
      if (!value(&out->items.back(), depth + 1)) return false;
      bool closed;
      if (!separator('}', &closed)) return false;
      if (closed) return true;
    }
  }

  bool array(JsonValue* out, int depth) {
    if (opensEmpty(']')) return true;
    while (true) {
      space();
      out->items.emplace_back();
      // The reference to the new item stays good during the call, since deeper levels grow only
      // their own vectors. In [1,] the call meets the bracket and fails.
      if (!value(&out->items.back(), depth + 1)) return false;
      bool closed;
      if (!separator(']', &closed)) return false;
      if (closed) return true;
    }
  }

  // Steps over the opening character of an object or an array and the
  // space after it; true when the closing character follows at once (it is
  // consumed too): the object or array is empty.
  bool opensEmpty(char close) {
    ++_at;
    space();
    if (_at == _end || *_at != close) return false;
    ++_at;
    return true;
  }

  // What may follow a member of an object or an element of an array: the
  // closing character (consumed, *closed true) or a comma (consumed, *closed
  // false); false for anything else.
  bool separator(char close, bool* closed) {
    space();
    if (_at == _end) return false;
    *closed = *_at == close;
    if (!*closed && *_at != ',') return false;
    ++_at;
    return true;
  }

  bool number(std::string* out) {
    const char* start = _at;
    if (_at < _end && *_at == '-') ++_at;
    if (_at == _end || *_at < '0' || *_at > '9') return false;
    // A leading zero stands alone: in 01 the number ends after the 0, and the caller then refuses
    // the 1.
    if (*_at == '0') {
      ++_at;
    } else {
      while (_at < _end && *_at >= '0' && *_at <= '9') ++_at;
    }
    if (_at < _end && *_at == '.') {
      ++_at;
      // At least one digit must follow the point, so "1." fails; the exponent below has the same
      // rule.
      if (_at == _end || *_at < '0' || *_at > '9') return false;
      while (_at < _end && *_at >= '0' && *_at <= '9') ++_at;
    }
    if (_at < _end && (*_at == 'e' || *_at == 'E')) {
      ++_at;
      if (_at < _end && (*_at == '+' || *_at == '-')) ++_at;
      if (_at == _end || *_at < '0' || *_at > '9') return false;
      while (_at < _end && *_at >= '0' && *_at <= '9') ++_at;
    }
    out->assign(start, _at);
    return true;
  }

  bool hex4(uint32_t* out) {
    if (_end - _at < 4) return false;
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      int digit = hexDigitValue(_at[i]);
      if (digit < 0) return false;
      value = (value << 4) | static_cast<uint32_t>(digit);
    }
    // The cursor moves only when all four digits are good; on failure it still stands at the
    // first.
    _at += 4;
    *out = value;
    return true;
  }

  // The lead byte's high bits tell the length, and each later byte carries six bits: U+20AC
  // becomes E2 82 AC.
  static void appendUtf8(uint32_t c, std::string* out) {
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (c >> 6)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (c >> 12)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (c >> 18)));
      out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }

  bool string(std::string* out) {
    ++_at;
    while (_at < _end) {
      unsigned char c = static_cast<unsigned char>(*_at);
      if (c == '"') {
        ++_at;
        return true;
      }
      // Control characters must be escaped in JSON. The comparison needs the unsigned type: as a
      // signed char, a UTF-8 byte from 0x80 up would be negative and be refused here.
      if (c < 0x20) return false;
      if (c != '\\') {
        out->push_back(static_cast<char>(c));
        ++_at;
        continue;
      }
      if (++_at == _end) return false;
      char escape = *_at++;
      switch (escape) {
        case '"':
        case '\\':
        case '/':
          out->push_back(escape);
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          uint32_t unit;
          if (!hex4(&unit)) return false;
          // A high surrogate is joined only with a complete second escape, which takes six bytes:
          // backslash, u and four digits.
          if (unit >= 0xD800 && unit <= 0xDBFF && _end - _at >= 6 &&
              _at[0] == '\\' && _at[1] == 'u') {
            const char* save = _at;
            _at += 2;
            uint32_t low;
            if (hex4(&low) && low >= 0xDC00 && low <= 0xDFFF) {
              // Each half gives ten bits: D83D and DE00 make 0x10000 + 0xF400 + 0x200 = 0x1F600.
              unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            } else {
              // The second escape is not a low half, so the cursor returns to its backslash and
              // the next round reads it on its own.
              _at = save;
            }
          }
          // A lone surrogate reads as U+FFFD, as anywhere text becomes
          // UTF-8.
          if (unit >= 0xD800 && unit <= 0xDFFF) unit = 0xFFFD;
          appendUtf8(unit, out);
          break;
        }
        default:
          return false;
      }
    }
    // The input ended before the closing quote.
    return false;
  }

  const char* _at;
  const char* _end;
  int _depthLimit;
};

}  // namespace

bool readJson(const char* data, size_t length, int depthLimit, JsonValue* out) {
  return JsonReader(data, length, depthLimit).read(out);
}
