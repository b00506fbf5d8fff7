// The disk queue: uploads that failed wait here until the center takes them.
//
// Two independent FIFO streams, "metrics" (whole batches with their
// idempotency keys) and "events" (single events), each a directory of
// append-only segment files of JSON lines {"ts": T, "body": B}. Producers push
// one row at a time; the drain pops the oldest segment as one batch and
// acknowledges it after upload, which deletes the file. Age and size limits
// bound what is kept; over the size limit, metrics go before events.
//
// A popped segment takes no further rows (later pushes start a new segment),
// so nothing pushed between Pop and Ack is deleted with it; nor does a
// segment found at open whose last line was cut off, so that no new row is
// glued to the fragment. The limits are
// applied after every push as well as after a drain, so the queue stays
// within them during a long outage.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace queue {

inline constexpr std::string_view kMetrics = "metrics";
inline constexpr std::string_view kEvents = "events";

struct Batch {
  std::string ID;                   // the segment's path, the key for Ack
  std::vector<std::string> Bodies;  // raw JSON texts in file order
};

struct segment {
  std::string path;
  int64_t lines = 0;
  int64_t bytes = 0;
  double mtime = 0;     // Unix seconds of the last row written
  bool sealed = false;   // handed out by Pop, or found torn: takes no more rows
  int readFailures = 0;  // failed reads by Pop
};

struct ScanResult {
  int64_t rows = 0;
  int64_t size = 0;
  double mtime = 0;
  bool torn = false;        // the last line has no new line
  bool unreadable = false;  // opening or reading failed
};
// Counts the rows of a segment file that Pop would hand out (lines that do
// not decode as rows are not counted), so that Rows() is what can be popped.
// With `weigh`, each row counts as much as it gives for its body instead of
// one (a reader that counts what the rows carry).
ScanResult scan(const std::string& path, const std::function<int64_t(std::string_view body)>& weigh = {});

class Queue {
 public:
  using Clock = std::function<double()>;  // Unix seconds

  // Opens (creating) dir/metrics and dir/events and lists their segments.
  static common::Result<std::unique_ptr<Queue>> Open(const std::string& dir, Clock now = {});

  // Values above 0 replace the age (hours) and size (MB) limits.
  void SetLimits(int64_t maxAgeH, int64_t maxMB);
  // Appends one row whose body is already encoded JSON.
  common::Status Push(std::string_view stream, std::string_view body);
  // The oldest segment of the stream as one batch. A segment that cannot be
  // read is never deleted: after a passing error (descriptors, memory, I/O)
  // it stays for the next call, which is then empty-handed; after a lasting
  // one, or its third failed read, it is renamed to "<name>.unreadable",
  // left out of the queue, and the next segment is taken instead.
  std::optional<Batch> Pop(std::string_view stream);
  void Ack(const std::string& id);

  int64_t Rows() const;
  double SizeMB() const;
  int64_t Dropped() const;
  void EnforceLimits();

 private:
  explicit Queue(std::string dir, Clock now);
  void dropLocked(const std::string& stream, size_t i);
  // Counts a failed read of a segment; true when it was set aside.
  bool setAside(const std::string& path, int err);
  double sizeMBLocked() const;
  void enforceLocked();

  mutable std::mutex mu_;
  const std::string dir_;
  const Clock now_;
  std::map<std::string, std::vector<segment>, std::less<>> segs_;
  std::map<std::string, int64_t, std::less<>> next_;
  double maxAgeH_ = 48;
  double maxMB_ = 200;
  int64_t dropped_ = 0;
};

}  // namespace queue
