// The kick API's HTTP/1.1 server: one asynchronous I/O thread, absolute
// deadlines per connection (a client trickling bytes gains nothing), and caps
// on open connections in all and per source at which the connection that has
// waited longest for its request is closed to make room for the new one.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <list>
#include <memory>
#include <optional>
#include <unordered_map>

#include "agentd/kick.h"
#include "logx/logx.h"

namespace agentd {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Steady = std::chrono::steady_clock;

constexpr logx::Log kLog{"agentd"};
constexpr size_t kHeaderLimit = 8 * 1024;
// Most bytes read and dropped after an answer to a request not read to its end.
constexpr size_t kMaxDrain = 8 << 20;

struct Server;

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(tcp::socket s, Server& srv, std::string peer, std::string source);
  ~Conn() { unlist(); }
  void Start() { readHeader(); }
  // Closes the connection to make room for another; its pending operations
  // end with operation_aborted and release it.
  void Evict();
  const std::string& Source() const { return source_; }

 private:
  void readHeader();
  void readBody();
  void respond();
  void finish(bool unread);
  void drain();
  void unlist();

  beast::tcp_stream stream_;
  Server& srv_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  // One byte beyond the limit tells a body that is too long.
  char body_[Kick::kMaxBody + 1];
  size_t used_ = 0;
  size_t drained_ = 0;
  int served_ = 0;
  Steady::time_point start_;
  http::response<http::string_body> res_;
  std::string peer_, source_;
  bool listed_ = true;
  std::list<Conn*>::iterator pos_;
};

// Members the connections use come first, so that they outlive the
// connections the I/O context destroys with it.
struct Server {
  ServerLimits lim;
  // Touched on the I/O thread only: open connections, the one whose current
  // request began longest ago first, and their count per source.
  std::list<Conn*> byAge;
  std::unordered_map<std::string, int> perSource;
  Kick kick;
  asio::io_context ioc{1};
  tcp::acceptor acc{ioc};
  asio::steady_timer retry{ioc};

  explicit Server(std::string_view token, const ServerLimits& l) : lim(l), kick(token) {
    lim.maxConnections = std::max(lim.maxConnections, 1);
    lim.maxPerSource = std::max(lim.maxPerSource, 1);
    lim.maxRequests = std::max(lim.maxRequests, 1);
  }

  void accept();
  void admit(tcp::socket s);
};

asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

// What connections are counted under: an IPv4 address, or the /64 of an
// IPv6 one (a single host commonly holds a whole /64).
std::string sourceOf(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_string();
  auto b = a.to_v6().to_bytes();
  std::fill(b.begin() + 8, b.end(), 0);
  return asio::ip::address_v6(b).to_string() + "/64";
}

void Server::accept() {
  acc.async_accept([this](beast::error_code ec, tcp::socket s) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly instead of spinning.
      retry.expires_after(std::chrono::milliseconds(50));
      retry.async_wait([this](beast::error_code e) {
        if (!e) accept();
      });
      return;
    }
    admit(std::move(s));
    accept();
  });
}

void Server::admit(tcp::socket s) {
  beast::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return;  // gone already
  auto addr = unmapped(ep.address());
  std::string source = sourceOf(addr);
  if (auto it = perSource.find(source); it != perSource.end() && it->second >= lim.maxPerSource) {
    auto oldest = std::find_if(byAge.begin(), byAge.end(), [&](const Conn* c) { return c->Source() == source; });
    if (oldest != byAge.end()) (*oldest)->Evict();
  } else if (static_cast<int>(byAge.size()) >= lim.maxConnections) {
    byAge.front()->Evict();
  }
  std::make_shared<Conn>(std::move(s), *this, addr.to_string(), std::move(source))->Start();
}

Conn::Conn(tcp::socket s, Server& srv, std::string peer, std::string source)
    : stream_(std::move(s)), srv_(srv), peer_(std::move(peer)), source_(std::move(source)) {
  pos_ = srv_.byAge.insert(srv_.byAge.end(), this);
  ++srv_.perSource[source_];
}

void Conn::unlist() {
  if (!listed_) return;
  listed_ = false;
  srv_.byAge.erase(pos_);
  if (auto it = srv_.perSource.find(source_); it != srv_.perSource.end() && --it->second <= 0)
    srv_.perSource.erase(it);
}

void Conn::Evict() {
  unlist();
  stream_.close();
}

void Conn::readHeader() {
  start_ = Steady::now();
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(boost::none);  // only the first kMaxBody + 1 bytes are ever read
  used_ = 0;
  stream_.expires_at(start_ + std::min(srv_.lim.header, srv_.lim.request));
  http::async_read_header(stream_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec) return;
    self->stream_.expires_at(self->start_ + self->srv_.lim.request);
    const auto& req = self->parser_->get();
    // Route before reading a body: nothing else is read for a wrong one.
    std::string_view target(req.target().data(), req.target().size());
    if (req.method_string() != "POST" || target.substr(0, target.find('?')) != "/kick") return self->respond();
    self->readBody();
  });
}

void Conn::readBody() {
  if (parser_->is_done() || used_ == sizeof body_) return respond();
  auto& b = parser_->get().body();
  b.data = body_ + used_;
  b.size = sizeof body_ - used_;
  http::async_read(stream_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec == http::error::need_buffer) ec = {};
    self->used_ = sizeof self->body_ - self->parser_->get().body().size;
    if (ec) return;
    self->readBody();
  });
}

void Conn::respond() {
  const auto& req = parser_->get();
  auto sig = req.find("X-Velto-Sign");
  std::string_view sign = sig == req.end() ? std::string_view() : std::string_view(sig->value().data(), sig->value().size());
  auto r = srv_.kick.Handle(std::string_view(req.method_string().data(), req.method_string().size()),
                            std::string_view(req.target().data(), req.target().size()),
                            std::string_view(body_, used_), sign, peer_, Kick::Clock::now());
  bool whole = parser_->is_done();
  bool keep = req.keep_alive() && whole && ++served_ < srv_.lim.maxRequests;
  // Kept alive: from its answer on it counts as the newest connection.
  if (keep && listed_) srv_.byAge.splice(srv_.byAge.end(), srv_.byAge, pos_);
  // Bytes the client sent beyond what was read: drained after the answer.
  bool unread = !whole || (!keep && buf_.size() > 0);
  res_ = {};
  res_.version(11);
  res_.result(static_cast<unsigned>(r.status));
  res_.set(http::field::content_type, "application/json");
  res_.body() = std::move(r.body);
  res_.keep_alive(keep);
  res_.prepare_payload();
  stream_.expires_after(srv_.lim.write);
  http::async_write(stream_, res_, [self = shared_from_this(), keep, unread](beast::error_code ec, size_t) {
    if (ec) return;
    if (keep) return self->readHeader();
    self->finish(unread);
  });
}

// Ends the answer with a FIN. Closing a socket with unread bytes would send a
// reset that can reach the client before it read the answer, so what it
// still sends is read and dropped (bounded in time and bytes) until it closes.
void Conn::finish(bool unread) {
  beast::error_code ignore;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignore);
  if (!unread) return;
  stream_.expires_after(srv_.lim.drain);
  drain();
}

void Conn::drain() {
  stream_.async_read_some(asio::buffer(body_), [self = shared_from_this()](beast::error_code ec, size_t n) {
    if (ec) return;  // the client closed, the deadline passed or the connection was evicted
    self->drained_ += n;
    if (self->drained_ < kMaxDrain) self->drain();
  });
}

common::Status listen(Server& s, const std::string& host, int port) {
  beast::error_code ec;
  auto addr = host.empty() ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::make_address(host, ec);
  if (ec) return common::Fail("bad address {}", host);
  tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  for (int attempt = 0; attempt < 2; ++attempt) {
    ec = {};
    s.acc.open(ep.protocol(), ec);
    if (!ec && ep.address().is_v6()) s.acc.set_option(asio::ip::v6_only(false), ec);
    if (!ec) s.acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) s.acc.bind(ep, ec);
    if (!ec) s.acc.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return common::Ok();
    beast::error_code ignore;
    s.acc.close(ignore);
    // A host without IPv6: every IPv4 address instead.
    if (!host.empty() || ec == asio::error::address_in_use) break;
    ep = tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port));
  }
  if (ec.category() == boost::system::system_category()) return common::Fail(common::ErrnoError("listen", ec.value()));
  return common::Fail(common::Error(ec.message()));
}

}  // namespace

common::Status Serve(const common::Ctx& ctx, int port, std::string_view token, const ServeOptions& opt) {
  Server s(token, opt.limits);
  if (auto st = listen(s, opt.host, port); !st) {
    kLog.Error("kick API listen :{}: {}", port, st.error());
    return st;
  }
  int bound = s.acc.local_endpoint().port();
  kLog.Info("kick API on :{}", bound);
  std::stop_callback onStop(ctx.Token(), [&s] { s.ioc.stop(); });
  if (ctx.Done()) return common::Ok();
  if (opt.onListen) asio::post(s.ioc, [&opt, bound] { opt.onListen(bound); });
  s.accept();
  try {
    s.ioc.run();
  } catch (const std::exception& e) {
    kLog.Error("kick API: {}", e.what());
  }
  return common::Ok();
}

}  // namespace agentd
