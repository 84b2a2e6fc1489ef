// The counters' Prometheus form, through prometheus-cpp's families and text.
#include "server/ops/metrics.h"

#include <prometheus/client_metric.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <limits>

namespace natter::server {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

double read(const Count& count) {
  return static_cast<double>(count.load(std::memory_order_relaxed));
}

MetricFamily family(std::string name, std::string help, MetricType type) {
  return MetricFamily{std::move(name), std::move(help), type, {}};
}

void add(MetricFamily& to, double value, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric metric;
  metric.label = std::move(labels);
  if (to.type == MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  to.metric.push_back(std::move(metric));
}

MetricFamily histogram(std::string name, std::string help, const Latency& latency) {
  MetricFamily out = family(std::move(name), std::move(help), MetricType::Histogram);
  ClientMetric metric;
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < Latency::kBounds.size(); ++i) {
    cumulative += latency.buckets[i].load(std::memory_order_relaxed);
    metric.histogram.bucket.push_back({cumulative, Latency::kBounds[i]});
  }
  cumulative += latency.buckets.back().load(std::memory_order_relaxed);
  metric.histogram.bucket.push_back({cumulative, std::numeric_limits<double>::infinity()});
  metric.histogram.sample_count = cumulative;
  metric.histogram.sample_sum = latency.sum.load(std::memory_order_relaxed);
  out.metric.push_back(std::move(metric));
  return out;
}

}  // namespace

std::string metrics_text(const MainCounters& main, std::span<const HistoryCounters* const> loops,
                         LogCounts log, Budget budget, const std::optional<ProcessStats>& process,
                         std::string_view version) {
  std::vector<MetricFamily> families;
  auto& stored = families.emplace_back(
      family("natter_posts_stored_total", "Posts this server stored.", MetricType::Counter));
  add(stored, read(main.posts_stored));
  auto& bytes =
      families.emplace_back(family("natter_post_bytes_stored_total",
                                   "Bytes of the posts this server stored.", MetricType::Counter));
  add(bytes, read(main.post_bytes_stored));
  auto& refused = families.emplace_back(
      family("natter_posts_refused_total", "Posts refused, by cause.", MetricType::Counter));
  add(refused, read(main.refused_too_large), {{"cause", "too_large"}});
  add(refused, read(main.refused_rate), {{"cause", "rate"}});
  add(refused, read(main.refused_store), {{"cause", "store"}});
  add(refused, read(main.refused_reset), {{"cause", "reset"}});
  add(refused, read(main.refused_stop), {{"cause", "stop"}});
  add(refused, read(main.refused_banned), {{"cause", "ban"}});
  auto& accepted = families.emplace_back(
      family("natter_connections_accepted_total", "Connections let in.", MetricType::Counter));
  add(accepted, read(main.accepted));
  auto& refused_allow = families.emplace_back(
      family("natter_connections_refused_total",
             "Connections closed unserved: from outside the allowed networks, from a banned "
             "network, or from a balancer without a valid PROXY header.",
             MetricType::Counter));
  add(refused_allow, read(main.refused_allow), {{"cause", "allow"}});
  add(refused_allow, read(main.refused_proxy), {{"cause", "proxy"}});
  add(refused_allow, read(main.refused_ban), {{"cause", "ban"}});
  auto& slowed = families.emplace_back(
      family("natter_posts_slowed_total",
             "Posts that waited for --post-rate before they were read.", MetricType::Counter));
  add(slowed, read(main.posts_slowed));
  auto& waiting = families.emplace_back(
      family("natter_posts_waiting", "Posts waiting for --post-rate now.", MetricType::Gauge));
  add(waiting, read(main.posts_waiting));
  auto& pending = families.emplace_back(
      family("natter_post_bytes_pending",
             "Bytes of posts still arriving or not yet stored, which --max-pending bounds.",
             MetricType::Gauge));
  add(pending, read(main.pending_bytes));
  auto& pending_limit = families.emplace_back(
      family("natter_post_bytes_pending_limit", "--max-pending.", MetricType::Gauge));
  add(pending_limit, read(main.pending_limit));
  auto& open = families.emplace_back(
      family("natter_connections_open", "Client connections open now.", MetricType::Gauge));
  add(open, static_cast<double>(budget.open));
  auto& limit = families.emplace_back(
      family("natter_connections_limit",
             "Client connections the descriptor limit leaves room for; past it, clients are "
             "evicted.",
             MetricType::Gauge));
  add(limit, static_cast<double>(budget.limit));
  double stalled = read(main.stalled);
  double answered = 0;
  double answered_held = 0;
  double held = 0;
  for (const HistoryCounters* loop : loops) {
    stalled += read(loop->stalled);
    answered += read(loop->answered);
    answered_held += read(loop->answered_held);
    held += read(loop->held);
  }
  auto& dropped = families.emplace_back(
      family("natter_connections_dropped_total",
             "Connections dropped: stalled or too slow, or evicted when descriptors ran out.",
             MetricType::Counter));
  add(dropped, stalled, {{"cause", "stalled"}});
  add(dropped, read(main.evicted), {{"cause", "evicted"}});
  auto& answered_family = families.emplace_back(family(
      "natter_history_requests_answered_total", "History requests answered.", MetricType::Counter));
  add(answered_family, answered);
  auto& answered_held_family = families.emplace_back(
      family("natter_history_requests_held_answered_total",
             "History requests answered after being held (at a change or the end of a hold); "
             "the rest were answered at once.",
             MetricType::Counter));
  add(answered_held_family, answered_held);
  auto& held_family = families.emplace_back(
      family("natter_history_requests_held", "History requests held now.", MetricType::Gauge));
  add(held_family, held);
  auto& lines = families.emplace_back(
      family("natter_history_lines", "Lines of history kept and served.", MetricType::Gauge));
  add(lines, read(main.history_lines));
  auto& history_bytes = families.emplace_back(
      family("natter_history_bytes", "Bytes of history kept and served.", MetricType::Gauge));
  add(history_bytes, read(main.history_bytes));
  auto& up = families.emplace_back(family(
      "natter_store_up", "Whether the store takes posts (1) or not (0).", MetricType::Gauge));
  add(up, read(main.store_up));
  auto& skipped = families.emplace_back(
      family("natter_store_entries_skipped_total",
             "Entries of a shared store not shown: without a line, or longer than a post may be.",
             MetricType::Counter));
  add(skipped, read(main.store_skipped));
  families.push_back(histogram("natter_store_commit_seconds",
                               "From a post handed to the store to the store holding it.",
                               main.store_commit));
  families.push_back(histogram("natter_post_release_seconds",
                               "From a post's end to the release of the held requests it answers.",
                               main.post_release));
  auto& suppressed = families.emplace_back(
      family("natter_log_lines_suppressed_total",
             "Log lines held back by the rate limit of their cause.", MetricType::Counter));
  add(suppressed, static_cast<double>(log.suppressed));
  auto& log_dropped = families.emplace_back(
      family("natter_log_lines_dropped_total",
             "Log lines dropped because the log could not keep up.", MetricType::Counter));
  add(log_dropped, static_cast<double>(log.dropped));
  if (process) {
    auto& cpu = families.emplace_back(family("process_cpu_seconds_total",
                                             "Total user and system CPU time spent in seconds.",
                                             MetricType::Counter));
    add(cpu, process->cpu_seconds);
    auto& resident = families.emplace_back(family(
        "process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge));
    add(resident, static_cast<double>(process->resident_bytes));
    auto& virtual_memory = families.emplace_back(
        family("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge));
    add(virtual_memory, static_cast<double>(process->virtual_bytes));
    auto& fds = families.emplace_back(
        family("process_open_fds", "Number of open file descriptors.", MetricType::Gauge));
    add(fds, static_cast<double>(process->open_fds));
    auto& max_fds = families.emplace_back(
        family("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge));
    add(max_fds, static_cast<double>(process->max_fds));
    auto& start = families.emplace_back(
        family("process_start_time_seconds",
               "Start time of the process since unix epoch in seconds.", MetricType::Gauge));
    add(start, process->start_time_seconds);
  }
  auto& build = families.emplace_back(
      family("natter_build_info", "The version of this server.", MetricType::Gauge));
  add(build, 1, {{"version", std::string(version)}});
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace natter::server
