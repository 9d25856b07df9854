/*
 * Turns the server's command-line arguments into Flags and builds the usage text. ParseFlags walks
 * the arguments in order, stops at the first one that is not a flag, and returns at once on a help
 * request or an error. Arguments after that point are never examined; printing Usage is left to
 * the caller.
 */
#include "app/flags.hpp"

namespace korvane::app {
namespace {

// Bool values in the forms the flag syntax accepts.
std::optional<bool> ParseBool(const std::string& v) {
  // Only these exact spellings count; "yes" or "on" gives nullopt, which ParseFlags reports as an
  // invalid boolean value.
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False")
    return false;
  return std::nullopt;
}

}  // namespace

std::string Usage(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -check-config\n"
         "    \tvalidate the configuration and the environment overrides, then exit (0 valid, 1 "
         "not)\n"
         "  -config string\n"
         "    \t配置文件路径 (default \"configs/server.yaml\")\n"
         "  -service\n"
         "    \t以 Windows 服务模式运行\n"
         "  -version\n"
         "    \t显示版本信息\n";
}

FlagResult ParseFlags(const std::vector<std::string>& args) {
  FlagResult r;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" or any argument without a leading dash ends the flags. The result keeps the run
    // outcome, and the remaining arguments are left unread.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = (a[1] == '-') ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" ends the flags
    std::string body = a.substr(dashes);
    // Rejects forms like "---x" and "-=x".
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      r.outcome = FlagResult::Outcome::error;
      r.error = "bad flag syntax: " + a;
      return r;
    }
    std::string name = body;
    std::optional<std::string> value;
    // Splits at the first '=', so "-config=a=b" gives the name "config" and the value "a=b".
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    if (name == "h" || name == "help") {
      r.outcome = FlagResult::Outcome::help;
      return r;
    }
    if (name == "config") {
      if (!value) {
        if (i + 1 >= args.size()) {
          r.outcome = FlagResult::Outcome::error;
          r.error = "flag needs an argument: -config";
          return r;
        }
        // Takes the next argument as it is, even when it starts with a dash: "-config -version"
        // sets config to "-version".
        value = args[++i];
      }
      r.flags.config = *value;
    } else if (name == "service" || name == "version" || name == "check-config") {
      // A bare boolean flag means true. A value is read only in the "=" form, so in "-service
      // false" the word "false" ends the flags.
      bool b = true;
      if (value) {
        auto parsed = ParseBool(*value);
        if (!parsed) {
          r.outcome = FlagResult::Outcome::error;
          r.error = "invalid boolean value \"" + *value + "\" for -" + name + ": parse error";
          return r;
        }
        b = *parsed;
      }
      bool& target = name == "service"   ? r.flags.service
                     : name == "version" ? r.flags.version
                                         : r.flags.check_config;
      target = b;
    } else {
      r.outcome = FlagResult::Outcome::error;
      r.error = "flag provided but not defined: -" + name;
      return r;
    }
  }
  return r;
}

}  // namespace korvane::app
