// The trace module's internals, for its own files and its tests: the mtr
// command line, the run's time limit, a run with another program in place of
// mtr, and the pieces of the route signature.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "mtr/mtr.h"

namespace mtr {

// mtr's argument list (without the program name).
std::vector<std::string> runArgs(std::string_view target, int family, int count, const Flow& flow);
std::vector<std::string> runArgs(std::string_view target, int family, int count, std::string_view proto,
                                 std::string_view src, int port);
// The run's time limit: count * 1.5 + 40 s, whole seconds (count below 1: 10).
std::chrono::seconds runDeadline(int count);
// Run with another program in place of mtr.
common::Result<std::vector<Hop>> runProgram(const std::string& program, const common::Ctx& ctx,
                                            std::string_view target, int family, int count, const Flow& flow);
common::Result<std::vector<Hop>> runProgram(const std::string& program, const common::Ctx& ctx,
                                            std::string_view target, int family, int count, std::string_view proto,
                                            std::string_view src, int port);
// The text that Signature hashes.
std::string signatureText(const AsnDB& db, const std::vector<Hop>& hops, const std::vector<uint32_t>& asnPath);
// The hosts of the hops in order, "???" left out.
std::vector<std::string> ipsOf(const std::vector<Hop>& hops);
// The last n elements, or all of them when there are no more than n.
template <class T>
std::vector<T> lastN(const std::vector<T>& v, size_t n) {
  return v.size() <= n ? v : std::vector<T>(v.end() - static_cast<std::ptrdiff_t>(n), v.end());
}

}  // namespace mtr
