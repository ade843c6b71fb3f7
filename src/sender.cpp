// The batch shipper: takes batches off the batch queue one at a time, posts
// each with retries over one long-lived curl handle, and counts the outcome.
#include "sender.h"

#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <utility>

#include "documents.h"
#include "oswrap.h"
#include "text.h"

namespace quellan {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr char kCanceled[] = "context canceled";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isSchemeChar(char c) {
  return isAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Where the password of the URL's user information stands in `url`, as
// [begin, end); begin == end when there is none. The authority is found the
// way curl finds it (after "scheme:" and its slashes, up to the first "/", "?"
// or "#"); without a "scheme:/" the text is taken as starting with the
// authority, because curl guesses a scheme for such text. The user information
// runs to the last "@" of the authority and the password from its first ":",
// so everything curl could send as a password is covered.
std::pair<size_t, size_t> passwordSpan(std::string_view url) {
  size_t i = 0;
  while (i < url.size() && isBlank(url[i])) ++i;
  size_t start = i;
  if (i < url.size() && isAlpha(url[i])) {
    size_t j = i + 1;
    while (j < url.size() && isSchemeChar(url[j])) ++j;
    if (j + 1 < url.size() && url[j] == ':' && url[j + 1] == '/') {
      j += 1;
      while (j < url.size() && url[j] == '/') ++j;
      start = j;
    }
  }
  size_t end = url.find_first_of("/?#", start);
  if (end == url.npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == authority.npos) return {0, 0};
  size_t colon = authority.substr(0, at).find(':');
  if (colon == authority.npos) return {0, 0};
  return {start + colon + 1, start + at};
}

void replaceAll(std::string& s, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (size_t pos = s.find(what); pos != s.npos; pos = s.find(what, pos + with.size())) {
    s.replace(pos, what.size(), with);
  }
}

// A client error text made safe to log: curl may echo parts of the URL, so
// the password is blotted out as written and as decoded.
std::string withoutPassword(std::string text, std::string_view url) {
  auto [b, e] = passwordSpan(url);
  if (b == e) return text;
  std::string_view raw = url.substr(b, e - b);
  replaceAll(text, raw, "***");
  std::string decoded;
  percentDecode(raw, decoded, BadEscape::kKeep);
  replaceAll(text, decoded, "***");
  return text;
}

// Why curl's parser rejects `url` (": Port number was not a decimal number
// between 0 and 65535"), with the flags the transfer itself parses with; ""
// when it does not say.
std::string urlProblem(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return "";
  CURLUcode uc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
  curl_url_cleanup(u);
  if (uc == CURLUE_OK) return "";
  return std::string(": ") + curl_url_strerror(uc);
}

size_t discardBody(char*, size_t size, size_t n, void*) { return size * n; }

// Keeps the text of the last status line seen ("404 Not Found"): after interim
// 1xx answers the final one wins.
size_t onHeader(char* buf, size_t size, size_t n, void* userdata) {
  size_t len = size * n;
  std::string_view line(buf, len);
  if (line.starts_with("HTTP/")) {
    size_t sp = line.find(' ');
    std::string_view rest = sp == line.npos ? std::string_view() : line.substr(sp);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    static_cast<std::string*>(userdata)->assign(rest);
  }
  return len;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

struct HTTPClient::Impl {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string statusText;
  bool ready = false;
};

HTTPClient::HTTPClient(nanoseconds timeout) : impl(std::make_unique<Impl>()) {
  if (timeout <= nanoseconds::zero()) timeout = std::chrono::seconds(5);
  globalInit();
  Impl& c = *impl;
  c.easy = curl_easy_init();
  c.multi = curl_multi_init();
  if (!c.easy || !c.multi) return;
  // Without "Expect:" curl would hold a larger body back waiting for 100-continue.
  c.headers = curl_slist_append(nullptr, "Content-Type: application/json");
  if (!c.headers) return;
  curl_slist* h = curl_slist_append(c.headers, "Expect:");
  if (!h) return;
  c.headers = h;

  // Round up so that a sub-millisecond limit does not become 0, which curl
  // reads as "no limit".
  int64_t ms = std::chrono::ceil<milliseconds>(timeout).count();
  if (ms > LONG_MAX) ms = LONG_MAX;

  bool ok = true;
  ok &= curl_easy_setopt(c.easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;  // threads: no SIGALRM
  ok &= curl_easy_setopt(c.easy, CURLOPT_TIMEOUT_MS, static_cast<long>(ms)) == CURLE_OK;
  ok &= curl_easy_setopt(c.easy, CURLOPT_POST, 1L) == CURLE_OK;
  ok &= curl_easy_setopt(c.easy, CURLOPT_HTTPHEADER, c.headers) == CURLE_OK;
  ok &= curl_easy_setopt(c.easy, CURLOPT_HEADERFUNCTION, onHeader) == CURLE_OK;
  ok &= curl_easy_setopt(c.easy, CURLOPT_HEADERDATA, &c.statusText) == CURLE_OK;
  ok &= curl_easy_setopt(c.easy, CURLOPT_WRITEFUNCTION, discardBody) == CURLE_OK;
  ok &= curl_easy_setopt(c.easy, CURLOPT_ERRORBUFFER, c.errbuf) == CURLE_OK;
  // The ingest endpoint is HTTP; never let the text reach file://, ftp:// and the like.
  ok &= curl_easy_setopt(c.easy, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
  ok &= curl_easy_setopt(c.easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK;
  c.ready = ok;
}

HTTPClient::~HTTPClient() {
  if (impl->multi) curl_multi_cleanup(impl->multi);
  if (impl->easy) curl_easy_cleanup(impl->easy);
  curl_slist_free_all(impl->headers);
}

HTTPClient::Response HTTPClient::Post(std::stop_token token, const std::string& url,
                                      std::string_view body) {
  Response r;
  if (token.stop_requested()) {
    r.Err = Status::Error(kCanceled);
    return r;
  }
  Impl& c = *impl;
  if (!c.ready) {
    r.Err = Status::Error("http client could not be created");
    return r;
  }
  c.errbuf[0] = '\0';
  c.statusText.clear();
  auto fail = [&](std::string msg) {
    r.Err = Status::Error("Post \"" + displayEndpoint(url) + "\": " + withoutPassword(std::move(msg), url));
    return r;
  };
  CURLcode rc = curl_easy_setopt(c.easy, CURLOPT_URL, url.c_str());
  if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));
  curl_easy_setopt(c.easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));

  if (CURLMcode mc = curl_multi_add_handle(c.multi, c.easy); mc != CURLM_OK) {
    return fail(curl_multi_strerror(mc));
  }
  bool canceled = false;
  CURLMcode mc = CURLM_OK;
  {
    // Wakes the poll below at once; curl_multi_wakeup is the one multi call
    // that may come from another thread.
    std::stop_callback wake(token, [m = c.multi] { curl_multi_wakeup(m); });
    for (;;) {
      if (token.stop_requested()) {
        canceled = true;
        break;
      }
      int running = 0;
      mc = curl_multi_perform(c.multi, &running);
      if (mc != CURLM_OK || running == 0) break;
      mc = curl_multi_poll(c.multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) break;
    }
  }
  rc = CURLE_OK;
  bool done = false;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(c.multi, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == c.easy) {
      rc = msg->data.result;
      done = true;
    }
  }
  // Removing the handle aborts a cut transfer; a finished connection stays in
  // the multi handle's cache for the next exchange.
  curl_multi_remove_handle(c.multi, c.easy);

  if (canceled && !done) {
    r.Err = Status::Error(kCanceled);
    return r;
  }
  if (mc != CURLM_OK) return fail(curl_multi_strerror(mc));
  if (!done) return fail("transfer did not complete");
  if (rc != CURLE_OK) {
    if (c.errbuf[0] != '\0') return fail(c.errbuf);
    std::string msg = curl_easy_strerror(rc);
    if (rc == CURLE_URL_MALFORMAT) msg += urlProblem(url);
    return fail(std::move(msg));
  }
  curl_easy_getinfo(c.easy, CURLINFO_RESPONSE_CODE, &r.Code);
  r.StatusText = c.statusText;
  if (r.StatusText.empty()) r.StatusText = std::to_string(r.Code);
  return r;
}

nanoseconds backoffDelay(int64_t n, nanoseconds base, nanoseconds cap) {
  const int64_t b = base.count(), c = cap.count();
  if (n < 1 || b <= 0 || c <= 0) return nanoseconds(std::max<int64_t>(0, std::min(b, c)));
  if (b >= c) return cap;
  const int64_t shift = n - 1;
  // b << shift stays within c exactly when b <= c >> shift; past that the
  // doubled wait would exceed the cap (or the 64-bit range), so it is the cap.
  if (shift >= 63 || b > (c >> shift)) return cap;
  return nanoseconds(b << shift);
}

Status postWithRetry(std::stop_token token, HTTPClient& client, const std::string& url,
                     const BatchPayload& payload, int64_t maxRetry, nanoseconds base,
                     nanoseconds cap) {
  const std::string body = EncodeBatchCompact(payload);
  Status last;
  for (int64_t n = 0;; ++n) {
    if (n >= 1 && !sleepCtxErr(token, backoffDelay(n, base, cap))) {
      return Status::Error(kCanceled);
    }
    HTTPClient::Response r = client.Post(token, url, body);
    if (!r.Err.ok()) {
      last = std::move(r.Err);
    } else if (r.Code >= 200 && r.Code <= 299) {
      return Status();
    } else {
      last = Status::Error(std::move(r.StatusText));
    }
    if (n >= maxRetry) break;
  }
  return last;
}

void SendBatches(std::stop_token token, SendOptions options) {
  if (!options.Logf) options.Logf = [](std::string_view) {};
  if (options.HTTPTimeout <= nanoseconds::zero()) options.HTTPTimeout = std::chrono::seconds(5);
  if (options.RetryBase <= nanoseconds::zero()) options.RetryBase = milliseconds(500);
  if (options.RetryCap <= nanoseconds::zero()) options.RetryCap = std::chrono::seconds(30);
  HTTPClient client(options.HTTPTimeout);
  if (!options.In) return;
  const bool blank = stringsEmpty(options.Endpoint);

  for (;;) {
    BatchPayload batch;
    if (options.In->Receive(token, batch) != RecvStatus::kItem) return;
    if (blank) {
      if (options.Metrics) options.Metrics->IncBatchesSent(1);
      continue;
    }
    Status err = postWithRetry(token, client, options.Endpoint, batch, options.RetryMax,
                               options.RetryBase, options.RetryCap);
    if (!err.ok()) {
      if (options.Metrics) options.Metrics->IncBatchesFailed(1);
      options.Logf(Format("post failed: {}", err));
    } else if (options.Metrics) {
      options.Metrics->IncBatchesSent(1);
    }
  }
}

std::string displayEndpoint(std::string_view endpoint) {
  auto [b, e] = passwordSpan(endpoint);
  std::string out(endpoint);
  if (b != e) out.replace(b, e - b, "***");
  return out;
}

bool stringsEmpty(std::string_view s) {
  for (char c : s) {
    if (!isBlank(c)) return false;
  }
  return true;
}

}  // namespace quellan
