#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <tuple>

#include "interfaces/thread_annotations.h"
#include "quoni/types.h"

namespace kestrin::dovrel::quon {

// The stored streams that this process compressed itself or decoded whole and found sound,
// remembered by their type, data size, stored size and checksum (the XXH3-64 of the stored bytes,
// seeded with the type and data size). A stream a client leaves in a file that matches one of
// them is the same bytes, so it decodes as that one did: the check of a file that a client only
// updated (a thumbnail added, the stream copied unchanged) needs one pass over the stored bytes,
// not a decoding of the whole page. Holds the last kCapacity streams; an older one is decoded
// again when it comes back.
// Thread-safe. mutex_ is a leaf.
class KnownStreams {
 public:
  struct Stream {
    iface::quoni::BitmapType type = iface::quoni::BitmapType::RAW;
    int size = 0;
    int storedSize = 0;
    std::uint64_t checksum = 0;
    auto key() const { return std::tuple(static_cast<int>(type), size, storedSize, checksum); }
    bool operator<(const Stream& other) const { return key() < other.key(); }
    bool operator==(const Stream& other) const { return key() == other.key(); }
  };
  static constexpr std::size_t kCapacity = 4096;

  // The process's record.
  static KnownStreams& Process();

  KnownStreams() = default;
  KnownStreams(const KnownStreams&) = delete;
  KnownStreams& operator=(const KnownStreams&) = delete;

  void remember(const Stream& stream) EXCLUDES(mutex_);
  bool contains(const Stream& stream) const EXCLUDES(mutex_);
  // Whether any stream of this type and these sizes is remembered: only then can a pass over a
  // client's stream find it known.
  bool mayContain(iface::quoni::BitmapType type, int size, int storedSize) const EXCLUDES(mutex_);

 private:
  mutable Mutex mutex_;
  std::set<Stream> streams_ GUARDED_BY(mutex_);
  std::deque<Stream> order_ GUARDED_BY(mutex_);  // oldest first, for the capacity
};

}  // namespace kestrin::dovrel::quon
