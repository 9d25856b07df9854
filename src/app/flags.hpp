#pragma once
// Command-line flags in the single-dash style: -name, -name=value or -name value; "--" works as
// well. Parsing stops at the first argument that is not a flag.
#include <optional>
#include <string>
#include <vector>

namespace korvane::app {

struct Flags {
  std::string config = "configs/server.yaml";
  bool service = false;
  bool version = false;
  bool check_config = false;  // validate the configuration and exit, without a database
};

struct FlagResult {
  enum class Outcome { run, help, error } outcome = Outcome::run;
  Flags flags;
  std::string error;  // for Outcome::error, e.g. "flag provided but not defined: -x"
};

FlagResult ParseFlags(const std::vector<std::string>& args);
std::string Usage(const std::string& program);

}  // namespace korvane::app
