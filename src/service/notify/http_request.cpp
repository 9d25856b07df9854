/*
 * Runs one HTTP(S) request on a fresh libcurl easy handle per call. PerformHttp initialises curl
 * once per process and turns the header pairs into a curl list. It then applies the shared options
 * and performs the transfer synchronously, releasing the list and the handle before the outcome is
 * examined.
 */
#include "service/notify/http_request.hpp"

#include <curl/curl.h>

#include <mutex>

namespace korvane::service::notify {
namespace {

// Caps the collected answer at 1 MiB.
constexpr size_t kMaxAnswer = 1 << 20;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t Collect(char* data, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  size_t len = size * n;
  // Returning a count other than len makes curl stop with a write error, so an answer over the cap
  // fails the whole request instead of being truncated.
  if (out->size() + len > kMaxAnswer) return 0;  // aborts the transfer
  out->append(data, len);
  return len;
}

}  // namespace

void SetCommonOptions(void* handle, const HttpRequest& request, const char* protocols,
                      void* headers, std::string* answer) {
  auto* curl = static_cast<CURL*>(handle);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Stops curl from using signals for its timeouts, which is required when several threads use
  // curl.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, answer);
  if (headers != nullptr) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // Any method other than "POST" is sent as GET.
  if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // CURLOPT_POSTFIELDS keeps only the pointer, so request.body must stay unchanged until the
    // transfer ends.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
}

Result<HttpResponse> PerformHttp(const HttpRequest& request) {
  GlobalInit();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return Fail(Error::Internal("curl init failed"));
  HttpResponse response;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    // curl_slist_append copies the string, so the temporary built here is enough.
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  SetCommonOptions(curl, request, "http,https", headers, &response.body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(curl);
  // The status is read even after a failed transfer but returned only on success. A non-2xx status
  // still counts as success and is left for the caller to judge.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    std::string detail = curl_easy_strerror(rc);
    // The error buffer can quote the URL (which may carry a signed query); only the code's
    // generic description is returned.
    return Fail(Error::Internal(detail));
  }
  return response;
}

}  // namespace korvane::service::notify
