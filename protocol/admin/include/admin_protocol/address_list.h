#pragma once

#include <string>
#include <vector>

namespace kestrin::admin {

// A list of administration servers (or etcd members), "ADDRESS[,ADDRESS...]": one that accepts
// is used (transport.h, ListUse), and a lost connection is tried again on the list. One address
// is taken as it is (a host name, "ipv4:..." or "unix:..."); a list of several holds numeric
// addresses only, "a.b.c.d:port" or "[v6]:port" of one family, each once.
//
// Throws std::invalid_argument naming the list and the address at fault.
std::vector<std::string> ParseAddressList(const std::string& list);

// The gRPC target for the list: the address itself when there is one, otherwise "ipv4:a,b" or
// "ipv6:a,b". Throws as ParseAddressList.
std::string ChannelTarget(const std::string& list);

}  // namespace kestrin::admin
