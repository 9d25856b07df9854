#pragma once
#include <string>

namespace korvane::version {

inline constexpr const char* Version = "1.2.0";

// Name of the environment variable that points at the development workspace, whose `version`
// file is the last candidate.
inline constexpr const char* WorkspaceEnv = "KORVANE_WORKSPACE";

// The trimmed text of the first version file found (version, ../version, ../../version,
// $KORVANE_WORKSPACE/version), or Version when none exists or it is empty.
std::string GetVersion();

// Writes "Korvane Server v<version>\n" to standard output.
void PrintVersion();

}  // namespace korvane::version
