#include "logger/trace.hpp"

#include <openssl/rand.h>

#include <cstdint>

namespace korvane::logger {

Logger FromCtx(const TraceContext& ctx) {
  if (ctx.trace_id.empty()) return L();
  return L().With({{"trace_id", ctx.trace_id}});
}

namespace {

// Trace identifiers only need to be unique, not secret: a per-thread generator seeded once from
// the system's CSPRNG keeps OpenSSL's locked generator off every request.
uint64_t NextTraceWord() {
  thread_local uint64_t state = [] {
    uint64_t seed = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed);
    return seed;
  }();
  // splitmix64
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

void NewTraceID(std::string& out) {
  static const char* hex = "0123456789abcdef";
  out.assign(32, '0');
  for (int half = 0; half < 2; ++half) {
    uint64_t w = NextTraceWord();
    for (int i = 0; i < 16; ++i) {
      out[static_cast<size_t>(half * 16 + i)] = hex[(w >> (60 - 4 * i)) & 15];
    }
  }
}

std::string NewTraceID() {
  std::string out;
  NewTraceID(out);
  return out;
}

}  // namespace korvane::logger
