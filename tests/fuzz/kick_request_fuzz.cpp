// Kick requests over arbitrary bytes: the request is parsed with the
// server's parser settings (header limit, only the first 4096 body bytes
// taken) and handed to the handler. Besides not crashing: every answer is
// one of the table's statuses with a JSON object body, and nothing unsigned
// is ever accepted.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "agentd/kick.h"
#include "common/json.h"
#include "config/paths.h"

namespace {

namespace http = boost::beast::http;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    config::SetHome("/nonexistent/velto-fuzz");
    return true;
  }();
  (void)once;
  static agentd::Kick kick("velto_" + std::string(48, 'f'));
  http::request_parser<http::buffer_body> p;
  p.header_limit(8 * 1024);
  p.body_limit(boost::none);
  char body[agentd::Kick::kMaxBody];
  p.get().body().data = body;
  p.get().body().size = sizeof body;
  boost::beast::error_code ec;
  size_t used = p.put(boost::asio::buffer(data, size), ec);
  if (ec == http::error::need_more || ec == http::error::need_buffer) ec = {};
  if (ec || !p.is_header_done()) return 0;
  // The rest of the input as body bytes, as far as the buffer reaches.
  if (!p.is_done() && used < size) {
    (void)p.put(boost::asio::buffer(data + used, size - used), ec);
  }
  size_t bodyLen = sizeof body - p.get().body().size;
  const auto& req = p.get();
  auto sig = req.find("X-Velto-Sign");
  std::string_view sign = sig == req.end() ? std::string_view() : std::string_view(sig->value().data(), sig->value().size());
  auto r = kick.Handle(std::string_view(req.method_string().data(), req.method_string().size()),
                       std::string_view(req.target().data(), req.target().size()), std::string_view(body, bodyLen),
                       sign, "", agentd::Kick::Clock::now());
  check(r.status == 400 || r.status == 403 || r.status == 404 || (r.status == 200 && sign.size() == 64));
  auto j = common::json::Parse(r.body);
  check(j.has_value() && j->is_object() && (j->size() == 1 || r.status == 200));
  return 0;
}
