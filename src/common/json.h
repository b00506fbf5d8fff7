// JSON for the wire and the files.
//
// Writer is the one way the program writes JSON: members in the order they
// are written (records in declared order; maps through WriteMap or a std::map
// come out sorted by name), no trailing newline, <, > and & escaped as
// \u003c, \u003e, \u0026, numbers in shortest round-trip form (plain decimal
// for 1e-6 <= |x| < 1e21, exponent form otherwise), absent optionals as null,
// raw JSON embedded unchanged. Optional indentation for human-read output.
//
// Reading uses nlohmann::json; ObjectReader decodes records the way the
// center's records are read: unknown members ignored, member names matched
// without regard to case, null leaves a member as it was, and a value of the
// wrong kind (a string or a fraction for an integer) fails the whole record.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace common::json {

using Json = nlohmann::json;
using JsonMap = std::map<std::string, Json>;

// Deepest nesting of arrays and objects that Parse accepts: far beyond any
// record exchanged, and shallow enough that copying a parsed value
// (recursive in the library) can never exhaust a thread's stack.
inline constexpr int kMaxDepth = 128;

class Writer {
 public:
  // Appends to *out. indent > 0 writes one member per line, indented by that
  // many blanks per level.
  explicit Writer(std::string* out, int indent = 0) : out_(out), indent_(indent) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view k);

  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  // Non-finite numbers have no JSON form; they are written as null.
  Writer& Double(double v);
  Writer& Bool(bool v);
  Writer& Null();
  // Embeds already encoded JSON unchanged; an empty text is written as null.
  Writer& Raw(std::string_view json);
  // Walks the value with its own stack, so any depth is safe to write.
  Writer& Value(const Json& v);
  // Gives the output for the caller to append one encoded value to itself,
  // in place of any of the calls above (a large value need not be built
  // apart and copied).
  std::string& ValueText() {
    beforeValue();
    return *out_;
  }

  Writer& Value(std::string_view s) { return String(s); }
  Writer& Value(const std::string& s) { return String(s); }
  Writer& Value(const char* s) { return String(s); }
  Writer& Value(bool b) { return Bool(b); }
  Writer& Value(double d) { return Double(d); }
  Writer& Value(float d) { return Double(d); }
  template <class I>
    requires std::is_integral_v<I>
  Writer& Value(I v) {
    if constexpr (std::is_signed_v<I>) {
      return Int(v);
    } else {
      return Uint(v);
    }
  }
  template <class T>
  Writer& Value(const std::optional<T>& v) {
    return v ? Value(*v) : Null();
  }
  template <class T>
  Writer& Value(const std::vector<T>& list) {
    BeginArray();
    for (const auto& item : list) Value(item);
    return EndArray();
  }
  template <class T>
  Writer& Value(const std::map<std::string, T>& m) {
    BeginObject();
    for (const auto& [k, v] : m) Field(k, v);
    return EndObject();
  }

  template <class T>
  Writer& Field(std::string_view key, const T& v) {
    Key(key);
    return Value(v);
  }
  // Writes the member only when the text is not empty.
  Writer& FieldOmitEmpty(std::string_view key, std::string_view v) {
    return v.empty() ? *this : Field(key, v);
  }

 private:
  void beforeValue();
  void newline(int depth);
  void close(char c);
  void scalar(const Json& v);

  std::string* out_;
  int indent_;
  int depth_ = 0;
  bool afterKey_ = false;
  // Per level: whether anything was written into it yet.
  std::vector<bool> nonEmpty_;
};

// Escapes s as a JSON string (with the quotes) and appends it.
void AppendString(std::string& out, std::string_view s);
// Appends a number in the shortest round-trip form described above.
void AppendDouble(std::string& out, double v);
// Appends k/1000 as AppendDouble writes the double nearest to it ("0.045",
// "1.5", "2"), without the general conversion.
void AppendThousandths(std::string& out, uint64_t k);

// Encodes any nlohmann value by the rules above (objects sorted by name).
std::string Encode(const Json& v, int indent = 0);

// Parses a complete JSON text. Errors say why ("invalid json: ..."); a text
// nested deeper than kMaxDepth is refused before it is parsed.
Result<Json> Parse(std::string_view text);
// The deepest nesting of arrays and objects in a JSON text (strings skipped),
// counted without parsing it.
int NestingDepth(std::string_view text);

// Finds a member: exact name first, then without regard to ASCII case.
const Json* Member(const Json& obj, std::string_view key);

// Reads members of one JSON object into a record, keeping the first error.
// A null or absent member leaves the destination unchanged.
class ObjectReader {
 public:
  // `obj` must be an object or null (null reads as empty); anything else is
  // an error named after `what`.
  ObjectReader(const Json& obj, std::string_view what);

  ObjectReader& Int(std::string_view key, int64_t& out);
  ObjectReader& Int(std::string_view key, int& out);
  ObjectReader& Double(std::string_view key, double& out);
  ObjectReader& String(std::string_view key, std::string& out);
  ObjectReader& Bool(std::string_view key, bool& out);
  ObjectReader& Strings(std::string_view key, std::vector<std::string>& out);
  ObjectReader& Ints(std::string_view key, std::vector<int64_t>& out);
  // Any JSON value, kept as it is (null included when present).
  ObjectReader& Any(std::string_view key, Json& out);
  // An object of arbitrary values; a present null makes it empty but present.
  ObjectReader& Map(std::string_view key, std::optional<JsonMap>& out);
  // A nested record, decoded by fn(reader-of-member, out).
  template <class T, class F>
  ObjectReader& Object(std::string_view key, T& out, F fn) {
    const Json* m = find(key);
    if (m && !m->is_null()) {
      ObjectReader sub(*m, key);
      if (sub.ok()) fn(sub, out);
      keep(sub.status());
    }
    return *this;
  }
  // A list of records; a present null makes the list empty.
  template <class T, class F>
  ObjectReader& List(std::string_view key, std::vector<T>& out, F fn) {
    const Json* m = find(key);
    if (!m) return *this;
    if (m->is_null()) {
      out.clear();
      return *this;
    }
    if (!m->is_array()) return typeError(key, *m, "array");
    std::vector<T> items;
    items.reserve(m->size());  // the parsed list holds that many already
    for (const auto& e : *m) {
      ObjectReader sub(e, key);
      T item{};
      if (sub.ok()) fn(sub, item);
      keep(sub.status());
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return *this;
  }

  bool ok() const { return !err_; }
  Status status() const { return err_ ? Status(Fail(err_)) : Status(); }
  const Json& json() const { return obj_; }

 private:
  const Json* find(std::string_view key) const;
  ObjectReader& typeError(std::string_view key, const Json& v, std::string_view want);
  void keep(const Status& s) {
    if (!s && !err_) err_ = s.error();
  }

  const Json& obj_;
  Error err_;
};

}  // namespace common::json
