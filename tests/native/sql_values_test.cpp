// The PostgreSQL client's value conversions, without a server: script
// values to parameters, result text of each type to script values, and
// the timestamps both ways.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "base/Strings.h"
#include "runtime/Task.h"
#include "sql/PostgresValues.h"
#include "support/TaskTest.h"

namespace {

// Every test body runs with a handle scope and the task's context entered.
#define ENTER_TASK                      \
  v8::HandleScope handleScope(isolate); \
  v8::Context::Scope contextScope(task->context())

// Checks each conversion by turning its outcome into a short line of text and comparing that with
// a table entry. For parameters, a script expression is run in the task's context, handed to
// toParameter and rendered by parameter(); for results, a type and field text go through
// fromResultText, and a script function renders the value in result(). The timestamp and message
// functions are called directly, with no script values. The helpers create handles in the current
// scope, so a test body has to open with ENTER_TASK before it calls them.
class SqlValues : public TaskTest {
 protected:
  // Converts as String(value) would, so an exception reads "TypeError: ...". The length is passed
  // explicitly because a string may hold U+0000, where a plain C string would stop.
  std::string text(v8::Local<v8::Value> value) {
    v8::String::Utf8Value utf8(isolate, value);
    return std::string(*utf8, utf8.length());
  }

  // A parameter as the test tables write it: NULL, 'text' or bytea and
  // hex digits, with ::oid when it names a type; or the error thrown.
  std::string parameter(const std::string& source) {
    // Keeps a thrown error inside this call, so one failing case cannot leave an exception pending
    // for the next.
    v8::TryCatch tryCatch(isolate);
    PgParameter out;
    // The source itself must evaluate without throwing, since run() unwraps its result with
    // ToLocalChecked, which ends the process on an empty handle. A throwing toJSON is fine: it
    // runs only during the conversion.
    if (!toParameter(task->context(), run(source), &out)) {
      EXPECT_TRUE(tryCatch.HasCaught()) << source;
      return "throws " + text(tryCatch.Exception());
    }
    EXPECT_FALSE(tryCatch.HasCaught()) << source;
    std::string shown;
    if (out._null) {
      shown = "NULL";
    } else if (out._binary) {
      shown = "bytea";
      // Unsigned matters: where char is signed, the byte ff would widen to a negative int and
      // print as ffffffff, cut short by the buffer.
      for (unsigned char c : out._value) {
        // Holds a space, two hex digits and the terminator.
        char hex[4];
        snprintf(hex, sizeof(hex), " %02x", c);
        shown += hex;
      }
    } else {
      shown = "'" + out._value + "'";
    }
    // Type 0 leaves the choice of type to the server, so no suffix is shown. In the table only
    // byte values carry one, as in "bytea 00 01 ff::17".
    if (out._type != 0) shown += "::" + std::to_string(out._type);
    return shown;
  }

  // A result value as the script sees it (numbers in their shortest exact
  // text, so equal text means the same number).
  std::string result(Oid type, const char* field) {
    v8::TryCatch tryCatch(isolate);
    v8::Local<v8::Value> value =
        fromResultText(task->context(), type, field, strlen(field));
    EXPECT_FALSE(tryCatch.HasCaught()) << field;
    // Object.is comes first because String(-0) is "0" and would hide the sign. The typeof prefix
    // and the JSON quotes keep a number apart from a string with the same digits, which matters
    // for int8 and numeric.
    v8::Local<v8::Value> show =
        run("(x) => Object.is(x, -0) ? 'number -0'"
            " : x instanceof Uint8Array ? 'bytes ' + Array.from(x)"
            " : x instanceof Date ? 'date ' + x.getTime()"
            " : typeof x + ' ' + (typeof x === 'number' ? String(x)"
            " : JSON.stringify(x))");
    return text(show.As<v8::Function>()
                    ->Call(task->context(), v8::Undefined(isolate), 1, &value)
                    .ToLocalChecked());
  }
};

// The source is a script expression; an object literal needs its parentheses, or the braces would
// be read as a block. The expected text is in the form parameter() returns.
struct ParameterCase {
  const char* source;
  const char* expected;
};

TEST_F(SqlValues, ParametersOfEveryKind) {
  ENTER_TASK;
  // The two earliest dates are 366 days apart and straddle the era change: script year 0 is a leap
  // year and is written as 1 BC. Views send only their own window: subarray(1, 3) of 9, 8, 7, 6
  // gives 08 07.
  const ParameterCase cases[] = {
      {"null", "NULL"},
      {"undefined", "NULL"},
      {"true", "'true'"},
      {"false", "'false'"},
      {"42", "'42'"},
      {"-32768", "'-32768'"},
      {"0", "'0'"},
      {"-0", "'-0'"},
      {"-0.0 * 1", "'-0'"},
      {"0.1 + 0.2", "'0.30000000000000004'"},
      {"1e-310", "'1e-310'"},
      {"5e-324", "'5e-324'"},
      {"1.7976931348623157e308", "'1.7976931348623157e+308'"},
      {"NaN", "'NaN'"},
      {"-Infinity", "'-Infinity'"},
      {"1234567890123456789n", "'1234567890123456789'"},
      {"'caf\\u00e9 \\u20ac'", "'caf\xc3\xa9 \xe2\x82\xac'"},
      {"''", "''"},
      {"new Date(Date.UTC(2024, 1, 29, 23, 59, 58, 123))",
       "'2024-02-29 23:59:58.123+00'"},
      {"new Date(Date.UTC(1969, 11, 31, 23, 59, 59, 999))",
       "'1969-12-31 23:59:59.999+00'"},
      {"new Date(-62167219200000)", "'0001-01-01 00:00:00.000+00 BC'"},
      {"new Date(-62135596800000)", "'0001-01-01 00:00:00.000+00'"},
      {"({a: [1, 'x', null], b: {c: true}})",
       "'{\"a\":[1,\"x\",null],\"b\":{\"c\":true}}'"},
      {"[1, 2]", "'[1,2]'"},
      {"({toJSON() { return 'mine'; }})", "'\"mine\"'"},
      {"new Uint8Array([0, 1, 255])", "bytea 00 01 ff::17"},
      {"new Uint8Array([9, 8, 7, 6]).subarray(1, 3)", "bytea 08 07::17"},
      {"new Uint8Array([0, 0, 7]).buffer", "bytea 00 00 07::17"},
      {"new DataView(new Uint8Array([5, 6]).buffer, 1)", "bytea 06::17"},
      {"new Uint8Array(0)", "bytea::17"},
      {"Symbol('s')",
       "throws TypeError: query(): a symbol cannot be a parameter"},
      {"new Date(NaN)", "throws TypeError: query(): an invalid Date parameter"},
      {"'a\\u0000b'",
       "throws TypeError: query(): a text parameter cannot hold U+0000 (pass "
       "bytes for bytea)"},
      {"({toJSON() { throw new RangeError('no'); }})", "throws RangeError: no"},
  };
  for (const ParameterCase& c : cases) {
    EXPECT_EQ(parameter(c.source), c.expected) << c.source;
  }
}

struct ResultCase {
  Oid type;
  const char* field;
  const char* expected;
};

TEST_F(SqlValues, ResultTextOfEveryType) {
  ENTER_TASK;
  // These types have no conversion of their own in the table: their text is expected back
  // unchanged as a string, which keeps every digit of a numeric.
  constexpr Oid kDate = 1082;
  constexpr Oid kNumeric = 1700;
  constexpr Oid kText = 25;
  // An offset is subtracted to reach UTC: midnight of 2000-01-01 is 946684800000, and +05:30 takes
  // off 19800000, giving 946665000000. A timestamp without an offset is read as UTC, microseconds
  // are cut to milliseconds, and the infinities become the two ends of the range a Date can hold.
  const ResultCase cases[] = {
      {PgType::kBool, "t", "boolean true"},
      {PgType::kBool, "f", "boolean false"},
      {PgType::kInt2, "-32768", "number -32768"},
      {PgType::kInt4, "2147483647", "number 2147483647"},
      {PgType::kOid, "4294967295", "number 4294967295"},
      {PgType::kFloat4, "1.5", "number 1.5"},
      {PgType::kFloat8, "0.1", "number 0.1"},
      {PgType::kFloat8, "0.30000000000000004", "number 0.30000000000000004"},
      {PgType::kFloat8, "1e-310", "number 1e-310"},
      {PgType::kFloat8, "5e-324", "number 5e-324"},
      {PgType::kFloat8, "1.7976931348623157e+308",
       "number 1.7976931348623157e+308"},
      {PgType::kFloat8, "-0", "number -0"},
      {PgType::kFloat8, "Infinity", "number Infinity"},
      {PgType::kFloat8, "-Infinity", "number -Infinity"},
      {PgType::kFloat8, "NaN", "number NaN"},
      {PgType::kInt8, "9223372036854775807", "string \"9223372036854775807\""},
      {kNumeric, "12345678901234567890.000000001",
       "string \"12345678901234567890.000000001\""},
      {PgType::kBytea, "\\x00ff7f", "bytes 0,255,127"},
      {PgType::kBytea, "\\x", "bytes "},
      {PgType::kJson, "[1,2]", "object [1,2]"},
      {PgType::kJsonb, "{\"a\": [1, \"x\", null]}",
       "object {\"a\":[1,\"x\",null]}"},
      {PgType::kJsonb, "\"text\"", "string \"text\""},
      {PgType::kTimestampTz, "2000-01-01 00:00:00+05:30", "date 946665000000"},
      {PgType::kTimestampTz, "2024-02-29 23:59:58.123456+00",
       "date 1709251198123"},
      {PgType::kTimestampTz, "1970-01-01 00:00:00-01:02:03", "date 3723000"},
      {PgType::kTimestamp, "1999-12-31 12:00:00.5", "date 946641600500"},
      {PgType::kTimestampTz, "0001-01-01 00:00:00+00 BC",
       "date -62167219200000"},
      {PgType::kTimestampTz, "infinity", "date 8640000000000000"},
      {PgType::kTimestamp, "-infinity", "date -8640000000000000"},
      // Text of another form: an invalid Date.
      {PgType::kTimestamp, "1999-12-31T12:00:00", "date NaN"},
      {kDate, "2020-02-02", "string \"2020-02-02\""},
      {kText, "caf\xc3\xa9", "string \"caf\xc3\xa9\""},
      {1007, "{1,2}", "string \"{1,2}\""},
  };
  for (const ResultCase& c : cases) {
    EXPECT_EQ(result(c.type, c.field), c.expected)
        << c.field << " of type " << c.type;
  }
}

TEST_F(SqlValues, TimestampsFormattedReadBackTheSame) {
  // Covers both sides of the epoch, the first millisecond of 1 BC and the one before it, the last
  // of year 9999, and both limits of a Date. All are whole numbers below 2^53, so a double holds
  // them exactly and the comparison needs no tolerance.
  const double times[] = {0,
                          -1,
                          1709251198123,
                          -62167219200000,
                          -62167219200001,
                          -62135596800000,
                          253402300799999,
                          -8.64e15,
                          8.64e15};
  for (double ms : times) {
    std::string text = formatTimestamp(ms);
    EXPECT_EQ(parseTimestamp(text.c_str()), ms) << text;
  }
  EXPECT_EQ(formatTimestamp(-1), "1969-12-31 23:59:59.999+00");
  // NaN equals nothing, itself included, so isnan is needed here. Refused are empty text, a date
  // without a time, an offset sign without digits and an era suffix of AD.
  EXPECT_TRUE(std::isnan(parseTimestamp("")));
  EXPECT_TRUE(std::isnan(parseTimestamp("2024-01-01")));
  EXPECT_TRUE(std::isnan(parseTimestamp("2024-01-01 00:00:00+")));
  EXPECT_TRUE(std::isnan(parseTimestamp("2024-01-01 00:00:00 AD")));
}

TEST_F(SqlValues, MessagesLoseTheirTrailingNewlines) {
  // The space between the newlines goes too, while the one inside the message stays. A null
  // message gives an empty string.
  EXPECT_EQ(trimmedMessage("connection refused\n \n"), "connection refused");
  EXPECT_EQ(trimmedMessage(nullptr), "");
}

}  // namespace
