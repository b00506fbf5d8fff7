// The prefix-to-ASN table read from data/asn.dat.
//
// One line per entry: "<prefix in CIDR notation>\t<ASN>", white space around
// the line and around the ASN ignored, every other shape of line skipped.
// IPv4 prefixes become the ranges of addresses that share one answer, kept
// per block of addresses with the same first 16 bits (8 in a small table):
// a lookup reads the block's entry, then searches its ranges. IPv6 prefixes
// are stored with their host bits cleared, in one hash table per prefix
// length; a lookup probes the lengths longest first, at most one hash probe
// per length present (lengths with no prefix in the address's block are
// passed over), never a scan. Load reads the new tables without holding the
// lock and swaps them in at the end: readers see the old table or the new
// one, never a mixture.
//
//   mtr::Table().Load(config::AsnFile());
//   uint32_t as = mtr::Table().Lookup("11.0.1.1");   // 0: unknown
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/ip.h"
#include "common/lock_guarded.h"
#include "common/result.h"

namespace mtr {

// Longest line Load reads; a longer one ends the reading.
inline constexpr size_t kMaxAsnLine = 1 << 20;

// One accepted asn.dat line: the prefix (host bits cleared) and its ASN.
struct AsnEntry {
  common::IP Base;
  int Bits = 0;
  uint32_t ASN = 0;

  bool operator==(const AsnEntry&) const = default;
};

// Decodes one line of asn.dat (without its line end). Nothing for a line of
// any other shape: blank, comment, more or fewer fields, a blank instead of
// the tab, an unparsable prefix or a number outside 0..2^32-1.
std::optional<AsnEntry> ParseAsnLine(std::string_view line);

class AsnDB {
 public:
  AsnDB();
  ~AsnDB();
  AsnDB(const AsnDB&) = delete;
  AsnDB& operator=(const AsnDB&) = delete;

  // Replaces the table with the file's entries. When the file cannot be
  // opened or read, or its table would not fit in memory, the table stops
  // answering (IsLoaded false) until the next successful load, and the error
  // says why. A line longer than kMaxAsnLine
  // ends the reading; the entries before it are kept (with a warning).
  common::Status Load(const std::string& path);
  // The same over asn.dat content held in memory; `name` appears in messages.
  common::Status LoadBytes(std::string_view data, std::string_view name = "asn.dat");

  // The ASN of the longest prefix holding the address; 0 when the text is no
  // address, the address is not global, nothing holds it or nothing is
  // loaded.
  uint32_t Lookup(std::string_view addr) const;
  uint32_t Lookup(const common::IP& ip) const;
  bool IsLoaded() const;

  // Counts of the entries of the current tables (distinct prefixes).
  struct Counts {
    size_t V4 = 0, V6 = 0;
  };
  Counts Size() const;

  struct Tables;

 private:
  void install(std::unique_ptr<Tables> fresh);

  struct State {
    std::shared_ptr<const Tables> tables;
    bool loaded = false;
  };
  common::LockGuarded<State, std::shared_mutex> state_;
  // Changes with every change of state_ (under its lock), to a number no
  // other table has had: a reader keeps its own copy of the state and takes
  // the lock only when this moved on.
  std::atomic<uint64_t> version_{0};

  struct Reader;
  // The calling thread's copy of the state, brought up to date.
  const Reader& reader() const;
  void changed();  // with state_ locked
  void turnOff();
};

// The process-wide table: created empty, loaded at service start and after
// each fresh download of asn.dat.
AsnDB& Table();

}  // namespace mtr
