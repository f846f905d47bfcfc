#pragma once

#include <stdexcept>
#include <string>

namespace kestrin::iface::tolmi {

// Thrown to another unit that asked for a bitmap this unit does not have (or that failed its
// check): the requesting unit's attach then gives its client an empty handle, as for a bitmap
// of its own that does not exist.
class NoSuchBitmap : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace kestrin::iface::tolmi
