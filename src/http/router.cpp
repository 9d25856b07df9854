/*
 * Keeps one segment tree per method; Add builds it from patterns and Find walks it for each
 * request. Lookup backtracks: at each segment it tries a static child, then the parameter child,
 * then the catch-all, so a static branch that fails deeper can still fall back. BodyLimit, Admit
 * and RunsOnIOThread each repeat the lookup on the head alone. Serve repeats it once more and lays
 * global middleware and the route chain into the context. Tree nodes own the Route objects, and
 * routes_ keeps non-owning pointers in registration order.
 */
#include "http/router.hpp"

#include <boost/container/small_vector.hpp>

#include <stdexcept>

namespace korvane::http {
namespace {

// Every request's path is split once or more (body limit, thread choice, serving); paths of
// the route table fit in the inline storage, so the split does not allocate.
using Segments = boost::container::small_vector<std::string_view, 12>;

// Drops one leading slash, then splits on every slash and keeps empty segments: "/a//b/" gives
// "a", "", "b", "". Both "" and "/" give no segments and so resolve to the root node's own route.
Segments SplitPath(std::string_view path) {
  Segments segs;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return segs;
  while (true) {
    size_t slash = path.find('/');
    segs.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segs;
}

// Drops trailing slashes of the prefix before joining: ("/api/", "users") gives "/api/users",
// ("/api", "/") gives "/api", and ("", "") gives "/".
std::string JoinPath(std::string_view prefix, std::string_view path) {
  std::string out(prefix);
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (path.empty() || path == "/") return out.empty() ? "/" : out;
  if (path.front() != '/') out += '/';
  out += path;
  return out;
}

// Taken by a request of a one-at-a-time route; the next may pass once it is gone.
class Permit {
 public:
  explicit Permit(std::shared_ptr<std::atomic<bool>> in_use) : in_use_(std::move(in_use)) {}
  // Clearing the flag readmits the route's next request. The permit shares ownership of the flag,
  // so the flag stays valid however long a hold lasts.
  ~Permit() { in_use_->store(false); }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;

 private:
  std::shared_ptr<std::atomic<bool>> in_use_;
};

}  // namespace

struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::unique_ptr<Node> param;
  std::string param_name;
  std::unique_ptr<Route> catch_all;
  std::string catch_all_name;
  std::unique_ptr<Route> route;

  const Route* Match(const Segments& segs, size_t i, PathParams& params) const {
    if (i == segs.size()) return route.get();
    if (auto it = statics.find(segs[i]); it != statics.end()) {
      if (const Route* r = it->second->Match(segs, i + 1, params)) return r;
    }
    // An empty segment never binds a parameter. The pushed value is popped when the subtree fails,
    // so only the matching branch's params remain.
    if (param && !segs[i].empty()) {
      params.emplace_back(param_name, std::string(segs[i]));
      if (const Route* r = param->Match(segs, i + 1, params)) return r;
      params.pop_back();
    }
    // Joins the remaining segments, each with a leading slash: remaining "a", "b" gives "/a/b".
    if (catch_all) {
      std::string rest;
      for (size_t j = i; j < segs.size(); ++j) {
        rest += '/';
        rest += segs[j];
      }
      params.emplace_back(catch_all_name, std::move(rest));
      return catch_all.get();
    }
    return nullptr;
  }
};

Router::Router() = default;
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

RouteGroup Router::Group(std::string_view prefix, std::vector<HandlerFunc> middleware) {
  return RouteGroup(this, std::string(prefix), std::move(middleware));
}

RouteGroup RouteGroup::Group(std::string_view prefix, std::vector<HandlerFunc> middleware) const {
  std::vector<HandlerFunc> mw = middleware_;
  for (auto& m : middleware) mw.push_back(std::move(m));
  return RouteGroup(router_, JoinPath(prefix_, prefix), std::move(mw));
}

void RouteGroup::Handle(std::string_view method, std::string_view path,
                        std::vector<HandlerFunc> handlers, RouteOptions options) const {
  std::vector<HandlerFunc> chain = middleware_;
  for (auto& h : handlers) chain.push_back(std::move(h));
  router_->Add(method, JoinPath(prefix_, path), std::move(chain), options);
}

// A "*name" segment ends the walk at once and attaches the route as that node's catch-all. A
// ":name" segment shares the node's single parameter child, whose name must equal earlier
// registrations. Nodes created before a conflict throws stay in the tree.
void Router::Add(std::string_view method, std::string_view pattern, std::vector<HandlerFunc> chain,
                 RouteOptions options) {
  auto route = std::make_unique<Route>();
  route->method = std::string(method);
  route->pattern = std::string(pattern);
  route->chain = std::move(chain);
  route->body_limit = options.body_limit;
  route->run_on_io_thread = options.run_on_io_thread;
  route->head_checks = std::move(options.head_checks);
  route->busy = std::move(options.busy);
  // Only routes with a busy handler get the flag; Admit treats its presence as marking a
  // one-at-a-time route.
  if (route->busy) route->in_use = std::make_shared<std::atomic<bool>>(false);

  auto& root = trees_[std::string(method)];
  if (!root) root = std::make_unique<Node>();
  Node* node = root.get();
  auto segs = SplitPath(pattern);
  auto conflict = [&](std::string_view why) {
    throw std::logic_error(std::string(why) + ": " + route->method + " " + route->pattern);
  };
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view seg = segs[i];
    if (!seg.empty() && seg.front() == '*') {
      if (i + 1 != segs.size()) conflict("catch-all must be the last segment");
      if (node->catch_all) conflict("duplicate catch-all route");
      node->catch_all_name = std::string(seg.substr(1));
      // The pointer is recorded before ownership moves into the tree; it stays valid because the
      // Route object itself never moves.
      routes_.push_back(route.get());
      node->catch_all = std::move(route);
      return;
    }
    if (!seg.empty() && seg.front() == ':') {
      std::string name(seg.substr(1));
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = name;
      } else if (node->param_name != name) {
        conflict("conflicting parameter names");
      }
      node = node->param.get();
      continue;
    }
    auto& child = node->statics[std::string(seg)];
    if (!child) child = std::make_unique<Node>();
    node = child.get();
  }
  if (node->route) conflict("duplicate route");
  routes_.push_back(route.get());
  node->route = std::move(route);
}

std::optional<Router::Match> Router::Find(std::string_view method, std::string_view path) const {
  auto tree = trees_.find(method);
  if (tree == trees_.end()) return std::nullopt;
  Match m;
  m.route = tree->second->Match(SplitPath(path), 0, m.params);
  if (!m.route) return std::nullopt;
  return m;
}

size_t Router::BodyLimit(const Request& head) const {
  // A route limit of 0 means the router default, and unmatched requests get the default too.
  if (auto m = Find(head.method, head.path); m && m->route->body_limit > 0) {
    return m->route->body_limit;
  }
  return default_body_limit_;
}

Admission Router::Admit(Context& ctx) const {
  auto m = Find(ctx.req.method, ctx.req.path);
  if (!m) return {default_body_limit_, false, nullptr};
  const Route& route = *m->route;
  Admission out{route.body_limit > 0 ? route.body_limit : default_body_limit_, false, nullptr};
  if (!route.head_checks.empty()) {
    ctx.route = route.pattern;
    ctx.params = std::move(m->params);
    ctx.ClearChain();
    for (const auto& h : route.head_checks) ctx.AppendToChain(&h);
    ctx.Next();
    // Any aborting head check has already written the answer into ctx.res.
    if (ctx.IsAborted()) {
      out.answered = true;
      return out;
    }
    // The full chain checks again once the body is in; nothing of this pass is kept.
    ctx.res.Reset();
    ctx.identity = {};
  }
  if (route.in_use) {
    // exchange returns the previous value, so true means another request of this route is past its
    // head and busy answers this one.
    if (route.in_use->exchange(true)) {
      route.busy(ctx);
      out.answered = true;
      return out;
    }
    out.hold = std::make_shared<Permit>(route.in_use);
  }
  return out;
}

bool Router::RunsOnIOThread(const Request& head) const {
  auto m = Find(head.method, head.path);
  return m && m->route->run_on_io_thread;
}

void Router::Serve(Context& ctx) {
  // The context's chain storage outlives the request on a kept-alive connection.
  ctx.ClearChain();
  for (const auto& h : global_) ctx.AppendToChain(&h);
  if (auto m = Find(ctx.req.method, ctx.req.path)) {
    ctx.route = m->route->pattern;
    ctx.params = std::move(m->params);
    for (const auto& h : m->route->chain) ctx.AppendToChain(&h);
  } else if (no_route_) {
    ctx.AppendToChain(&no_route_);
  }
  ctx.Next();
}

}  // namespace korvane::http
