#pragma once
// What the server core calls for each request. The router implements it; tests may too.
#include "http/context.hpp"

#include <cstddef>
#include <memory>

namespace korvane::http {

// What the server does with a request whose head has been read, decided before any of its body.
struct Admission {
  size_t body_limit = 0;
  // ctx.res already holds the answer: the body is never read and the connection closes.
  bool answered = false;
  // Kept until the answer has been written or the connection dropped (a route's one-at-a-time
  // permit).
  std::shared_ptr<void> hold;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Largest body the request may carry, decided from its method, path and headers before any
  // of the body is read.
  virtual size_t BodyLimit(const Request& head) const = 0;
  // Called with the head in ctx.req (and nothing else of ctx set) on the I/O thread; it must be
  // quick. The default admits every request with BodyLimit.
  virtual Admission Admit(Context& ctx) const { return {BodyLimit(ctx.req), false, nullptr}; }
  // True when the request's handling never blocks and may run on the I/O thread.
  virtual bool RunsOnIOThread(const Request& /*head*/) const { return false; }
  // Runs on a worker thread (or on the I/O thread when RunsOnIOThread); fills ctx.res.
  virtual void Serve(Context& ctx) = 0;
};

}  // namespace korvane::http
