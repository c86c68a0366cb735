// PostgresValues: script values to PostgreSQL parameters and result text to
// script values, the conversions of the Postgres client (the table is in
// the design comment at the top of Postgres.cpp). Pure functions of their
// arguments: no connection, no libpq.
#pragma once

#include <libpq-fe.h>
#include <v8.h>

#include <cstddef>
#include <string>

// The types converted by their own rule (pg_type.oid), by that rule.
namespace PgType {
// Numbers.
constexpr Oid kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700, kFloat8 = 701;
// A boolean, bytes, the parsed JSON, a Date.
constexpr Oid kBool = 16, kBytea = 17, kJson = 114, kJsonb = 3802;
constexpr Oid kTimestamp = 1114, kTimestampTz = 1184;
// Text, exact where a number would not be.
constexpr Oid kInt8 = 20;
}  // namespace PgType

// The session settings the result conversion relies on, given as the
// connection's options after the script's own (so neither they nor the
// database's or the role's settings change them): ISO dates, hex bytea,
// and floats as text that reads back exactly. A positive
// extra_float_digits means the shortest text that reads back as the same
// value (PostgreSQL 12 and later; 3 gives the 17 digits that do before
// that); a server's 0 would round 0.1 + 0.2 to 0.3, and the largest float8
// to text that reads back as Infinity.
extern const char* const kPgSessionOptions;

// One parameter as libpq takes it: text (or the bytes of a binary bytea),
// its type (0: the server infers it from the statement) and NULL.
struct PgParameter {
  std::string _value;
  Oid _type = 0;
  bool _binary = false;
  bool _null = false;
};

// Converts one script value to a parameter: null and undefined -> NULL;
// boolean -> true/false; number and bigint -> their text (-0 as "-0");
// string -> text; ArrayBuffer and views -> binary bytea; Date -> ISO
// timestamp with time zone; any other object -> its JSON. False with a
// TypeError thrown (a symbol, an invalid Date, U+0000 in text, bytes over
// 2 GiB) or the engine's exception pending (a toJSON that threw).
bool toParameter(v8::Local<v8::Context> context, v8::Local<v8::Value> value,
                 PgParameter* parameter);

// The script value of a result field of the given type, its text as the
// session settings above make the server write it (length bytes; libpq
// ends it with a NUL too): bool -> boolean; int2, int4, oid, float4,
// float8 -> number; bytea -> Uint8Array; json, jsonb -> the parsed value;
// timestamp, timestamptz -> Date; every other type (int8 and numeric
// included, which a number could not hold exactly) -> its text.
v8::Local<v8::Value> fromResultText(v8::Local<v8::Context> context, Oid type,
                                    const char* text, size_t length);

// A timestamp in the ISO style ("2024-05-06 07:08:09.123456+02:30", with
// " BC" for years before 1) as milliseconds since the epoch (whole ones,
// like every Date: microseconds are dropped); without an offset the time
// is read as UTC; infinity and -infinity are the Date range's ends. NaN
// for text of another form.
double parseTimestamp(const char* text);

// "YYYY-MM-DD HH:MM:SS.mmm+00" (with " BC" before year 1) for a Date's time
// value, which must be finite.
std::string formatTimestamp(double ms);

// The text of a libpq message without its trailing newlines and blanks
// (empty for null).
std::string trimmedMessage(const char* text);

// A script string of UTF-8 bytes; the empty string when it cannot be made
// (too long for the engine).
v8::Local<v8::String> utf8String(v8::Isolate* isolate, const char* data,
                                 size_t length);
