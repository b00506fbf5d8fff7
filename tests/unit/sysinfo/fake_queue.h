// Queue figures fixed by the test.
#pragma once

#include <cstdint>

#include "sysinfo/sysinfo.h"

struct FakeQueue : sysinfo::QueueStats {
  int64_t rows;
  double mb;
  FakeQueue(int64_t r, double m) : rows(r), mb(m) {}
  int64_t Rows() const override { return rows; }
  double SizeMB() const override { return mb; }
};
