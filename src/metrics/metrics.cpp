/*
 * Records request, one-time-code, lockout and notification metrics in a prometheus-cpp registry
 * and renders them in the text format. A private State owns the registry and its families; the
 * Observe and Count methods add to labelled series, and HTTP series are cached by a route, method
 * and status key under a shared lock. Readings are callbacks stored at registration and run only
 * during Scrape, which appends their families and the /proc process figures after the registry's
 * own before serializing.
 */
#include "metrics/metrics.hpp"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <unordered_map>

#include <sys/resource.h>
#include <unistd.h>

namespace korvane::metrics {
namespace {

// Methods outside this list share one label value, so a client inventing methods cannot
// create series.
std::string_view MethodLabel(std::string_view method) {
  // Comparison is exact and case-sensitive, so "get" counts as OTHER.
  static constexpr std::array<std::string_view, 7> known = {"GET",   "POST", "PUT",    "DELETE",
                                                            "PATCH", "HEAD", "OPTIONS"};
  for (auto m : known) {
    if (m == method) return m;
  }
  return "OTHER";
}

// Process figures from /proc, under the names every Prometheus client library uses.
struct ProcessFigures {
  double cpu_seconds = 0;
  double start_time = 0;
  double virtual_bytes = 0;
  double resident_bytes = 0;
  double threads = 0;
  double open_fds = 0;
  double max_fds = 0;
};

// Figures that cannot be read stay zero: an unreadable /proc/self/stat leaves no ')' to find, so
// every stat-derived value keeps its default.
ProcessFigures ReadProcess() {
  ProcessFigures p;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name (field 2) may hold spaces and parentheses; the fields after its closing
  // parenthesis start with field 3.
  if (auto close = text.rfind(')'); close != std::string::npos) {
    // Skips the ')' and the space after it, so f[0] is field 3 and field n sits at f[n - 3];
    // fields past the end read as zero.
    std::istringstream in(text.substr(close + 2));
    std::vector<std::string> f((std::istream_iterator<std::string>(in)),
                               std::istream_iterator<std::string>());
    auto field = [&](size_t n) { return n - 3 < f.size() ? std::stod(f[n - 3]) : 0.0; };
    // User plus system time in clock ticks over ticks per second: 250 + 50 ticks at 100 per second
    // give 3.0 seconds.
    p.cpu_seconds = (field(14) + field(15)) / ticks;
    p.threads = field(20);
    p.virtual_bytes = field(23);
    // Resident size is counted in pages: 1000 pages of 4096 bytes give 4,096,000 bytes; virtual
    // size is already in bytes.
    p.resident_bytes = field(24) * page;
    double boot = 0;
    std::ifstream sys("/proc/stat");
    for (std::string line; std::getline(sys, line);) {
      if (line.rfind("btime ", 0) == 0) boot = std::stod(line.substr(6));
    }
    // The process start in ticks after boot, added to the boot time in epoch seconds; without a
    // btime line boot stays zero and the result is only the offset from boot.
    p.start_time = boot + field(22) / ticks;
  }
  std::error_code ec;
  // Counts the entries of /proc/self/fd, including the descriptor the iterator holds on that
  // directory; an error ends the count at what was seen so far.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++p.open_fds;
  }
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) p.max_fds = static_cast<double>(lim.rlim_cur);
  return p;
}

// From a millisecond (a cached answer) to ten seconds (a slow mail server or LDAP bind).
const prometheus::Histogram::BucketBoundaries& LatencyBuckets() {
  // Thirteen upper bounds in seconds; prometheus-cpp adds the +Inf bucket itself.
  static const prometheus::Histogram::BucketBoundaries buckets = {
      0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return buckets;
}

// Builds a family by hand for readings and process figures: each (label value, figure) pair
// becomes one sample, labelled only when the label name is non-empty, with the figure stored as
// counter or gauge by kind.
prometheus::MetricFamily Family(std::string name, std::string help, Metrics::Kind kind,
                                const std::string& label, const Metrics::Labelled& values) {
  prometheus::MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = kind == Metrics::Kind::counter ? prometheus::MetricType::Counter
                                          : prometheus::MetricType::Gauge;
  for (const auto& [label_value, value] : values) {
    prometheus::ClientMetric m;
    if (!label.empty()) m.label.push_back({label, label_value});
    if (kind == Metrics::Kind::counter) {
      m.counter.value = value;
    } else {
      m.gauge.value = value;
    }
    f.metric.push_back(std::move(m));
  }
  return f;
}

prometheus::MetricFamily Single(std::string name, std::string help, Metrics::Kind kind,
                                double value) {
  return Family(std::move(name), std::move(help), kind, "", {{"", value}});
}

}  // namespace

// The registry must be declared first: the families below register on it in their initializers,
// which run in declaration order, and keep references into it that last as long as State.
struct Metrics::State {
  prometheus::Registry registry;
  prometheus::Family<prometheus::Counter>& requests =
      prometheus::BuildCounter()
          .Name("korvane_http_requests_total")
          .Help("HTTP requests answered, by route pattern, method and status code.")
          .Register(registry);
  prometheus::Family<prometheus::Histogram>& latency =
      prometheus::BuildHistogram()
          .Name("korvane_http_request_duration_seconds")
          .Help("Time spent handling HTTP requests, by route pattern and method.")
          .Register(registry);
  prometheus::Family<prometheus::Counter>& radius =
      prometheus::BuildCounter()
          .Name("korvane_radius_requests_total")
          .Help(
              "RADIUS requests decided, by request code and outcome (the reply's code or "
              "dropped).")
          .Register(registry);
  prometheus::Family<prometheus::Histogram>& radius_latency =
      prometheus::BuildHistogram()
          .Name("korvane_radius_request_duration_seconds")
          .Help("Time spent deciding RADIUS requests, by request code.")
          .Register(registry);
  prometheus::Family<prometheus::Counter>& totp =
      prometheus::BuildCounter()
          .Name("korvane_totp_checks_total")
          .Help("One-time-code checks, by channel and outcome.")
          .Register(registry);
  prometheus::Counter& lockouts = prometheus::BuildCounter()
                                      .Name("korvane_lockouts_total")
                                      .Help("Accounts locked after repeated wrong codes.")
                                      .Register(registry)
                                      .Add({});
  prometheus::Family<prometheus::Counter>& sends =
      prometheus::BuildCounter()
          .Name("korvane_notifications_total")
          .Help("Messages handed to the mail server or SMS gateway, by medium and outcome.")
          .Register(registry);

  // The series of each (route, method, status) seen, so that a request finds its counter and
  // histogram with one lookup under a shared lock instead of building label maps each time.
  struct HTTPSeries {
    // Pointers to metrics owned by the families; nothing here removes a series, so they stay valid
    // for the life of State and are used without holding http_mu.
    prometheus::Counter* requests = nullptr;
    prometheus::Histogram* latency = nullptr;
  };
  // Transparent hashing with std::equal_to<> lets find take a string_view of the thread-local key
  // without building another string.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
  };
  std::shared_mutex http_mu;
  std::unordered_map<std::string, HTTPSeries, KeyHash, std::equal_to<>> http_series;

  struct Reading {
    std::string name, help;
    Kind kind;
    std::string label;
    std::function<Labelled()> read;
  };
  mutable std::mutex mu;
  std::vector<Reading> readings;
};

Metrics::Metrics() : state_(std::make_unique<State>()) {}
Metrics::~Metrics() = default;

// Joins route, method and status with newlines into one key, such as /users/{id}, GET and 404 on
// three lines, then finds or creates its pair of series.
void Metrics::ObserveHTTP(std::string_view route, std::string_view method, int status,
                          double seconds) {
  // Unmatched requests share one label value: their raw path may carry anything.
  const std::string_view route_label = route.empty() ? std::string_view("unmatched") : route;
  const std::string_view method_label = MethodLabel(method);
  // Thread-local so each thread reuses one buffer and the key costs no allocation once it has
  // grown.
  thread_local std::string key;
  key.assign(route_label);
  key.push_back('\n');
  key.append(method_label);
  key.push_back('\n');
  char digits[12];
  key.append(digits, std::to_chars(digits, digits + sizeof digits, status).ptr);

  State::HTTPSeries series;
  {
    std::shared_lock lock(state_->http_mu);
    if (auto it = state_->http_series.find(std::string_view(key));
        it != state_->http_series.end()) {
      series = it->second;
    }
  }
  // On a miss, try_emplace under the exclusive lock reuses an entry another thread added between
  // the two locks, so Add runs once per key.
  if (series.requests == nullptr) {
    std::unique_lock lock(state_->http_mu);
    auto [it, added] = state_->http_series.try_emplace(key);
    if (added) {
      const std::string r(route_label), m(method_label);
      it->second.requests =
          &state_->requests.Add({{"route", r}, {"method", m}, {"status", std::to_string(status)}});
      // The histogram is labelled by route and method only; Add returns the existing histogram for
      // labels it already has, so keys differing only in status share one.
      it->second.latency = &state_->latency.Add({{"route", r}, {"method", m}}, LatencyBuckets());
    }
    series = it->second;
  }
  series.requests->Increment();
  series.latency->Observe(seconds);
}

// Unlike ObserveHTTP this has no cache: each Add builds label maps and looks up or creates the
// series.
void Metrics::ObserveRADIUS(std::string_view code, std::string_view outcome, double seconds) {
  state_->radius.Add({{"code", std::string(code)}, {"outcome", std::string(outcome)}}).Increment();
  state_->radius_latency.Add({{"code", std::string(code)}}, LatencyBuckets()).Observe(seconds);
}

void Metrics::CountTOTPCheck(std::string_view channel, std::string_view outcome) {
  state_->totp.Add({{"channel", std::string(channel)}, {"outcome", std::string(outcome)}})
      .Increment();
}

void Metrics::CountLockout() { state_->lockouts.Increment(); }

void Metrics::CountSend(std::string_view medium, bool delivered) {
  state_->sends.Add({{"medium", std::string(medium)}, {"outcome", delivered ? "sent" : "failed"}})
      .Increment();
}

// Wraps the scalar callback as a labelled one returning a single pair; the empty label name makes
// Family emit it without a label.
void Metrics::AddReading(std::string name, std::string help, Kind kind,
                         std::function<double()> read) {
  AddLabelledReading(std::move(name), std::move(help), kind, "", [read = std::move(read)] {
    return Labelled{{"", read()}};
  });
}

// Readings are kept for the object's life and scraped in registration order; names are not checked
// for duplicates.
void Metrics::AddLabelledReading(std::string name, std::string help, Kind kind, std::string label,
                                 std::function<Labelled()> read) {
  std::lock_guard lock(state_->mu);
  state_->readings.push_back(
      {std::move(name), std::move(help), kind, std::move(label), std::move(read)});
}

std::string Metrics::Scrape() const {
  auto families = state_->registry.Collect();
  {
    // Callbacks run while mu is held, so concurrent scrapes take turns, and a callback that
    // registers a reading would block on this same mutex.
    std::lock_guard lock(state_->mu);
    for (const auto& r : state_->readings) {
      families.push_back(Family(r.name, r.help, r.kind, r.label, r.read()));
    }
  }
  const ProcessFigures p = ReadProcess();
  using K = Kind;
  families.push_back(Single("process_cpu_seconds_total",
                            "Total user and system CPU time spent in seconds.", K::counter,
                            p.cpu_seconds));
  families.push_back(Single("process_start_time_seconds",
                            "Start time of the process since unix epoch in seconds.", K::gauge,
                            p.start_time));
  families.push_back(Single("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                            K::gauge, p.virtual_bytes));
  families.push_back(Single("process_resident_memory_bytes", "Resident memory size in bytes.",
                            K::gauge, p.resident_bytes));
  families.push_back(
      Single("process_threads", "Number of OS threads in the process.", K::gauge, p.threads));
  families.push_back(
      Single("process_open_fds", "Number of open file descriptors.", K::gauge, p.open_fds));
  families.push_back(
      Single("process_max_fds", "Maximum number of open file descriptors.", K::gauge, p.max_fds));
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace korvane::metrics
