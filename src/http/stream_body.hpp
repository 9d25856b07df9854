#pragma once
// A response body that is produced over time (server-sent events). The connection pulls
// chunks, so a slow client never makes the producer buffer more than it chooses to keep.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace korvane::http {

class StreamBody {
 public:
  using Wake = std::function<void()>;
  using SteadyTime = std::chrono::steady_clock::time_point;

  virtual ~StreamBody() = default;

  // Called once the headers are on the wire. `wake` may be called from any thread whenever
  // Pull would have something new to offer (or Finished became true).
  virtual void Open(Wake wake) = 0;
  // The next chunk to send, or nullopt when nothing is ready yet.
  virtual std::optional<std::string> Pull() = 0;
  // When the stream wants Tick to be called next (pings, expiry).
  virtual SteadyTime NextTick() const = 0;
  virtual void Tick() = 0;
  // True once the producer has ended the stream; the connection then closes.
  virtual bool Finished() const = 0;
  // The connection is gone (client left or server stopping). Called exactly once.
  virtual void Close() = 0;
};

}  // namespace korvane::http
