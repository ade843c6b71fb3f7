// The local dashboard: the router with its four routes, the embedded page, and
// an HTTP/1.1 server on Boost.Beast with one asynchronous session per connection.
#if defined(__GNUC__) && !defined(__clang__) && defined(__SANITIZE_THREAD__)
// Asio's handler bookkeeping uses std::atomic_thread_fence, which g++ refuses
// under -fsanitize=thread with -Werror; the strands it guards are what we rely on.
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include "dashboard.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>

#include "documents.h"
#include "log.h"
#include "oswrap.h"

namespace quellan {

// The page's bytes and their count are defined outside this file. dashboardHTML builds its view
// from the explicit size, so the text needs no terminating NUL.
extern const char kDashboardPage[];
extern const std::size_t kDashboardPageSize;

namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

constexpr std::string_view kIDMarker = "<!--COLLECTOR_ID-->";
constexpr std::string_view kHTMLType = "text/html; charset=utf-8";
constexpr std::string_view kJSONType = "application/json; charset=utf-8";
constexpr std::string_view kTextType = "text/plain; charset=utf-8";

// ---------------------------------------------------------------------------
// Router

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; false on a malformed escape.
bool unescapePath(std::string_view in, std::string& out) {
  // Clears `out` first and fills it as it goes, so a false return can leave the part decoded
  // before the bad escape in it. Callers must drop the output on failure, as the router does by
  // answering 400.
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // Both digits must lie inside the text. For "%4" the check is 0 + 2 >= 2 and fails the decode;
    // for "%41" it is 0 + 2 >= 3, so the digits 4 and 1 give 4 * 16 + 1 = 65, the letter A.
    if (i + 2 >= in.size()) return false;
    int hi = hexValue(in[i + 1]);
    int lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Skips the two digits; the loop's own increment steps over the percent sign.
    i += 2;
  }
  return true;
}

// Escapes a decoded path for a Location header: unreserved characters and the
// sub-delimiters that are harmless in a path stay, everything else is %XX.
std::string escapePath(std::string_view p) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p) {
    // The slash is kept because the input is a whole path, while "?", "#" and "%" are escaped so
    // that the result still reads as one path. "/a b" becomes "/a%20b".
    bool keep = std::isalnum(c) || std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) !=
                                       std::string_view::npos;
    // isalnum depends on the locale and may accept bytes from 0x80 up; the range check makes sure
    // those are escaped all the same.
    if (keep && c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

struct Target {
  std::string Path;      // decoded
  std::string RawQuery;  // as sent, without the "?"
};

// Splits a request target (origin form, absolute form or "*") into its decoded
// path and its raw query. False for a target that is none of those.
bool parseTarget(std::string_view t, Target& out) {
  std::string_view rest;
  if (!t.empty() && t[0] == '/') {
    rest = t;
  } else if (t == "*") {
    rest = t;
  } else {
    size_t colon = t.find("://");
    if (colon == std::string_view::npos || colon == 0) return false;
    for (char c : t.substr(0, colon)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
        return false;
      }
    }
    std::string_view afterScheme = t.substr(colon + 3);
    size_t slash = afterScheme.find_first_of("/?");
    rest = slash == std::string_view::npos ? std::string_view() : afterScheme.substr(slash);
  }
  // The query is cut off before decoding, so an escaped "%3F" stays part of the path instead of
  // starting a query.
  size_t q = rest.find('?');
  std::string_view rawPath = rest.substr(0, q);
  out.RawQuery = q == std::string_view::npos ? "" : std::string(rest.substr(q + 1));
  return unescapePath(rawPath, out.Path);
}

// The router's clean form of a path: rooted, no "." or ".." segments, no
// repeated slashes, a trailing slash kept.
std::string routerCleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = cleanPath(rooted);
  // Puts back the trailing slash of the input, so that "/a/" and "/a" stay different paths. The
  // root is left out because it would become "//".
  if (rooted.back() == '/' && np != "/") np.push_back('/');
  return np;
}

// Only views the same bytes through Beast's string type; nothing is copied, so the text behind `s`
// must outlive the use of the result.
boost::beast::string_view bsv(std::string_view s) { return {s.data(), s.size()}; }

// An empty `type` leaves the Content-Type header out. The version 11 (HTTP/1.1) is a starting
// value that Session::handle replaces to suit the request; Session::send adds the date, length and
// connection headers.
HttpResponse plainResponse(http::status status, std::string_view type, std::string body) {
  HttpResponse res{status, 11};
  if (!type.empty()) res.set(http::field::content_type, bsv(type));
  res.body() = std::move(body);
  return res;
}

HttpResponse redirectResponse(const HttpRequest& req, const std::string& location) {
  HttpResponse res{http::status::moved_permanently, 11};
  res.set(http::field::location, location);
  // Only a GET gets the short HTML body with the link. A HEAD gets the content type without the
  // body, and other methods get just the Location header.
  bool get = req.method() == http::verb::get;
  if (get || req.method() == http::verb::head) res.set(http::field::content_type, bsv(kHTMLType));
  if (get) res.body() = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
  return res;
}

// ---------------------------------------------------------------------------
// Server

std::string httpDate() {
  // The names are spelt out because HTTP dates are always in English, whereas strftime would
  // follow the process locale.
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // gmtime_r fills a local struct; plain gmtime shares one static buffer, which the server's
  // threads would overwrite for each other.
  gmtime_r(&now, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
                tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

struct HostPort {
  std::string Host;
  std::string Port;
  bool Bracketed = false;
};

// Splits "host:port", "[v6]:port" or ":port". An empty text on success.
std::string splitHostPort(std::string_view addr, HostPort& out) {
  // Every error text starts with the address as given. The outputs may be partly filled when an
  // error is returned.
  const std::string quoted = "address " + std::string(addr);
  if (!addr.empty() && addr[0] == '[') {
    size_t end = addr.find(']');
    if (end == std::string_view::npos) return quoted + ": missing ']' in address";
    if (end + 1 == addr.size()) return quoted + ": missing port in address";
    if (addr[end + 1] != ':') return quoted + ": unexpected text after ']' in address";
    // For "[::1]:8080" the bracket closes at index 4, so the host is the three characters from
    // index 1, "::1", and the port starts at index 6, "8080".
    out.Host = std::string(addr.substr(1, end - 1));
    out.Port = std::string(addr.substr(end + 2));
    out.Bracketed = true;
  } else {
    // Splits at the last colon, so an IPv6 address without brackets leaves colons in the host:
    // "::1:8080" gives the host "::1" and is refused below as ambiguous.
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return quoted + ": missing port in address";
    out.Host = std::string(addr.substr(0, colon));
    out.Port = std::string(addr.substr(colon + 1));
    if (out.Host.find(':') != std::string::npos) return quoted + ": too many colons in address";
  }
  if (out.Host.find_first_of("[]") != std::string::npos ||
      out.Port.find_first_of("[]:") != std::string::npos) {
    return quoted + ": unexpected bracket or colon in address";
  }
  return "";
}

// A port number or service name; an empty port means any free port.
std::string lookupPort(const std::string& port, unsigned short& out) {
  if (port.empty()) {
    out = 0;
    return "";
  }
  bool digits = port.find_first_not_of("0123456789") == std::string::npos;
  if (digits) {
    // The length test comes first because std::stoul throws on a number too large for its type.
    // Five digits always fit, and the second test then refuses values such as 70000.
    if (port.size() > 5 || std::stoul(port) > 65535) return "address " + port + ": invalid port";
    out = static_cast<unsigned short>(std::stoul(port));
    return "";
  }
  servent se{};
  servent* found = nullptr;
  char buf[1024];
  if (getservbyname_r(port.c_str(), "tcp", &se, buf, sizeof buf, &found) == 0 && found) {
    // The services database holds the port in network byte order, while the endpoint built in
    // listen() takes it in host order.
    out = ntohs(static_cast<uint16_t>(found->s_port));
    return "";
  }
  return "lookup tcp/" + port + ": unknown port";
}

class Session;

// The handler the router is handed, and what every session of one server shares.
struct Shared {
  // Called by sessions on several server threads at once, without mu held, so the handler has to
  // cope with concurrent calls. It and the timeout are set before the server starts and only read
  // afterwards.
  DashboardHandler Handler;
  std::chrono::nanoseconds ReadHeaderTimeout;

  std::mutex mu;
  std::condition_variable cv;                   // signalled when the last session ends
  bool shuttingDown = false;                    // guarded by mu
  uint64_t nextID = 0;                          // guarded by mu
  // Weak pointers, so that the map does not keep a finished connection alive. The session's
  // destructor removes its own entry; until it has run, an entry may already be expired, which is
  // why liveSessions() tests each lock().
  std::map<uint64_t, std::weak_ptr<Session>> sessions;  // guarded by mu
};

// Both limits are 1 << 20 = 1048576 bytes. The parser enforces them while reading, and failRead()
// turns them into status 431 for the header and 413 for the body.
constexpr size_t kHeaderLimit = 1 << 20;
constexpr uint64_t kBodyLimit = 1 << 20;
constexpr auto kLinger = std::chrono::milliseconds(500);

// One connection. Every handler runs on the socket's strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // The timer uses the socket's executor, so its handler runs on the same strand as the reads and
  // writes. Each pending operation holds a shared pointer to the session: it lives as long as
  // something is pending and is destroyed once the last handler has returned without starting
  // another.
  Session(tcp::socket s, std::shared_ptr<Shared> sh, uint64_t id)
      : socket(std::move(s)), timer(socket.get_executor()), shared(std::move(sh)), id(id) {}

  // Takes mu, so the last reference to a session must never be dropped by a thread that holds mu:
  // the mutex is not recursive and the thread would deadlock. Emptying the map wakes Shutdown,
  // which waits for exactly that.
  ~Session() {
    std::lock_guard lock(shared->mu);
    shared->sessions.erase(id);
    if (shared->sessions.empty()) shared->cv.notify_all();
  }

  // Separate from the constructor because shared_from_this() works only once a shared pointer owns
  // the object.
  void Start() {
    net::dispatch(socket.get_executor(), [self = shared_from_this()] { self->waitRequest(); });
  }

  // From any thread: stop after the request in progress; an idle connection closes now.
  void PostShutdown() {
    // Set at once rather than on the strand, so that a handler in progress, which occupies the
    // strand, still sees it when it decides whether to keep the connection open.
    closing = true;  // also seen by a handler already running
    net::post(socket.get_executor(), [self = shared_from_this()] {
      // `idle` is read on the strand, where it is also written. A session in the middle of a
      // request is left alone here: it sends its answer, and onWritten() then ends the connection
      // because `closing` is set.
      if (self->idle) self->closeNow();
    });
  }

  // From any thread: the shutdown deadline has passed.
  void PostForceClose() {
    net::post(socket.get_executor(), [self = shared_from_this()] { self->closeNow(); });
  }

 private:
  void closeNow() {
    error_code ec;
    // Closing makes the pending operations finish with an error, and their handlers then let go of
    // the session. A second call does no harm, as errors are collected in `ec` and ignored.
    ++timerGen;
    timer.cancel();
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  // Closes the connection when the timer armed now fires, unless re-armed or disarmed first.
  void armTimer(std::chrono::nanoseconds d) {
    // The generation number is needed because cancelling cannot recall a timer handler that has
    // expired and is already queued. If the timer is armed as number 5 and then disarmed, timerGen
    // is 6, and the late handler sees 5 and does nothing.
    uint64_t gen = ++timerGen;
    timer.expires_after(d);
    timer.async_wait([self = shared_from_this(), gen](error_code ec) {
      if (ec || gen != self->timerGen) return;
      self->closeNow();
    });
  }

  void disarmTimer() {
    ++timerGen;
    timer.cancel();
  }

  void waitRequest() {
    if (closing || !socket.is_open()) {
      closeNow();
      return;
    }
    // A parser serves one message only, so each request gets a new one. `buffer` is kept, since it
    // may hold bytes of the next request that were read along with the last one.
    parser.emplace();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(kBodyLimit);
    if (buffer.size() > 0) {  // a pipelined request is already here
      armTimer(shared->ReadHeaderTimeout);
      readHeader();
      return;
    }
    // A new connection's first header is due within the deadline of its
    // accept; a kept-alive connection may idle for as long as it likes.
    if (served == 0) armTimer(shared->ReadHeaderTimeout);
    waitFirstByte();
  }

  void waitFirstByte() {
    // Waits for readability without reading, so that an idle connection holds no read in progress
    // and PostShutdown() can close it straight away. After an error the handler just returns,
    // which drops its hold on the session.
    idle = true;
    socket.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      self->idle = false;
      if (ec) return;
      // Readiness can be stale (an edge seen for bytes already read), and a
      // connection that is not really reading must stay closable at shutdown.
      if (!self->closing && !self->inputWaiting()) {
        self->waitFirstByte();
        return;
      }
      // The header deadline of a kept-alive connection counts from the first byte.
      if (self->served > 0) self->armTimer(self->shared->ReadHeaderTimeout);
      self->readHeader();
    });
  }

  // True when a read would not block: bytes, end of stream or an error.
  bool inputWaiting() {
    char c;
    // MSG_PEEK leaves the byte in the socket for the parser and MSG_DONTWAIT keeps the call from
    // blocking the thread. A return of 0, end of stream, counts as input, so that the read that
    // follows can report it.
    ssize_t n = ::recv(socket.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
  }

  void readHeader() {
    http::async_read_header(socket, buffer, *parser,
                            [self = shared_from_this()](error_code ec, size_t) {
                              self->onHeader(ec);
                            });
  }

  void onHeader(error_code ec) {
    // The header deadline ends here, whether the read succeeded or not. The generation step also
    // disables a timer that expired at the same moment.
    disarmTimer();
    if (ec) {
      failRead(ec);
      return;
    }
    // The request has no body to read, so it can be answered at once.
    if (parser->is_done()) {
      handle();
      return;
    }
    // A client that asks first sends its body only after "100 Continue" (or
    // after its own wait, which would delay every such answer).
    const auto& h = parser->get();
    if (h.version() == 11 && boost::beast::iequals(h[http::field::expect], "100-continue")) {
      // Kept in a member because async_write only refers to the message, which must stay alive
      // until the write completes. The body read starts after that, so the interim answer is
      // always out before the final one.
      auto& cont = continueRes.emplace(http::status::continue_, 11);
      http::async_write(socket, cont, [self = shared_from_this()](error_code ec, size_t) {
        self->continueRes.reset();
        if (ec) {
          self->closeNow();
          return;
        }
        self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    http::async_read(socket, buffer, *parser, [self = shared_from_this()](error_code ec, size_t) {
      if (ec) {
        self->failRead(ec);
        return;
      }
      self->handle();
    });
  }

  // Parse errors get an answer; a gone or timed-out peer gets none.
  void failRead(error_code ec) {
    // Beast's own HTTP errors share one category; any other category is a socket error, such as a
    // reset or the abort caused by closeNow(), and leaves nobody to answer. End of stream and a
    // message cut short belong to the HTTP category but also mean that the peer has stopped
    // sending.
    if (ec.category() != http::make_error_code(http::error::end_of_stream).category() ||
        ec == http::error::end_of_stream ||
        ec == http::error::partial_message) {
      closeNow();
      return;
    }
    http::status st = http::status::bad_request;
    if (ec == http::error::header_limit) st = http::status::request_header_fields_too_large;
    if (ec == http::error::body_limit) st = http::status::payload_too_large;
    auto reason = http::obsolete_reason(st);
    std::string text = std::to_string(static_cast<unsigned>(st)) + " " +
                       std::string(reason.data(), reason.size());
    HttpResponse res = plainResponse(st, kTextType, std::move(text));
    res.version(11);
    // Never kept alive: after a parse error there is no telling where the next request would
    // begin.
    send(std::move(res), false, false);
  }

  void handle() {
    // Moves the request out of the parser. The keep-alive wish is read from it before the handler
    // runs, and an exception from the handler overrides it.
    HttpRequest req = parser->release();
    bool head = req.method() == http::verb::head;
    bool keepAlive = req.keep_alive();
    HttpResponse res;
    try {
      res = shared->Handler(req);
    } catch (const std::exception&) {
      // Operators alert on the agent's known log lines, so a failing request is
      // answered, not logged.
      res = plainResponse(http::status::internal_server_error, kTextType,
                          "500 Internal Server Error");
      keepAlive = false;
    } catch (...) {
      res = plainResponse(http::status::internal_server_error, kTextType,
                          "500 Internal Server Error");
      keepAlive = false;
    }
    // An HTTP/1.0 request is answered as 1.0 and everything else as 1.1. This has to precede
    // send(), because keep_alive() there writes the Connection header according to the version.
    res.version(req.version() == 10 ? 10 : 11);
    ++served;
    // `closing` is looked at after the handler has run, so a shutdown that began meanwhile is
    // announced to the client as the end of the connection.
    send(std::move(res), keepAlive && !closing, head);
  }

  void send(HttpResponse res, bool keepAlive, bool head) {
    res.set(http::field::date, httpDate());
    // Set while the body is still present: a HEAD answer then carries the length of the full body
    // although only the header is sent.
    res.content_length(res.body().size());
    res.keep_alive(keepAlive);
    if (head) {
      // The header of the GET answer, with its length, and no body.
      auto& h = headRes.emplace(std::move(res.base()));
      http::async_write(socket, h, [self = shared_from_this(), keepAlive](error_code ec, size_t) {
        self->onWritten(ec, keepAlive);
      });
      return;
    }
    // The parameter hides the member of the same name. The member owns the message during the
    // write, as a local would be gone before the write is done; onWritten() clears it.
    auto& r = this->res.emplace(std::move(res));
    http::async_write(socket, r, [self = shared_from_this(), keepAlive](error_code ec, size_t) {
      self->onWritten(ec, keepAlive);
    });
  }

  void onWritten(error_code ec, bool keepAlive) {
    res.reset();
    headRes.reset();
    if (ec) {
      closeNow();
      return;
    }
    // `closing` is tested again, since a shutdown may have begun during the write. The client was
    // then promised a connection that stays open, but it is ended here all the same.
    if (keepAlive && !closing) {
      waitRequest();
      return;
    }
    linger();
  }

  // Half-closes and drains what the client still sends for a moment, so that
  // unread input does not turn the close into a reset that loses the answer.
  void linger() {
    error_code ec;
    // Shuts only the sending side, after the whole answer has been written: the client sees the
    // end of the answer while this side can go on reading.
    socket.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
      closeNow();
      return;
    }
    // Limits the whole drain to half a second, because drain() does not re-arm the timer. It ends
    // earlier when the client closes, which reaches drain() as an error.
    armTimer(kLinger);
    drain();
  }

  void drain() {
    socket.async_read_some(net::buffer(discard),
                           [self = shared_from_this()](error_code ec, size_t) {
                             if (ec) {
                               self->closeNow();
                               return;
                             }
                             self->drain();
                           });
  }

  tcp::socket socket;
  net::steady_timer timer;
  std::shared_ptr<Shared> shared;
  const uint64_t id;
  boost::beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  std::optional<HttpResponse> res;
  std::optional<http::response<http::empty_body>> headRes;
  std::optional<http::response<http::empty_body>> continueRes;
  char discard[4096];
  // The counters and `idle` are used only on the strand and need no lock; `closing` is atomic
  // because PostShutdown() writes it from other threads.
  uint64_t timerGen = 0;
  uint64_t served = 0;
  bool idle = false;     // waiting for the first byte of a request
  std::atomic<bool> closing{false};  // shutting down: no further request on this connection
};

constexpr int kServerThreads = 4;

}  // namespace

// ---------------------------------------------------------------------------
// Page and router

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      // Covers both kinds of quotes, so the result can stand in an attribute value as well as in
      // text. Each input character is escaped once, so the "&" of an added entity is not escaped
      // again.
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string dashboardHTML(std::string_view collectorID) {
  const std::string_view page(kDashboardPage, kDashboardPageSize);
  // Only the first marker is replaced, with the escaped ID; a page without a marker is returned
  // unchanged.
  const size_t at = page.find(kIDMarker);
  std::string out;
  if (at == std::string_view::npos) return std::string(page);
  out.reserve(page.size() + collectorID.size() * 2);
  out.append(page.substr(0, at));
  out.append(htmlEscape(collectorID));
  out.append(page.substr(at + kIDMarker.size()));
  return out;
}

std::string lookupHostname() {
  // An empty name means that the lookup failed, the same value the router's default lookup gives.
  std::string name;
  if (!osHostname(name).ok()) return {};
  return name;
}

DashboardHandler NewDashboardHandler(std::shared_ptr<Metrics> m, Config cfg,
                                     std::string collectorID, HostnameLookup hostname) {
  if (!hostname) hostname = [] { return std::string(); };
  // The page is built once, while `collectorID` still holds its text; it is moved away two lines
  // below. The strings are shared and constant, so copies of the handler are cheap and concurrent
  // requests can read them without a lock.
  auto page = std::make_shared<const std::string>(dashboardHTML(collectorID));
  auto endpoint = std::make_shared<const std::string>(std::move(cfg.Endpoint));
  auto id = std::make_shared<const std::string>(std::move(collectorID));
  const uint64_t logFiles = cfg.Logs.size();  // the page's "no logs configured" reads it
  return [m = std::move(m), page, endpoint, id, logFiles,
          hostname = std::move(hostname)](const HttpRequest& req) -> HttpResponse {
    Target t;
    if (!parseTarget(std::string_view(req.target().data(), req.target().size()), t)) {
      return plainResponse(http::status::bad_request, kTextType, "400 Bad Request");
    }
    std::string clean = routerCleanPath(t.Path);
    // Redirects any path that is not in its clean form, so the exact comparisons below suffice.
    // They work on the decoded path: "/api%2Fmetrics" decodes to "/api/metrics", counts as clean
    // and is served directly.
    if (clean != t.Path) {
      std::string location = escapePath(clean);
      // The query goes back as it was sent, still encoded; escaping it again would turn its "%"
      // into "%25".
      if (!t.RawQuery.empty()) location += "?" + t.RawQuery;
      return redirectResponse(req, location);
    }
    if (clean == "/api/metrics") {
      // Each request takes a fresh snapshot and looks the host name up again, so a changed name
      // shows without a restart.
      Snapshot s = m->Snapshot(*id, hostname(), *endpoint, kMaxTopErrors);
      s.LogFiles = logFiles;
      return plainResponse(http::status::ok, kJSONType, EncodeSnapshotDocument(s));
    }
    if (clean == "/api/preview") {
      return plainResponse(http::status::ok, kJSONType,
                           JSONPreviewBatch(m->Snapshot(*id, hostname(), *endpoint, kMaxTopErrors)));
    }
    if (clean == "/metrics") {
      return plainResponse(http::status::ok, kTextType,
                           PromText(m->Snapshot(*id, hostname(), *endpoint, kMaxTopErrors)));
    }
    // Every other clean path gets the page with status 200, not a 404.
    return plainResponse(http::status::ok, kHTMLType, *page);
  };
}

std::string dashboardURL(std::string_view addr) {
  std::string host;
  std::string port;
  if (!addr.empty() && addr[0] == '[') {
    size_t end = addr.find(']');
    if (end == std::string_view::npos) {
      host = std::string(addr);
    } else {
      host = std::string(addr.substr(0, end + 1));
      std::string_view rest = addr.substr(end + 1);
      if (!rest.empty() && rest[0] == ':') port = std::string(rest.substr(1));
    }
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) {
      host = std::string(addr);
    } else if (addr.substr(0, colon).find(':') != std::string_view::npos) {
      host = "[" + std::string(addr) + "]";  // a bare IPv6 address with no port
    } else {
      host = std::string(addr.substr(0, colon));
      port = std::string(addr.substr(colon + 1));
    }
  }
  if (host.empty()) host = "localhost";
  std::string url = "http://" + host;
  if (!port.empty()) url += ":" + port;
  return url;
}

// ---------------------------------------------------------------------------
// Server

struct DashboardServer::Impl {
  std::string addr;
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  // Declared before the acceptor and the retry timer, which both use it, so that it is destroyed
  // after them. The acceptor has a strand of its own; accept handlers and retries run there, which
  // is why the backoff and timer fields need no lock.
  net::io_context ioc{kServerThreads};
  tcp::acceptor acceptor{net::make_strand(ioc)};
  std::atomic<unsigned short> port{0};

  // All guarded by shared->mu.
  bool started = false;
  bool listening = false;
  Status fatal;

  Status listen();
  void accept();
  void onAccept(error_code ec, tcp::socket s);
  std::vector<std::shared_ptr<Session>> liveSessions();  // requires shared->mu
  std::chrono::milliseconds acceptBackoff{0};
  std::optional<net::steady_timer> retryTimer;
};

DashboardServer::DashboardServer(std::string addr, DashboardHandler handler,
                                 std::chrono::nanoseconds readHeaderTimeout)
    : impl(new Impl) {
  impl->addr = std::move(addr);
  // Must be in place before ListenAndServe, since sessions read both fields without a lock.
  impl->shared->Handler = std::move(handler);
  impl->shared->ReadHeaderTimeout = readHeaderTimeout;
}

DashboardServer::~DashboardServer() = default;

// Zero until listen() has succeeded. Useful when the address leaves the port open and the system
// picks one.
unsigned short DashboardServer::BoundPort() const { return impl->port.load(); }

Status DashboardServer::Impl::listen() {
  const std::string a = addr.empty() ? ":80" : addr;
  HostPort hp;
  if (std::string err = splitHostPort(a, hp); !err.empty()) return Status::Error("listen tcp: " + err);
  unsigned short portNum = 0;
  if (std::string err = lookupPort(hp.Port, portNum); !err.empty()) {
    return Status::Error("listen tcp: " + err);
  }

  tcp::endpoint ep;
  bool dualStack = false;
  if (hp.Host.empty()) {
    // Tries the IPv6 wildcard first; with v6_only switched off below, one socket takes IPv4
    // connections too.
    ep = tcp::endpoint(net::ip::address_v6::any(), portNum);
    dualStack = true;
  } else {
    error_code ec;
    net::ip::address ip = net::ip::make_address(hp.Host, ec);
    if (!ec) {
      ep = tcp::endpoint(ip, portNum);
    } else {
      tcp::resolver resolver(ioc);
      auto results = resolver.resolve(hp.Host, std::to_string(portNum),
                                      tcp::resolver::passive | tcp::resolver::numeric_service, ec);
      if (ec || results.empty()) {
        return Status::Error("listen tcp: lookup " + hp.Host + ": " +
                             (ec ? ec.message() : std::string("no such host")));
      }
      // Starts from the first result but prefers the first IPv4 one, so a name with both kinds of
      // address is bound on IPv4. Only this single endpoint is listened on.
      ep = results.begin()->endpoint();
      for (const auto& r : results) {
        if (r.endpoint().address().is_v4()) {
          ep = r.endpoint();
          break;
        }
      }
    }
  }

  const std::string where = "listen tcp " + a + ": ";
  error_code ec;
  acceptor.open(ep.protocol(), ec);
  if (ec && dualStack) {  // a kernel without IPv6
    ep = tcp::endpoint(net::ip::address_v4::any(), portNum);
    dualStack = false;
    ec.clear();
    acceptor.open(ep.protocol(), ec);
  }
  if (ec) return Status::Error(where + "socket: " + ec.message());
  if (dualStack) acceptor.set_option(net::ip::v6_only(false), ec);
  // Lets a restarted agent bind while old connections of the port are still in TIME_WAIT. The
  // results of both options are not checked; bind() sets `ec` anew. The options must be set before
  // bind to have an effect on it.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    return Status::Error(where + "bind: " + ec.message());
  }
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    return Status::Error(where + "listen: " + ec.message());
  }
  // Asks the socket for its port, because `portNum` is 0 when the system was to choose.
  port.store(acceptor.local_endpoint(ec).port());
  return Status();
}

void DashboardServer::Impl::accept() {
  // Gives each accepted socket its own strand, so connections run in parallel while the handlers
  // of one connection never overlap. One accept is pending at a time; onAccept() starts the next.
  acceptor.async_accept(net::make_strand(ioc), [this](error_code ec, tcp::socket s) {
    onAccept(ec, std::move(s));
  });
}

std::vector<std::shared_ptr<Session>> DashboardServer::Impl::liveSessions() {
  std::vector<std::shared_ptr<Session>> out;
  // The caller should let the returned pointers go only after unlocking mu, since dropping the
  // last one runs the session's destructor, which locks it.
  for (auto& [id, w] : shared->sessions) {
    if (auto s = w.lock()) out.push_back(std::move(s));
  }
  return out;
}

void DashboardServer::Impl::onAccept(error_code ec, tcp::socket s) {
  // Shutdown closed the acceptor. No further accept is started, so this chain of work ends and the
  // io_context can run dry.
  if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
  if (ec) {
    // Running out of descriptors or memory passes; wait and try again.
    const int v = ec.value();
    if (ec.category() == boost::system::system_category() &&
        (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM || v == ECONNABORTED ||
         v == EINTR || v == EPROTO || v == EPERM)) {
      // The wait doubles from 5 ms: 10, 20 and so on up to 640, then stays at 1000. The next
      // successful accept sets it back to zero. Without the wait, a lasting shortage of
      // descriptors would make the loop spin.
      acceptBackoff = acceptBackoff.count() == 0 ? std::chrono::milliseconds(5)
                                                 : std::min(acceptBackoff * 2,
                                                            std::chrono::milliseconds(1000));
      retryTimer.emplace(acceptor.get_executor());
      retryTimer->expires_after(acceptBackoff);
      retryTimer->async_wait([this](error_code tec) {
        if (!tec && acceptor.is_open()) accept();
      });
      return;
    }
    // Any other error ends the server: it is stored for ListenAndServe to return, and acceptor and
    // sessions are closed so that run() finishes. `live` is declared outside the locked block so
    // that its references are dropped with mu free.
    std::vector<std::shared_ptr<Session>> live;
    {
      std::lock_guard lock(shared->mu);
      fatal = Status::Error("accept tcp: " + ec.message());
      live = liveSessions();
    }
    error_code ignored;
    acceptor.close(ignored);
    for (auto& sess : live) sess->PostForceClose();
    return;
  }
  acceptBackoff = std::chrono::milliseconds(0);
  error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);  // answers are one write each; never hold them back
  std::shared_ptr<Session> sess;
  {
    std::lock_guard lock(shared->mu);
    // The test and the registration share one lock. A session is therefore either in the map when
    // Shutdown collects the live ones, or never created. IDs start at 1 and are not reused, so a
    // destructor erases only its own entry.
    if (!shared->shuttingDown) {
      uint64_t id = ++shared->nextID;
      sess = std::make_shared<Session>(std::move(s), shared, id);
      shared->sessions[id] = sess;
    }
  }
  if (sess) {
    sess->Start();
  } else {
    // The socket was not moved from in this case, so it is still ours to close.
    s.close(ignored);
  }
  accept();
}

Status DashboardServer::ListenAndServe() {
  {
    // A Shutdown that came first makes this return success without listening. A server can be
    // started only once, even if the first attempt failed to listen.
    std::lock_guard lock(impl->shared->mu);
    if (impl->shared->shuttingDown) return Status();
    if (impl->started) return Status::Error("dashboard server: already started");
    impl->started = true;
  }
  // Name resolution may take a while; a Shutdown meanwhile is seen just below.
  Status st = impl->listen();
  {
    std::lock_guard lock(impl->shared->mu);
    if (!st.ok()) return st;
    // Shutdown returns early while `listening` is false and leaves the closing to this check. Both
    // sides hold mu, so one of them is certain to close the acceptor.
    if (impl->shared->shuttingDown) {
      error_code ignored;
      impl->acceptor.close(ignored);
      return Status();
    }
    impl->listening = true;
  }
  // Must come before run(): an io_context without pending work returns from run() at once.
  impl->accept();

  auto run = [this] {
    for (;;) {
      try {
        // Returns when no work is left, meaning that the acceptor is closed and the sessions have
        // no operation pending. After an exception run() may be called again without a restart.
        impl->ioc.run();
        return;
      } catch (const std::exception&) {
        // A handler that escaped its session's own catch; the session is gone,
        // the server goes on.
      }
    }
  };
  std::vector<std::thread> threads;
  // Starts three threads; the calling thread is the fourth and stays here until the server has
  // ended.
  for (int i = 1; i < kServerThreads; ++i) threads.emplace_back(run);
  run();
  for (auto& t : threads) t.join();

  std::lock_guard lock(impl->shared->mu);
  // Tells a waiting Shutdown that the server has ended, whatever the session count. The status
  // returned is success unless onAccept() stored an error.
  impl->listening = false;
  impl->shared->cv.notify_all();
  return impl->fatal;
}

void DashboardServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  Shared& sh = *impl->shared;
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(sh.mu);
    sh.shuttingDown = true;
    // Not listening yet, or already finished: nothing to wait for. The flag set above still makes
    // a later or half-done ListenAndServe return.
    if (!impl->listening) return;
    live = impl->liveSessions();
  }
  // Posted because the acceptor and the retry timer may be used only on their strand. Cancelling
  // the timer keeps a pending backoff from delaying the end of run().
  net::post(impl->acceptor.get_executor(), [this] {
    error_code ignored;
    impl->acceptor.close(ignored);
    if (impl->retryTimer) impl->retryTimer->cancel();
  });
  for (auto& s : live) s->PostShutdown();
  // These references would keep finished sessions alive, and the wait below for an empty map would
  // last until the deadline.
  live.clear();

  std::unique_lock lock(sh.mu);
  bool done = sh.cv.wait_until(lock, deadline, [&] {
    return sh.sessions.empty() || !impl->listening;
  });
  if (done) return;
  live = impl->liveSessions();
  // Unlocks before the pointers are used and dropped, as the destructor of a session needs mu. The
  // forced closes are only posted; this returns without waiting for them to run.
  lock.unlock();
  for (auto& s : live) s->PostForceClose();
}

}  // namespace quellan
