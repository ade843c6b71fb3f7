// The HTTP/1.1 server shared by the dashboard and the sink: one asynchronous
// session per connection on a strand of its own, its deadlines kept by
// beast::tcp_stream.
#if defined(__GNUC__) && !defined(__clang__) && defined(__SANITIZE_THREAD__)
// Asio's handler bookkeeping uses std::atomic_thread_fence, which g++ refuses
// under -fsanitize=thread with -Werror; the strands it guards are what we rely on.
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include "serve/http_server.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "base/log.h"
#include "base/threads.h"

namespace quellan {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// How long a closing connection drains what its client still sends.
constexpr auto kLinger = std::chrono::milliseconds(500);

std::string httpDate() {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
                tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

class Session;

// A connection's byte stream: TCP, or TLS over it. Deadlines are kept by the
// TCP layer in both cases; reads and writes go through TLS when it is there.
class SessionStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  using Tls = net::ssl::stream<beast::tcp_stream>;

  SessionStream(tcp::socket s, net::ssl::context* ctx) {
    if (ctx) {
      tls = std::make_unique<Tls>(beast::tcp_stream(std::move(s)), *ctx);
    } else {
      plain.emplace(std::move(s));
    }
  }
  SessionStream(const SessionStream&) = delete;
  SessionStream& operator=(const SessionStream&) = delete;

  executor_type get_executor() { return tcpStream().get_executor(); }
  beast::tcp_stream& tcpStream() { return tls ? tls->next_layer() : *plain; }
  tcp::socket& socket() { return tcpStream().socket(); }
  Tls* tlsStream() { return tls.get(); }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& b, Handler&& h) {
    if (tls) {
      tls->async_read_some(b, std::forward<Handler>(h));
    } else {
      plain->async_read_some(b, std::forward<Handler>(h));
    }
  }
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& b, Handler&& h) {
    if (tls) {
      tls->async_write_some(b, std::forward<Handler>(h));
    } else {
      plain->async_write_some(b, std::forward<Handler>(h));
    }
  }

 private:
  std::optional<beast::tcp_stream> plain;
  std::unique_ptr<Tls> tls;
};

// What every session of one server shares.
struct Shared {
  std::shared_ptr<net::ssl::context> TLS;  // none: plain TCP
  HttpHandler Handler;
  HttpErrorAnswer ErrorAnswer;
  HttpLimits Limits;

  std::mutex mu;
  std::condition_variable cv;                           // signalled when the last session ends
  bool shuttingDown = false;                            // guarded by mu
  uint64_t nextID = 0;                                  // guarded by mu
  std::map<uint64_t, std::weak_ptr<Session>> sessions;  // guarded by mu
  int shutdownCalls = 0;                                // Shutdown calls in progress; guarded by mu
};

// Whether a request's Transfer-Encoding is one this server reads: absent, or
// "chunked" alone. Anything else (another coding, codings after chunked, an
// empty list) cannot be framed safely and gets 400.
bool transferEncodingAcceptable(const HttpRequest& h) {
  bool seen = false;
  for (const auto& f : h.base()) {
    if (f.name() != http::field::transfer_encoding) continue;
    if (seen) return false;  // chunked given twice, or followed by another field
    std::string_view v(f.value().data(), f.value().size());
    size_t b = v.find_first_not_of(" \t");
    size_t e = v.find_last_not_of(" \t");
    if (b == std::string_view::npos) return false;
    std::string_view coding = v.substr(b, e - b + 1);
    if (!beast::iequals(beast::string_view(coding.data(), coding.size()), "chunked")) return false;
    seen = true;
  }
  return true;
}

// Sets the stream's deadline `d` from now; zero means none.
void expireAfter(beast::tcp_stream& s, std::chrono::nanoseconds d) {
  if (d.count() > 0) {
    s.expires_after(d);
  } else {
    s.expires_never();
  }
}

// One connection. Every handler runs on the socket's strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket s, std::shared_ptr<Shared> sh, uint64_t id)
      : stream(std::move(s), sh->TLS.get()),
        shared(std::move(sh)),
        limits(shared->Limits),
        id(id) {}

  ~Session() {
    std::lock_guard lock(shared->mu);
    shared->sessions.erase(id);
    if (shared->sessions.empty()) shared->cv.notify_all();
  }

  void Start() {
    net::dispatch(stream.get_executor(), [self = shared_from_this()] {
      // A new connection's first header is due within the deadline of its
      // accept; over TLS the handshake comes out of the same time.
      self->startRequestClock();
      if (auto* tls = self->stream.tlsStream()) {
        tls->async_handshake(net::ssl::stream_base::server, [self](error_code ec) {
          if (ec) {
            self->closeNow();
            return;
          }
          self->waitRequest();
        });
        return;
      }
      self->waitRequest();
    });
  }

  // From any thread: stop after the request in progress; an idle connection closes now.
  void PostShutdown() {
    closing = true;  // also seen by a handler already running
    net::post(stream.get_executor(), [self = shared_from_this()] {
      if (self->idle) self->closeNow();
    });
  }

  // From any thread: make room for a new connection if this one is still
  // waiting for its next request; one that has begun a request is left alone.
  // Called under the server's lock, so that no two accepts pick the same one.
  void PostEvict() {
    evicting.store(true);
    net::post(stream.get_executor(), [self = shared_from_this()] {
      if (self->idle && self->keptIdle.load()) {
        self->closeNow();
      } else {
        self->evicting.store(false);
      }
    });
  }

  // Since when this kept-alive connection has waited for its next request;
  // nullopt while it is busy, has not been answered yet or is being evicted.
  std::optional<Clock::time_point> IdleSince() const {
    if (!keptIdle.load() || evicting.load()) return std::nullopt;
    return Clock::time_point(Clock::duration(idleSince.load()));
  }

  // From any thread: the shutdown deadline has passed.
  void PostForceClose() {
    net::post(stream.get_executor(), [self = shared_from_this()] { self->closeNow(); });
  }

 private:
  void closeNow() {
    error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.tcpStream().close();
  }

  void startRequestClock() {
    requestStart = Clock::now();
    expireAfter(stream.tcpStream(), limits.HeaderTimeout);
  }

  void waitRequest() {
    if (closing || !stream.socket().is_open()) {
      closeNow();
      return;
    }
    parser.emplace();
    parser->header_limit(limits.HeaderLimit);
    parser->body_limit(limits.BodyLimit);
    if (buffer.size() > 0) {  // a pipelined request is already here
      if (served > 0) startRequestClock();
      readHeader();
      return;
    }
    // A kept-alive connection may idle as long as its limit allows.
    if (served > 0) {
      expireAfter(stream.tcpStream(), limits.IdleTimeout);
      idleSince.store(Clock::now().time_since_epoch().count());
      keptIdle.store(true);
    }
    waitFirstByte();
  }

  // Reads whatever comes first, so that the header deadline of a kept-alive
  // connection starts with its request and an idle connection stays closable.
  void waitFirstByte() {
    idle = true;
    stream.async_read_some(buffer.prepare(4096),
                           [self = shared_from_this()](error_code ec, size_t n) {
                             self->idle = false;
                             self->keptIdle.store(false);
                             if (ec) {
                               self->closeNow();
                               return;
                             }
                             self->buffer.commit(n);
                             if (self->served > 0) self->startRequestClock();
                             self->readHeader();
                           });
  }

  void readHeader() {
    http::async_read_header(
        stream, buffer, *parser,
        [self = shared_from_this()](error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(error_code ec) {
    if (ec) {
      failRead(ec);
      return;
    }
    if (limits.RequestTimeout.count() > 0) {
      stream.tcpStream().expires_at(requestStart + limits.RequestTimeout);
    } else {
      stream.tcpStream().expires_never();
    }
    if (!transferEncodingAcceptable(parser->get())) {
      answerError(http::status::bad_request);
      return;
    }
    if (parser->is_done()) {
      handle();
      return;
    }
    // A client that asks first sends its body only after "100 Continue" (or
    // after its own wait, which would delay every such answer).
    const auto& h = parser->get();
    if (h.version() == 11 && beast::iequals(h[http::field::expect], "100-continue")) {
      auto& cont = continueRes.emplace(http::status::continue_, 11);
      http::async_write(stream, cont, [self = shared_from_this()](error_code wec, size_t) {
        self->continueRes.reset();
        if (wec) {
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
    http::async_read(stream, buffer, *parser, [self = shared_from_this()](error_code ec, size_t) {
      if (ec) {
        self->failRead(ec);
        return;
      }
      self->handle();
    });
  }

  // A request that cannot be read is answered when the fault is in its bytes;
  // a client that went away or ran out of time is just closed.
  void failRead(error_code ec) {
    if (ec.category() != http::make_error_code(http::error::end_of_stream).category() ||
        ec == http::error::end_of_stream || ec == http::error::partial_message) {
      closeNow();
      return;
    }
    http::status st = http::status::bad_request;
    if (ec == http::error::header_limit) st = http::status::request_header_fields_too_large;
    if (ec == http::error::body_limit) st = http::status::payload_too_large;
    answerError(st);
  }

  // Answers a request that cannot be served with `st`, then closes.
  void answerError(http::status st) {
    std::optional<HttpResponse> res = shared->ErrorAnswer ? shared->ErrorAnswer(st)
                                                          : statusTextResponse(st);
    if (!res) {
      linger();
      return;
    }
    res->version(11);
    send(std::move(*res), false, false);
  }

  void handle() {
    HttpRequest req = parser->release();
    bool head = req.method() == http::verb::head;
    bool keepAlive = req.keep_alive();
    HttpResponse res;
    try {
      res = shared->Handler(req);
      keepAlive = keepAlive && res.keep_alive();
    } catch (...) {
      // Operators alert on the agent's known log lines, so a failing request is
      // answered, not logged.
      res = statusTextResponse(http::status::internal_server_error);
      keepAlive = false;
    }
    res.version(req.version() == 10 ? 10 : 11);
    ++served;
    send(std::move(res), keepAlive && !closing, head);
  }

  void send(HttpResponse res, bool keepAlive, bool head) {
    res.set(http::field::date, httpDate());
    // A 204 carries no body and, by the protocol, no Content-Length either.
    if (res.result() == http::status::no_content) {
      res.erase(http::field::content_length);
      res.body().clear();
    } else {
      res.content_length(res.body().size());
    }
    res.keep_alive(keepAlive);
    expireAfter(stream.tcpStream(), limits.WriteTimeout);
    auto done = [self = shared_from_this(), keepAlive](error_code ec, size_t) {
      self->onWritten(ec, keepAlive);
    };
    if (head) {
      // The header of the GET answer, with its length, and no body.
      http::async_write(stream, headRes.emplace(std::move(res.base())), std::move(done));
      return;
    }
    http::async_write(stream, this->res.emplace(std::move(res)), std::move(done));
  }

  void onWritten(error_code ec, bool keepAlive) {
    res.reset();
    headRes.reset();
    if (ec) {
      closeNow();
      return;
    }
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
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
      closeNow();
      return;
    }
    stream.tcpStream().expires_after(kLinger);
    drain();
  }

  // Over TLS the drained bytes are records nobody reads; the TCP layer takes them.
  void drain() {
    stream.tcpStream().async_read_some(net::buffer(discard),
                                       [self = shared_from_this()](error_code ec, size_t) {
                                         if (ec) {
                                           self->closeNow();
                                           return;
                                         }
                                         self->drain();
                                       });
  }

  SessionStream stream;
  std::shared_ptr<Shared> shared;
  const HttpLimits limits;
  const uint64_t id;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  std::optional<HttpResponse> res;
  std::optional<http::response<http::empty_body>> headRes;
  std::optional<http::response<http::empty_body>> continueRes;
  char discard[4096];
  Clock::time_point requestStart;
  uint64_t served = 0;
  bool idle = false;                  // waiting for the first byte of a request
  std::atomic<bool> keptIdle{false};  // idle after an answer: may be evicted
  std::atomic<Clock::rep> idleSince{0};
  std::atomic<bool> evicting{false};
  std::atomic<bool> closing{false};  // shutting down: no further request on this connection
};

boost::beast::string_view bsv(std::string_view s) { return {s.data(), s.size()}; }

}  // namespace

HttpResponse plainResponse(http::status status, std::string_view type, std::string body) {
  HttpResponse res{status, 11};
  if (!type.empty()) res.set(http::field::content_type, bsv(type));
  res.body() = std::move(body);
  return res;
}

HttpResponse statusTextResponse(http::status status) {
  auto reason = http::obsolete_reason(status);
  return plainResponse(status, "text/plain; charset=utf-8",
                       std::to_string(static_cast<unsigned>(status)) + " " +
                           std::string(reason.data(), reason.size()));
}

struct HttpServer::Impl {
  std::string addr;
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  net::io_context ioc;
  tcp::acceptor acceptor;
  std::atomic<unsigned short> port{0};
  std::string boundHost;  // written by listen() only

  // All guarded by shared->mu.
  bool started = false;    // Listen was called
  bool listening = false;  // Listen succeeded
  bool serving = false;
  Status fatal;

  explicit Impl(int threads) : ioc(std::max(threads, 1)), acceptor(net::make_strand(ioc)) {}

  Status listen();
  void accept();
  void onAccept(error_code ec, tcp::socket s);
  std::vector<std::shared_ptr<Session>> liveSessions();  // requires shared->mu
  std::chrono::milliseconds acceptBackoff{0};
  std::optional<net::steady_timer> retryTimer;
};

HttpServer::HttpServer(std::string addr, HttpHandler handler, HttpLimits limits,
                       HttpErrorAnswer errorAnswer)
    : impl(new Impl(limits.Threads)) {
  impl->addr = std::move(addr);
  impl->shared->Handler = std::move(handler);
  impl->shared->ErrorAnswer = std::move(errorAnswer);
  impl->shared->Limits = limits;
}

HttpServer::~HttpServer() {
  // Serve may end while a Shutdown on another thread is still returning; the
  // server must outlive that call.
  std::unique_lock lock(impl->shared->mu);
  impl->shared->cv.wait(lock, [&] { return impl->shared->shutdownCalls == 0; });
}

void HttpServer::SetMaxConnections(size_t n) {
  std::lock_guard lock(impl->shared->mu);
  impl->shared->Limits.MaxConnections = n;
}

unsigned short HttpServer::BoundPort() const { return impl->port.load(); }
std::string HttpServer::BoundHost() const { return impl->boundHost; }

Status HttpServer::UseTLS(const HttpTLS& tls) {
  auto ctx = std::make_shared<net::ssl::context>(net::ssl::context::tls_server);
  error_code ec;
  ctx->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                       net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                       net::ssl::context::no_tlsv1_1,
                   ec);
  auto fail = [](const std::string& what, const std::string& path, const error_code& e) {
    return Status::Error("tls: " + what + " " + path + ": " + e.message());
  };
  if (ctx->use_certificate_chain_file(tls.CertFile, ec); ec) {
    return fail("certificate", tls.CertFile, ec);
  }
  if (ctx->use_private_key_file(tls.KeyFile, net::ssl::context::pem, ec); ec) {
    return fail("key", tls.KeyFile, ec);
  }
  if (!tls.ClientCAFile.empty()) {
    if (ctx->load_verify_file(tls.ClientCAFile, ec); ec) {
      return fail("client CA", tls.ClientCAFile, ec);
    }
    ctx->set_verify_mode(net::ssl::verify_peer | net::ssl::verify_fail_if_no_peer_cert, ec);
    if (ec) return fail("client CA", tls.ClientCAFile, ec);
  }
  std::lock_guard lock(impl->shared->mu);
  if (impl->started) return Status::Error("tls: the server is already listening");
  impl->shared->TLS = std::move(ctx);
  return Status();
}

Status HttpServer::Impl::listen() {
  const std::string a = addr.empty() ? ":80" : addr;
  tcp::endpoint ep;
  bool dualStack = false;
  if (Status st = listenEndpoint(a, ioc, ep, dualStack); !st.ok()) return st;
  const unsigned short portNum = ep.port();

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
  const tcp::endpoint local = acceptor.local_endpoint(ec);
  port.store(local.port());
  if (!ec) boundHost = local.address().to_string();
  return Status();
}

void HttpServer::Impl::accept() {
  acceptor.async_accept(net::make_strand(ioc),
                        [this](error_code ec, tcp::socket s) { onAccept(ec, std::move(s)); });
}

std::vector<std::shared_ptr<Session>> HttpServer::Impl::liveSessions() {
  std::vector<std::shared_ptr<Session>> out;
  for (auto& [id, w] : shared->sessions) {
    if (auto s = w.lock()) out.push_back(std::move(s));
  }
  return out;
}

void HttpServer::Impl::onAccept(error_code ec, tcp::socket s) {
  if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
  if (ec) {
    // Running out of descriptors or memory passes; wait and try again.
    const int v = ec.value();
    if (ec.category() == boost::system::system_category() &&
        (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM || v == ECONNABORTED ||
         v == EINTR || v == EPROTO || v == EPERM)) {
      acceptBackoff = acceptBackoff.count() == 0
                          ? std::chrono::milliseconds(5)
                          : std::min(acceptBackoff * 2, std::chrono::milliseconds(1000));
      retryTimer.emplace(acceptor.get_executor());
      retryTimer->expires_after(acceptBackoff);
      retryTimer->async_wait([this](error_code tec) {
        if (!tec && acceptor.is_open()) accept();
      });
      return;
    }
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
  bool refused = false;
  // Sessions looked at under the lock are released only after it: the last
  // reference ending there would run the destructor, which takes the lock.
  std::vector<std::shared_ptr<Session>> looked;
  {
    std::lock_guard lock(shared->mu);
    const size_t cap = shared->Limits.MaxConnections;
    if (!shared->shuttingDown && cap > 0 && shared->sessions.size() >= cap) {
      // At the limit: the longest-idle kept-alive connection makes room, so
      // that connections held open without asking anything cannot lock out
      // new clients; with none idle the new one is refused.
      std::shared_ptr<Session> oldest;
      Clock::time_point oldestSince = Clock::time_point::max();
      looked.reserve(shared->sessions.size());
      for (auto& [id, w] : shared->sessions) {
        auto live = w.lock();
        if (!live) continue;
        if (auto since = live->IdleSince(); since && *since < oldestSince) {
          oldestSince = *since;
          oldest = live;
        }
        looked.push_back(std::move(live));
      }
      if (oldest) {
        oldest->PostEvict();
      } else {
        refused = true;
      }
    }
    if (!shared->shuttingDown && !refused) {
      uint64_t id = ++shared->nextID;
      sess = std::make_shared<Session>(std::move(s), shared, id);
      shared->sessions[id] = sess;
    }
  }
  if (sess) {
    sess->Start();
  } else {
    s.close(ignored);
    if (refused && shared->Limits.OnRefused) shared->Limits.OnRefused();
  }
  accept();
}

Status HttpServer::Listen() {
  {
    std::lock_guard lock(impl->shared->mu);
    if (impl->started) return Status::Error("http server: already started");
    impl->started = true;
  }
  // Name resolution may take a while; a Shutdown meanwhile is seen by Serve.
  Status st = impl->listen();
  std::lock_guard lock(impl->shared->mu);
  impl->listening = st.ok();
  return st;
}

Status HttpServer::Serve() {
  {
    std::lock_guard lock(impl->shared->mu);
    if (impl->shared->shuttingDown) {
      error_code ignored;
      impl->acceptor.close(ignored);
      return Status();
    }
    if (!impl->listening) return Status::Error("http server: not listening");
    if (impl->serving) return Status::Error("http server: already serving");
    impl->serving = true;
  }
  impl->accept();

  auto run = [this] {
    for (;;) {
      try {
        impl->ioc.run();
        return;
      } catch (const std::exception&) {
        // A handler that escaped its session's own catch; the session is gone,
        // the server goes on.
      }
    }
  };
  // A task limit reached: serve on the threads there are (this one included)
  // rather than leave the started ones unjoined and end the process.
  const int more = std::max(impl->shared->Limits.Threads - 1, 0);
  std::vector<std::thread> threads = startThreads(
      static_cast<size_t>(more),
      [&run](size_t) {
        nameThisThread("http");
        run();
      },
      [](const std::string& reason, size_t started) {
        LogLine("http server: cannot start a thread: " + reason + "; going on with " +
                std::to_string(started + 1));
      });
  run();
  for (auto& t : threads) t.join();

  std::lock_guard lock(impl->shared->mu);
  impl->serving = false;
  impl->shared->cv.notify_all();
  return impl->fatal;
}

Status HttpServer::ListenAndServe() {
  {
    std::lock_guard lock(impl->shared->mu);
    if (impl->shared->shuttingDown) return Status();
  }
  if (Status st = Listen(); !st.ok()) return st;
  return Serve();
}

void HttpServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  const std::shared_ptr<Shared> keep = impl->shared;  // for the notification at the end
  Shared& sh = *keep;
  {
    std::lock_guard lock(sh.mu);
    ++sh.shutdownCalls;
  }
  struct Done {
    Shared& sh;
    ~Done() {
      std::lock_guard lock(sh.mu);
      --sh.shutdownCalls;
      sh.cv.notify_all();
    }
  } done{sh};
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(sh.mu);
    sh.shuttingDown = true;
    if (!impl->serving) return;
    live = impl->liveSessions();
  }
  net::post(impl->acceptor.get_executor(), [this] {
    error_code ignored;
    impl->acceptor.close(ignored);
    if (impl->retryTimer) impl->retryTimer->cancel();
  });
  for (auto& s : live) s->PostShutdown();
  live.clear();

  std::unique_lock lock(sh.mu);
  bool over = sh.cv.wait_until(lock, deadline,
                               [&] { return sh.sessions.empty() || !impl->serving; });
  if (over) return;
  live = impl->liveSessions();
  lock.unlock();
  for (auto& s : live) s->PostForceClose();
}

}  // namespace quellan
