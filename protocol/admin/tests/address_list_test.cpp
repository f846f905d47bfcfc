// Lists of administration servers: the gRPC target they become, and the lists refused.
#include "admin_protocol/address_list.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kestrin::admin {
namespace {

// A single address or a list that already has its scheme comes back unchanged, while a bare list
// gets "ipv4:" or "ipv6:" by its family. MakeChannel relies on this: it takes a target that
// differs from the address as the sign of a list.
TEST(AddressListTest, TargetOfAList) {
  const struct {
    const char* list;
    const char* target;
  } cases[] = {
      {"127.0.0.1:7420", "127.0.0.1:7420"},
      {"admin.example:7420", "admin.example:7420"},  // one address is taken as it is
      {"ipv4:10.0.0.1:1,10.0.0.2:1", "ipv4:10.0.0.1:1,10.0.0.2:1"},
      {"10.0.0.1:7420,10.0.0.2:7420", "ipv4:10.0.0.1:7420,10.0.0.2:7420"},
      {"[::1]:7420,[fd00::2]:7421", "ipv6:[::1]:7420,[fd00::2]:7421"},
  };
  for (const auto& c : cases) EXPECT_EQ(ChannelTarget(c.list), c.target) << c.list;
}

// Ports 0 and 70000 lie on either side of the valid range 1 to 65535, and host names are refused
// once there is more than one address.
TEST(AddressListTest, BadListsNameTheAddressAtFault) {
  const struct {
    const char* list;
    const char* why;
  } cases[] = {
      {"", "no address"},
      {"10.0.0.1:7420,", "an empty address"},
      {"10.0.0.1:7420,,10.0.0.2:7420", "an empty address"},
      {"10.0.0.1:7420,10.0.0.2", "\"10.0.0.2\" has no port"},
      {"10.0.0.1:7420,10.0.0.2:70000", "\"10.0.0.2:70000\" has no port from 1 to 65535"},
      {"10.0.0.1:7420,10.0.0.2:0", "\"10.0.0.2:0\" has no port from 1 to 65535"},
      {"10.0.0.1:7420,admin2:7420", "\"admin2:7420\" is not a numeric address"},
      {"10.0.0.1:7420,[::1]:7420", "IPv4 and IPv6 addresses mixed"},
      {"10.0.0.1:7420,10.0.0.1:7420", "\"10.0.0.1:7420\" twice"},
  };
  for (const auto& c : cases) {
    try {
      ChannelTarget(c.list);
      // Without this line a wrongly accepted list would pass unnoticed, as no exception means no
      // check.
      ADD_FAILURE() << "accepted " << c.list;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
      // The message must also quote the whole list as given; for the empty list that means a bare
      // pair of quotes.
      EXPECT_NE(std::string(e.what()).find(std::string("\"") + c.list + "\""), std::string::npos)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace kestrin::admin
