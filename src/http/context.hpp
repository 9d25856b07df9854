#pragma once
// One request on its way through the middleware chain: the request, the response being built,
// the matched route, and what the middleware learnt (trace id, locale, caller identity).
#include "http/request.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvane::http {

class Context;
using HandlerFunc = std::function<void(Context&)>;

// Who is calling, as established by the guards.
struct Identity {
  int64_t user_id = 0;
  int64_t enterprise_id = 0;
  std::string username;
  std::optional<std::string> role;  // absent until a JWT or portal guard sets it
  std::string enterprise_name;      // API-key guard
  std::string portal_session_id;    // portal guard
};

using PathParams = std::vector<std::pair<std::string, std::string>>;

class Context {
 public:
  Request req;
  Response res;

  std::string route;  // the matched pattern with ":name" unexpanded; "" when unmatched
  PathParams params;
  std::string trace_id;
  std::string locale;
  Identity identity;

  std::string Param(std::string_view name) const;

  // Runs the rest of the chain; a middleware that calls it sees the outcome afterwards.
  void Next();
  // Stops the chain: no later middleware or handler runs.
  void Abort() {
    aborted_ = true;
    index_ = kAborted;
  }
  bool IsAborted() const { return aborted_; }

  // Used by the router to install the chain of the matched route.
  void SetChain(std::vector<const HandlerFunc*> chain);
  // Appends to the chain being built for this request (the router's way, without a vector of
  // its own per request).
  void ClearChain() {
    chain_.clear();
    index_ = static_cast<size_t>(-1);
    aborted_ = false;
  }
  void AppendToChain(const HandlerFunc* step) { chain_.push_back(step); }

  // Back to a fresh context for the next request on the same connection; only storage is
  // kept, never anything the previous request set.
  void Reset();

 private:
  static constexpr size_t kAborted = static_cast<size_t>(1) << 30;
  std::vector<const HandlerFunc*> chain_;
  size_t index_ = static_cast<size_t>(-1);
  bool aborted_ = false;
};

}  // namespace korvane::http
