// Serves the production route table (global middleware, probes) on 127.0.0.1:PORT until its
// standard input closes. Usage: http_bench_server PORT [IO_THREADS] [WORKERS]
#include "api/router.hpp"
#include "http/server.hpp"
#include "logger/logger.hpp"
#include "runtime/worker_pool.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  using namespace korvane;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [IO_THREADS] [WORKERS]\n", argv[0]);
    return 2;
  }
  int port = std::stoi(argv[1]);
  int io_threads = argc > 2 ? std::stoi(argv[2]) : 1;
  int workers = argc > 3 ? std::stoi(argv[3]) : 2;
  logger::Init("warn", "json");  // the production default: request lines are not written

  config::Config cfg;
  cfg.JWT.Secret = "bench-secret-not-used-by-the-probes";
  api::RouterDeps deps;
  deps.config = &cfg;
  // wrk sends everything from one address: with the production limit of 10000 a minute per
  // address nearly every answer would be a 429. The limiter still runs (and costs the same)
  // with a limit no run reaches.
  deps.global_rate_limit = 1'000'000'000;
  auto built = api::SetupRouter(std::move(deps));
  if (!built) {
    std::fprintf(stderr, "router: %s\n", built.error().message.c_str());
    return 1;
  }
  auto router = *built;

  boost::asio::io_context io(io_threads);
  auto guard = boost::asio::make_work_guard(io);
  runtime::WorkerPool pool(static_cast<size_t>(workers), 4096);
  http::Server server(runtime::Executors{io, pool}, router);
  if (auto st = server.Listen("127.0.0.1", static_cast<uint16_t>(port)); !st) {
    std::fprintf(stderr, "listen: %s\n", st.error().message.c_str());
    return 1;
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < io_threads; ++i) threads.emplace_back([&] { io.run(); });
  std::printf("ready\n");
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.Shutdown(std::chrono::seconds(5));
  pool.Stop();
  guard.reset();
  io.stop();
  for (auto& t : threads) t.join();
  return 0;
}
