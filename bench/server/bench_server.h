#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "quon/unit_owner.h"
#include "quoni/i_quon.h"
#include "settings/settings.h"

namespace quon_bench {

// A quon server on the real services for benchmarks: a store and runtime directory under a
// temporary directory, the embedded administration server, and this process's mapping of the
// shared bitmap memory. Writes are not synced to disk unless `syncWrites` (the default of a real
// server) is asked for, so that the figures measure quon and the codec rather than the disk.
class BenchServer {
 public:
  explicit BenchServer(std::int64_t warmBytes = std::int64_t{512} << 20, bool syncWrites = false);
  ~BenchServer();
  BenchServer(const BenchServer&) = delete;
  BenchServer& operator=(const BenchServer&) = delete;

  kestrin::iface::quoni::IQuon& quon() { return owner_->quon(); }
  std::shared_ptr<kestrin::iface::quoni::IBitmap> create(
      const kestrin::iface::quoni::BitmapInfo& info, int* bitmapId = nullptr);
  void persist(int bitmapId);
  unsigned char* address(const kestrin::iface::quoni::BitmapData& data);

 private:
  std::string root_;
  std::optional<kestrin::dovrel::quon::ScopedSettings> settings_;
  std::optional<kestrin::dovrel::quon::UnitOwner> owner_;
};

}  // namespace quon_bench
