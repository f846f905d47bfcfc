#pragma once

#include <string>
#include <vector>

#include "quon_admin.pb.h"
#include "quoni/bitmap_info.h"
#include "quoni/records.h"
#include "settings/rip_unit_id.h"

namespace kestrin::admin {

// Limits that every message is checked against before it is used.
inline constexpr std::size_t kMaxUnitIdLength = dovrel::quon::kMaxRipUnitIdLength;
inline constexpr std::size_t kMaxBatch = 1000;       // records in one bitmap-list batch
inline constexpr std::size_t kMaxPathLength = 4096;  // file names and roots
inline constexpr std::size_t kMaxThumbnails = 60;
inline constexpr int kMaxMessageBytes = 4 << 20;

// Throws std::invalid_argument unless id is 1 to 64 letters, digits, '_', '-' or '.': the rule of
// the settings (settings/rip_unit_id.h), the same for every administration server.
void CheckUnitId(const std::string& id, const std::string& what);
// Throws std::invalid_argument unless mode is an OpenMode.
iface::quoni::OpenMode CheckedMode(int mode);
// Throws std::invalid_argument when a list holds more than kMaxBatch ids.
void CheckBatch(int count, const std::string& what);

// Conversions between the records and their messages. The From* functions check sizes, ranges
// and names and throw std::invalid_argument naming the field.
void ToMessage(const iface::quoni::BitmapInfo& info, quon::admin::v1::BitmapDescription& message);
iface::quoni::BitmapInfo FromMessage(const quon::admin::v1::BitmapDescription& message);
void ToMessage(const iface::quoni::FileInfo& file, quon::admin::v1::FileDescription& message);
iface::quoni::FileInfo FromMessage(const quon::admin::v1::FileDescription& message);

// A root of another unit's files: an absolute directory path ending in '/'.
void CheckRoot(const std::string& root, const std::string& what);

}  // namespace kestrin::admin
