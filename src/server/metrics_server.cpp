// /metrics and /healthz on civetweb.
#include "server/metrics_server.h"

#include <CivetServer.h>
#include <netinet/in.h>

#include <cstring>

#include "common/endpoint.h"

namespace natter::server {
namespace {

// Each request runs on a civetweb thread: the peer is checked first, then the handler either
// renders the counters as text or turns two of them into a health verdict, and both answer through
// respond(). One Handler class serves both paths, told apart by a flag. start() fills in the owner
// and builds the handlers before the HTTP server, because they read the owner by reference for
// each request. Destruction closes the server first, while handlers and sources still exist.
void respond(mg_connection* conn, int status, const char* reason, const std::string& body) {
  mg_printf(conn,
            "HTTP/1.1 %d %s\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
            "Content-Length: %zu\r\nConnection: close\r\n\r\n",
            status, reason, body.size());
  mg_write(conn, body.data(), body.size());
}

}  // namespace

struct MetricsServer::Http {
  explicit Http(const std::vector<std::string>& options) : server(options) {}
  CivetServer server;  // started by its constructor, which throws on failure
};

class MetricsServer::Handler final : public CivetHandler {
 public:
  Handler(const MetricsServer& owner, bool health) : owner_(owner), health_(health) {}

  // True tells civetweb that the request has been answered, so a refusal returns it too.
  bool handleGet(CivetServer* /*server*/, mg_connection* conn) override {
    if (!allowed_peer(conn)) {
      respond(conn, 403, "Forbidden", "not allowed\n");
      return true;
    }
    const Sources& from = owner_.sources_;
    if (!health_) {
      // A null log is accepted and leaves the counts as LogCounts initialises them; `main` has no
      // such check and must be set.
      LogCounts counts;
      if (from.log != nullptr) {
        const auto [suppressed, dropped] = from.log->counts();
        counts = {suppressed, dropped};
      }
      respond(conn, 200, "OK", metrics_text(*from.main, from.loops, counts, NATTER_VERSION));
      return true;
    }
    const MainCounters& main = *from.main;
    std::string why;
    // Stopping is asked first, so it is the reason given even when the store is down too. Relaxed
    // loads are enough: each flag is judged alone and guards no other data.
    if (main.stopping.load(std::memory_order_relaxed) != 0) {
      why = "stopping";
    } else if (main.store_up.load(std::memory_order_relaxed) == 0) {
      why = "the store does not take posts";
    }
    if (why.empty()) {
      respond(conn, 200, "OK", "ok\n");
    } else {
      respond(conn, 503, "Service Unavailable", why + "\n");
    }
    return true;
  }

 private:
  bool allowed_peer(mg_connection* conn) const {
    const mg_request_info* info = mg_get_request_info(conn);
    if (info == nullptr) return false;
    sockaddr_storage peer{};
    // civetweb gives the peer as text, so the address is rebuilt for allowed(), with the port left
    // at 0. Text that parses as neither family is refused.
    if (auto v4 = parse_ipv4(info->remote_addr)) {
      auto& in = reinterpret_cast<sockaddr_in&>(peer);
      in.sin_family = AF_INET;
      in.sin_addr = *v4;
    } else if (auto v6 = parse_ipv6(info->remote_addr)) {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(peer);
      in6.sin6_family = AF_INET6;
      in6.sin6_addr = *v6;
    } else {
      return false;
    }
    return allowed(owner_.allow_, peer);
  }

  const MetricsServer& owner_;
  bool health_;
};

std::expected<std::unique_ptr<MetricsServer>, std::string> MetricsServer::start(
    const std::string& endpoint, const std::vector<Network>& allow, const Sources& sources) {
  const auto address = parse_socket_address(endpoint);
  if (!address) return std::unexpected("--metrics takes a numeric HOST:PORT: " + endpoint);
  std::unique_ptr<MetricsServer> server(new MetricsServer());
  server->allow_ = allow;
  server->sources_ = sources;
  server->address_ = format_socket_address(*address);
  server->metrics_ = std::make_unique<Handler>(*server, false);
  server->health_ = std::make_unique<Handler>(*server, true);
  try {
    // The list alternates option names and values. If the constructor throws, `http_` stays null,
    // which the destructor must allow for as the half-built server is destroyed on return.
    server->http_ = std::make_unique<Http>(std::vector<std::string>{
        "listening_ports", server->address_, "num_threads", "2", "enable_keep_alive", "no"});
  } catch (const std::exception& error) {
    return std::unexpected("cannot serve metrics on " + server->address_ + ": " + error.what());
  }
  // civetweb keeps only pointers to the handlers, so they must live until close().
  server->http_->server.addHandler("/metrics", *server->metrics_);
  server->http_->server.addHandler("/healthz", *server->health_);
  return server;
}

MetricsServer::~MetricsServer() {
  if (http_) http_->server.close();  // joins civetweb's threads: nothing reads after this
}

}  // namespace natter::server
