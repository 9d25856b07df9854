/*
 * Sends HTTPS requests over HTTP/2 through libcurl and keeps up to eight idle easy handles, so
 * their open connections can be reused between sends. Perform takes a pooled handle or makes a new
 * one and resets its options. It then sets the request headers, HTTP/2 over TLS, a header
 * collector and, when an extra CA file was read at construction, a trust-store callback. After the
 * transfer a good handle returns to the pool and a failed one is destroyed. The idle list is
 * shared under a mutex, and libcurl's global setup runs once before any handle is made.
 */
#include "service/push/transport.hpp"

#include "logger/logger.hpp"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace korvane::service::push {
namespace {

// Idle handles kept for reuse; more concurrent sends simply open more connections.
constexpr size_t kMaxIdle = 8;

// curl_global_init must run before other libcurl calls and is not thread-safe, so call_once runs
// it exactly once for all clients.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Names are lowercased for exact lookup by Header, so "Apns-Id:  abc\r\n" becomes ("apns-id",
// "abc"). Lines without a colon, such as the status line and the blank end line, are skipped, and
// at most 64 headers are kept. Returning the full byte count tells libcurl the data was consumed;
// any other value would abort the transfer.
size_t CollectHeader(char* data, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  std::string_view line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string_view::npos && out->size() < 64) {
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    while (!value.empty() &&
           (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
      value.remove_suffix(1);
    }
    out->emplace_back(std::move(name), std::string(value));
  }
  return size * n;
}

// Adds the extra PEM certificates to the connection's trust store (on top of the defaults).
CURLcode AddExtraCA(CURL*, void* ssl_ctx, void* user) {
  const auto* pem = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  if (bio == nullptr) return CURLE_SSL_CERTPROBLEM;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);  // a duplicate is not an error worth failing for
    X509_free(cert);
  }
  BIO_free(bio);
  return CURLE_OK;
}

}  // namespace

// Returns the first match, or an empty string; the name must be given in lowercase to match the
// stored names.
std::string H2Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return {};
}

H2Client::H2Client(std::string extra_ca_path) {
  GlobalInit();
  if (!extra_ca_path.empty()) {
    std::ifstream in(extra_ca_path);
    std::stringstream buf;
    buf << in.rdbuf();
    extra_ca_pem_ = buf.str();
    // An empty or unreadable file leaves the PEM empty, so Perform installs no callback and only
    // the default trust store applies.
    if (extra_ca_pem_.empty()) {
      logger::L().Warn("push extra CA file unreadable", {{"path", extra_ca_path}});
    }
  }
}

H2Client::~H2Client() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

// The lock covers only the pop; a new handle is made outside it and may be null if curl_easy_init
// fails.
void* H2Client::Take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void H2Client::Give(void* handle) {
  {
    std::lock_guard lock(mu_);
    // Beyond kMaxIdle idle handles, a returned handle is destroyed instead of kept.
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

Result<H2Response> H2Client::Perform(const H2Request& req) {
  auto* curl = static_cast<CURL*>(Take());
  if (curl == nullptr) return Fail(Error::Internal("curl init failed"));
  // Reset keeps the handle's live connections; only the options start afresh.
  curl_easy_reset(curl);
  H2Response res;
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : req.headers) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  notify::SetCommonOptions(curl, req, "https", headers, &res.body);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &res.headers);
  if (!extra_ca_pem_.empty()) {
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, AddExtraCA);
    // libcurl keeps this pointer for the callback; it stays valid because the member lives as long
    // as the client.
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &extra_ca_pem_);
  }
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &res.status);
  // The header list is freed only now because libcurl reads it during the transfer.
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    // A failed handle may hold a broken connection: do not keep it.
    curl_easy_cleanup(curl);
    return Fail(Error::Internal(curl_easy_strerror(rc)));
  }
  Give(curl);
  return res;
}

}  // namespace korvane::service::push
