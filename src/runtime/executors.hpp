#pragma once
// The process's two execution resources, created once by the composition root: the io_context
// (run by a few I/O threads) that owns every socket, and the bounded worker pool for blocking
// work. Network modules (HTTP, HTTPS runtime, RADIUS) receive both.
#include "runtime/worker_pool.hpp"

#include <boost/asio/io_context.hpp>

namespace korvane::runtime {

struct Executors {
  boost::asio::io_context& io;
  WorkerPool& workers;
};

}  // namespace korvane::runtime
