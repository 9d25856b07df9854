/*
 * Formats log entries as JSON lines or tab-separated console text and hands each line to a Sink,
 * by default one writing to a file descriptor. The process logger is a pointer stored atomically
 * after its owner joins a vector that keeps every installed logger alive, so L returns a reference
 * without locking and installs a JSON logger on standard error if none exists yet. Log filters by
 * level, attaches a stack from error upward, encodes and writes; With derives a logger sharing the
 * sink.
 */
#include "logger/logger.hpp"

#include <boost/json/serialize.hpp>
#include <boost/stacktrace.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <sstream>

#include <unistd.h>

namespace korvane::logger {
namespace {

class FileSink final : public Sink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  // Loops because write may take fewer bytes than asked; an error or zero return abandons the rest
  // of the line. The mutex keeps concurrent lines on this sink from interleaving.
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n <= 0) return;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  void Flush() override { ::fsync(fd_); }

 private:
  int fd_;
  std::mutex mu_;
};

std::string NowISO8601() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::system_clock::to_time_t(now);
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  char zone[8];
  std::strftime(zone, sizeof zone, "%z", &tm);
  char out[64];
  // Gives local time like ...T10:15:30.042+0200: time to the second, the millisecond remainder as
  // three digits, then the numeric zone offset.
  std::snprintf(out, sizeof out, "%s.%03d%s", date, static_cast<int>(ms), zone);
  return out;
}

std::string CurrentStack() {
  std::ostringstream os;
  // Skip the logger's own frames.
  os << boost::stacktrace::stacktrace(3, 64);
  return os.str();
}

// Installed loggers are immutable and never freed (there are only a handful per process), so
// readers take the current one with a single atomic load and may keep the reference.
std::mutex g_mu;
std::vector<std::unique_ptr<const Logger>> g_installed;
std::atomic<const Logger*> g_current{nullptr};

// The release store pairs with the acquire loads in L, so a reader sees a fully built logger. The
// reference stays valid because the vector moves only the owning pointers, never the loggers they
// point to.
const Logger& Install(std::unique_ptr<const Logger> logger) {
  std::lock_guard lock(g_mu);
  g_installed.push_back(std::move(logger));
  g_current.store(g_installed.back().get(), std::memory_order_release);
  return *g_installed.back();
}

}  // namespace

// Matching is exact after lowercasing, so "WARNING" or " warn" fall back to info.
Level ParseLevel(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "debug") return Level::debug;
  if (lower == "info") return Level::info;
  if (lower == "warn") return Level::warn;
  if (lower == "error") return Level::error;
  if (lower == "dpanic") return Level::dpanic;
  if (lower == "panic") return Level::panic;
  if (lower == "fatal") return Level::fatal;
  return Level::info;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::debug:
      return "debug";
    case Level::info:
      return "info";
    case Level::warn:
      return "warn";
    case Level::error:
      return "error";
    case Level::dpanic:
      return "dpanic";
    case Level::panic:
      return "panic";
    case Level::fatal:
      return "fatal";
  }
  return "info";
}

std::string ShortCaller(const std::source_location& loc) {
  std::string_view path = loc.file_name();
  auto last = path.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    auto prev = path.rfind('/', last - 1);
    if (prev != std::string_view::npos) path = path.substr(prev + 1);
  }
  return std::string(path) + ":" + std::to_string(loc.line());
}

Logger::Logger(Level level, Format format, std::shared_ptr<Sink> sink, Fields context)
    : level_(level), format_(format), sink_(std::move(sink)), context_(std::move(context)) {}

std::string Logger::Encode(Level level, std::string_view msg, const Fields& fields,
                           std::source_location loc, std::string_view stacktrace) const {
  if (format_ == Format::console) {
    // time \t level \t caller \t msg [\t {fields}] [\n stacktrace]
    std::string line = NowISO8601();
    line += '\t';
    line += LevelName(level);
    line += '\t';
    line += ShortCaller(loc);
    line += '\t';
    line += msg;
    if (!context_.empty() || !fields.empty()) {
      boost::json::object obj;
      for (const auto& f : context_) obj[f.key] = f.value;
      for (const auto& f : fields) obj[f.key] = f.value;
      line += '\t';
      line += boost::json::serialize(obj);
    }
    if (!stacktrace.empty()) {
      line += '\n';
      line += stacktrace;
    }
    line += '\n';
    return line;
  }
  // Context fields, then call fields, are assigned after the fixed keys, so a same-named key
  // replaces the earlier value: a field named msg overwrites the message and a call field
  // overrides a context field.
  boost::json::object obj;
  obj["level"] = LevelName(level);
  obj["time"] = NowISO8601();
  obj["caller"] = ShortCaller(loc);
  obj["msg"] = msg;
  for (const auto& f : context_) obj[f.key] = f.value;
  for (const auto& f : fields) obj[f.key] = f.value;
  if (!stacktrace.empty()) obj["stacktrace"] = stacktrace;
  std::string line = boost::json::serialize(obj);
  line += '\n';
  return line;
}

void Logger::Log(Level level, std::string_view msg, Fields fields, std::source_location loc) const {
  if (!Enabled(level)) return;
  // Log(Level::fatal, ...) writes an entry with a stack but does not exit; only Fatal ends the
  // process.
  std::string stack = level >= Level::error ? CurrentStack() : std::string();
  sink_->Write(Encode(level, msg, fields, loc, stack));
}

// Skips Enabled, so the entry is written at any configured level. The flushes must precede _Exit,
// which runs no destructors, atexit handlers or stdio flushing.
void Logger::Fatal(std::string_view msg, Fields fields, std::source_location loc) const {
  sink_->Write(Encode(Level::fatal, msg, fields, loc, CurrentStack()));
  sink_->Flush();
  std::fflush(nullptr);
  std::_Exit(1);
}

Logger Logger::With(Fields fields) const {
  Fields merged = context_;
  for (auto& f : fields) merged.push_back(std::move(f));
  return Logger(level_, format_, sink_, std::move(merged));
}

void Logger::Sync() const { sink_->Flush(); }

void InitWithSink(std::string_view level, std::string_view format, std::shared_ptr<Sink> sink) {
  Install(std::make_unique<const Logger>(
      ParseLevel(level), format == "console" ? Format::console : Format::json, std::move(sink)));
}

void Init(std::string_view level, std::string_view format) {
  InitWithSink(level, format, std::make_shared<FileSink>(STDOUT_FILENO));
}

const Logger& L() {
  if (const Logger* current = g_current.load(std::memory_order_acquire)) return *current;
  {
    std::lock_guard lock(g_mu);
    // Rechecks under g_mu, which Install holds while publishing, in case another thread installed
    // a logger since the first load.
    if (const Logger* current = g_current.load(std::memory_order_acquire)) return *current;
  }
  // Before Init: JSON lines on standard error at info level.
  return Install(std::make_unique<const Logger>(Level::info, Format::json,
                                                std::make_shared<FileSink>(STDERR_FILENO)));
}

void Sync() { L().Sync(); }

}  // namespace korvane::logger
