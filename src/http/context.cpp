/*
 * Route parameter lookup and the middleware chain runner. SetChain and Reset put the index back
 * before the first step. Next advances that one shared index, so nested and outer Next calls never
 * run a step twice.
 */
#include "http/context.hpp"

namespace korvane::http {

std::string Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

void Context::SetChain(std::vector<const HandlerFunc*> chain) {
  chain_ = std::move(chain);
  // Set to -1 so that the first ++index_ in Next wraps to 0, the first step.
  index_ = static_cast<size_t>(-1);
  aborted_ = false;
}

void Context::Reset() {
  Request r = std::move(req);
  Response w = std::move(res);
  std::vector<const HandlerFunc*> chain = std::move(chain_);
  std::string route_text = std::move(route), trace = std::move(trace_id);
  r.Reset();
  w.Reset();
  chain.clear();
  route_text.clear();
  trace.clear();
  *this = Context();
  req = std::move(r);
  res = std::move(w);
  chain_ = std::move(chain);
  route = std::move(route_text);
  trace_id = std::move(trace);
}

void Context::Next() {
  // Every step runs after the previous one returns, whether or not it called Next itself.
  for (++index_; index_ < chain_.size(); ++index_) {
    (*chain_[index_])(*this);
  }
}

}  // namespace korvane::http
