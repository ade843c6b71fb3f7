// The batch shipper: takes batches off the batch queue one at a time, posts
// each with retries over one long-lived curl handle, and counts the outcome.
#include "deliver/shipper.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <strings.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "pipeline/documents.h"
#include "deliver/gzip.h"
#include "base/os.h"
#include "deliver/secret_file.h"
#include "base/text.h"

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

// Reg-name, IPv4 and percent-encoded host characters.
bool isHostChar(char c) {
  return isAlpha(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~' ||
         c == '%';
}

// Whether `s` starts with host[:port] and then ends or goes on with a path,
// query or fragment: what follows the "@" of a user information.
bool hostFollows(std::string_view s) {
  size_t i = 0;
  if (!s.empty() && s[0] == '[') {
    i = s.find(']');
    if (i == s.npos) return false;
    ++i;
  } else {
    while (i < s.size() && isHostChar(s[i])) ++i;
    if (i == 0) return false;
  }
  if (i < s.size() && s[i] == ':') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  }
  return i == s.size() || s[i] == '/' || s[i] == '?' || s[i] == '#' || isBlank(s[i]);
}

// Where the password of the URL's user information stands in `url`, as
// [Begin, End); Begin == End when there is none. The authority is found the
// way curl finds it (after "scheme:" and its slashes, up to the first "/", "?"
// or "#"); without a "scheme:/" the text is taken as starting with the
// authority, because curl guesses a scheme for such text. The user information
// runs to the last "@" of the authority and the password from its first ":",
// so everything curl could send as a password is covered. An authority with no
// "@" but a ":" and an "@" further on is a password written raw, with "/", "?"
// or "#" inside: it runs to the last "@" that a host follows. Hidden: there is
// no such "@", the span runs to the end and the endpoint is not shown at all.
struct PasswordSpan {
  size_t Begin = 0, End = 0;
  bool Hidden = false;
};

PasswordSpan passwordSpan(std::string_view url) {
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
  if (at != authority.npos) {
    size_t colon = authority.substr(0, at).find(':');
    if (colon == authority.npos) return {};
    return {start + colon + 1, start + at};
  }
  // An IPv6 literal begins the authority; no user information precedes it.
  if (authority.empty() || authority[0] == '[') return {};
  size_t colon = authority.find(':');
  if (colon == authority.npos) return {};
  for (size_t pos = url.rfind('@'); pos != url.npos && pos >= end; pos = url.rfind('@', pos - 1)) {
    if (hostFollows(url.substr(pos + 1))) {
      // Shown with the password masked, the text reads as an authority up to
      // the next "/", "?" or "#"; a later "@" there ends the user information.
      size_t next = url.find_first_of("/?#", pos + 1);
      size_t last = url.substr(0, next).rfind('@');
      return {start + colon + 1, last};
    }
    if (pos == 0) break;
  }
  if (url.find('@', end) == url.npos) return {};
  return {start + colon + 1, url.size(), true};
}

constexpr char kHiddenEndpoint[] = "<endpoint hidden: unparsable URL>";

void replaceAll(std::string& s, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (size_t pos = s.find(what); pos != s.npos; pos = s.find(what, pos + with.size())) {
    s.replace(pos, what.size(), with);
  }
}

// A client error text made safe to log: curl may echo parts of the URL, so
// the password is blotted out as written and as decoded.
std::string withoutPassword(std::string text, std::string_view url) {
  auto [b, e, hidden] = passwordSpan(url);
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
  CURLUcode uc = curl_url_set(u, CURLUPART_URL, url.c_str(),
                              CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
  curl_url_cleanup(u);
  if (uc == CURLUE_OK) return "";
  return std::string(": ") + curl_url_strerror(uc);
}

size_t discardBody(char*, size_t size, size_t n, void*) { return size * n; }

// What onHeader keeps of the answer.
struct HeaderSeen {
  std::string statusText;
  std::string retryAfter;
};

// Keeps the text of the last status line seen ("404 Not Found") and that
// answer's Retry-After: after interim 1xx answers the final one wins.
size_t onHeader(char* buf, size_t size, size_t n, void* userdata) {
  size_t len = size * n;
  std::string_view line(buf, len);
  auto* seen = static_cast<HeaderSeen*>(userdata);
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t')) {
      v.remove_suffix(1);
    }
    return v;
  };
  if (line.starts_with("HTTP/")) {
    size_t sp = line.find(' ');
    std::string_view rest = sp == line.npos ? std::string_view() : line.substr(sp);
    seen->statusText.assign(trim(rest));
    seen->retryAfter.clear();
  } else if (line.size() > 12 && strncasecmp(line.data(), "retry-after:", 12) == 0) {
    seen->retryAfter.assign(trim(line.substr(12)));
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
  curl_slist* connectTo = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  HeaderSeen seen;
  bool ready = false;

  DeliveryOptions delivery;
  std::vector<std::string> fixedHeaders;  // "Name: value", sent with every request
  std::optional<SecretFile> token, password, keyPassword;
  std::mt19937_64 rng{std::random_device{}()};

  ~Impl() {
    curl_slist_free_all(headers);
    curl_slist_free_all(connectTo);
  }
  // Secrets that a client error text must never carry.
  std::string scrub(std::string text) const {
    if (token && !token->Value().empty()) replaceAll(text, token->Value(), "***");
    if (password && !password->Value().empty()) replaceAll(text, password->Value(), "***");
    if (keyPassword && !keyPassword->Value().empty())
      replaceAll(text, keyPassword->Value(), "***");
    return text;
  }
  Status prepare(const std::string& url, std::string& target);
};

namespace {
// The part `part` of the parsed URL; "" when it has none.
std::string urlPart(CURLU* u, CURLUPart part, unsigned flags) {
  char* v = nullptr;
  if (curl_url_get(u, part, &v, flags) != CURLUE_OK || !v) return "";
  std::string out(v);
  curl_free(v);
  return out;
}
}  // namespace

// Refreshes the secret files, then sets what this request carries beyond the
// URL: the headers (with the bearer token), the credentials from the password
// file, and the connection target for a TLS server name. `target` is the URL
// to request.
Status HTTPClient::Impl::prepare(const std::string& url, std::string& target) {
  target = url;
  if (token) {
    if (Status st = token->Refresh(); !st.ok()) return st;
  }
  if (password) {
    if (Status st = password->Refresh(); !st.ok()) return st;
  }
  // curl opens these itself, blocking: a FIFO put in their place would hold
  // the shipper, so each is seen to be a regular file first.
  for (const auto& [key, path] : {std::pair{"ca_file", &delivery.CAFile},
                                  std::pair{"client_cert_file", &delivery.ClientCertFile},
                                  std::pair{"client_key_file", &delivery.ClientKeyFile}}) {
    if (path->empty()) continue;
    int fd = -1;
    if (Status st = openRegularFile(*path, fd); !st.ok()) return Status::Error(key + (" " + st.message()));
    ::close(fd);
  }
  if (keyPassword) {
    if (Status st = keyPassword->Refresh(); !st.ok()) return st;
    curl_easy_setopt(easy, CURLOPT_KEYPASSWD, keyPassword->Value().c_str());
  }
  std::string hostHeader;
  curl_slist_free_all(connectTo);
  connectTo = nullptr;
  if (password || !delivery.TLSServerName.empty()) {
    CURLU* u = curl_url();
    if (!u) return Status::Error("out of memory");
    // A text that does not parse goes to curl as it is, which says why.
    if (curl_url_set(u, CURLUPART_URL, url.c_str(),
                     CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
      if (password) {
        std::string user = urlPart(u, CURLUPART_USER, CURLU_URLDECODE);
        curl_url_set(u, CURLUPART_USER, nullptr, 0);
        curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0);
        curl_easy_setopt(easy, CURLOPT_USERNAME, user.c_str());
        curl_easy_setopt(easy, CURLOPT_PASSWORD, password->Value().c_str());
      }
      std::string scheme = urlPart(u, CURLUPART_SCHEME, 0);
      for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (!delivery.TLSServerName.empty() && scheme == "https") {
        // The request names the server by the expected name, so that curl
        // sends it as SNI and verifies the certificate against it, while the
        // connection goes to the URL's own host; the Host header stays the URL's.
        std::string host = urlPart(u, CURLUPART_HOST, 0);
        std::string port = urlPart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
        std::string givenPort = urlPart(u, CURLUPART_PORT, 0);
        hostHeader = "Host: " + host + (givenPort.empty() ? "" : ":" + givenPort);
        std::string name = delivery.TLSServerName;
        std::string to = name + ":" + port + ":" + host + ":" + port;
        connectTo = curl_slist_append(nullptr, to.c_str());
        curl_url_set(u, CURLUPART_HOST, name.c_str(), 0);
      }
      target = urlPart(u, CURLUPART_URL, 0);
      if (target.empty()) target = url;
    }
    curl_url_cleanup(u);
  }
  curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo);

  curl_slist* next = nullptr;
  auto add = [&next](const std::string& line) {
    curl_slist* h = curl_slist_append(next, line.c_str());
    if (!h) return false;
    next = h;
    return true;
  };
  bool ok = true;
  for (const auto& h : fixedHeaders) ok = ok && add(h);
  if (!hostHeader.empty()) ok = ok && add(hostHeader);
  if (token) ok = ok && add("Authorization: Bearer " + token->Value());
  if (!ok) {
    curl_slist_free_all(next);
    return Status::Error("out of memory");
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, next);
  curl_slist_free_all(headers);
  headers = next;
  return Status();
}

namespace {
// A PEM key is a few KiB; a runaway file is not read into memory.
constexpr size_t kMaxKeyFileBytes = 1 << 20;

struct PassPhrase {
  const std::string* given = nullptr;  // null: none configured
  bool asked = false;
};

// OpenSSL asks for a pass phrase only when the key is encrypted.
int passPhraseAnswer(char* buf, int size, int, void* u) {
  auto* p = static_cast<PassPhrase*>(u);
  p->asked = true;
  if (!p->given || p->given->size() >= static_cast<size_t>(size)) return -1;
  std::memcpy(buf, p->given->data(), p->given->size());
  return static_cast<int>(p->given->size());
}
}  // namespace

Status checkDeliveryFiles(const DeliveryOptions& d) {
  for (const auto& [key, path] : {std::pair{"ca_file", &d.CAFile},
                                  std::pair{"client_cert_file", &d.ClientCertFile},
                                  std::pair{"client_key_file", &d.ClientKeyFile}}) {
    struct stat st {};
    if (!path->empty() && ::stat(path->c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return Status::Error(std::string(key) + " " + *path + ": not a regular file");
    }
  }
  if (d.ClientKeyFile.empty()) return Status();
  std::string pem;
  if (!readRegularFile(d.ClientKeyFile, kMaxKeyFileBytes, pem).ok()) return Status();
  std::optional<SecretFile> phrase;
  if (!d.ClientKeyPasswordFile.empty()) {
    phrase.emplace("client_key_password_file", d.ClientKeyPasswordFile);
    if (Status st = phrase->Refresh(); !st.ok()) return st;
  }
  PassPhrase answer{phrase ? &phrase->Value() : nullptr};
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return Status::Error("out of memory");
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, passPhraseAnswer, &answer);
  BIO_free(bio);
  OPENSSL_cleanse(pem.data(), pem.size());
  ERR_clear_error();
  const bool opened = key != nullptr;
  EVP_PKEY_free(key);
  if (!answer.asked) return Status();  // not encrypted; a key curl cannot read it says so
  if (!phrase) {
    return Status::Error("client_key_file " + d.ClientKeyFile +
                         ": a client key with a pass phrase is not supported");
  }
  if (!opened) {
    return Status::Error("client_key_file " + d.ClientKeyFile +
                         ": the pass phrase in client_key_password_file does not open it");
  }
  return Status();
}

HTTPClient::HTTPClient(nanoseconds timeout, DeliveryOptions delivery, std::string contentType)
    : impl(std::make_unique<Impl>()) {
  if (timeout <= nanoseconds::zero()) timeout = std::chrono::seconds(5);
  globalInit();
  Impl& c = *impl;
  c.delivery = std::move(delivery);
  const DeliveryOptions& d = c.delivery;
  // Without "Expect:" curl would hold a larger body back waiting for 100-continue.
  c.fixedHeaders = {"Content-Type: " + contentType, "Expect:"};
  if (d.Gzip) c.fixedHeaders.push_back("Content-Encoding: gzip");
  for (const auto& [name, value] : d.Headers) {
    // curl reads "Name:" as "remove this header" and "Name;" as an empty one.
    c.fixedHeaders.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!d.BearerTokenFile.empty()) {
    c.token.emplace("bearer_token_file", d.BearerTokenFile);
    (void)c.token->Refresh();  // read at start; a failure shows with the first delivery
  }
  if (!d.PasswordFile.empty()) {
    c.password.emplace("password_file", d.PasswordFile);
    (void)c.password->Refresh();
  }
  if (!d.ClientKeyPasswordFile.empty()) {
    c.keyPassword.emplace("client_key_password_file", d.ClientKeyPasswordFile);
    (void)c.keyPassword->Refresh();
  }
  c.easy = curl_easy_init();
  c.multi = curl_multi_init();
  if (!c.easy || !c.multi) return;

  // Round up so that a sub-millisecond limit does not become 0, which curl
  // reads as "no limit".
  int64_t ms = std::chrono::ceil<milliseconds>(timeout).count();
  if (ms > LONG_MAX) ms = LONG_MAX;

  bool ok = true;
  ok &= curl_easy_setopt(c.easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;  // threads: no SIGALRM
  ok &= curl_easy_setopt(c.easy, CURLOPT_TIMEOUT_MS, static_cast<long>(ms)) == CURLE_OK;
  ok &= curl_easy_setopt(c.easy, CURLOPT_POST, 1L) == CURLE_OK;
  ok &= curl_easy_setopt(c.easy, CURLOPT_HEADERFUNCTION, onHeader) == CURLE_OK;
  ok &= curl_easy_setopt(c.easy, CURLOPT_HEADERDATA, &c.seen) == CURLE_OK;
  ok &= curl_easy_setopt(c.easy, CURLOPT_WRITEFUNCTION, discardBody) == CURLE_OK;
  ok &= curl_easy_setopt(c.easy, CURLOPT_ERRORBUFFER, c.errbuf) == CURLE_OK;
  // The ingest endpoint is HTTP; never let the text reach file://, ftp:// and the like.
  ok &= curl_easy_setopt(c.easy, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
  ok &= curl_easy_setopt(c.easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK;
  if (!d.CAFile.empty()) {
    // These CAs instead of the system store, not beside it.
    ok &= curl_easy_setopt(c.easy, CURLOPT_CAINFO, d.CAFile.c_str()) == CURLE_OK;
    ok &= curl_easy_setopt(c.easy, CURLOPT_CAPATH, nullptr) == CURLE_OK;
  }
  if (!d.ClientCertFile.empty()) {
    ok &= curl_easy_setopt(c.easy, CURLOPT_SSLCERT, d.ClientCertFile.c_str()) == CURLE_OK;
  }
  if (!d.ClientKeyFile.empty()) {
    ok &= curl_easy_setopt(c.easy, CURLOPT_SSLKEY, d.ClientKeyFile.c_str()) == CURLE_OK;
    // Always a pass phrase, empty without a file: OpenSSL's own fallback asks
    // on the terminal, which would hold the shipper, and prints the prompt
    // at every attempt.
    if (!c.keyPassword) ok &= curl_easy_setopt(c.easy, CURLOPT_KEYPASSWD, "") == CURLE_OK;
  }
  c.ready = ok;
}

HTTPClient::~HTTPClient() {
  if (impl->multi) curl_multi_cleanup(impl->multi);
  if (impl->easy) curl_easy_cleanup(impl->easy);
}

Status HTTPClient::Encode(std::string doc, std::string& body) const {
  if (!impl->delivery.Gzip) {
    body = std::move(doc);
    return Status();
  }
  return GzipCompress(doc, body);
}

nanoseconds HTTPClient::Spread(nanoseconds d) {
  if (!impl->delivery.RetryJitter) return d;
  std::uniform_real_distribution<double> u(0.0, 1.0);
  return jitteredDelay(d, u(impl->rng));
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
  c.seen = {};
  auto fail = [&](std::string msg) {
    r.Err = Status::Error("Post \"" + displayEndpoint(url) +
                          "\": " + c.scrub(withoutPassword(std::move(msg), url)));
    return r;
  };
  std::string target;
  if (Status st = c.prepare(url, target); !st.ok()) return fail(st.message());
  CURLcode rc = curl_easy_setopt(c.easy, CURLOPT_URL, target.c_str());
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
  r.StatusText = c.seen.statusText;
  r.RetryAfter = c.seen.retryAfter;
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
                     nanoseconds cap, const LogFunc& logf) {
  std::string body;
  if (Status st = client.Encode(EncodeBatchCompact(payload), body); !st.ok()) return st;
  Status last;
  for (int64_t n = 0;; ++n) {
    if (n >= 1) {
      const nanoseconds wait = client.Spread(backoffDelay(n, base, cap));
      if (n == 1) {
        const int64_t ms = std::chrono::ceil<milliseconds>(wait).count();
        Log(logf, LogLevel::kWarn,
            Format("retrying in {}ms: {} (retry 1 of {})", ms, last, maxRetry),
            {{"error", last}, {"wait_ms", ms}, {"retries", maxRetry}});
      }
      if (!sleepCtxErr(token, wait)) return Status::Error(kCanceled);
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
  HTTPClient client(options.HTTPTimeout, options.Delivery);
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
                               options.RetryBase, options.RetryCap, options.RetryLogf);
    if (!err.ok()) {
      if (options.Metrics) {
        options.Metrics->IncBatchesFailed(1);
        options.Metrics->SetLastPostError(err.message());
      }
      Log(options.Logf, LogLevel::kError, Format("post failed: {}", err),
          {{"error", err}, {"endpoint", displayEndpoint(options.Endpoint)}});
    } else if (options.Metrics) {
      options.Metrics->IncBatchesSent(1);
    }
  }
}

std::string displayEndpoint(std::string_view endpoint) {
  auto [b, e, hidden] = passwordSpan(endpoint);
  if (hidden) return kHiddenEndpoint;
  std::string out(endpoint);
  if (b != e) out.replace(b, e - b, "***");
  return out;
}

std::string endpointProblem(std::string_view endpoint) {
  if (endpoint.find_first_of("\r\n") != endpoint.npos) {
    return "endpoint must not contain a carriage return or line feed";
  }
  return "";
}

nanoseconds jitteredDelay(nanoseconds d, double u) {
  if (d <= nanoseconds::zero()) return d;
  if (!(u >= 0)) u = 0;  // NaN included
  if (u > 1) u = 1;
  const int64_t half = d.count() / 2;
  const int64_t span = d.count() - half;
  int64_t add = static_cast<int64_t>(static_cast<long double>(span) * u);
  if (add > span) add = span;
  return nanoseconds(half + add);
}

bool stringsEmpty(std::string_view s) {
  for (char c : s) {
    if (!isBlank(c)) return false;
  }
  return true;
}

}  // namespace quellan
