// An owner of a quon server built against an installed copy: it runs the server's lifecycle,
// stores a bitmap through shared memory as a client, reads it back and checks the bytes.
// The store and runtime directories come from QUON_STORE and QUON_RUNTIME_DIR.

#include <cstdio>
#include <cstring>
#include <future>
#include <string>

#include "quon/filemanager/directory_file_manager.h"
#include "quon/i_quon_server.h"
#include "quon/quoni/i_quon.h"
#include "quon/settings/settings.h"
#include "quon/support/shared_bitmap_memory.h"
#include "quon/support/shared_memory_view.h"

using kestrin::dovrel::quon::IQuonServer;
using kestrin::dovrel::quon::SharedBitmapMemory;
using kestrin::dovrel::quon::SharedMemoryView;
using kestrin::iface::quoni::BitmapInfo;
using kestrin::iface::quoni::IQuon;
using kestrin::iface::quoni::OpenMode;

// Exit status 0 means the bytes matched; a mismatch or a caught exception gives 1.
int main() {
  try {
    auto settings = kestrin::dovrel::quon::CurrentSettings();
    auto fileManager =
        kestrin::iface::filemanageri::DirectoryFileManager::Create(settings.storeDirectory);
    std::shared_ptr<IQuonServer> server = IQuonServer::GetBitmapServer();
    server->registerServer(fileManager);
    server->connectToStorage();
    server->connectToIpcServers();
    std::promise<void> recovered;
    // The callback may capture the promise by reference because the wait below has no deadline, so
    // the promise stays in scope until it is set. A wait that could give up would need shared
    // ownership.
    server->startFileRecovery([&recovered] { recovered.set_value(); });
    recovered.get_future().wait();

    // Declared outside the block so that the result outlives the client objects. Those must be
    // gone before the disconnect, which does not finish while a bitmap is still attached.
    bool same = false;
    {
      std::shared_ptr<IQuon> quon = IQuon::GetServer();
      SharedMemoryView view(SharedBitmapMemory::segmentName(),
                            SharedMemoryView::Access::READ_WRITE);
      BitmapInfo info;
      info.setSize(1 << 20);
      int id = 0;
      std::string unit;
      auto bitmap = quon->createBitmap(info, id, unit);
      auto written = bitmap->open(OpenMode::WRITE);
      // The bitmap gives an offset, which the view turns into an address in this process's
      // mapping.
      std::memset(view.address(written.getOffset(), written.getSize()), 0x5A, written.getSize());
      bitmap->close();
      auto read = bitmap->open(OpenMode::READ);
      auto* bytes = static_cast<unsigned char*>(view.address(read.getOffset(), read.getSize()));
      // The size test comes first, so the last index, 1048575, is read only when the size is
      // 1048576. Just the first and last bytes are compared.
      same = read.getSize() == (1 << 20) && bytes[0] == 0x5A && bytes[read.getSize() - 1] == 0x5A;
      bitmap->close();
      std::printf("stored and read back bitmap %d of unit %s: %s\n", id, unit.c_str(),
                  same ? "same bytes" : "DIFFERENT");
    }
    std::promise<void> disconnected;
    server->disconnectFromStorageAndIpcServers([&disconnected] { disconnected.set_value(); });
    disconnected.get_future().wait();
    server->unregisterServer();
    // Reached only after a complete disconnect; an exception skips it, leaving the store's running
    // marker for the next start to find.
    fileManager->shutdown();
    return same ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "owner_example: %s\n", e.what());
    return 1;
  }
}
