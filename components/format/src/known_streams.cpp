/*
 * Keeps a bounded record of streams in two containers: a set for lookup and a deque for age. Both
 * change together under one lock, so they hold the same entries.
 */
#include "known_streams.h"

namespace kestrin::dovrel::quon {

KnownStreams& KnownStreams::Process() {
  static KnownStreams* const streams = new KnownStreams;  // never destroyed: used until exit
  return *streams;
}

void KnownStreams::remember(const Stream& stream) {
  Locked lock(mutex_);
  if (!streams_.insert(stream).second) return;
  order_.push_back(stream);
  if (order_.size() > kCapacity) {
    streams_.erase(order_.front());
    order_.pop_front();
  }
}

bool KnownStreams::contains(const Stream& stream) const {
  Locked lock(mutex_);
  return streams_.count(stream) > 0;
}

bool KnownStreams::mayContain(iface::quoni::BitmapType type, int size, int storedSize) const {
  // No checksum is below 0, so lower_bound lands on the first entry with this type and these
  // sizes, if there is one.
  const Stream first{type, size, storedSize, 0};
  Locked lock(mutex_);
  auto it = streams_.lower_bound(first);
  return it != streams_.end() && it->type == type && it->size == size &&
         it->storedSize == storedSize;
}

}  // namespace kestrin::dovrel::quon
