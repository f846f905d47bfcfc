#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "filemanager/directory_file_manager.h"
#include "quon/unit_owner.h"
#include "quon_admin/quon_admin.h"
#include "settings/settings.h"
#include "tolmi/embedded_admin_server.h"

namespace quon_test {

using kestrin::dovrel::quon::QuonAdmin;
using kestrin::iface::quoni::BitmapData;
using kestrin::iface::quoni::BitmapInfo;
using kestrin::iface::quoni::IBitmap;
using kestrin::iface::quoni::OpenMode;

// A server on the real services: a store and a runtime directory of its own under a temporary
// directory, its own shared-memory segment, the embedded administration server and the real
// file manager, started and ended by a UnitOwner.
class RealServerTest : public ::testing::Test {
 protected:
  RealServerTest();
  ~RealServerTest() override;

  // Starts a server on the store (registered, connected, recovered).
  void start();
  // Ends it in order; without `orderly` the file manager is left as a killed process leaves it.
  void stop(bool orderly = true);

  std::shared_ptr<IBitmap> create(const BitmapInfo& info, int* bitmapId = nullptr);
  // The address of a block the server handed out, in this test's mapping of the segment.
  unsigned char* address(const BitmapData& data);
  void persist(const std::vector<int>& ids);
  std::string storeDirectory() const { return root_ + "/store"; }
  std::string bitmapPath(int bitmapId) const;

  std::shared_ptr<QuonAdmin> server;
  std::shared_ptr<kestrin::iface::filemanageri::DirectoryFileManager> fileManager;
  std::shared_ptr<kestrin::iface::tolmi::EmbeddedAdminServer> admin;

 private:
  std::string root_;
  std::optional<kestrin::dovrel::quon::ScopedSettings> settings_;
  std::optional<kestrin::dovrel::quon::UnitOwner> owner_;
};

}  // namespace quon_test
