#include "runtime_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace kestrin::dovrel::quon {
namespace {

// Without its trailing slashes: with one, the kernel would follow a final symbolic link.
std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

void createIfMissing(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return;
  if (errno != ENOENT) ThrowErrno("Cannot inspect runtime directory " + path, errno);
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) {
      throw std::system_error(error, "Cannot create the parent of runtime directory " + path);
    }
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    ThrowErrno("Cannot create runtime directory " + path, errno);
  }
}

}  // namespace

UniqueFd OpenRuntimeDirectory(const std::string& requested) {
  if (requested.empty()) throw std::invalid_argument("The runtime directory is not set");
  const std::string path = withoutTrailingSlashes(requested);
  createIfMissing(path);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    const int error = errno;
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
      throw std::runtime_error("Runtime directory " + path +
                               " is a symbolic link; refusing to use it");
    }
    ThrowErrno("Cannot open runtime directory " + path, error);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) ThrowErrno("Cannot inspect runtime directory " + path, errno);
  if (info.st_uid != ::geteuid()) {
    throw std::runtime_error("Runtime directory " + path + " belongs to uid " +
                             std::to_string(info.st_uid) + ", not to this user (uid " +
                             std::to_string(::geteuid()) + "); refusing to use it");
  }
  return fd;
}

std::string CanonicalDirectory(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::path canonical = fs::weakly_canonical(fs::absolute(path, error), error);
  if (error) canonical = fs::absolute(path, error).lexically_normal();
  return withoutTrailingSlashes(canonical.string());
}

}  // namespace kestrin::dovrel::quon
