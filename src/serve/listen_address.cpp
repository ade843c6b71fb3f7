// Listen addresses: reading them, their ports, and the endpoint they bind.
#include "serve/listen_address.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <boost/asio/ip/address.hpp>

namespace quellan {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

// An empty port gives 0, which lets the system pick a free port at bind time. All digits are read
// as a number; other text is looked up as a TCP service name. `out` is set only on success.
std::string lookupTcpPort(const std::string& port, unsigned short& out) {
  if (port.empty()) {
    out = 0;
    return "";
  }
  bool digits = port.find_first_not_of("0123456789") == std::string::npos;
  if (digits) {
    // The length test comes first so that std::stoul never sees a number too large for it: "65536"
    // fails the range test, and "000080" is refused for its six digits.
    if (port.size() > 5 || std::stoul(port) > 65535) return "address " + port + ": invalid port";
    out = static_cast<unsigned short>(std::stoul(port));
    return "";
  }
  servent se{};
  servent* found = nullptr;
  char buf[1024];
  // The reentrant lookup keeps its strings in `buf`, and it can return 0 with `found` still null
  // when no service has that name, so both are tested.
  if (getservbyname_r(port.c_str(), "tcp", &se, buf, sizeof buf, &found) == 0 && found) {
    // The services database holds the port in network byte order.
    out = ntohs(static_cast<uint16_t>(found->s_port));
    return "";
  }
  return "lookup tcp/" + port + ": unknown port";
}

// Some failures are found only after `out` has been filled, so its fields count only when the
// returned text is empty.
std::string splitHostPort(std::string_view addr, HostPort& out) {
  const std::string quoted = "address " + std::string(addr);
  if (!addr.empty() && addr[0] == '[') {
    size_t end = addr.find(']');
    if (end == std::string_view::npos) return quoted + ": missing ']' in address";
    if (end + 1 == addr.size()) return quoted + ": missing port in address";
    if (addr[end + 1] != ':') return quoted + ": unexpected text after ']' in address";
    // For "[::1]:80" the bracket is at 4, so the host is the 3 characters from 1, "::1", and the
    // port starts at 6.
    out.Host = std::string(addr.substr(1, end - 1));
    out.Port = std::string(addr.substr(end + 2));
    out.Bracketed = true;
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return quoted + ": missing port in address";
    out.Host = std::string(addr.substr(0, colon));
    out.Port = std::string(addr.substr(colon + 1));
    out.Bracketed = false;
    // The split was at the last colon, so an IPv6 address without brackets, such as "::1:80",
    // leaves the host "::1" and is refused here.
    if (out.Host.find(':') != std::string::npos) return quoted + ": too many colons in address";
  }
  if (out.Host.find_first_of("[]") != std::string::npos ||
      out.Port.find_first_of("[]:") != std::string::npos) {
    return quoted + ": unexpected bracket or colon in address";
  }
  return "";
}

Status listenEndpoint(const std::string& a, net::io_context& ioc, tcp::endpoint& ep,
                      bool& dualStack) {
  HostPort hp;
  if (std::string err = splitHostPort(a, hp); !err.empty())
    return Status::Error("listen tcp: " + err);
  unsigned short portNum = 0;
  if (std::string err = lookupTcpPort(hp.Port, portNum); !err.empty()) {
    return Status::Error("listen tcp: " + err);
  }

  dualStack = false;
  if (hp.Host.empty()) {
    ep = tcp::endpoint(net::ip::address_v6::any(), portNum);
    dualStack = true;
  } else {
    error_code ec;
    // The error_code form does not throw; a failure only means that the host is a name to look up.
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
      // The first result stands unless an IPv4 one follows in the list.
      ep = results.begin()->endpoint();
      for (const auto& r : results) {
        if (r.endpoint().address().is_v4()) {
          ep = r.endpoint();
          break;
        }
      }
    }
  }
  return Status();
}

}  // namespace quellan
