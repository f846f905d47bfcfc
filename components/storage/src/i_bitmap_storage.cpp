// IBitmapStorage::GetStorage and its replaceable provider: one live store per directory.
#include <filesystem>
#include <map>
#include <memory>

#include "interfaces/thread_annotations.h"
#include "settings/settings.h"
#include "storage/directory_bitmap_storage.h"

namespace kestrin::dovrel::quon {

namespace {

// The live storages by store directory. A live storage holds the directory's lock, so while one
// lives every caller gets that one.
struct LiveStorages {
  Mutex mutex;
  std::map<std::string, std::weak_ptr<DirectoryBitmapStorage>> byDirectory GUARDED_BY(mutex);
};

// The storage of the settings' store directory.
std::shared_ptr<IBitmapStorage> DefaultStorage(
    std::shared_ptr<iface::filemanageri::IFilemanager> /*fileManager*/) {
  static LiveStorages live;
  Settings settings = CurrentSettings();
  std::string key = std::filesystem::absolute(settings.storeDirectory).lexically_normal().string();
  Locked lock(live.mutex);
  if (auto storage = live.byDirectory[key].lock()) return storage;
  auto storage =
      DirectoryBitmapStorage::Open(settings.storeDirectory, StorageOptions{settings.syncWrites});
  live.byDirectory[key] = storage;
  return storage;
}

}  // namespace

platform::ServiceSlot<IBitmapStorage::Factory>& IBitmapStorage::Provider() {
  static platform::ServiceSlot<Factory> slot{Factory(DefaultStorage)};
  return slot;
}

std::shared_ptr<IBitmapStorage> IBitmapStorage::GetStorage(
    std::shared_ptr<iface::filemanageri::IFilemanager> fileManager) {
  return Provider().get()(std::move(fileManager));
}

}  // namespace kestrin::dovrel::quon
