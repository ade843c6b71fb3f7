// Reads a log line that is one JSON object: checks the whole line against the
// JSON grammar and notes where the few members that classification looks at
// stand, without copying anything. Escapes are decoded only for the members
// that are finally used.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quellan {

// A member's value as written in the line.
struct JSONLineValue {
  enum class Kind : uint8_t { kAbsent, kString, kNumber, kOther };
  Kind kind = Kind::kAbsent;
  bool escaped = false;  // a string holding at least one backslash escape
  bool integer = false;  // a number without fraction or exponent
  std::string_view raw;  // a string's bytes between its quotes, or a number's literal
};

// The members read from a JSON line. "log.level" and "http.status_code" are
// read both as top-level members with a dot in their name (Flat) and as the
// member of a nested object (Nested).
enum JSONLineSlot : uint8_t {
  kSlotLevel,
  kSlotSeverity,
  kSlotLvl,
  kSlotLogLevelFlat,
  kSlotLogLevelNested,
  kSlotStatus,
  kSlotStatusCode,
  kSlotHTTPStatusCodeFlat,
  kSlotHTTPStatusCodeNested,
  kSlotDurationMs,
  kSlotLatencyMs,
  kSlotElapsedMs,
  kSlotTookMs,
  kSlotDuration,
  kSlotLatency,
  kSlotMsg,
  kSlotMessage,
  kSlotError,
  kSlotErr,
  kSlotCount
};

struct JSONLineFields {
  JSONLineValue slot[kSlotCount];
};

// Storage one thread reuses from line to line, so that decoding in steady
// state allocates nothing: the bracket stack of nested values and the text of
// an escaped member name.
struct JSONLineScratch {
  std::vector<char> stack;
  std::string key;
};

// True when `t` is exactly one JSON object (RFC 8259: UTF-8 text, white space
// only around tokens, no unpaired surrogate escapes); `f` then holds the last
// occurrence of every member of interest, as JSON decoders keep it. False for
// anything else, and `f` is not to be used.
bool DecodeJSONLine(std::string_view t, JSONLineFields& f, JSONLineScratch& scratch);

// The text of a string value: its raw bytes, or with escapes decoded into `buf`.
std::string_view JSONStringText(const JSONLineValue& v, std::string& buf);

// A valid JSON number literal truncated toward zero and saturated to the
// signed 64-bit range, computed exactly from its decimal digits.
int64_t JSONNumberTrunc(std::string_view literal);

// Whether a valid JSON number literal is below zero (-0 is not).
bool JSONNumberNegative(std::string_view literal);

// A Go-style duration ("120ms", "1.5s", "1h2m", "300us", "0"), as Go's
// time.ParseDuration reads it: units ns, us, µs, μs, ms, s, m, h; a sign is
// allowed; false on any other text or beyond the signed 64-bit nanosecond range.
bool ParseGoDuration(std::string_view s, int64_t& nanos);

}  // namespace quellan
