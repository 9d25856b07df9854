// Starts the RADIUS service on loopback for the load benchmark: migrates the database named by
// the libpq keywords in argv[1], creates N users that share one bcrypt hash (cost 10, so every
// login pays the real price) but have distinct TOTP seeds, writes the users to argv[3] (name,
// password, base32 seed, hex seed), and serves until stdin closes.
#include "crypto/password.hpp"
#include "database/db.hpp"
#include "database/migrate.hpp"
#include "logger/logger.hpp"
#include "radius/service.hpp"
#include "repository/repositories.hpp"
#include "runtime/worker_pool.hpp"
#include "service/audit/service.hpp"
#include "service/totp/verifier.hpp"

#include <openssl/rand.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>

using namespace korvane;

namespace {

// Packs the bytes into base32 five bits at a time, keeping unused low bits in buf and padding the
// last group with zero bits, with no '=' padding. A 20-byte seed is 160 bits, exactly 32
// characters, so the final branch adds nothing for it.
std::string Base32(const unsigned char* p, size_t n) {
  static const char* kAlpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  uint32_t buf = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    buf = (buf << 8) | p[i];
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlpha[(buf >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(kAlpha[(buf << (5 - bits)) & 31]);
  return out;
}

// Lowercase hex, high nibble first, two characters per byte, so a 20-byte seed becomes 40
// characters.
std::string Hex(const unsigned char* p, size_t n) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 15]);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::cerr << "usage: radius_bench_server HOST PORT USER PASSWORD DBNAME USERS OUT_FILE "
                 "AUTH_PORT SECRET\n";
    return 2;
  }
  logger::Init("error", "json");
  config::DatabaseConfig cfg;
  cfg.Host = argv[1];
  cfg.Port = std::atoi(argv[2]);
  cfg.User = argv[3];
  cfg.Password = argv[4];
  cfg.Name = argv[5];
  int users = std::atoi(argv[6]);
  std::string out_file = argv[7];
  int auth_port = std::atoi(argv[8]);
  std::string secret = argv[9];

  // The pool sizes are passed straight to DB::Open, and the migration below must finish before any
  // user row is inserted.
  auto db = database::DB::Open(cfg, {32, 16});
  if (!db) return std::cerr << db.error().message << "\n", 1;
  if (auto st = database::AutoMigrate(**db); !st) return std::cerr << st.error().message << "\n", 1;
  // This one ring seals every TOTP seed and the NAS shared secret, and it is handed to the
  // repositories and the service below so they can open what was sealed here.
  crypto::KeyRing ring(crypto::KeyMap{{"v1", std::string(32, 'b')}}, "v1");
  // Hashed once and reused for every user, so the seeding loop pays for bcrypt only once while
  // each login still pays for it.
  auto hash = crypto::HashPassword("bench-password");
  std::ofstream out(out_file);
  for (int i = 0; i < users; ++i) {
    unsigned char seed[20];
    RAND_bytes(seed, sizeof seed);
    std::string name = "user" + std::to_string(i);
    std::string b32 = Base32(seed, sizeof seed);
    auto r = (*db)->Exec(
        "INSERT INTO users (enterprise_id, username, password, status, totp_secret, totp_enabled, "
        "created_at, updated_at) VALUES (1, $1, $2, 1, $3, 1, now(), now())",
        {database::Arg(name), database::Arg(*hash), database::Arg(*ring.Seal(b32))});
    if (!r) return std::cerr << r.error().message << "\n", 1;
    // The line layout (name, password, base32 seed, hex seed) is what radius_load reads with four
    // whitespace-separated fields.
    out << name << " bench-password " << b32 << " " << Hex(seed, sizeof seed) << "\n";
  }
  out.close();
  repository::Repositories repos(**db, &ring);
  repository::SettingRepo& settings = repos.settings;
  repository::RADIUSClientRepo& clients = repos.radius_clients;
  database::models::RADIUSClient nas;
  nas.EnterpriseID = 1;
  nas.Name = "bench";
  nas.IPAddress = "127.0.0.1";
  // The shared secret is stored sealed, like the TOTP seeds, so the service opens it with the same
  // ring.
  nas.SharedSecret = *ring.Seal(secret);
  nas.Status = 1;
  if (auto st = clients.Create(nas); !st) return std::cerr << st.error().message << "\n", 1;
  (void)settings.Set("radius_auth_port", std::to_string(auth_port), "radius");
  (void)settings.Set("radius_acct_port", std::to_string(auth_port + 1), "radius");

  service::audit::Service audit(repos.audit);
  service::totp::Verifier verifier(repos.users, repos.settings, audit, ring);
  boost::asio::io_context io;
  // Without the work guard, the io threads started below could return from run() before the
  // service has bound anything to listen on.
  auto guard = boost::asio::make_work_guard(io);
  runtime::WorkerPool workers(std::thread::hardware_concurrency(), 1024);
  std::vector<std::thread> io_threads;
  for (int i = 0; i < 2; ++i) io_threads.emplace_back([&] { io.run(); });
  radius::Service service(repos, audit, ring, verifier, {io, workers});
  // The bind address has to be set before Apply, which is where the listening sockets are opened.
  service.runtime().SetBindAddress("127.0.0.1");
  if (auto st = service.runtime().Apply(); !st) {
    std::cerr << "apply: " << st.error().message << "\n";
    return 1;
  }
  std::cout << "ready" << std::endl;
  std::string line;
  // Blocks until standard input reaches end of file, which is how the benchmark driver stops the
  // server.
  while (std::getline(std::cin, line)) {
  }
  // The work guard is released only after the service has shut down, so run() can return, and the
  // threads are joined before the worker pool stops.
  service.runtime().Shutdown();
  guard.reset();
  io.stop();
  for (auto& t : io_threads) t.join();
  workers.Stop();
  return 0;
}
