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

// Builds the text of one scrape: metrics_text() adds up the history loops' counters, lays out a
// table with one row a series, and turns each row into a family, through family() and add() or,
// for a latency, through histogram(), before the library's serializer prints them. Counters are
// read one at a time without a lock while their loops go on writing, so two values of one scrape
// may stem from slightly different moments. The log's counts, the budget and the process figures
// arrive as plain values, read by the caller.
double read(const Count& count) {
  return static_cast<double>(count.load(std::memory_order_relaxed));
}

// Starts a family without samples; add() or histogram() fills its last member.
MetricFamily family(std::string name, std::string help, MetricType type) {
  return MetricFamily{std::move(name), std::move(help), type, {}};
}

// The family's type decides which field of the metric is set, because the serializer reads only
// the field that belongs to that type. Whatever is not a counter is stored as a gauge, so
// histograms must go through histogram() instead.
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

// Latency counts each observation in one bucket, while Prometheus wants each bucket to include all
// the smaller ones, hence the running total. With 3, 0 and 2 observations in the first three
// buckets, the output says 3 up to 0.0005 s, 3 up to 0.001 s and 5 up to 0.002 s.
MetricFamily histogram(std::string name, std::string help, const Latency& latency) {
  MetricFamily out = family(std::move(name), std::move(help), MetricType::Histogram);
  ClientMetric metric;
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < Latency::kBounds.size(); ++i) {
    cumulative += latency.buckets[i].load(std::memory_order_relaxed);
    metric.histogram.bucket.push_back({cumulative, Latency::kBounds[i]});
  }
  // `buckets` has one slot more than `kBounds`, for what exceeds the largest bound of 2.5 s. The
  // loop above stops before it, since it has no bound to index.
  cumulative += latency.buckets.back().load(std::memory_order_relaxed);
  metric.histogram.bucket.push_back({cumulative, std::numeric_limits<double>::infinity()});
  // The total comes from the buckets just read and not from `latency.count`: observe() may run
  // meanwhile and bumps them separately, and the sample count has to equal the +Inf bucket. The
  // sum can still be an observation apart from it.
  metric.histogram.sample_count = cumulative;
  metric.histogram.sample_sum = latency.sum.load(std::memory_order_relaxed);
  out.metric.push_back(std::move(metric));
  return out;
}

}  // namespace

std::string metrics_text(const MainCounters& main, std::span<const HistoryCounters* const> loops,
                         LogCounts log, Budget budget, const std::optional<ProcessStats>& process,
                         std::string_view version) {
  // Both the main loop and the history loops count stalled connections, so this sum starts from
  // the main loop's; the three below exist in the history loops alone and start from zero.
  double stalled = read(main.stalled);
  double answered = 0;
  double answered_held = 0;
  double held = 0;
  for (const HistoryCounters* loop : loops) {
    stalled += read(loop->stalled);
    answered += read(loop->answered);
    answered_held += read(loop->answered_held);
    // `held` is a gauge in each loop, and the sum is the number of requests held across all of
    // them.
    held += read(loop->held);
  }
  // One series a row, in the order they are shown: its name, its help, its
  // type, and its samples (a value and its labels), or the latency it
  // shows as a histogram.
  struct Sample {
    double value;
    std::vector<ClientMetric::Label> labels = {};
  };
  // A row uses either `samples` or `latency`. A histogram row gives empty samples only to reach
  // the pointer, which refers into `main` and so is good for the length of this call.
  struct Series {
    const char* name;
    const char* help;
    MetricType type;
    std::vector<Sample> samples = {};
    const Latency* latency = nullptr;
  };
  using enum MetricType;
  // The braces nest as the samples, one sample, its labels and one label. Posts refused for two
  // causes are thus two samples under one name, told apart by `cause`, and adding them up gives
  // the total. A row's type must suit its value: Counter for what only grows, Gauge for what may
  // fall.
  std::vector<Series> table = {
      {"natter_posts_stored_total",
       "Posts this server stored.",
       Counter,
       {{read(main.posts_stored)}}},
      {"natter_post_bytes_stored_total",
       "Bytes of the posts this server stored.",
       Counter,
       {{read(main.post_bytes_stored)}}},
      {"natter_posts_refused_total",
       "Posts refused, by cause.",
       Counter,
       {{read(main.refused_too_large), {{"cause", "too_large"}}},
        {read(main.refused_rate), {{"cause", "rate"}}},
        {read(main.refused_store), {{"cause", "store"}}},
        {read(main.refused_reset), {{"cause", "reset"}}},
        {read(main.refused_stop), {{"cause", "stop"}}},
        {read(main.refused_banned), {{"cause", "ban"}}}}},
      {"natter_connections_accepted_total",
       "Connections let in.",
       Counter,
       {{read(main.accepted)}}},
      {"natter_connections_refused_total",
       "Connections closed unserved: from outside the allowed networks, from a banned "
       "network, or from a balancer without a valid PROXY header.",
       Counter,
       {{read(main.refused_allow), {{"cause", "allow"}}},
        {read(main.refused_proxy), {{"cause", "proxy"}}},
        {read(main.refused_ban), {{"cause", "ban"}}}}},
      {"natter_posts_slowed_total",
       "Posts that waited for --post-rate before they were read.",
       Counter,
       {{read(main.posts_slowed)}}},
      {"natter_posts_waiting",
       "Posts waiting for --post-rate now.",
       Gauge,
       {{read(main.posts_waiting)}}},
      {"natter_post_bytes_pending",
       "Bytes of posts still arriving or not yet stored, which --max-pending bounds.",
       Gauge,
       {{read(main.pending_bytes)}}},
      {"natter_post_bytes_pending_limit", "--max-pending.", Gauge, {{read(main.pending_limit)}}},
      {"natter_connections_open",
       "Client connections open now.",
       Gauge,
       {{static_cast<double>(budget.open)}}},
      {"natter_connections_limit",
       "Client connections the descriptor limit leaves room for; past it, clients are "
       "evicted.",
       Gauge,
       {{static_cast<double>(budget.limit)}}},
      {"natter_connections_dropped_total",
       "Connections dropped: stalled or too slow, or evicted when descriptors ran out.",
       Counter,
       {{stalled, {{"cause", "stalled"}}}, {read(main.evicted), {{"cause", "evicted"}}}}},
      {"natter_history_requests_answered_total",
       "History requests answered.",
       Counter,
       {{answered}}},
      {"natter_history_requests_held_answered_total",
       "History requests answered after being held (at a change or the end of a hold); "
       "the rest were answered at once.",
       Counter,
       {{answered_held}}},
      {"natter_history_requests_held", "History requests held now.", Gauge, {{held}}},
      {"natter_history_lines",
       "Lines of history kept and served.",
       Gauge,
       {{read(main.history_lines)}}},
      {"natter_history_bytes",
       "Bytes of history kept and served.",
       Gauge,
       {{read(main.history_bytes)}}},
      {"natter_store_up",
       "Whether the store takes posts (1) or not (0).",
       Gauge,
       {{read(main.store_up)}}},
      {"natter_store_entries_skipped_total",
       "Entries of a shared store not shown: without a line, or longer than a post may be.",
       Counter,
       {{read(main.store_skipped)}}},
      {"natter_store_commit_seconds",
       "From a post handed to the store to the store holding it.",
       Histogram,
       {},
       &main.store_commit},
      {"natter_post_release_seconds",
       "From a post's end to the release of the held requests it answers.",
       Histogram,
       {},
       &main.post_release},
      {"natter_log_lines_suppressed_total",
       "Log lines held back by the rate limit of their cause.",
       Counter,
       {{static_cast<double>(log.suppressed)}}},
      {"natter_log_lines_dropped_total",
       "Log lines dropped because the log could not keep up.",
       Counter,
       {{static_cast<double>(log.dropped)}}},
  };
  // Without process figures these rows are left out altogether, since zeros would read as real
  // measurements. The names lack the natter_ prefix because they are the ones Prometheus client
  // libraries share for any process.
  if (process) {
    table.insert(table.end(), {{"process_cpu_seconds_total",
                                "Total user and system CPU time spent in seconds.",
                                Counter,
                                {{process->cpu_seconds}}},
                               {"process_resident_memory_bytes",
                                "Resident memory size in bytes.",
                                Gauge,
                                {{static_cast<double>(process->resident_bytes)}}},
                               {"process_virtual_memory_bytes",
                                "Virtual memory size in bytes.",
                                Gauge,
                                {{static_cast<double>(process->virtual_bytes)}}},
                               {"process_open_fds",
                                "Number of open file descriptors.",
                                Gauge,
                                {{static_cast<double>(process->open_fds)}}},
                               {"process_max_fds",
                                "Maximum number of open file descriptors.",
                                Gauge,
                                {{static_cast<double>(process->max_fds)}}},
                               {"process_start_time_seconds",
                                "Start time of the process since unix epoch in seconds.",
                                Gauge,
                                {{process->start_time_seconds}}}});
  }
  // The value is a constant 1; the information is in the label, which can be joined to other
  // series in a query.
  table.push_back({"natter_build_info",
                   "The version of this server.",
                   Gauge,
                   {{1, {{"version", std::string(version)}}}}});

  std::vector<MetricFamily> families;
  families.reserve(table.size());
  for (Series& series : table) {
    // The pointer decides here, not the type, so a Histogram row without a latency would wrongly
    // take the path for plain samples.
    if (series.latency != nullptr) {
      families.push_back(histogram(series.name, series.help, *series.latency));
      continue;
    }
    // The reference is used only until the next row adds a family; the reserve above also keeps
    // the vector from moving its elements meanwhile.
    MetricFamily& out = families.emplace_back(family(series.name, series.help, series.type));
    // The labels are moved out of the table, which is why the loops take non-const references and
    // the table serves for one pass only.
    for (Sample& sample : series.samples) add(out, sample.value, std::move(sample.labels));
  }
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace natter::server
