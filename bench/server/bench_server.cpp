/*
 * Sets up a complete server in a temporary directory for one benchmark and removes it again. The
 * settings go into force before the owner is built and are withdrawn only after it is gone, so the
 * server lives entirely under them.
 */
#include "bench_server.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include "tolmi/embedded_admin_server.h"
#include "wem/wem.h"

namespace quon_bench {

BenchServer::BenchServer(std::int64_t warmBytes, bool syncWrites) {
  char pattern[] = "/tmp/quon-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("cannot make a temporary directory");
  // mkdtemp has replaced the X's in place, so the array now holds the real path.
  root_ = pattern;
  kestrin::dovrel::quon::Settings settings = kestrin::dovrel::quon::Settings::Defaults();
  settings.storeDirectory = root_ + "/store";
  settings.runtimeDirectory = root_ + "/run";
  // One byte below 2 GiB: 2147483647, the largest signed 32-bit value.
  settings.sharedMemorySize = (std::int64_t{2} << 30) - 1;
  settings.sharedMemoryWarmBytes = warmBytes;
  settings.syncWrites = syncWrites;
  settings.traceLevel = 0;
  settings_.emplace(settings);
  kestrin::wem::setTraceLevel(0);
  owner_.emplace();
}

BenchServer::~BenchServer() {
  owner_.reset();  // the orderly end
  settings_.reset();
  std::filesystem::remove_all(root_);
}

std::shared_ptr<kestrin::iface::quoni::IBitmap> BenchServer::create(
    const kestrin::iface::quoni::BitmapInfo& info, int* bitmapId) {
  // createBitmap needs variables for its results, while callers may pass null when they do not
  // want the id.
  int id = 0;
  std::string unit;
  auto bitmap = quon().createBitmap(info, id, unit);
  if (bitmapId) *bitmapId = id;
  return bitmap;
}

void BenchServer::persist(int bitmapId) {
  kestrin::iface::tolmi::EmbeddedAdminServer::Instance()->persist(quon().getRipUnitId(),
                                                                  {bitmapId});
}

unsigned char* BenchServer::address(const kestrin::iface::quoni::BitmapData& data) {
  return static_cast<unsigned char*>(owner_->memory().address(data.getOffset(), data.getSize()));
}

}  // namespace quon_bench
