#pragma once
// What the server core calls for each request. The router implements it; tests may too.
#include "http/context.hpp"

#include <cstddef>

namespace korvane::http {

class Handler {
 public:
  virtual ~Handler() = default;
  // Largest body the request may carry, decided from its method, path and headers before any
  // of the body is read.
  virtual size_t BodyLimit(const Request& head) const = 0;
  // True when the request's handling never blocks and may run on the I/O thread.
  virtual bool RunsOnIOThread(const Request& /*head*/) const { return false; }
  // Runs on a worker thread (or on the I/O thread when RunsOnIOThread); fills ctx.res.
  virtual void Serve(Context& ctx) = 0;
};

}  // namespace korvane::http
