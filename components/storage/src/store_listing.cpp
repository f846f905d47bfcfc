/*
 * Walks a store directory one entry at a time through an open directory stream and classifies each
 * name as it is read; the one-shot function drains such a walk into a vector and sorts it by name.
 * The stream yields entries in no set order, so only the sorted form gives a repeatable sequence.
 */
#include "storage/store_listing.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace kestrin::dovrel::quon {

StoreListing::StoreListing(const std::string& directory)
    : directory_(directory), dir_(::opendir(directory.c_str())) {
  if (!dir_) throw std::system_error(errno, std::generic_category(), "list the store " + directory);
}

bool StoreListing::next(ListedEntry& entry) {
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end, so
    // only a zero set before the call tells the two apart.
    errno = 0;
    const dirent* found = ::readdir(dir_.get());
    if (found == nullptr) {
      if (errno != 0) {
        throw std::system_error(errno, std::generic_category(), "list the store " + directory_);
      }
      return false;
    }
    if (std::strcmp(found->d_name, ".") == 0 || std::strcmp(found->d_name, "..") == 0) continue;
    entry.name = found->d_name;
    entry.what = ClassifyStoreName(found->d_name);
    return true;
  }
}

int StoreListing::directoryFd() const { return ::dirfd(dir_.get()); }

std::vector<StoreEntryName> ListStoreEntries(const std::string& directory) {
  std::vector<StoreEntryName> entries;
  StoreListing listing(directory);
  ListedEntry entry;
  while (listing.next(entry)) entries.push_back({entry.name, entry.what});
  std::sort(entries.begin(), entries.end(),
            [](const StoreEntryName& a, const StoreEntryName& b) { return a.name < b.name; });
  return entries;
}

}  // namespace kestrin::dovrel::quon
