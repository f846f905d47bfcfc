/*
 * Converts bitmap and file descriptions between the iface::quoni objects and their protobuf
 * messages, and checks single values such as modes, batch counts and root paths. The two
 * directions differ: ToMessage copies fields as they are, while FromMessage checks numbers, names
 * and counts and throws on a bad one, so a caller gets a complete object or none. The what
 * argument of the checks names the value in the error text. A field added to one direction has to
 * be added to the other, with its range.
 */
#include "admin_protocol/wire.h"

#include <stdexcept>

namespace kestrin::admin {

namespace {

using iface::quoni::BitmapType;

// Both bounds are allowed values. The long long parameters let the same check serve 32-bit limits
// and the INT64_MAX of thumbnail offsets.
void CheckRange(long long value, long long low, long long high, const std::string& what) {
  if (value < low || value > high) {
    throw std::invalid_argument(what + " out of range: " + std::to_string(value));
  }
}

// The check has to come before the cast, which would accept numbers that match no enumerator. RAW
// and LZ4 serve as the lowest and highest value, so a type added outside that span is refused
// until the bounds here change.
BitmapType CheckedType(int type, const std::string& what) {
  CheckRange(type, static_cast<int>(BitmapType::RAW), static_cast<int>(BitmapType::LZ4), what);
  return static_cast<BitmapType>(type);
}

// A plain range would not do: 3 lies between 1 and 16 but is refused.
void CheckBitsPerSample(int bits, const std::string& what) {
  if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16) {
    throw std::invalid_argument(what + " is not 1, 2, 4, 8 or 16: " + std::to_string(bits));
  }
}

}  // namespace

void CheckUnitId(const std::string& id, const std::string& what) {
  dovrel::quon::CheckRipUnitId(id, what);
}

// Accepts 0 to 3 as written here, not taken from the enum, so a new mode needs a new upper bound.
iface::quoni::OpenMode CheckedMode(int mode) {
  CheckRange(mode, 0, 3, "open mode");
  return static_cast<iface::quoni::OpenMode>(mode);
}

// An empty batch and one of exactly kMaxBatch records both pass.
void CheckBatch(int count, const std::string& what) {
  if (count < 0 || static_cast<std::size_t>(count) > kMaxBatch) {
    throw std::invalid_argument(what + " holds " + std::to_string(count) + " records, more than " +
                                std::to_string(kMaxBatch));
  }
}

void CheckRoot(const std::string& root, const std::string& what) {
  // The test for empty comes first because front() and back() need at least one character. "/"
  // passes, being its own first and last character, while "/data" fails for want of the final
  // slash. A NUL is refused because C path functions would end the path there.
  if (root.empty() || root.size() > kMaxPathLength || root.front() != '/' || root.back() != '/' ||
      root.find('\0') != std::string::npos) {
    throw std::invalid_argument(what + " '" + root +
                                "' is not an absolute directory path ending in '/'");
  }
}

void ToMessage(const iface::quoni::BitmapInfo& info, quon::admin::v1::BitmapDescription& message) {
  message.set_bitmap_id(info.getBitmapId());
  message.set_rip_unit_id(info.getRipUnitId());
  message.set_type(static_cast<int>(info.getType()));
  message.set_size(info.getSize());
  message.set_size_compressed(info.getSizeCompressed());
  message.set_width(info.getWidth());
  message.set_height(info.getHeight());
  message.set_separations(info.getSeparations());
  message.set_bits_per_sample(info.getBitsPerSample());
  message.set_resolution(info.getResolution());
}

// Sizes and dimensions may be 0, but separations must be 1 to 64. The type is checked only while
// info is being filled; a throw there still hands nothing to the caller, as info is local.
iface::quoni::BitmapInfo FromMessage(const quon::admin::v1::BitmapDescription& message) {
  CheckUnitId(message.rip_unit_id(), "RIP unit id of a bitmap description");
  CheckRange(message.size(), 0, INT32_MAX, "bitmap size");
  CheckRange(message.size_compressed(), 0, INT32_MAX, "compressed bitmap size");
  CheckRange(message.width(), 0, INT32_MAX, "bitmap width");
  CheckRange(message.height(), 0, INT32_MAX, "bitmap height");
  CheckRange(message.separations(), 1, 64, "bitmap separations");
  CheckBitsPerSample(message.bits_per_sample(), "bitmap bits per sample");
  CheckRange(message.resolution(), 0, 1000000, "bitmap resolution");
  iface::quoni::BitmapInfo info;
  info.setBitmapId(message.bitmap_id());
  info.setRipUnitId(message.rip_unit_id());
  info.setType(CheckedType(message.type(), "bitmap type"));
  info.setSize(message.size());
  info.setSizeCompressed(message.size_compressed());
  info.setWidth(message.width());
  info.setHeight(message.height());
  info.setSeparations(message.separations());
  info.setBitsPerSample(message.bits_per_sample());
  info.setResolution(message.resolution());
  return info;
}

// Thumbnails are appended to those already in the message, so pass one without thumbnails; a
// reused message would keep its old ones.
void ToMessage(const iface::quoni::FileInfo& file, quon::admin::v1::FileDescription& message) {
  message.set_file_name(file.getFileName());
  message.set_bitmap_offset(file.getBitmapOffset());
  message.set_bitmap_size(file.getBitmapSize());
  for (const iface::quoni::ThumbnailFileInfo& thumbnail : file.getThumbnails()) {
    quon::admin::v1::Thumbnail* out = message.add_thumbnails();
    out->set_number(thumbnail.getNumber());
    out->set_width(thumbnail.getWidth());
    out->set_height(thumbnail.getHeight());
    out->set_separations(thumbnail.getSeparations());
    out->set_bits_per_sample(thumbnail.getBitsPerSample());
    out->set_type(static_cast<int>(thumbnail.getType()));
    out->set_offset(thumbnail.getOffset());
    out->set_stored_size(thumbnail.getStoredSize());
    out->set_size(thumbnail.getSize());
    out->set_checksum(thumbnail.getChecksum());
  }
}

iface::quoni::FileInfo FromMessage(const quon::admin::v1::FileDescription& message) {
  const std::string& name = message.file_name();
  // The error gives only the length, since the name itself may be overlong or hold a NUL.
  if (name.empty() || name.size() > kMaxPathLength || name.find('\0') != std::string::npos) {
    throw std::invalid_argument("file name of " + std::to_string(name.size()) +
                                " bytes is empty, too long or holds a NUL byte");
  }
  CheckRange(message.bitmap_offset(), 0, INT32_MAX, "bitmap offset in the file");
  CheckRange(message.bitmap_size(), 0, INT32_MAX, "stored bitmap size in the file");
  // Checked before the loop, so an overlong list is refused before any thumbnail is converted.
  // Exactly kMaxThumbnails passes.
  if (static_cast<std::size_t>(message.thumbnails_size()) > kMaxThumbnails) {
    throw std::invalid_argument("file description lists " +
                                std::to_string(message.thumbnails_size()) +
                                " thumbnails, more than " + std::to_string(kMaxThumbnails));
  }
  std::vector<iface::quoni::ThumbnailFileInfo> thumbnails;
  for (const quon::admin::v1::Thumbnail& in : message.thumbnails()) {
    CheckRange(in.width(), 0, INT32_MAX, "thumbnail width");
    CheckRange(in.height(), 0, INT32_MAX, "thumbnail height");
    CheckRange(in.separations(), 1, 64, "thumbnail separations");
    CheckBitsPerSample(in.bits_per_sample(), "thumbnail bits per sample");
    // The only range here that reaches past 32 bits; the bitmap's own offset above stops at
    // INT32_MAX.
    CheckRange(in.offset(), 0, INT64_MAX, "thumbnail offset");
    CheckRange(in.stored_size(), 0, INT32_MAX, "thumbnail stored size");
    CheckRange(in.size(), 0, INT32_MAX, "thumbnail size");
    iface::quoni::ThumbnailFileInfo thumbnail;
    thumbnail.setNumber(in.number());
    thumbnail.setWidth(in.width());
    thumbnail.setHeight(in.height());
    thumbnail.setSeparations(in.separations());
    thumbnail.setBitsPerSample(in.bits_per_sample());
    thumbnail.setType(CheckedType(in.type(), "thumbnail type"));
    thumbnail.setOffset(in.offset());
    thumbnail.setStoredSize(in.stored_size());
    thumbnail.setSize(in.size());
    thumbnail.setChecksum(in.checksum());
    thumbnails.push_back(thumbnail);
  }
  iface::quoni::FileInfo file;
  file.setFileName(name);
  file.setBitmapOffset(message.bitmap_offset());
  file.setBitmapSize(message.bitmap_size());
  // Moves the local vector, which is not used again.
  file.setThumbnails(std::move(thumbnails));
  return file;
}

}  // namespace kestrin::admin
