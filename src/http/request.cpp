/*
 * Accessors over a parsed request and builders for responses. Header and cookie names compare
 * case-insensitively in ASCII, and query parameters are decoded on each call. Client address and
 * HTTPS detection trust forwarding headers only from listed proxies, or from loopback when no list
 * is set. Reset on both types recycles header strings through a spare list, so a connection reuses
 * their buffers.
 */
#include "http/request.hpp"
#include "utils/strings.hpp"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse_query.hpp>

#include <cctype>
#include <charconv>

#include <unistd.h>

namespace korvane::http {
int Request::QueryInt(std::string_view key, int fallback) const {
  auto v = QueryParam(key);
  if (!v) return fallback;
  int n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // The whole value must parse: "12abc", "" or a number beyond int all give fallback.
  if (ec != std::errc() || p != v->data() + v->size()) return fallback;
  return n;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Cast to unsigned char because tolower is undefined for negative values other than EOF.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string_view Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The first match wins; an absent header gives an empty view, the same as an empty value.
    if (EqualsIgnoreCase(k, name)) return v;
  }
  return {};
}

std::vector<std::string_view> Request::HeaderValues(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreCase(k, name)) out.emplace_back(v);
  }
  return out;
}

std::optional<std::string> Request::QueryParam(std::string_view key) const {
  auto parsed = boost::urls::parse_query(query);
  if (!parsed) return std::nullopt;
  // Form encoding: "+" stands for a space, as browsers write it.
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  for (auto param : *parsed) {
    // Keys are decoded before comparing, so "a%20b" or "a+b" matches "a b"; the first match wins.
    if (param.key.decode(opts) != key) continue;
    // A key without "=" yields an empty string, not nullopt.
    return param.has_value ? param.value.decode(opts) : std::string();
  }
  return std::nullopt;
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  // Scans every Cookie header, splitting on ';' and trimming spaces, and skips parts without '='.
  // Example: `a=1; b="x y"` gives "x y" for b.
  for (std::string_view line : HeaderValues("Cookie")) {
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = utils::TrimSpace(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (utils::TrimSpace(part.substr(0, eq)) != name) continue;
      std::string_view value = utils::TrimSpace(part.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return std::nullopt;
}

namespace {
const utils::TrustedProxies& TrustedOrLoopback(const utils::TrustedProxies* trusted) {
  // A function-local static, built once on first use.
  static const utils::TrustedProxies kLoopback({"127.0.0.1", "::1"});
  return trusted ? *trusted : kLoopback;
}
}  // namespace

std::string Request::ClientIP() const {
  return utils::ClientIP(peer, {Header("X-Real-IP"), Header("X-Forwarded-For")},
                         TrustedOrLoopback(trusted_proxies));
}

bool Request::FromTrustedProxy() const { return TrustedOrLoopback(trusted_proxies).Contains(peer); }

bool Request::Secure() const {
  if (tls) return true;
  // The forwarding header counts only from a trusted peer; any other client could set it.
  if (!FromTrustedProxy()) return false;
  std::string_view proto = Header("X-Forwarded-Proto");
  // Only the first entry is read: "https, http" counts as https.
  proto = utils::TrimSpace(proto.substr(0, proto.find(',')));
  return boost::algorithm::iequals(proto, "https");
}

namespace {

// Header pairs of earlier requests are kept in `spare`, last used first; taking one and
// assigning into it reuses its buffers, so a connection stops allocating for its headers.
void AppendReusing(HeaderList& headers, HeaderList& spare, std::string_view name,
                   std::string_view value) {
  if (spare.empty()) {
    headers.emplace_back(std::string(name), std::string(value));
    return;
  }
  auto& h = headers.emplace_back(std::move(spare.back()));
  spare.pop_back();
  h.first.assign(name);
  h.second.assign(value);
}

// Moves every header into `spare` so that the next request takes them in the same order.
void Recycle(HeaderList& headers, HeaderList& spare) {
  // Pushed in reverse, so spare.back() is the first header of the old list and AppendReusing hands
  // buffers out in the same order.
  for (auto it = headers.rbegin(); it != headers.rend(); ++it) spare.push_back(std::move(*it));
  headers.clear();
}

// The value emptied, with its storage.
template <class T>
T Emptied(T& v) {
  T out = std::move(v);
  out.clear();
  return out;
}

}  // namespace

void Request::AddHeader(std::string_view name, std::string_view value) {
  AppendReusing(headers, spare_, name, value);
}

void Request::Reset() {
  Recycle(headers, spare_);
  // headers is already empty here; Emptied keeps its capacity so the storage survives the
  // reassignment below.
  HeaderList list = Emptied(headers), spare = std::move(spare_);
  std::string m = Emptied(method), t = Emptied(target), p = Emptied(path), q = Emptied(query),
              peer_text = Emptied(peer);
  // Everything else (body, flags, the proxy list) starts over, so nothing of the previous
  // request can leak into the next.
  *this = Request();
  headers = std::move(list);
  spare_ = std::move(spare);
  method = std::move(m);
  target = std::move(t);
  path = std::move(p);
  query = std::move(q);
  peer = std::move(peer_text);
}

void Response::SetHeader(std::string_view name, std::string_view value) {
  // Every existing match is removed first, so the header ends up once, at the end of the list.
  DeleteHeader(name);
  AddHeader(name, value);
}

void Response::AddHeader(std::string_view name, std::string_view value) {
  AppendReusing(headers, spare_, name, value);
}

void Response::Reset() {
  Recycle(headers, spare_);
  HeaderList list = Emptied(headers), spare = std::move(spare_);
  *this = Response();
  headers = std::move(list);
  spare_ = std::move(spare);
}

std::string_view Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreCase(k, name)) return v;
  }
  return {};
}

void Response::DeleteHeader(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return EqualsIgnoreCase(h.first, name); });
}

void Response::Json(int code, const boost::json::value& doc) {
  status = code;
  SetHeader("Content-Type", "application/json; charset=utf-8");
  body = boost::json::serialize(doc);
}

FileBody::~FileBody() {
  // A negative value means no file is held.
  if (fd_ >= 0) ::close(fd_);
}

void Response::Text(int code, std::string text, std::string_view content_type) {
  status = code;
  SetHeader("Content-Type", content_type);
  body = std::move(text);
}

}  // namespace korvane::http
