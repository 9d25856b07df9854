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
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  char zone[8];
  std::strftime(zone, sizeof zone, "%z", &tm);
  char out[64];
  std::snprintf(out, sizeof out, "%s.%03d%s", date, static_cast<int>(ms), zone);
  return out;
}

std::string CurrentStack() {
  std::ostringstream os;
  // Skip the logger's own frames.
  os << boost::stacktrace::stacktrace(3, 64);
  return os.str();
}

std::mutex g_mu;
std::shared_ptr<const Logger> g_logger;

}  // namespace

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
    case Level::debug: return "debug";
    case Level::info: return "info";
    case Level::warn: return "warn";
    case Level::error: return "error";
    case Level::dpanic: return "dpanic";
    case Level::panic: return "panic";
    case Level::fatal: return "fatal";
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
  std::string stack = level >= Level::error ? CurrentStack() : std::string();
  sink_->Write(Encode(level, msg, fields, loc, stack));
}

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
  auto logger = std::make_shared<const Logger>(ParseLevel(level),
                                               format == "console" ? Format::console : Format::json,
                                               std::move(sink));
  std::lock_guard lock(g_mu);
  g_logger = std::move(logger);
}

void Init(std::string_view level, std::string_view format) {
  InitWithSink(level, format, std::make_shared<FileSink>(STDOUT_FILENO));
}

const Logger& L() {
  std::lock_guard lock(g_mu);
  if (!g_logger) {
    g_logger = std::make_shared<const Logger>(Level::info, Format::json,
                                              std::make_shared<FileSink>(STDERR_FILENO));
  }
  // Loggers are immutable and replaced only during start-up; keep every installed logger alive
  // so references handed out earlier stay valid.
  static std::vector<std::shared_ptr<const Logger>> keep;
  if (keep.empty() || keep.back() != g_logger) keep.push_back(g_logger);
  return *g_logger;
}

void Sync() { L().Sync(); }

}  // namespace korvane::logger
