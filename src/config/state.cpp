// The persistent state store in data/state.json: sections, raw values
// and whole-file saves.
#include "config/state.h"

#include <cassert>
#include <cstdio>
#include <set>

#include "config/paths.h"

namespace config {

namespace {
constexpr const char* kSections[] = {"routes", "resolved", "check_state", "misc"};

using common::json::Json;
using Sections = std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;

// Reads a state file's sections as the parser goes: only the value being
// read is ever held as a tree, so a file of many megabytes costs little more
// than its stored texts. Gives what parsing the whole file and encoding each
// value gives: a later section or key of the same name replaces the earlier
// one, and a section that is neither an object nor null damages the file.
class SectionReader : public nlohmann::json_sax<Json> {
 public:
  using Owners = std::map<std::string, SectionOwner*, std::less<>>;
  explicit SectionReader(const Owners& owners) : owners_(owners) {}

  Sections loaded;

  // Whether every section of the file was an object or null.
  bool Whole() const { return damaged_.empty(); }

  bool null() override { return scalar(Json()); }
  bool boolean(bool v) override { return scalar(Json(v)); }
  bool number_integer(number_integer_t v) override { return scalar(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(Json(v)); }
  bool string(string_t& v) override { return scalar(Json(std::move(v))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      section_ = k;
      loaded[section_].clear();
      damaged_.erase(section_);
      auto o = owners_.find(section_);
      owner_ = o == owners_.end() ? nullptr : o->second;
      if (owner_) owner_->Clear();
    } else {
      (depth_ == 2 ? entry_ : key_) = k;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // Depth 0: the file; 1: the sections; 2: a section's keys; below: a value.
  bool scalar(Json v) {
    if (depth_ == 0) return false;  // not an object
    if (depth_ == 1) {
      if (!v.is_null()) damaged_.insert(section_);
      return true;
    }
    if (depth_ == 2) {
      entryRead(v);
      return true;
    }
    add(std::move(v));
    return true;
  }
  bool open(Json v) {
    if (depth_ == 0 && !v.is_object()) return false;
    if (depth_ >= common::json::kMaxDepth) return false;  // nested too deep: refused like a damaged file
    if (depth_ == 1 && !v.is_object()) damaged_.insert(section_);
    if (depth_ >= 2) stack_.push_back(depth_ == 2 ? &(value_ = std::move(v)) : add(std::move(v)));
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    if (depth_ < 2) return true;
    stack_.pop_back();
    if (depth_ == 2) entryRead(value_);
    return true;
  }
  // A section's key read whole: its owner's, or kept as text.
  void entryRead(const Json& v) {
    if (owner_ && owner_->Take(entry_, v)) {
      loaded[section_].erase(entry_);
      return;
    }
    loaded[section_][entry_] = common::json::Encode(v);
  }
  // Puts v into the array or object being read; returns where it went.
  Json* add(Json v) {
    Json& in = *stack_.back();
    if (in.is_array()) {
      in.push_back(std::move(v));
      return &in.back();
    }
    return &(in[key_] = std::move(v));
  }

  const Owners& owners_;
  SectionOwner* owner_ = nullptr;  // of the section being read
  int depth_ = 0;
  std::string section_, entry_, key_;  // key_: within the value being read
  std::set<std::string> damaged_;
  Json value_;               // the value of a section's key being read
  std::vector<Json*> stack_;  // the open arrays and objects within it
};
}  // namespace

State::State(std::string path) : path_(std::move(path)) {
  for (const char* s : kSections) d_[s];
}

State::State(State&& o) noexcept : path_(std::move(o.path_)) {
  std::lock_guard lk(o.mu_);
  d_ = std::move(o.d_);
  owners_ = std::move(o.owners_);
  dirty_ = o.dirty_;
}

State State::Load() { return LoadFrom(StateFile()); }

State State::LoadFrom(const std::string& path) {
  State st(path);
  st.Read();
  return st;
}

// The file read as it is parsed, never held whole.
void State::Read() {
  std::lock_guard lk(mu_);
  std::FILE* f = std::fopen(path_.c_str(), "rbe");
  if (!f) return;
  decode([f](SectionReader& r) { return Json::sax_parse(f, &r); });
  std::fclose(f);
}

State State::Decode(std::string path, std::string_view content) {
  State st(std::move(path));
  st.decode([content](SectionReader& r) { return Json::sax_parse(content.begin(), content.end(), &r); });
  return st;
}

template <class Parse>
void State::decode(Parse parse) {
  SectionReader r(owners_);
  bool ok = false;
  try {
    ok = parse(r);
  } catch (const Json::exception&) {
  }
  if (!ok || !r.Whole()) {  // damaged: use nothing of the file
    for (auto& [name, owner] : owners_) owner->Clear();
    return;
  }
  for (auto& [name, section] : r.loaded) d_[name] = std::move(section);
}

void State::Own(std::string_view section, SectionOwner& owner) {
  std::lock_guard lk(mu_);
  owners_.insert_or_assign(std::string(section), &owner);
  d_[std::string(section)];
}

void State::Touch() {
  std::lock_guard lk(mu_);
  dirty_ = true;
}

std::optional<common::json::Json> State::Get(std::string_view section, std::string_view key) const {
  std::string raw;
  {
    std::lock_guard lk(mu_);
    auto s = d_.find(section);
    if (s == d_.end()) return std::nullopt;
    auto k = s->second.find(key);
    if (k == s->second.end()) return std::nullopt;
    raw = k->second;
  }
  if (raw.empty() || raw == "null") return std::nullopt;
  auto parsed = common::json::Parse(raw);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

void State::SetRaw(std::string_view section, std::string_view key, std::string raw) {
  if (raw.empty() || !common::json::Parse(raw)) return;
  std::lock_guard lk(mu_);
  auto s = d_.find(section);
  if (s == d_.end()) s = d_.emplace(std::string(section), decltype(d_)::mapped_type{}).first;
  s->second.insert_or_assign(std::string(key), std::move(raw));
  dirty_ = true;
}

void State::Set(std::string_view section, std::string_view key, const common::json::Json& value) {
  std::string raw = common::json::Encode(value);
  std::lock_guard lk(mu_);
  auto s = d_.find(section);
  if (s == d_.end()) s = d_.emplace(std::string(section), decltype(d_)::mapped_type{}).first;
  s->second.insert_or_assign(std::string(key), std::move(raw));
  dirty_ = true;
}

void State::Delete(std::string_view section, std::string_view key) {
  std::lock_guard lk(mu_);
  auto s = d_.find(section);
  if (s == d_.end()) return;
  auto k = s->second.find(key);
  if (k == s->second.end()) return;
  s->second.erase(k);
  dirty_ = true;
}

std::vector<std::string> State::Keys(std::string_view section) const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  if (auto s = d_.find(section); s != d_.end())
    for (const auto& [k, v] : s->second) out.push_back(k);
  return out;
}

bool State::Dirty() const {
  std::lock_guard lk(mu_);
  return dirty_;
}

namespace {

// Written in pieces: a store of many megabytes is not copied whole.
constexpr size_t kPiece = 256 << 10;

// The members of an owned section: the owner's, with the texts it left
// between them in key order; an owner's member replaces a text of its key.
class MergedSection final : public SectionWriter {
 public:
  using Kept = std::map<std::string, std::string, std::less<>>;
  MergedSection(common::json::Writer& w, const Kept& kept, const std::function<void()>& piece)
      : w_(w), kept_(kept), next_(kept.begin()), piece_(piece) {}

  std::string& Member(std::string_view key) override {
    assert(!last_ || *last_ < key);
    last_ = std::string(key);
    piece_();
    keptBefore(key);
    if (next_ != kept_.end() && next_->first == key) ++next_;
    return w_.Key(key).ValueText();
  }
  void Finish() {
    keptBefore(std::nullopt);
    piece_();
  }

 private:
  // The kept texts before `key`; all that are left without one.
  void keptBefore(std::optional<std::string_view> key) {
    for (; next_ != kept_.end() && (!key || next_->first < *key); ++next_) {
      w_.Key(next_->first).Raw(next_->second);
      piece_();
    }
  }

  common::json::Writer& w_;
  const Kept& kept_;
  Kept::const_iterator next_;
  const std::function<void()>& piece_;
  std::optional<std::string> last_;
};

}  // namespace

common::Status State::Save() {
  std::lock_guard lk(mu_);
  if (!dirty_) return common::Ok();
  auto st = atomicWriteBy(path_, 0644, [this](const PutPiece& put) {
    std::string body;
    common::json::Writer w(&body);
    const std::function<void()> piece = [&] {
      if (body.size() < kPiece) return;
      put(body);
      body.clear();
    };
    w.BeginObject();
    for (const auto& [name, section] : d_) {
      w.Key(name).BeginObject();
      if (auto o = owners_.find(name); o != owners_.end()) {
        MergedSection merged(w, section, piece);
        o->second->Write(merged);
        merged.Finish();
      } else {
        for (const auto& [k, raw] : section) {
          w.Key(k).Raw(raw);
          piece();
        }
      }
      w.EndObject();
    }
    w.EndObject();
    put(body);
  });
  if (!st) return st;
  dirty_ = false;
  return common::Ok();
}

}  // namespace config
