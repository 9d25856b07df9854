#pragma once
// The first-start setup wizard: when the configured database cannot be reached and a person is
// at the terminal, it asks for PostgreSQL superuser credentials, creates a dedicated role (with
// a generated password) and database, the tables, the initial data and the first super
// administrator, connects the process to the new database and saves the new connection settings
// into the configuration file. It talks Chinese only.
//
// Safety rules it keeps: the role's password reaches the server only as a SCRAM verifier made
// on this side; names are checked and quoted as identifiers; every other value is a bound
// parameter; it never drops a role or database.
#include "config/config.hpp"
#include "database/wizard_console.hpp"
#include "utils/error.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace korvane::database {

enum class WizardOutcome {
  // Role, database, tables and first administrator exist; Handle() is connected to the new
  // database and the settings passed in hold the new connection.
  completed,
  // The operator cancelled at a question; start-up ends with status 0.
  declined,
  // Standard input is not a terminal: the wizard did not start.
  no_terminal,
};

// Start-up entry: runs the dialogue on standard input and output when standard input is a
// terminal. `interrupted` is asked while the dialogue waits (the process's stop request); when
// it turns true the terminal is restored and an error is returned before anything more is
// created, and the configuration file is not touched. A failed creation step is an error too.
Result<WizardOutcome> RunSetupWizard(config::DatabaseConfig& db, const std::string& config_path,
                                     std::function<bool()> interrupted);

// The dialogue on a given console; `db` gives the defaults and receives the result.
Result<WizardOutcome> RunSetupDialogue(WizardConsole& console, config::DatabaseConfig& db,
                                       const std::string& config_path);

// A letter or underscore, then letters, digits or underscores; at most 63 bytes (ASCII).
bool IsValidIdentifier(std::string_view name);
// The first two characters and 32 "•" (8 "•" for four characters or fewer).
std::string MaskPassword(std::string_view password);

// Why a superuser connection failed, as the dialogue explains it.
enum class ConnectProblem {
  unreachable,
  wrong_password,
  unknown_role,
  refused_by_rules,
  unknown_host,
  other
};
// `sqlstate` is the server's error code ("" when the failure happened before the server
// answered); `host_resolved` is false when the host name did not resolve.
ConnectProblem ClassifyConnectFailure(std::string_view sqlstate, std::string_view message,
                                      bool host_resolved);
// The SQLSTATE in a libpq error message written with verbose error verbosity
// ("... FATAL:  28P01: password authentication failed ..."), or "".
std::string SqlStateOf(std::string_view verbose_message);

}  // namespace korvane::database
