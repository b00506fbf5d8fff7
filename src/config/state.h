// The persistent state store: sections of keys whose values are kept as raw
// JSON, written to data/state.json as a whole when something changed.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace config {

class State {
 public:
  // Loads StateFile(); a missing or damaged file gives the empty sections.
  static State Load();
  // Loads from an explicit file (tests, tools).
  static State LoadFrom(const std::string& path);
  // The store a file's content gives, to be saved at `path`; no I/O. Content
  // that is not an object of objects (or nested deeper than JSON's limit)
  // gives the empty sections.
  static State Decode(std::string path, std::string_view content);

  State(const State&) = delete;
  State& operator=(const State&) = delete;
  State(State&& o) noexcept;

  // The stored value, parsed; nothing when the section or key is missing,
  // the value is empty or null, or it does not parse.
  std::optional<common::json::Json> Get(std::string_view section, std::string_view key) const;
  // Stores already encoded JSON; an empty or invalid text is not stored.
  void SetRaw(std::string_view section, std::string_view key, std::string raw);
  void Set(std::string_view section, std::string_view key, const common::json::Json& value);
  // Lets fn bring the stored text of a key up to date in place (the empty
  // text when there is none), so that a small change to a large value costs
  // neither a fresh encoding nor a copy. fn returns whether it changed the
  // text and leaves valid JSON or nothing, which removes the key.
  void Edit(std::string_view section, std::string_view key, const std::function<bool(std::string&)>& fn);
  void Delete(std::string_view section, std::string_view key);
  std::vector<std::string> Keys(std::string_view section) const;

  // Writes the whole store when something changed; on failure it stays
  // changed so the next save tries again.
  common::Status Save();
  bool Dirty() const;

 private:
  explicit State(std::string path);
  // The store that parse(reader) reads, with the file's sections if whole.
  template <class Parse>
  static State decode(std::string path, Parse parse);

  std::string path_;
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> d_;
  bool dirty_ = false;
};

}  // namespace config
