// The HTTP/1.1 server on Boost.Beast that the dashboard and the sink both run:
// accept with back-off, one asynchronous session per connection with
// keep-alive and deadlines, and shutdown with a deadline. What a request gets
// is up to the handler it is given. Its addresses are read as
// serve/listen_address.h says.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http.hpp>

#include "base/status.h"
#include "serve/listen_address.h"

namespace quellan {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;
using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// The answer to a request that could not be read (400, 413 or 431); none closes
// the connection without an answer.
using HttpErrorAnswer = std::function<std::optional<HttpResponse>(boost::beast::http::status)>;

// A zero duration means no deadline.
struct HttpLimits {
  // The header of a new connection's first request is due this long after the
  // accept; on a kept-alive connection, this long after the request's first byte.
  std::chrono::nanoseconds HeaderTimeout{std::chrono::seconds(3)};
  // The whole request, header and body, from the same start as the header.
  std::chrono::nanoseconds RequestTimeout{0};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::nanoseconds IdleTimeout{0};
  // How long writing one answer may take.
  std::chrono::nanoseconds WriteTimeout{0};
  size_t HeaderLimit = 1 << 20;
  uint64_t BodyLimit = 1 << 20;
  int Threads = 4;  // the calling thread of Serve and Threads-1 more
  // Connections served at once; 0: no limit. At the limit a new connection
  // takes the place of the longest-idle kept-alive one, or, when every
  // connection is busy, is closed at once and counted through OnRefused.
  size_t MaxConnections = 0;
  std::function<void()> OnRefused;
};

// A response with `status`, the "Content-Type" `type` (none when empty) and `body`.
HttpResponse plainResponse(boost::beast::http::status status, std::string_view type,
                           std::string body);

// "400 Bad Request" and the like, as text/plain.
HttpResponse statusTextResponse(boost::beast::http::status status);

// Serving over TLS: the server's certificate chain and key (PEM), and, when
// set, the CAs whose client certificates are required and verified.
struct HttpTLS {
  std::string CertFile;
  std::string KeyFile;
  std::string ClientCAFile;  // empty: no client certificate asked for
};

class HttpServer {
 public:
  // `addr` as splitHostPort reads it; an empty address is ":80".
  HttpServer(std::string addr, HttpHandler handler, HttpLimits limits = {},
             HttpErrorAnswer errorAnswer = {});
  // Virtual: the dashboard server is owned through this type.
  virtual ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves every connection over TLS from now on; before Listen. The error
  // names the file that could not be used and why.
  Status UseTLS(const HttpTLS& tls);

  // Binds and listens. Errors start with "listen tcp".
  Status Listen();
  // Serves until Shutdown; an ok Status then, the accept error otherwise.
  // Listen must have succeeded. Returns at once with ok when Shutdown came first.
  Status Serve();
  // Listen then Serve; ok at once when Shutdown came first.
  Status ListenAndServe();

  // Stops accepting, closes idle connections, lets active requests finish until
  // `deadline`, then closes the rest. Returns once no connection is left or the
  // deadline has passed. Safe to call from another thread, also before Serve
  // has started (which then returns at once).
  void Shutdown(std::chrono::steady_clock::time_point deadline);

  // Changes the connection limit (HttpLimits::MaxConnections) for the
  // connections accepted from now on.
  void SetMaxConnections(size_t n);

  // The port bound once listening (useful with port 0 in tests); 0 before.
  unsigned short BoundPort() const;
  // The local address of the listening socket ("::", "0.0.0.0", "127.0.0.1",
  // ...) once Listen has succeeded; empty before. Read on the thread that
  // called Listen.
  std::string BoundHost() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace quellan
