#pragma once

#include <dirent.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storage/store_names.h"

namespace kestrin::dovrel::quon {

// One entry of a store directory as a listing found it: its bare name and what the name is.
// `name` points into the listing and is valid until its next call of next().
struct ListedEntry {
  const char* name = nullptr;
  StoreName what;
};

// One pass over a store directory (one readdir pass, nothing opened or stat'ed), naming what
// each entry is by its name (store_names.h). The one listing of a store: the storage's open, the
// start's job marks, the file manager's recovery and the tools' readers all list through it.
//
// Not thread-safe: one user at a time.
class StoreListing {
 public:
  // Opens the directory for listing. Throws std::system_error naming it.
  explicit StoreListing(const std::string& directory);
  StoreListing(const StoreListing&) = delete;
  StoreListing& operator=(const StoreListing&) = delete;

  // The next entry ("." and ".." are never listed); false at the end. Throws std::system_error
  // naming the directory when the listing fails.
  bool next(ListedEntry& entry);
  // The listed directory, open for the listing's lifetime: look at an entry relative to it.
  int directoryFd() const;

 private:
  struct Close {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  std::string directory_;
  std::unique_ptr<DIR, Close> dir_;
};

// One entry of ListStoreEntries: its bare name and what the name is.
struct StoreEntryName {
  std::string name;
  StoreName what;
};

// Every entry of the store directory, sorted by name. Throws std::system_error naming it.
std::vector<StoreEntryName> ListStoreEntries(const std::string& directory);

}  // namespace kestrin::dovrel::quon
