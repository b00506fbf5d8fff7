// The small interfaces the service's components talk through: where events
// go, where rows go, and whether the probe may measure. A component gets the
// ones it needs at construction; tests hand it fakes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "probe/rows.h"

namespace probe {

// Where events go (the outbox). Never blocks; payload is encoded JSON.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void Emit(std::string_view kind, std::optional<int64_t> checkID, std::optional<int> family, std::string src,
                    std::string payload) = 0;
};

// Where metric rows go (the outbox).
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual void AddPing(PingListRow row) = 0;
  // A cycle's rows at once.
  virtual void AddPings(std::vector<PingListRow>&& rows) = 0;
  virtual void AddCheck(CheckRow row) = 0;
};

// The probe's standing with its center (the center link).
class LinkStanding {
 public:
  virtual ~LinkStanding() = default;
  // Whether the probe measures: registered, or holding a configuration an
  // earlier run cached, and not removed.
  virtual bool Active() const = 0;
  // The center refused the token during `what`.
  virtual void Refused(std::string_view what) = 0;
};

}  // namespace probe
