#pragma once
// Method-first route lookup: at each path segment a static name wins over ":param", which wins
// over "*catch_all". Groups add a prefix and middleware; per-route middleware (limiters, role
// guards) is attached at registration. Global middleware runs for every request, matched or not.
#include "http/handler.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane::http {

inline constexpr size_t kDefaultBodyLimit = 1 << 20;

struct RouteOptions {
  size_t body_limit = 0;  // 0: the router's default
  // The whole chain is quick and never blocks (no database, no bcrypt), so it may run on the
  // I/O thread instead of taking two thread hand-offs through the worker pool.
  bool run_on_io_thread = false;
  // Run on the request head alone, before the body is read (quick checks only: a token, a
  // role). The first that aborts answers the request; its body is never read.
  std::vector<HandlerFunc> head_checks;
  // When set, only one request of the route at a time may be past its head (body being read or
  // request being served); the others are answered by this at once.
  HandlerFunc busy;
};

class Router;

class RouteGroup {
 public:
  RouteGroup(Router* router, std::string prefix, std::vector<HandlerFunc> middleware)
      : router_(router), prefix_(std::move(prefix)), middleware_(std::move(middleware)) {}

  RouteGroup Group(std::string_view prefix, std::vector<HandlerFunc> middleware = {}) const;
  void Use(HandlerFunc mw) { middleware_.push_back(std::move(mw)); }

  // `handlers`: route middleware followed by the handler itself.
  void Handle(std::string_view method, std::string_view path, std::vector<HandlerFunc> handlers,
              RouteOptions options = {}) const;
  void GET(std::string_view path, std::vector<HandlerFunc> h, RouteOptions o = {}) const {
    Handle("GET", path, std::move(h), o);
  }
  void POST(std::string_view path, std::vector<HandlerFunc> h, RouteOptions o = {}) const {
    Handle("POST", path, std::move(h), o);
  }
  void PUT(std::string_view path, std::vector<HandlerFunc> h, RouteOptions o = {}) const {
    Handle("PUT", path, std::move(h), o);
  }
  void DELETE(std::string_view path, std::vector<HandlerFunc> h, RouteOptions o = {}) const {
    Handle("DELETE", path, std::move(h), o);
  }

 private:
  Router* router_;
  std::string prefix_;
  std::vector<HandlerFunc> middleware_;
};

class Router final : public Handler {
 public:
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<HandlerFunc> chain;  // group middleware, route middleware, handler
    size_t body_limit = 0;
    bool run_on_io_thread = false;
    std::vector<HandlerFunc> head_checks;
    HandlerFunc busy;
    std::shared_ptr<std::atomic<bool>> in_use;  // with `busy`
  };
  struct Match {
    const Route* route = nullptr;
    PathParams params;
  };

  Router();
  ~Router() override;
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Global middleware, in call order; runs before the route's chain and before the fallback.
  void Use(HandlerFunc mw) { global_.push_back(std::move(mw)); }
  RouteGroup Group(std::string_view prefix, std::vector<HandlerFunc> middleware = {});
  // Registers a route. A duplicate or conflicting pattern is a programming error and throws
  // std::logic_error while the table is being built.
  void Add(std::string_view method, std::string_view pattern, std::vector<HandlerFunc> chain,
           RouteOptions options = {});
  // Served, after the global middleware, when no route matches (any method, any path).
  void NoRoute(HandlerFunc handler) { no_route_ = std::move(handler); }
  void SetDefaultBodyLimit(size_t bytes) { default_body_limit_ = bytes; }

  std::optional<Match> Find(std::string_view method, std::string_view path) const;
  const std::vector<const Route*>& Routes() const { return routes_; }

  size_t BodyLimit(const Request& head) const override;
  Admission Admit(Context& ctx) const override;
  bool RunsOnIOThread(const Request& head) const override;
  void Serve(Context& ctx) override;

 private:
  struct Node;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> trees_;
  std::vector<const Route*> routes_;
  std::vector<HandlerFunc> global_;
  HandlerFunc no_route_;
  size_t default_body_limit_ = kDefaultBodyLimit;
};

}  // namespace korvane::http
