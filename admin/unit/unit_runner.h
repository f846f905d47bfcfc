#pragma once

#include <memory>

#include "filemanager/directory_file_manager.h"
#include "quon/i_quon_server.h"
#include "quoni/i_quon.h"

namespace kestrin::iface::tolmi::grpcadmin {

// Runs the bitmap manager of one unit on the settings in force, in the owner's calling order:
// start() registers it, connects it to its store and the administration server and waits for its
// file recovery; stop() disconnects it (waiting until nothing is attached), unregisters it and
// shuts the file manager down. Throws std::runtime_error when a step does not finish within its
// deadline. Owner thread only.
class UnitRunner {
 public:
  UnitRunner() = default;
  ~UnitRunner();
  UnitRunner(const UnitRunner&) = delete;
  UnitRunner& operator=(const UnitRunner&) = delete;

  void start();
  // Waits at most `seconds` for the disconnect; false when it did not finish.
  bool stop(int seconds = 60);
  std::shared_ptr<quoni::IQuon> quon() const;

 private:
  std::shared_ptr<filemanageri::DirectoryFileManager> fileManager_;
  std::shared_ptr<dovrel::quon::IQuonServer> server_;
  bool stopAttempted_ = false;
};

}  // namespace kestrin::iface::tolmi::grpcadmin
