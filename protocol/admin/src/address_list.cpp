/*
 * Checks a comma-separated address list and turns it into a gRPC target. ParseAddressList splits
 * and validates, and ChannelTarget builds on its result, so both refuse the same lists. A single
 * non-empty address passes as it is; several must be numeric, of one family and without repeats.
 */
#include "admin_protocol/address_list.h"

#include <arpa/inet.h>

#include <set>
#include <stdexcept>

namespace kestrin::admin {

namespace {

enum class Family { kIpv4, kIpv6 };

[[noreturn]] void Fail(const std::string& list, const std::string& why) {
  throw std::invalid_argument("bad address list \"" + list + "\": " + why);
}

// The family of a numeric "host:port", or a failure naming it.
Family NumericFamily(const std::string& list, const std::string& address) {
  // The last colon, since an IPv6 host has colons of its own: "[::1]:7420" splits into "[::1]" and
  // "7420".
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 == address.size()) {
    Fail(list, "\"" + address + "\" has no port");
  }
  const std::string port = address.substr(colon + 1);
  // The length and digit tests come first so that std::stoi cannot throw: "65536" reaches the
  // range test, "123456" does not.
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) < 1 || std::stoi(port) > 65535) {
    Fail(list, "\"" + address + "\" has no port from 1 to 65535");
  }
  std::string host = address.substr(0, colon);
  unsigned char bytes[16];
  if (host.size() > 2 && host.front() == '[' && host.back() == ']' &&
      inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), bytes) == 1) {
    return Family::kIpv6;
  }
  if (inet_pton(AF_INET, host.c_str(), bytes) == 1) return Family::kIpv4;
  Fail(list, "\"" + address +
                 "\" is not a numeric address (a list of several takes a.b.c.d:port or "
                 "[v6]:port)");
}

}  // namespace

std::vector<std::string> ParseAddressList(const std::string& list) {
  if (list.empty()) Fail(list, "no address");
  // A target of gRPC's own ("ipv4:a,b", "unix:path") is one address.
  for (const char* scheme : {"ipv4:", "ipv6:", "unix:", "dns:"}) {
    // Returned before the split, so the comma in "ipv4:a,b" stays inside one entry.
    if (list.rfind(scheme, 0) == 0) return {list};
  }
  std::vector<std::string> addresses;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = list.find(',', start);
    // Without a further comma the length is npos, which takes the rest; "a," thus gives "a" and an
    // empty entry, refused below.
    addresses.push_back(list.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (addresses.size() == 1) return addresses;
  std::set<std::string> seen;
  Family first = Family::kIpv4;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const std::string& address = addresses[i];
    if (address.empty()) Fail(list, "an empty address");
    Family family = NumericFamily(list, address);
    if (i == 0) first = family;
    if (family != first) Fail(list, "IPv4 and IPv6 addresses mixed");
    if (!seen.insert(address).second) Fail(list, "\"" + address + "\" twice");
  }
  return addresses;
}

std::string ChannelTarget(const std::string& list) {
  std::vector<std::string> addresses = ParseAddressList(list);
  if (addresses.size() == 1) return addresses[0];
  // Parsing has ensured one family, so the first address decides for all: "[::1]:1,[::2]:1"
  // becomes "ipv6:[::1]:1,[::2]:1".
  std::string target = addresses[0].front() == '[' ? "ipv6:" : "ipv4:";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i) target += ',';
    target += addresses[i];
  }
  return target;
}

}  // namespace kestrin::admin
