#include "logger/trace.hpp"

#include <openssl/rand.h>

namespace korvane::logger {

Logger FromCtx(const TraceContext& ctx) {
  if (ctx.trace_id.empty()) return L();
  return L().With({{"trace_id", ctx.trace_id}});
}

std::string NewTraceID() {
  unsigned char buf[16];
  RAND_bytes(buf, sizeof buf);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char b : buf) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace korvane::logger
