// The persistent state store: sections of keys whose values are kept as raw
// JSON, written to data/state.json as a whole when something changed. A
// section whose values are large and change a little at a time can be owned
// by the part of the program that holds them: it takes them as the file is
// read and writes them when the store is saved, so they are never held twice.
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

// Where an owner writes its members when the store is saved.
class SectionWriter {
 public:
  virtual ~SectionWriter() = default;
  // Starts the member `key` (keys must ascend) and gives the text its JSON
  // value is to be appended to.
  virtual std::string& Member(std::string_view key) = 0;
};

// Holds the values of one section in a form of its own.
class SectionOwner {
 public:
  virtual ~SectionOwner() = default;
  // A value of the section as the file is read; returns whether the owner
  // keeps it. On false the owner holds nothing under the key (a later value
  // of the same key replaces an earlier one) and the store keeps the text.
  virtual bool Take(const std::string& key, const common::json::Json& value) = 0;
  // Forgets every value taken (the section came again, or the file turned
  // out damaged).
  virtual void Clear() = 0;
  // Writes the owner's members, in ascending key order. Called with the
  // store locked: the owner must never call the store while it holds a lock
  // that Write takes.
  virtual void Write(SectionWriter& out) = 0;
};

class State {
 public:
  // An empty store to be saved at `path`: sections may be handed to their
  // owners (Own) before the file is read (Read).
  explicit State(std::string path);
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
  void Delete(std::string_view section, std::string_view key);
  std::vector<std::string> Keys(std::string_view section) const;

  // Hands a section to its owner. Get, Keys, Set and Delete on it reach
  // only the texts the owner left; on save the owner's members join them,
  // and replace those of the same key.
  void Own(std::string_view section, SectionOwner& owner);
  // Reads the file at the store's path as Load does, handing the values of
  // owned sections to their owners.
  void Read();
  // Something an owner holds changed: the next save writes the file.
  void Touch();

  // Writes the whole store when something changed; on failure it stays
  // changed so the next save tries again.
  common::Status Save();
  bool Dirty() const;

 private:
  // Takes in what parse(reader) reads, the file's sections if whole.
  template <class Parse>
  void decode(Parse parse);

  std::string path_;
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> d_;
  std::map<std::string, SectionOwner*, std::less<>> owners_;
  bool dirty_ = false;
};

}  // namespace config
