// The JSON writer behind every document the agent produces: compact or
// indented output, HTML-safe string escapes, \ufffd for bytes that are not
// UTF-8, and integers in full 64-bit range. Appends into a caller's buffer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quellan::json {

// Appends `s` as a quoted JSON string: \" \\ \n \r \t \b \f, \u00xx for the
// other bytes below 0x20, \u003c \u003e \u0026 for < > &, \u2028 \u2029 for
// those two characters, and \ufffd for each byte that is not part of a valid
// UTF-8 sequence (overlong forms, surrogates, code points above U+10FFFF and
// truncated sequences included). Everything else is copied as is.
void AppendString(std::string& out, std::string_view s);
void AppendUint(std::string& out, uint64_t v);
void AppendInt(std::string& out, int64_t v);

// Writes one JSON value token by token. Compact puts nothing between tokens;
// Indented puts every member and element on a line of its own, two blanks a
// level, "name": value, and an empty object or array as {} or [].
// The writer does not check the caller's nesting and does not sort keys:
// callers write object members in the order they want them.
// While writing, `out` may carry spare room past the text; Finish (or the
// destructor) trims it once, after which `out` holds exactly what was written
// and belongs to the caller again. Write nothing through the writer after that.
class Writer {
 public:
  enum class Style { kCompact, kIndented };

  explicit Writer(std::string& out, Style style = Style::kCompact);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void Finish();

  void BeginObject() { open('{'); }
  void EndObject() { close('}'); }
  void BeginArray() { open('['); }
  void EndArray() { close(']'); }
  void Key(std::string_view k);
  void String(std::string_view s);
  void Uint(uint64_t v);
  void Int(int64_t v);
  void Null();
  // A value the caller has already written as compact JSON, copied unchecked:
  // for text built from fixed names and numbers, in compact documents only.
  void Raw(std::string_view json);

  // An object with one member per entry, in the map's iteration order. Pass a
  // map ordered by key as unsigned bytes (std::map<std::string, ...>).
  template <typename Map>
  void UintMap(const Map& m) {
    BeginObject();
    for (const auto& [k, v] : m) {
      Key(k);
      Uint(v);
    }
    EndObject();
  }

 private:
  // A value right after its member name needs no separator.
  void beforeValue() {
    if (afterKey) {
      afterKey = false;
    } else if (!nonEmpty.empty()) {
      separate();
    }
  }
  void separate();
  void open(char c);
  void close(char c);
  void newline(size_t depth);
  // At least n writable bytes at the cursor (pointers into out stay valid until the next call).
  char* room(size_t n) {
    if (out.size() - pos < n) grow(n);
    return out.data() + pos;
  }
  void grow(size_t n);
  void put(char c) {
    *room(1) = c;
    ++pos;
  }

  std::string& out;
  Style style;
  size_t pos;  // end of the text written so far; out may be longer
  bool finished = false;
  // One entry per open container: whether it has a member or element yet.
  std::vector<uint8_t> nonEmpty;
  bool afterKey = false;
};

}  // namespace quellan::json
