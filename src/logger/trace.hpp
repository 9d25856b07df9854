#pragma once
// Trace identifiers tie the log lines of one HTTP request together. A request context carries
// the identifier; FromCtx adds it to the process logger as the field trace_id.
#include "logger/logger.hpp"

#include <string>

namespace korvane::logger {

struct TraceContext {
  std::string trace_id;
};

inline TraceContext WithTraceID(TraceContext ctx, std::string id) {
  ctx.trace_id = std::move(id);
  return ctx;
}
inline const std::string& TraceID(const TraceContext& ctx) { return ctx.trace_id; }

// The process logger, with trace_id added when the context carries a non-empty identifier.
Logger FromCtx(const TraceContext& ctx);

// A fresh random identifier (32 hex characters) for requests that did not bring one.
std::string NewTraceID();
// The same, written over `out` (whose storage a kept-alive connection reuses).
void NewTraceID(std::string& out);

}  // namespace korvane::logger
