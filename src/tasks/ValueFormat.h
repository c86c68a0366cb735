// ValueFormat: the binary form of script values that cross between tasks.
//
// Every value is a 4-byte ValueTag followed by its payload; integers are
// 4 bytes and numbers 8-byte doubles, all little-endian; strings are UTF-8
// with a 4-byte byte length. Arrays and objects carry a 4-byte count and
// then their elements, or key/value pairs, encoded the same way. Functions
// are not copied: they become exports of the sending task and travel as
// their export id; the receiver gets an import proxy in their place. What
// an export id stands for is not the format's business: the encoder
// (ValueEncoder.h) and the decoder (ValueDecoder.h) ask a delegate, as
// v8::ValueSerializer does, and know nothing of who sends or receives.
//
//   0 Undefined  -            5 Number    double
//   1 Null       -            6 String    int32 n, n bytes
//   2 Boolean    1 byte       7 Array     int32 n, n values
//   3 Int32      int32        8 Object    int32 n, n (key, value) pairs
//   4 Uint32     uint32       9 Function  exportid_t
//
// Tags after those carry the values the first ten cannot (a peer that
// sends only the first ten sees no change):
//
//  10 ArrayBuffer int32 n, n bytes
//  11 View        int32 ViewKind, int32 n, n bytes (the view's window only;
//                 n a multiple of the element size)
//  12 Date        double (the time value)
//  13 Map         int32 n, n (key, value) pairs, in the map's order
//  14 Set         int32 n, n values, in the set's order
//  15 BigInt      int32 sign (0 or 1), int32 n, n uint64 words, least
//                 significant first
//  16 RegExp      int32 n, n bytes of UTF-8 source, int32 flags (the
//                 engine's RegExp::Flags bits)
//  17 Error       int32 flags (1: has a cause), then the values name,
//                 message (strings), stack (a string or undefined) and,
//                 with flag 1, the cause (any value)
//
// An error passed as a value (an argument, a result, inside either) is sent
// as an Error, and an object made by hand that carries a stack trace as its
// description (a plain object); a call's rejection with an error still
// carries the error's description (see PeerMessages).

#pragma once

#include <cstddef>
#include <cstdint>

// The id a function travels as (ValueTag::Function).
typedef int32_t exportid_t;

enum class ValueTag : int32_t {
  Undefined = 0,
  Null = 1,
  Boolean = 2,
  Int32 = 3,
  Uint32 = 4,
  Number = 5,
  String = 6,
  Array = 7,
  Object = 8,
  Function = 9,
  ArrayBuffer = 10,
  View = 11,
  Date = 12,
  Map = 13,
  Set = 14,
  BigInt = 15,
  RegExp = 16,
  Error = 17,
};

// The kinds of ArrayBuffer view a View value is decoded as.
enum class ViewKind : int32_t {
  Int8 = 0,
  Uint8 = 1,
  Uint8Clamped = 2,
  Int16 = 3,
  Uint16 = 4,
  Int32 = 5,
  Uint32 = 6,
  Float32 = 7,
  Float64 = 8,
  BigInt64 = 9,
  BigUint64 = 10,
  DataView = 11,
};

// The flag of an Error value that says a cause follows.
constexpr int32_t kErrorHasCause = 1;

constexpr int kMaxNestingDepth = 1000;
constexpr size_t kMaxEncodedSize = size_t(1) << 30;

// What the encoder and the decoder share beyond the format itself.
namespace ValueFormat {

// Buffers and views this large are not copied into the packet: the channel
// writes them from their own memory (and copies only what the pipe does
// not take at once); received ones may keep their place in the packet.
constexpr size_t kSharedPieceLength = 64 * 1024;

// Native stack the recursion may use, whatever the depth: a second guard
// for builds whose frames are far larger than usual (sanitizers).
constexpr uintptr_t kMaxStackBytes = 4 * 1024 * 1024;

inline uintptr_t stackPosition() {
  return reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
}

}  // namespace ValueFormat
