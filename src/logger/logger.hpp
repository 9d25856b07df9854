#pragma once
// The process-wide structured logger: JSON lines (or a tab-separated console format) on standard
// output with the keys time, level, msg, caller and stacktrace. Our own rather than a library's
// because the exact keys, caller form and fatal behaviour are part of the product's contract.
#include <boost/json/value.hpp>

#include <initializer_list>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::logger {

enum class Level { debug = -1, info = 0, warn = 1, error = 2, dpanic = 3, panic = 4, fatal = 5 };

// Parses "debug" ... "fatal" (upper case accepted); anything else is info.
Level ParseLevel(std::string_view text);
std::string_view LevelName(Level level);

struct Field {
  std::string key;
  boost::json::value value;

  template <class T>
  Field(std::string k, T&& v) : key(std::move(k)), value(ToJson(std::forward<T>(v))) {}

 private:
  template <class T>
  static boost::json::value ToJson(T&& v) {
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, std::string_view>) {
      return boost::json::value(boost::json::string(v.data(), v.size()));
    } else if constexpr (std::is_same_v<D, boost::json::value>) {
      return v;
    } else {
      return boost::json::value(std::forward<T>(v));
    }
  }
};

using Fields = std::vector<Field>;

enum class Format { json, console };

// The output sink; tests swap it to capture lines.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
  virtual void Flush() = 0;
};

class Logger {
 public:
  Logger(Level level, Format format, std::shared_ptr<Sink> sink, Fields context = {});

  bool Enabled(Level level) const { return level >= level_; }
  Level level() const { return level_; }

  void Debug(std::string_view msg, Fields fields = {},
             std::source_location loc = std::source_location::current()) const {
    Log(Level::debug, msg, std::move(fields), loc);
  }
  void Info(std::string_view msg, Fields fields = {},
            std::source_location loc = std::source_location::current()) const {
    Log(Level::info, msg, std::move(fields), loc);
  }
  void Warn(std::string_view msg, Fields fields = {},
            std::source_location loc = std::source_location::current()) const {
    Log(Level::warn, msg, std::move(fields), loc);
  }
  void Error(std::string_view msg, Fields fields = {},
             std::source_location loc = std::source_location::current()) const {
    Log(Level::error, msg, std::move(fields), loc);
  }
  // Writes the entry, flushes and ends the process with status 1.
  [[noreturn]] void Fatal(std::string_view msg, Fields fields = {},
                          std::source_location loc = std::source_location::current()) const;

  void Log(Level level, std::string_view msg, Fields fields, std::source_location loc) const;

  // A child logger that adds `fields` to every entry.
  Logger With(Fields fields) const;

  void Sync() const;

  // Formats one entry without writing it (exposed for tests of the encoders).
  std::string Encode(Level level, std::string_view msg, const Fields& fields,
                     std::source_location loc, std::string_view stacktrace) const;

 private:
  Level level_;
  Format format_;
  std::shared_ptr<Sink> sink_;
  Fields context_;
};

// Builds and installs the process logger writing to standard output.
void Init(std::string_view level, std::string_view format);
// Installs a logger writing to `sink` (tests).
void InitWithSink(std::string_view level, std::string_view format, std::shared_ptr<Sink> sink);
// The process logger; before Init, a default JSON logger on standard error at info level.
const Logger& L();
void Sync();

// "dir/file.cpp:123" from a source location.
std::string ShortCaller(const std::source_location& loc);

}  // namespace korvane::logger
