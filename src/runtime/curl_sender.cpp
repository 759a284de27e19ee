// The libcurl sender: one easy handle per request, so that senders on many threads share
// nothing.
#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "velk/runtime/outbound_runners.hpp"

namespace velk::runtime {

namespace {

// Builds a sender that posts one webhook request with libcurl and answers with the HTTP status or
// an error text. Each call makes its own handle and header list and frees them on return. The
// response body is dropped by a write callback, which must report the full byte count, or libcurl
// aborts the transfer.
size_t discardBody(char*, size_t size, size_t n, void*) {
  return size * n;
}

long millis(Duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

Sender MakeCurlSender(CurlSenderOptions options) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return [options](const Context& ctx, const WebhookRequest& req) -> WebhookAnswer {
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return {.Status = 0, .Error = "curl: no handle"};
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    for (const HttpHeader& h : req.Headers) {
      headers = curl_slist_append(headers, fmt::format("{}: {}", h.Name, h.Value).c_str());
    }
    // libcurl keeps the pointer, not a copy, so the list must live until the transfer is over.
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> held(headers, curl_slist_free_all);
    // The context's deadline bounds the request too.
    Duration timeout = options.Timeout;
    if (auto d = ctx.Deadline()) {
      // With a 10 s option and 3 s left, the request gets 3 s; a deadline already passed gives a
      // negative value.
      timeout = std::min(timeout, std::chrono::duration_cast<Duration>(*d - Clock::now()));
    }
    if (timeout <= Duration::zero()) return {.Status = 0, .Error = "deadline passed before send"};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, req.URL.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.Body.c_str());
    // An explicit size lets a body hold zero bytes; without it libcurl would stop at the first.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.Body.size()));
    // Zero would mean no limit to libcurl, and millis() cuts 0.4 ms to 0, hence the floor of 1.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, std::max(1L, millis(timeout)));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, millis(options.ConnectTimeout)));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discardBody);
    WebhookAnswer answer;
    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
      answer.Error = fmt::format("curl: {}", curl_easy_strerror(rc));
      return answer;
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    answer.Status = status;
    if (!answer.Ok()) answer.Error = fmt::format("HTTP {}", status);
    return answer;
  };
}

}  // namespace velk::runtime
