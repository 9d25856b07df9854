// RADIUS load generator: PAP Access-Requests carrying "password:code" for many distinct users,
// with a fixed number of requests in flight (one UDP socket each), bounded by a request count
// and a time limit. Prints throughput and latency percentiles as one JSON line.
//
//   radius_load HOST PORT SECRET USERS_FILE TOTAL IN_FLIGHT [TIME_LIMIT_SECONDS [FIRST_USER]]
//
// USERS_FILE lines: name password base32-seed hex-seed. Each user is used at most once per
// 30-second step, since a replayed code is refused by design.
//
// With RADIUS_LOAD_MODE=acct it sends Accounting-Request Start records instead (a new
// Acct-Session-Id each, no password and no code), to the given port; an Accounting-Response
// counts as accepted.
//
// With RADIUS_LOAD_MODE=challenge it measures the second leg of the challenge exchange: first
// it sends TOTAL password-only requests (unmeasured; each costs a bcrypt) and keeps the State of
// every Access-Challenge, then it answers all of them with the code and the State, IN_FLIGHT at
// a time, and reports only those second legs.
//
// With RADIUS_LOAD_MODE=names it compares the answer time for user names that do not exist with
// that for existing users given a wrong password: TOTAL of each, interleaved, one at a time, and
// reports both medians and their difference in percent (it should be small: a name must not be
// told apart by timing).
#include "radius/packet.hpp"
#include "service/totp/totp.hpp"

#include <arpa/inet.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

using namespace korvane::radius;
using Clock = std::chrono::steady_clock;

struct User {
  std::string name, password, seed;
};

std::string Unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The q-quantile of sorted latencies (0 when there are none).
double Percentile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0.0;
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * sorted.size()))];
}

// Sends every packet of `batch` with at most `in_flight` outstanding (one socket each) and
// returns, per packet, the reply bytes (empty on time-out) and the round-trip time in ms.
struct Reply {
  std::vector<uint8_t> bytes;
  double ms = 0;
};
std::vector<Reply> RunBatch(const std::vector<std::vector<uint8_t>>& batch, size_t in_flight,
                            const sockaddr_in& to) {
  std::vector<Reply> out(batch.size());
  struct Slot {
    int fd;
    size_t index = 0;
    Clock::time_point sent;
    bool busy = false;
  };
  std::vector<Slot> slots(std::min(in_flight, batch.size()));
  for (auto& s : slots) s.fd = socket(AF_INET, SOCK_DGRAM, 0);
  size_t next = 0, done = 0;
  auto send = [&](Slot& s) {
    s.index = next++;
    sendto(s.fd, batch[s.index].data(), batch[s.index].size(), 0,
           reinterpret_cast<const sockaddr*>(&to), sizeof to);
    s.sent = Clock::now();
    s.busy = true;
  };
  for (auto& s : slots) {
    if (next < batch.size()) send(s);
  }
  std::vector<pollfd> fds(slots.size());
  while (done < batch.size()) {
    for (size_t i = 0; i < slots.size(); ++i) fds[i] = {slots[i].fd, POLLIN, 0};
    poll(fds.data(), fds.size(), 100);
    auto now = Clock::now();
    for (size_t i = 0; i < slots.size(); ++i) {
      Slot& s = slots[i];
      if (!s.busy) continue;
      if (fds[i].revents & POLLIN) {
        uint8_t buf[4096];
        ssize_t n = recv(s.fd, buf, sizeof buf, 0);
        if (n > 0) out[s.index].bytes.assign(buf, buf + n);
        out[s.index].ms = std::chrono::duration<double, std::milli>(now - s.sent).count();
      } else if (now - s.sent <= std::chrono::seconds(5)) {
        continue;
      }
      s.busy = false;
      ++done;
      if (next < batch.size()) send(s);
    }
  }
  for (auto& s : slots) close(s.fd);
  return out;
}

// An encoded Access-Request with a Message-Authenticator; `state` is left out when empty.
std::vector<uint8_t> EncodeAccessRequest(const std::string& name, std::string_view password,
                                         std::string_view state, const std::string& secret,
                                         uint8_t id) {
  Packet p;
  p.Code = Code::AccessRequest;
  p.Identifier = id;
  RAND_bytes(p.Authenticator.data(), 16);
  p.Secret = secret;
  p.SetUserName(name);
  p.SetAttribute(AttrUserPassword, EncryptPassword(password, secret, p.Authenticator));
  if (!state.empty()) p.SetAttribute(AttrState, std::string(state));
  p.AddMessageAuthenticator();
  return p.Encode();
}

int NameTiming(const std::vector<User>& users, const std::string& secret, size_t total,
               const sockaddr_in& to) {
  total = std::min(total, users.size());
  std::vector<std::vector<uint8_t>> batch;
  for (size_t i = 0; i < total; ++i) {
    auto id = static_cast<uint8_t>(2 * i);
    batch.push_back(EncodeAccessRequest("no-such-user-" + std::to_string(i),
                                        "wrong-password:123456", "", secret, id));
    batch.push_back(EncodeAccessRequest(users[i].name, "wrong-password:123456", "", secret,
                                        static_cast<uint8_t>(id + 1)));
  }
  auto replies = RunBatch(batch, 1, to);
  std::vector<double> unknown, known;
  size_t timeouts = 0, accepted = 0;
  for (size_t i = 0; i < replies.size(); ++i) {
    if (replies[i].bytes.size() < 20) {
      ++timeouts;
      continue;
    }
    if (replies[i].bytes[0] == 2) ++accepted;
    (i % 2 == 0 ? unknown : known).push_back(replies[i].ms);
  }
  std::sort(unknown.begin(), unknown.end());
  std::sort(known.begin(), known.end());
  double u = Percentile(unknown, 0.5), k = Percentile(known, 0.5);
  std::printf(
      "{\"unknown\":%zu,\"known_wrong\":%zu,\"timeouts\":%zu,\"accepted\":%zu,"
      "\"unknown_p50_ms\":%.2f,\"known_wrong_p50_ms\":%.2f,\"difference_pct\":%.1f}\n",
      unknown.size(), known.size(), timeouts, accepted, u, k, k > 0 ? 100.0 * (u - k) / k : 0.0);
  return timeouts == 0 && accepted == 0 ? 0 : 1;
}

int ChallengeSecondLeg(const std::vector<User>& all, size_t first_user, const std::string& secret,
                       size_t total, size_t in_flight, const sockaddr_in& to) {
  // Users from `first_user` on, so the codes are not ones another run spent in this step.
  std::vector<User> users(all.begin() + static_cast<std::ptrdiff_t>(first_user % all.size()),
                          all.end());
  total = std::min(total, users.size());
  auto request = [&](const User& u, std::string_view password, std::string_view state, uint8_t id) {
    return EncodeAccessRequest(u.name, password, state, secret, id);
  };
  std::vector<std::vector<uint8_t>> first;
  for (size_t i = 0; i < total; ++i) {
    first.push_back(request(users[i], users[i].password, "", static_cast<uint8_t>(i)));
  }
  auto challenges = RunBatch(first, in_flight, to);
  std::vector<std::vector<uint8_t>> second;
  int64_t step = korvane::service::totp::StepAt(std::chrono::system_clock::now());
  for (size_t i = 0; i < total; ++i) {
    auto parsed = ParsePacket(challenges[i].bytes, secret);
    if (!parsed || parsed->Code != Code::AccessChallenge) continue;
    auto state = parsed->GetAttribute(AttrState);
    if (!state) continue;
    std::string code = korvane::service::totp::HOTP(users[i].seed, static_cast<uint64_t>(step));
    second.push_back(request(users[i], code, *state, static_cast<uint8_t>(i)));
  }
  auto start = Clock::now();
  auto replies = RunBatch(second, in_flight, to);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  size_t accepted = 0, rejected = 0, timeouts = 0;
  std::vector<double> latencies;
  for (const auto& r : replies) {
    if (r.bytes.size() < 20) {
      ++timeouts;
      continue;
    }
    latencies.push_back(r.ms);
    (r.bytes[0] == 2 ? accepted : rejected)++;
  }
  std::sort(latencies.begin(), latencies.end());
  std::printf(
      "{\"challenges\":%zu,\"sent\":%zu,\"accepted\":%zu,\"rejected\":%zu,\"timeouts\":%zu,"
      "\"seconds\":%.2f,\"per_second\":%.1f,\"p50_ms\":%.2f,\"p99_ms\":%.2f}\n",
      first.size(), second.size(), accepted, rejected, timeouts, secs, (accepted + rejected) / secs,
      Percentile(latencies, 0.50), Percentile(latencies, 0.99));
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 7) {
    std::cerr << "usage: radius_load HOST PORT SECRET USERS_FILE TOTAL IN_FLIGHT [SECONDS]\n";
    return 2;
  }
  std::string host = argv[1];
  int port = std::atoi(argv[2]);
  std::string secret = argv[3];
  std::vector<User> users;
  {
    std::ifstream in(argv[4]);
    std::string n, p, b32, hex;
    while (in >> n >> p >> b32 >> hex) users.push_back({n, p, Unhex(hex)});
  }
  size_t total = std::strtoul(argv[5], nullptr, 10);
  size_t in_flight = std::strtoul(argv[6], nullptr, 10);
  double limit = argc > 7 ? std::atof(argv[7]) : 60;
  if (users.empty() || in_flight == 0) return 2;
  // Runs in the same 30-second step must not reuse each other's users: a spent code is refused.
  size_t first_user = argc > 8 ? std::strtoul(argv[8], nullptr, 10) % users.size() : 0;
  const char* mode_env = std::getenv("RADIUS_LOAD_MODE");
  const bool accounting = mode_env != nullptr && std::string(mode_env) == "acct";
  if (mode_env != nullptr &&
      (std::string(mode_env) == "challenge" || std::string(mode_env) == "names")) {
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &dest.sin_addr);
    if (std::string(mode_env) == "names") return NameTiming(users, secret, total, dest);
    return ChallengeSecondLeg(users, first_user, secret, total, in_flight, dest);
  }
  uint32_t run_id = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&run_id), sizeof run_id);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &to.sin_addr);

  struct Slot {
    int fd;
    Clock::time_point sent;
    bool busy = false;
  };
  std::vector<Slot> slots(in_flight);
  for (auto& s : slots) s.fd = socket(AF_INET, SOCK_DGRAM, 0);

  size_t next_user = first_user, sent = 0, accepted = 0, rejected = 0, timeouts = 0;
  std::vector<double> latencies;
  std::map<std::string, int64_t> last_step;  // user -> step already used
  auto start = Clock::now();
  auto deadline = start + std::chrono::duration<double>(limit);

  auto send_accounting = [&](Slot& s) -> bool {
    const User& u = users[next_user];
    next_user = (next_user + 1) % users.size();
    Packet p;
    p.Code = Code::AccountingRequest;
    p.Identifier = static_cast<uint8_t>(sent);
    p.Secret = secret;
    p.SetUserName(u.name);
    p.SetAttribute(AttrAcctStatusType, std::string("\0\0\0\1", 4));  // Start
    p.SetAttribute(AttrAcctSessionId,
                   "bench-" + std::to_string(run_id) + "-" + std::to_string(sent));
    p.SetAttribute(AttrNASIPAddress, std::string("\x7f\0\0\1", 4));
    auto wire = p.Encode();
    sendto(s.fd, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    s.sent = Clock::now();
    s.busy = true;
    sent++;
    return true;
  };

  auto send_one = [&](Slot& s) -> bool {
    if (accounting) return send_accounting(s);
    int64_t step = korvane::service::totp::StepAt(std::chrono::system_clock::now());
    // The next user whose code has not been spent in this step.
    for (size_t tries = 0; tries < users.size(); ++tries) {
      const User& u = users[next_user];
      next_user = (next_user + 1) % users.size();
      auto it = last_step.find(u.name);
      if (it != last_step.end() && it->second == step) continue;
      last_step[u.name] = step;
      Packet p;
      p.Code = Code::AccessRequest;
      p.Identifier = static_cast<uint8_t>(sent);
      RAND_bytes(p.Authenticator.data(), 16);
      p.Secret = secret;
      p.SetUserName(u.name);
      std::string code = korvane::service::totp::HOTP(u.seed, static_cast<uint64_t>(step));
      p.SetAttribute(AttrUserPassword,
                     EncryptPassword(u.password + ":" + code, secret, p.Authenticator));
      p.AddMessageAuthenticator();
      auto wire = p.Encode();
      sendto(s.fd, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      s.sent = Clock::now();
      s.busy = true;
      sent++;
      return true;
    }
    return false;  // every user spent for this step
  };

  for (auto& s : slots) {
    if (sent < total) send_one(s);
  }
  std::vector<pollfd> fds(slots.size());
  while (Clock::now() < deadline) {
    size_t busy = 0;
    for (size_t i = 0; i < slots.size(); ++i) {
      fds[i] = {slots[i].fd, POLLIN, 0};
      busy += slots[i].busy;
    }
    if (busy == 0 && sent >= total) break;
    poll(fds.data(), fds.size(), 100);
    auto now = Clock::now();
    for (size_t i = 0; i < slots.size(); ++i) {
      Slot& s = slots[i];
      if (s.busy && (fds[i].revents & POLLIN)) {
        uint8_t buf[4096];
        ssize_t n = recv(s.fd, buf, sizeof buf, 0);
        if (n >= 20) {
          latencies.push_back(std::chrono::duration<double, std::milli>(now - s.sent).count());
          (buf[0] == 2 || buf[0] == 5 ? accepted : rejected)++;
        }
        s.busy = false;
      } else if (s.busy && now - s.sent > std::chrono::seconds(5)) {
        timeouts++;
        s.busy = false;
      }
      if (!s.busy && sent < total) send_one(s);
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(latencies.begin(), latencies.end());
  std::printf(
      "{\"sent\":%zu,\"accepted\":%zu,\"rejected\":%zu,\"timeouts\":%zu,\"seconds\":%.2f,"
      "\"per_second\":%.1f,\"p50_ms\":%.2f,\"p99_ms\":%.2f}\n",
      sent, accepted, rejected, timeouts, secs, (accepted + rejected) / secs,
      Percentile(latencies, 0.50), Percentile(latencies, 0.99));
  for (auto& s : slots) close(s.fd);
  return 0;
}
