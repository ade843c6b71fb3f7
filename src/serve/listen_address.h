// Listen addresses as the dashboard and the sink take them: "host:port",
// "[v6]:port" or ":port" read into a host and a port, a port given by number
// or service name, and the endpoint the server binds for one.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/status.h"

namespace quellan {

// "host:port", "[v6]:port" or ":port". An empty text on success, else the
// reason, naming the address.
struct HostPort {
  std::string Host;
  std::string Port;  // empty: any free port
  bool Bracketed = false;
};
std::string splitHostPort(std::string_view addr, HostPort& out);

// A port number or a service name ("http") as a number; empty and "0" give 0.
// An empty text on success, else the reason.
std::string lookupTcpPort(const std::string& port, unsigned short& out);

// The endpoint to bind for `addr` (read as splitHostPort reads it): an address
// without a host is every interface, IPv6 and IPv4 both (`dualStack`); a host
// that is not a literal address is looked up, an IPv4 result first. Errors
// start with "listen tcp".
Status listenEndpoint(const std::string& addr, boost::asio::io_context& ioc,
                      boost::asio::ip::tcp::endpoint& ep, bool& dualStack);

}  // namespace quellan
