// The metrics listener of a build without it: Debian's prometheus-cpp is
// built against libstdc++, so a libc++ build cannot link it.
#include "server/ops/metrics_server.h"

namespace natter::server {

class MetricsServer::Http {};

std::expected<std::unique_ptr<MetricsServer>, std::string> MetricsServer::start(
    const std::string& /*endpoint*/, const std::vector<Network>& /*allow*/,
    const Sources& /*sources*/, UniqueFd /*handed*/) {
  return std::unexpected(std::string(
      "--metrics is not built into this natter-server (a build against libc++ cannot link "
      "prometheus-cpp)"));
}

void MetricsServer::hand_over(std::chrono::milliseconds /*limit*/) {}

MetricsServer::~MetricsServer() = default;

}  // namespace natter::server
