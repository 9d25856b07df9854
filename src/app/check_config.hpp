#pragma once
// -check-config: loads the configuration file with its environment overrides and runs the
// checks start-up runs, without opening the database or a socket. Meant for operators and for
// package scripts before a restart.
#include <cstdio>
#include <string>

namespace korvane::app {

// Prints "configuration ok" (standard output) or one line per problem (standard error, each
// naming the setting); returns the exit status, 0 when the server would accept the
// configuration and 1 otherwise.
int CheckConfig(const std::string& config_path, std::FILE* out, std::FILE* err);

}  // namespace korvane::app
