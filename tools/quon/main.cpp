// quon: runs the bitmap manager server of one RIP unit on the embedded defaults.

#include <cstdio>
#include <cstring>
#include <future>
#include <iostream>
#include <string>

#include "filemanager/directory_file_manager.h"
#include "quon/i_quon_server.h"
#include "settings/settings.h"

namespace {

using kestrin::dovrel::quon::IQuonServer;

int run(const kestrin::dovrel::quon::Settings& settings) {
  kestrin::dovrel::quon::InstallSettings(settings);
  auto fileManager =
      kestrin::iface::filemanageri::DirectoryFileManager::Create(settings.storeDirectory);
  std::shared_ptr<IQuonServer> server = IQuonServer::GetBitmapServer();
  std::cout << "started the server of RIP unit " << settings.ripUnitId << " on "
            << settings.storeDirectory << "\n";
  server->registerServer(fileManager);
  std::cout << "registered\n";
  server->connectToStorage();
  std::cout << "connected to the store\n";
  server->connectToIpcServers();
  std::cout << "connected to the administration server\n";
  std::promise<void> recovered;
  server->startFileRecovery([&recovered] { recovered.set_value(); });
  recovered.get_future().wait();
  std::cout << "recovered the stored bitmaps\n";
  std::promise<void> disconnected;
  server->disconnectFromStorageAndIpcServers([&disconnected] { disconnected.set_value(); });
  disconnected.get_future().wait();
  std::cout << "disconnected\n";
  server->unregisterServer();
  fileManager->shutdown();
  std::cout << "unregistered\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    kestrin::dovrel::quon::Settings settings = kestrin::dovrel::quon::Settings::FromEnvironment();
    if (argc < 2 || std::strcmp(argv[1], "run") != 0) {
      std::cerr << "usage: quon run [--store DIR]\n";
      return 2;
    }
    for (int i = 2; i < argc; ++i) {
      if (std::strcmp(argv[i], "--store") == 0 && i + 1 < argc) {
        settings.storeDirectory = argv[++i];
      } else {
        std::cerr << "quon run: unknown argument " << argv[i] << "\n";
        return 2;
      }
    }
    return run(settings);
  } catch (const std::exception& e) {
    std::cerr << "quon: " << e.what() << "\n";
    return 1;
  }
}
