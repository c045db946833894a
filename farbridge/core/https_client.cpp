#include "farbridge/core/https_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

#include "farbridge/core/cui_core.h"
#include "farbridge/core/texts.h"
#include "farbridge/core/util.h"

namespace farbridge {

namespace {

struct Transfer {
  std::string body;
  curl_off_t contentLength = -1;
  bool tooLarge = false;
  CURL* curl = nullptr;
};

size_t OnData(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * nmemb;
  if (t->body.size() + n > kMaxReplyBytes) {
    t->tooLarge = true;
    return 0;  // ends the transfer
  }
  t->body.append(data, n);
  if (t->contentLength < 0) {
    curl_off_t cl = -1;
    if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl) == CURLE_OK && cl >= 0)
      t->contentLength = cl;
  }
  int received = static_cast<int>(t->body.size());
  if (t->contentLength > 0)
    Trace(texts::kTraceReceivedOf, received, static_cast<int>(t->contentLength),
          static_cast<int>(static_cast<long long>(received) * 100 / t->contentLength), '\r');
  else
    Trace(texts::kTraceReceivedUnknown, received, '\n');
  return n;
}

}  // namespace

CurlHttpsClient::CurlHttpsClient() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (const char* ca = std::getenv("FARBRIDGE_CA_FILE")) caFile_ = ca;
}

HttpsReply CurlHttpsClient::Get(const std::string& host, uint16_t port, const std::string& pathAndQuery) {
  HttpsReply reply;
  if (host.empty() || IsInvalidHost(host)) {
    Trace(texts::kTraceCurlFailed, static_cast<unsigned>(CURLE_COULDNT_RESOLVE_HOST),
          curl_easy_strerror(CURLE_COULDNT_RESOLVE_HOST));
    return reply;
  }
  CURL* curl = curl_easy_init();
  if (!curl) return reply;
  bool ipv6 = host.find(':') != std::string::npos;
  std::string url = "https://" + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + pathAndQuery;
  Transfer t;
  t.curl = curl;
  curl_slist* headers = curl_slist_append(nullptr, "Accept: text/html");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "kestu App");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 3L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 30L);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 4096L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile_.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, caFile_.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);

  CURLcode rc = curl_easy_perform(curl);
  if (t.tooLarge) {
    Trace("%s", texts::kTraceReplyTooLarge);
  } else if (rc != CURLE_OK) {
    Trace(texts::kTraceCurlFailed, static_cast<unsigned>(rc), curl_easy_strerror(rc));
  } else {
    Trace("%s", texts::kTraceReceivedAll);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    reply.completed = true;
    reply.status = status;
    size_t zero = t.body.find('\0');
    if (zero != std::string::npos) t.body.resize(zero);
    reply.body = std::move(t.body);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

}  // namespace farbridge
