#pragma once

#include <string>

namespace kestrin::iface::tolmi {

// A bitmap id with the RIP unit id of the unit that owns the bitmap: the element of every bitmap
// list exchanged with the administration server.
class BitmapIdData {
 public:
  BitmapIdData() = default;
  BitmapIdData(int bitmapId, std::string ripUnitId)
      : bitmapId_(bitmapId), ripUnitId_(std::move(ripUnitId)) {}

  int getBitmapId() const { return bitmapId_; }
  void setBitmapId(int bitmapId) { bitmapId_ = bitmapId; }
  std::string getRipUnitId() const { return ripUnitId_; }
  void setRipUnitId(std::string ripUnitId) { ripUnitId_ = std::move(ripUnitId); }
  friend bool operator==(const BitmapIdData&, const BitmapIdData&) = default;

 private:
  int bitmapId_ = 0;
  std::string ripUnitId_;
};

}  // namespace kestrin::iface::tolmi
