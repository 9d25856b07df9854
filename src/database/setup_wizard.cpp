/*
 * Runs an interactive first-start dialogue on a terminal: it connects to PostgreSQL as a
 * superuser, creates an application role and database, builds and seeds the schema, then writes
 * the connection settings to the config file. Dialogue drives the steps in a fixed order:
 * ConnectSuperUser, the name and password questions, Confirm, Initialise, SaveConfiguration. It
 * talks to the server through libpq directly, reading SQLSTATEs from results and from verbose
 * connect messages, which ClassifyConnectFailure and Explain turn into advice. Each question
 * method sets stop_ when it cannot go on, and Stopped turns that reason into the outcome or error
 * that Run returns.
 */
#include "database/setup_wizard.hpp"

#include "database/init.hpp"
#include "database/migrate.hpp"
#include "database/seed.hpp"
#include "logger/logger.hpp"
#include "utils/strings.hpp"

#include <libpq-fe.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvane::database {
namespace {

using namespace std::string_literals;

// The existence checks bind the name as $1 and return one text boolean, which CheckNothingExists
// compares with "t".
constexpr const char* kRoleExists = "SELECT EXISTS(SELECT 1 FROM pg_roles WHERE rolname = $1)";
constexpr const char* kDatabaseExists =
    "SELECT EXISTS(SELECT 1 FROM pg_database WHERE datname = $1)";
// A superuser, or a role holding both CREATEROLE and CREATEDB, is allowed to run every creation
// step.
constexpr const char* kMayCreate =
    "SELECT rolsuper OR (rolcreaterole AND rolcreatedb) FROM pg_roles WHERE rolname = current_user";

// SQLSTATE codes the dialogue explains in words.
constexpr std::string_view kInvalidPassword = "28P01";
constexpr std::string_view kInvalidAuthorization = "28000";
constexpr std::string_view kDuplicateObject = "42710";
constexpr std::string_view kDuplicateDatabase = "42P04";
constexpr std::string_view kInsufficientPrivilege = "42501";
constexpr std::string_view kInvalidName = "42602";
constexpr std::string_view kReservedName = "42939";

// Open gives up after 15 seconds and, while waiting on the socket, checks for an interruption
// every 100 milliseconds.
constexpr auto kConnectTimeout = std::chrono::seconds(15);
constexpr int kPollMillis = 100;

// Box uses this rule for its top and bottom edges, 59 columns wide, the same width each line is
// padded to.
const std::string kHeavyRule = [] {
  std::string s;
  for (int i = 0; i < 59; ++i) s += "═";
  return s;
}();

std::string Rule(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "─";
  return s;
}

std::string Box(const std::vector<std::string>& lines) {
  std::string out = "╔" + kHeavyRule + "╗\n";
  for (const auto& l : lines) out += "║" + PadToWidth("  " + l, 59) + "║\n";
  out += "╚" + kHeavyRule + "╝\n";
  return out;
}

// Trims, then lower-cases ASCII letters, so " YES " compares equal to "yes".
std::string Lower(std::string_view s) {
  std::string out(utils::TrimSpace(s));
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool Contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

// libpq error text can span several lines; the dialogue shows only the first one.
std::string FirstLine(std::string_view text) {
  auto nl = text.find('\n');
  return std::string(utils::TrimSpace(text.substr(0, nl)));
}

// ---- libpq, used directly: the wizard needs SQLSTATEs, a cancellable connect and the
// password and identifier helpers that only a live connection offers.

struct ConnCloser {
  // PQfinish closes the connection and frees the PGconn, so a Conn going out of scope ends its
  // session.
  void operator()(PGconn* c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, ConnCloser>;
struct ResultCloser {
  void operator()(PGresult* r) const { PQclear(r); }
};

struct SuperUser {
  std::string host, port, user, password;
};

// resolved is false only when the host name lookup failed. interrupted means the user stopped the
// wait; conn is then empty and message unset.
struct ConnectAttempt {
  Conn conn;
  std::string sqlstate;
  std::string message;
  bool resolved = true;
  bool interrupted = false;
};

bool Resolves(const std::string& host) {
  // A directory is a Unix socket location, not a name to look up.
  if (host.empty() || host.front() == '/') return true;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // Looking the name up first lets a typo be reported as an unknown host, before libpq tries to
  // connect.
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (found != nullptr) ::freeaddrinfo(found);
  return rc == 0;
}

// Connects without blocking, so an interruption or a silent network ends the wait.
ConnectAttempt Open(const SuperUser& su, const std::string& dbname, const std::string& sslmode,
                    WizardConsole& console) {
  ConnectAttempt out;
  if (!Resolves(su.host)) {
    out.resolved = false;
    out.message = "could not translate host name \"" + su.host + "\" to address";
    return out;
  }
  const char* keys[] = {"host", "port", "user", "password", "dbname", "sslmode", "application_name",
                        nullptr};
  const char* values[] = {su.host.c_str(), su.port.c_str(), su.user.c_str(), su.password.c_str(),
                          dbname.c_str(),  sslmode.c_str(), "korvane-setup", nullptr};
  // PQconnectStartParams only begins the connection; the loop below drives it with PQconnectPoll
  // until it succeeds, fails, times out or is interrupted. expand_dbname is 0, so dbname is taken
  // literally and never parsed as a connection string.
  Conn conn(PQconnectStartParams(keys, values, 0));
  if (!conn) {
    out.message = "out of memory";
    return out;
  }
  // A no-op notice processor stops libpq printing server notices to stderr in the middle of the
  // dialogue.
  PQsetNoticeProcessor(
      conn.get(), [](void*, const char*) {}, nullptr);
  // Verbose messages carry the SQLSTATE, the only non-localised reason a failed login gives.
  PQsetErrorVerbosity(conn.get(), PQERRORS_VERBOSE);
  auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  // libpq starts polling as if PQconnectPoll had returned PGRES_POLLING_WRITING. A connection that
  // is bad from the start skips the loop and goes straight to reporting its error.
  PostgresPollingStatusType state =
      PQstatus(conn.get()) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK && state != PGRES_POLLING_FAILED) {
    if (console.Interrupted()) {
      out.interrupted = true;
      return out;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      out.message = "timeout expired";
      return out;
    }
    pollfd p{PQsocket(conn.get()),
             static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    int ready = ::poll(&p, 1, kPollMillis);
    // poll ignores a negative socket, so in that case PQconnectPoll is called again at once. A
    // poll that times out just loops back to check the interruption and the deadline.
    if (ready > 0 || p.fd < 0) state = PQconnectPoll(conn.get());
  }
  if (state == PGRES_POLLING_OK) {
    PQsetErrorVerbosity(conn.get(), PQERRORS_DEFAULT);
    out.conn = std::move(conn);
    return out;
  }
  out.message = PQerrorMessage(conn.get());
  // SqlStateOf digs the code out of the verbose text, because a failed connection has no PGresult
  // to ask.
  out.sqlstate = SqlStateOf(out.message);
  return out;
}

struct Sql {
  std::unique_ptr<PGresult, ResultCloser> res;
  std::string sqlstate;
  std::string message;
  // A result counts as ok only when neither a SQLSTATE nor a message was recorded; Execute sets
  // the message on every failure.
  bool ok() const { return sqlstate.empty() && message.empty(); }
  std::string Value() const {
    // The first column of the first row as text, or "" when there is no result or no row.
    return res && PQntuples(res.get()) > 0 ? PQgetvalue(res.get(), 0, 0) : "";
  }
};

// Values are always bound; a statement without parameters may be a batch of several.
Sql Execute(PGconn* conn, const std::string& sql, const std::vector<std::string>& params = {}) {
  Sql out;
  std::vector<const char*> values;
  for (const auto& p : params) values.push_back(p.c_str());
  // PQexec accepts several statements in one string, while PQexecParams accepts only one, so Grant
  // sends its batch without parameters.
  PGresult* r = params.empty() ? PQexec(conn, sql.c_str())
                               : PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()),
                                              nullptr, values.data(), nullptr, nullptr, 0);
  out.res.reset(r);
  auto st = PQresultStatus(r);
  if (r != nullptr && (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK)) return out;
  // A null result has no fields, so the message falls back to the first line of the connection's
  // error text, then to "unknown error".
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  const char* primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  out.sqlstate = state ? state : "";
  out.message = primary ? primary : FirstLine(PQerrorMessage(conn));
  if (out.message.empty()) out.message = "unknown error";
  return out;
}

std::optional<std::string> QuoteIdentifier(PGconn* conn, const std::string& name) {
  // PQescapeIdentifier wraps the name in double quotes and doubles any quote inside it. On failure
  // it returns null and leaves the reason in PQerrorMessage, which the callers show.
  char* q = PQescapeIdentifier(conn, name.c_str(), name.size());
  if (q == nullptr) return std::nullopt;
  std::string out(q);
  PQfreemem(q);
  return out;
}

// The role's password as a quoted SCRAM verifier: the clear text never reaches the server, its
// statement log or its statistics.
std::optional<std::string> PasswordVerifierLiteral(PGconn* conn, const std::string& user,
                                                   const std::string& password) {
  // The verifier is computed on the client and then escaped as a string literal, because CREATE
  // ROLE takes no bound parameters.
  char* verifier = PQencryptPasswordConn(conn, password.c_str(), user.c_str(), "scram-sha-256");
  if (verifier == nullptr) return std::nullopt;
  char* literal = PQescapeLiteral(conn, verifier, std::strlen(verifier));
  PQfreemem(verifier);
  if (literal == nullptr) return std::nullopt;
  std::string out(literal);
  PQfreemem(literal);
  return out;
}

// ---- the dialogue

class Dialogue {
 public:
  Dialogue(WizardConsole& console, config::DatabaseConfig& db, const std::string& config_path)
      : out_(console), db_(db), config_path_(config_path) {}

  Result<WizardOutcome> Run();

 private:
  // Why the dialogue stopped. declined ends without an error; interrupted and input_closed become
  // errors in Stopped, and none is handled like input_closed there.
  enum class Stop { none, declined, interrupted, input_closed };

  void Print(std::string_view text) { out_.Print(text); }
  // `fallback` is a copy: callers pass the field being asked as both default and answer.
  bool Ask(std::string_view label, std::string_view example, std::string fallback,
           std::string& answer);
  bool AskHidden(std::string_view label, std::string& answer);
  // Yes unless the answer is "no" or "n"; nullopt when the dialogue must stop.
  std::optional<bool> AskRetry(std::string_view question);
  bool AskName(std::string_view label, std::string_view example, const std::string& fallback,
               std::string_view what, std::string& answer);
  bool AskAdminPassword();
  Result<WizardOutcome> Stopped();

  bool ConnectSuperUser();
  void Explain(const ConnectAttempt& failed);
  bool Confirm();
  Status Initialise();
  Status ConnectAgain(Conn& admin);
  Status CheckNothingExists(PGconn* conn);
  Status CreateRole(PGconn* conn);
  Status CreateDatabase(PGconn* conn);
  Status Grant(PGconn* conn);
  Error RoleExists() const;
  Error DatabaseExists() const;
  void SaveConfiguration(bool& saved);
  void Success(bool saved);

  WizardConsole& out_;
  config::DatabaseConfig& db_;
  // Held by reference, so the caller's path string must outlive the Dialogue; RunSetupDialogue
  // keeps it alive by running the whole dialogue within one call.
  const std::string& config_path_;
  Stop stop_ = Stop::none;

  SuperUser su_;
  // name_ and user_ are the new database and role, password_ is the generated role password, and
  // admin_password_ is the first super administrator's password handed to SeedSuperAdmin.
  std::string name_, user_, password_, admin_password_;
};

bool Dialogue::Ask(std::string_view label, std::string_view example, std::string fallback,
                   std::string& answer) {
  Print("  " + PadToWidth(label, 14) + "（" + std::string(example) + "）: ");
  std::string line;
  auto r = out_.ReadLine(line);
  if (r == WizardConsole::Read::interrupted) {
    stop_ = Stop::interrupted;
    return false;
  }
  // On end of input any partial line is dropped and the default is used. A newline is printed
  // because the user pressed no Enter. The dialogue carries on, unlike in AskHidden.
  answer = std::string(utils::TrimSpace(r == WizardConsole::Read::line ? line : ""));
  if (answer.empty()) {
    if (r == WizardConsole::Read::end) Print("\n");
    Print("  → 使用默认值: " + fallback + "\n");
    answer = fallback;
  }
  return true;
}

bool Dialogue::AskHidden(std::string_view label, std::string& answer) {
  for (;;) {
    std::string line;
    auto r = out_.ReadHidden(std::string(label) + ": ", line);
    if (r == WizardConsole::Read::interrupted) {
      stop_ = Stop::interrupted;
      return false;
    }
    // Hidden input has no default, so end of input stops the dialogue, and an empty entry is asked
    // for again.
    if (r == WizardConsole::Read::end) {
      stop_ = Stop::input_closed;
      return false;
    }
    if (!line.empty()) {
      answer = std::move(line);
      return true;
    }
    Print("✗ 密码不能为空，请重新输入\n");
  }
}

std::optional<bool> Dialogue::AskRetry(std::string_view question) {
  Print(question);
  std::string line;
  auto r = out_.ReadLine(line);
  if (r == WizardConsole::Read::interrupted) {
    stop_ = Stop::interrupted;
    return std::nullopt;
  }
  if (r == WizardConsole::Read::end) Print("\n");
  // Anything but no or n, an empty answer included, counts as yes.
  std::string a = Lower(line);
  return !(a == "no" || a == "n");
}

bool Dialogue::AskName(std::string_view label, std::string_view example,
                       const std::string& fallback, std::string_view what, std::string& answer) {
  for (;;) {
    if (!Ask(label, example, fallback, answer)) return false;
    // A rejected answer is asked for again with the same default.
    if (IsValidIdentifier(answer)) return true;
    Print("  ✗ " + std::string(what) +
          "无效：须以字母或下划线开头，只含字母、数字和下划线，最长 63 个字符\n");
  }
}

bool Dialogue::AskAdminPassword() {
  // A non-empty INITIAL_ADMIN_PASSWORD skips both prompts; it is the same variable SeedSuperAdmin
  // falls back to.
  if (const char* env = std::getenv("INITIAL_ADMIN_PASSWORD"); env != nullptr && *env != '\0') {
    admin_password_ = env;
    Print("超级管理员初始密码: 使用环境变量 INITIAL_ADMIN_PASSWORD\n");
    return true;
  }
  for (;;) {
    std::string again;
    if (!AskHidden("超级管理员初始密码", admin_password_)) return false;
    if (!AskHidden("再次输入超级管理员初始密码", again)) return false;
    // A mismatch asks for both entries again, not only the second.
    if (again == admin_password_) return true;
    Print("✗ 两次输入的密码不一致，请重新输入\n");
  }
}

Result<WizardOutcome> Dialogue::Stopped() {
  switch (stop_) {
    case Stop::declined:
      Print("\n✗ 初始化已取消，程序退出\n");
      // Declining is an outcome, not an error; every other stop returns a failure.
      return WizardOutcome::declined;
    case Stop::interrupted:
      Print("\n✗ 初始化已中断，未写入配置文件，程序退出\n");
      return Fail(Error::Internal("setup wizard interrupted"));
    case Stop::input_closed:
    case Stop::none:
      break;
  }
  Print("\n✗ 输入已结束，初始化未完成\n");
  return Fail(Error::Invalid("standard input ended during the setup wizard"));
}

bool Dialogue::ConnectSuperUser() {
  // Host and port start from the configuration, the user from "postgres" and the password empty.
  // Each Ask passes the field as its own default, so a retry offers the last answer.
  su_ = {db_.Host, std::to_string(db_.Port), "postgres", ""};
  bool ask_host = true;
  for (;;) {
    if (ask_host) {
      Print("【步骤 1/2】PostgreSQL 连接信息\n" + Rule(57) +
            "\n  提示：括号内为示例，直接按 Enter 使用默认值\n\n");
      if (!Ask("主机地址", "例：127.0.0.1 或 192.168.1.10", su_.host, su_.host)) return false;
      for (;;) {
        std::string port;
        if (!Ask("端口号", "例：5432", su_.port, port)) return false;
        int n = 0;
        // from_chars must consume the whole answer and give a value from 1 to 65535, so "5432x",
        // "0" and "70000" are all asked again.
        auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
        if (ec == std::errc() && p == port.data() + port.size() && n > 0 && n < 65536) {
          su_.port = port;
          break;
        }
        Print("  ✗ 端口号无效：请输入 1 到 65535 之间的数字\n");
      }
      if (!Ask("超级用户", "例：postgres", su_.user, su_.user)) return false;
    }
    if (!AskHidden("超级用户密码", su_.password)) return false;

    Print("\n正在验证 PostgreSQL 连接...\n");
    // The first connection goes to the maintenance database, which every cluster has.
    auto attempt = Open(su_, "postgres", db_.SSLMode, out_);
    if (attempt.interrupted) {
      stop_ = Stop::interrupted;
      return false;
    }
    if (attempt.conn) {
      Print("✓ PostgreSQL 连接成功！\n");
      return true;
    }
    Print("\n✗ 连接失败！\n\n");
    Explain(attempt);
    auto problem = ClassifyConnectFailure(attempt.sqlstate, attempt.message, attempt.resolved);
    // A wrong password asks only for the password again; answering no to that question ends the
    // dialogue as declined.
    if (problem == ConnectProblem::wrong_password) {
      auto retry = AskRetry("是否重新输入密码？(yes/no) [yes]: ");
      if (!retry) return false;
      if (!*retry) {
        stop_ = Stop::declined;
        return false;
      }
      ask_host = false;
      continue;
    }
    // For other failures, answering no keeps host, port and user and asks only for the password;
    // yes reruns the whole step.
    auto retry = AskRetry("是否重新输入主机信息？(yes/no) [yes]: ");
    if (!retry) return false;
    ask_host = *retry;
    Print("\n");
  }
}

void Dialogue::Explain(const ConnectAttempt& failed) {
  std::string server_says = FirstLine(failed.message);
  if (!failed.sqlstate.empty()) {
    // Verbose text holds "<SQLSTATE>: " inside the line, and it is cut out so that, for example,
    // "FATAL:  28000: text" is shown as "FATAL:  text".
    if (auto at = server_says.find(failed.sqlstate + ": "); at != std::string::npos) {
      server_says.erase(at, failed.sqlstate.size() + 2);
    }
  }
  switch (ClassifyConnectFailure(failed.sqlstate, failed.message, failed.resolved)) {
    case ConnectProblem::unreachable: {
      Print("【原因】无法连接到 PostgreSQL 服务\n  主机: " + su_.host + "\n  端口: " + su_.port +
            "\n\n");
      // Only these three spellings count as local; any other host, a Unix socket directory
      // included, gets the remote advice.
      if (su_.host == "localhost" || su_.host == "127.0.0.1" || su_.host == "::1") {
        Print(
            "【检测】您正在尝试连接到本地 PostgreSQL\n"
            "可能原因:\n"
            "  1. PostgreSQL 服务没有运行\n"
            "  2. PostgreSQL 没有监听端口 " +
            su_.port +
            "\n"
            "解决方法:\n"
            "  • 启动服务: sudo systemctl start postgresql\n"
            "  • 查看监听端口: sudo ss -ltnp | grep postgres\n"
            "  • 或用容器启动 PostgreSQL 14:\n"
            "    docker run -d --name mfa-postgres -e POSTGRES_PASSWORD=<自选密码> -p 5432:5432 "
            "postgres:14\n\n");
      } else {
        Print(
            "【检测】您正在尝试连接到远程主机\n"
            "解决方法:\n"
            "  • 确认 postgresql.conf 的 listen_addresses 包含该主机的地址（例如 '*'）\n"
            "  • 确认 pg_hba.conf 允许本机地址连接\n"
            "  • 确认防火墙放行端口 5432（或所用端口）\n"
            "  • 确认主机地址和端口号正确\n\n");
      }
      break;
    }
    case ConnectProblem::wrong_password:
      Print("【原因】密码错误\n  用户: " + su_.user +
            "\n\n"
            "解决方法:\n"
            "  • 确认超级用户的密码（注意大小写）\n"
            "  • 如果忘记密码，可在数据库服务器上以 postgres 系统用户执行 psql，再用 \\password "
            "重新设置\n\n");
      break;
    case ConnectProblem::unknown_role:
      Print("【原因】用户不存在\n  用户: " + su_.user +
            "\n\n"
            "解决方法:\n"
            "  • 使用已存在的超级用户（通常是 postgres）\n"
            "  • 或在数据库服务器上创建: sudo -u postgres createuser --superuser <用户名>\n\n");
      break;
    case ConnectProblem::refused_by_rules:
      Print("【原因】数据库服务器不允许此连接\n  服务器信息: " + server_says +
            "\n\n"
            "解决方法:\n"
            "  • 在 pg_hba.conf 中为本机地址和该用户添加规则（建议 "
            "scram-sha-256），然后重新加载配置\n\n");
      break;
    case ConnectProblem::unknown_host:
      Print("【原因】无法解析主机地址\n  主机: " + su_.host +
            "\n\n"
            "解决方法:\n"
            "  • 检查主机名拼写\n"
            "  • 检查 DNS 设置或 /etc/hosts\n"
            "  • 或直接使用 IP 地址\n\n");
      break;
    case ConnectProblem::other:
      Print("【原因】连接错误\n  错误信息: " + server_says +
            "\n\n"
            "请检查:\n"
            "  • 主机地址: " +
            su_.host +
            "\n"
            "  • 端口号: " +
            su_.port +
            "\n"
            "  • 超级用户: " +
            su_.user +
            "\n"
            "  • 超级用户密码是否正确\n\n");
      break;
  }
}

bool Dialogue::Confirm() {
  Print("\n" + Rule(60) +
        "\n确认初始化数据库? (yes/no) [no]:\n"
        "  输入 yes 或 y: 开始初始化数据库\n"
        "  输入 no 或 n 或直接按 Enter: 取消初始化\n" +
        Rule(60) + "\n请输入: ");
  std::string line;
  auto r = out_.ReadLine(line);
  if (r == WizardConsole::Read::interrupted) {
    stop_ = Stop::interrupted;
    return false;
  }
  std::string a = Lower(line);
  // Only a full line of yes or y confirms; an empty line, any other word or end of input declines.
  if (r == WizardConsole::Read::line && (a == "yes" || a == "y")) {
    Print("✓ 已确认，开始初始化...\n");
    return true;
  }
  stop_ = Stop::declined;
  return false;
}

// Each creation step prints its progress text, then " ✓" or " ✗". An interruption is honoured
// between steps, never half-way through one.
Status Dialogue::Initialise() {
  Print("\n正在初始化数据库...\n");
  Conn admin;
  // Settings are built in a copy and written back to db_ only after every step has succeeded, so a
  // failure leaves the caller's configuration as it was.
  config::DatabaseConfig app = db_;
  const std::vector<std::pair<std::string, std::function<Status()>>> steps = {
      {"  ✓ 连接 PostgreSQL...", [&] { return ConnectAgain(admin); }},
      // Whatever would stop the creation half-way is checked before anything is created.
      {"  ✓ 检查用户和数据库...", [&] { return CheckNothingExists(admin.get()); }},
      {"  ✓ 创建应用用户 (" + user_ + ")...", [&] { return CreateRole(admin.get()); }},
      {"  ✓ 创建数据库 (" + name_ + ")...", [&] { return CreateDatabase(admin.get()); }},
      {"  ✓ 授予权限...", [&] { return Grant(admin.get()); }},
      {"  ✓ 创建表结构 (" + std::to_string(AllTables().size()) + " 个表)...",
       [&]() -> Status {
         admin.reset();
         app.Host = su_.host;
         // The port was already checked when it was asked for, so this parse cannot fail on it.
         std::from_chars(su_.port.data(), su_.port.data() + su_.port.size(), app.Port);
         app.Name = name_;
         app.User = user_;
         app.Password = password_;
         // From here on the process is connected to the new database as the new role.
         if (auto ok = Init(app); !ok) return Fail(ok.error().Wrap("创建表失败"));
         if (auto ok = AutoMigrate(*Handle()); !ok) return Fail(ok.error().Wrap("创建表失败"));
         return {};
       }},
      {"  ✓ 加载初始数据...",
       [&]() -> Status {
         // The default enterprise is created before the super administrator, who is placed in
         // enterprise 1.
         auto ok = EnsureDefaultEnterprise(*Handle());
         if (ok) ok = SeedCountryDictionary(*Handle());
         if (!ok) return Fail(ok.error().Wrap("加载数据失败"));
         return {};
       }},
      {"  ✓ 创建超级管理员...",
       [&]() -> Status {
         if (auto ok = SeedSuperAdmin(*Handle(), admin_password_); !ok) {
           return Fail(ok.error().Wrap("创建管理员失败"));
         }
         return {};
       }},
  };
  for (const auto& [text, work] : steps) {
    // Open notices an interruption during a connect, and ConnectAgain or Grant sets stop_ from it,
    // so both the console flag and stop_ are checked here.
    if (out_.Interrupted()) stop_ = Stop::interrupted;
    if (stop_ == Stop::interrupted) return Fail(Error::Internal("setup wizard interrupted"));
    Print(text);
    Status st = work();
    // A failure prints no newline; Run then prints the error on its own line.
    Print(st ? " ✓\n" : " ✗");
    if (!st) return st;
  }
  db_ = app;
  logger::L().Info("database configuration saved", {{"user", app.User}, {"database", app.Name}});
  return {};
}

Status Dialogue::ConnectAgain(Conn& admin) {
  auto attempt = Open(su_, "postgres", db_.SSLMode, out_);
  // Marks the interruption and still fails, so Run sees stop_ and reports the interruption through
  // Stopped.
  if (attempt.interrupted) stop_ = Stop::interrupted;
  if (!attempt.conn)
    return Fail(Error::Internal("连接 PostgreSQL 失败: " + FirstLine(attempt.message)));
  admin = std::move(attempt.conn);
  return {};
}

Status Dialogue::CheckNothingExists(PGconn* conn) {
  auto may = Execute(conn, kMayCreate);
  if (!may.ok()) return Fail(Error::Internal("检查权限失败: " + may.message));
  // Checked first, so a missing privilege is reported before any name is looked up or created.
  if (may.Value() != "t") {
    return Fail(Error::Forbidden("权限不足。当前用户 " + su_.user + " 没有创建用户和数据库的权限"));
  }
  auto role = Execute(conn, kRoleExists, {user_});
  if (!role.ok()) return Fail(Error::Internal("检查用户失败: " + role.message));
  if (role.Value() == "t") return Fail(RoleExists());
  auto db = Execute(conn, kDatabaseExists, {name_});
  if (!db.ok()) return Fail(Error::Internal("检查数据库失败: " + db.message));
  if (db.Value() == "t") return Fail(DatabaseExists());
  return {};
}

Error Dialogue::RoleExists() const {
  return Error::Conflict("用户 " + user_ + " 已存在。请使用不同的用户名或手动删除该用户");
}

Error Dialogue::DatabaseExists() const {
  return Error::Conflict("数据库 " + name_ + " 已存在。如果要重新初始化，请先手动删除该数据库");
}

// What a failed CREATE means to the operator, by SQLSTATE.
struct CreateFailure {
  // exists_code is the SQLSTATE meaning the object already exists: 42710 for a role, 42P04 for a
  // database.
  std::string_view exists_code;
  Error exists, forbidden, invalid;
  std::string failed;  // prefix for anything else
};

Status ExplainCreateFailure(const Sql& r, CreateFailure f) {
  // Maps by SQLSTATE: the duplicate code to the exists error, 42501 to forbidden, 42602 or 42939
  // to the invalid-name error, and anything else to the failed prefix plus the server message.
  if (r.sqlstate == f.exists_code) return Fail(std::move(f.exists));
  if (r.sqlstate == kInsufficientPrivilege) return Fail(std::move(f.forbidden));
  if (r.sqlstate == kInvalidName || r.sqlstate == kReservedName) return Fail(std::move(f.invalid));
  return Fail(Error::Internal(f.failed + r.message));
}

// The role gets LOGIN and the verifier as its password; no other attributes are set.
Status Dialogue::CreateRole(PGconn* conn) {
  auto role = QuoteIdentifier(conn, user_);
  auto password = PasswordVerifierLiteral(conn, user_, password_);
  if (!role || !password) {
    return Fail(Error::Internal("创建用户失败: " + FirstLine(PQerrorMessage(conn))));
  }
  // Another session can create the same name after the pre-check, so a duplicate here still maps
  // to the exists error.
  auto r = Execute(conn, "CREATE ROLE " + *role + " LOGIN PASSWORD " + *password);
  if (r.ok()) return {};
  return ExplainCreateFailure(
      r,
      {kDuplicateObject, RoleExists(), Error::Forbidden("权限不足。当前用户没有创建新用户的权限"),
       Error::Invalid("用户名 " + user_ + " 无效。请使用有效的用户名"), "创建用户失败: "});
}

// The new role is made the database owner, and UTF8 is fixed whatever the server's default
// encoding is.
Status Dialogue::CreateDatabase(PGconn* conn) {
  auto role = QuoteIdentifier(conn, user_);
  auto database = QuoteIdentifier(conn, name_);
  if (!role || !database) {
    return Fail(Error::Internal("创建数据库失败: " + FirstLine(PQerrorMessage(conn))));
  }
  // template0 so the encoding can be chosen whatever template1 holds.
  auto r = Execute(conn, "CREATE DATABASE " + *database + " OWNER " + *role +
                             " ENCODING 'UTF8' TEMPLATE template0");
  if (r.ok()) return {};
  return ExplainCreateFailure(
      r, {kDuplicateDatabase, DatabaseExists(),
          Error::Forbidden("权限不足。当前用户 " + su_.user + " 没有创建数据库的权限"),
          Error::Invalid("数据库名称 " + name_ + " 无效。请使用有效的数据库名称"),
          "创建数据库失败: "});
}

// Grants are made inside the new database: since PostgreSQL 15 only the database owner may
// create in schema public, so the schema is handed to the new role outright.
Status Dialogue::Grant(PGconn* conn) {
  auto role = QuoteIdentifier(conn, user_);
  auto database = QuoteIdentifier(conn, name_);
  if (!role || !database) {
    return Fail(Error::Internal("授予权限失败: " + FirstLine(PQerrorMessage(conn))));
  }
  // ALTER SCHEMA and ALTER DEFAULT PRIVILEGES act on the database of the current session, so a
  // second superuser session is opened into the new database. It closes when inside goes out of
  // scope.
  auto inside = Open(su_, name_, db_.SSLMode, out_);
  if (inside.interrupted) stop_ = Stop::interrupted;
  if (!inside.conn) return Fail(Error::Internal("授予权限失败: " + FirstLine(inside.message)));
  const std::string& r = *role;
  const std::string batch =
      "GRANT CONNECT ON DATABASE " + *database + " TO " + r +
      ";\n"
      "ALTER SCHEMA public OWNER TO " +
      r +
      ";\n"
      "GRANT USAGE, CREATE ON SCHEMA public TO " +
      r +
      ";\n"
      "ALTER DEFAULT PRIVILEGES IN SCHEMA public\n"
      "  GRANT SELECT, INSERT, UPDATE, DELETE ON TABLES TO " +
      r +
      ";\n"
      "ALTER DEFAULT PRIVILEGES IN SCHEMA public GRANT USAGE ON SEQUENCES TO " +
      r +
      ";\n"
      "ALTER DEFAULT PRIVILEGES IN SCHEMA public GRANT EXECUTE ON FUNCTIONS TO " +
      r;
  if (auto res = Execute(inside.conn.get(), batch); !res.ok()) {
    return Fail(Error::Internal("授予权限失败: " + res.message));
  }
  return {};
}

void Dialogue::SaveConfiguration(bool& saved) {
  const auto& log = logger::L();
  log.Info("generating config file", {{"path", config_path_}});
  // A failed write is logged and reported through saved, not returned, because the database exists
  // by now; Success then tells the operator to fill in the settings by hand.
  auto ok = config::SaveDatabaseSettings(config_path_, db_);
  saved = ok.has_value();
  if (!ok) log.Warn("failed to save config file", {{"error", ok.error().Describe()}});
}

void Dialogue::Success(bool saved) {
  Print("\n" + Box({"✓ 数据库初始化完成！"}) + "\n已完成以下操作:\n" +
        "  ✓ 创建数据库用户: " + user_ + "\n" + "  ✓ 创建数据库: " + name_ + "\n" +
        "  ✓ 创建所有表结构\n"
        "  ✓ 加载初始数据\n"
        "  ✓ 创建超级管理员账户\n");
  if (saved) {
    Print("  ✓ 生成配置文件: " + config_path_ + "\n\n数据库连接信息已保存到配置文件。\n");
  } else {
    Print("  ✗ 配置文件写入失败: " + config_path_ +
          "\n\n数据库连接信息未能保存，请查看日志并手动填写配置文件的 database 部分。\n");
  }
  Print(
      "\n首次登录凭证:\n  用户名: admin\n\n⚠️  "
      "请在首次登录后立即修改密码！\n\n");
}

Result<WizardOutcome> Dialogue::Run() {
  Print(
      "\n" +
      Box({"MFA 平台 - 首次启动向导", "", "欢迎使用 MFA 平台！这是首次启动，需要初始化数据库。"}) +
      "\n");
  if (!ConnectSuperUser()) return Stopped();

  Print("\n【步骤 2/2】应用配置\n" + Rule(57) +
        "\n  提示：括号内为示例，直接按 Enter 使用默认值\n\n");
  // The configured names are the natural defaults; an unusable one falls back to the standard.
  const std::string name_default = IsValidIdentifier(db_.Name) ? db_.Name : "queltmfa";
  const std::string user_default = IsValidIdentifier(db_.User) ? db_.User : "quelt";
  if (!AskName("数据库名", "例：queltmfa 或 mycompany_mfa", name_default, "数据库名", name_))
    return Stopped();
  if (!AskName("应用用户", "例：quelt 或 mfa_user", user_default, "用户名", user_))
    return Stopped();
  // The role password is generated here, shown only masked, and reaches the config file through
  // db_.
  password_ = config::GenerateStrongPassword(32);
  Print("应用密码 [自动生成]: " + MaskPassword(password_) + "\n");
  Print("\n✓ 应用密码已生成（强密码）\n\n");
  if (!AskAdminPassword()) return Stopped();
  if (!Confirm()) return Stopped();

  if (auto st = Initialise(); !st) {
    // An interruption during the steps is reported by Stopped; any other failure is printed with
    // its own description.
    if (stop_ == Stop::interrupted) return Stopped();
    Print("\n    ✗ " + st.error().Describe() + "\n\n");
    Print("✗ 初始化失败: " + st.error().Describe() + "\n");
    return Fail(st.error());
  }
  bool saved = false;
  SaveConfiguration(saved);
  Success(saved);
  return WizardOutcome::completed;
}

}  // namespace

// Only ASCII letters, digits and underscores count. Example: "_mfa2" passes, while "2mfa", "my-db"
// and any 64-character name fail.
bool IsValidIdentifier(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name.front())) return false;
  for (char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

std::string MaskPassword(std::string_view password) {
  std::string out(password.substr(0, 2));
  // Keeps the first two characters and adds dots for the rest: 8 for passwords up to four
  // characters, 32 otherwise. A 32-character password therefore shows as two characters and 32
  // dots.
  const int dots = password.size() <= 4 ? 8 : 32;
  for (int i = 0; i < dots; ++i) out += "•";
  return out;
}

ConnectProblem ClassifyConnectFailure(std::string_view sqlstate, std::string_view message,
                                      bool host_resolved) {
  // Order matters. An unresolved host wins over any SQLSTATE; then comes the password code, then
  // 28000, then network phrases in messages that carry no SQLSTATE.
  if (!host_resolved) return ConnectProblem::unknown_host;
  if (sqlstate == kInvalidPassword) return ConnectProblem::wrong_password;
  if (sqlstate == kInvalidAuthorization) {
    // The same code covers "role does not exist" and a missing pg_hba.conf rule; the file name
    // is in the message in every language.
    return Contains(message, "pg_hba") ? ConnectProblem::refused_by_rules
                                       : ConnectProblem::unknown_role;
  }
  if (sqlstate.empty()) {
    // Failures before the server answered come from the client library and the system.
    for (std::string_view network : {"Connection refused", "timeout expired", "No route to host",
                                     "Network is unreachable", "Connection timed out"}) {
      if (Contains(message, network)) return ConnectProblem::unreachable;
    }
  }
  return ConnectProblem::other;
}

std::string SqlStateOf(std::string_view message) {
  // libpq writes "<severity>:  <SQLSTATE>: <text>" in verbose mode; the severity may be
  // translated, the code never is.
  for (size_t at = message.find(":  "); at != std::string_view::npos;
       at = message.find(":  ", at + 1)) {
    std::string_view rest = message.substr(at + 3);
    if (rest.size() < 7 || rest[5] != ':' || rest[6] != ' ') continue;
    bool code = true;
    for (size_t i = 0; i < 5; ++i) {
      char c = rest[i];
      code = code && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'));
    }
    if (code) return std::string(rest.substr(0, 5));
  }
  return "";
}

Result<WizardOutcome> RunSetupDialogue(WizardConsole& console, config::DatabaseConfig& db,
                                       const std::string& config_path) {
  // The dialogue runs on any WizardConsole; RunSetupWizard supplies one bound to standard input
  // and output.
  return Dialogue(console, db, config_path).Run();
}

Result<WizardOutcome> RunSetupWizard(config::DatabaseConfig& db, const std::string& config_path,
                                     std::function<bool()> interrupted) {
  // Without a terminal on stdin nothing is asked, and no_terminal is returned for the caller to
  // handle.
  if (!IsTerminal(STDIN_FILENO)) return WizardOutcome::no_terminal;
  WizardConsole console(STDIN_FILENO, STDOUT_FILENO, std::move(interrupted));
  return RunSetupDialogue(console, db, config_path);
}

}  // namespace korvane::database
