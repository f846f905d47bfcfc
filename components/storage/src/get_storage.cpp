#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "settings/settings.h"
#include "storage/directory_bitmap_storage.h"

namespace kestrin::dovrel::quon {

namespace {

// The storage of the settings' store directory. A live storage holds the directory's lock, so
// while one lives every caller gets that one.
std::shared_ptr<IBitmapStorage> DefaultStorage(
    std::shared_ptr<iface::filemanageri::IFilemanager> /*fileManager*/) {
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<DirectoryBitmapStorage>> live;
  Settings settings = CurrentSettings();
  std::string key = std::filesystem::absolute(settings.storeDirectory).lexically_normal().string();
  std::lock_guard<std::mutex> lock(mutex);
  if (auto storage = live[key].lock()) return storage;
  auto storage =
      DirectoryBitmapStorage::Open(settings.storeDirectory, StorageOptions{settings.syncWrites});
  live[key] = storage;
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
