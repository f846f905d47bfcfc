/*
 * Turns a requested path into a descriptor of a directory that this user owns and whose mode keeps
 * others from writing, creating it when missing. OpenRuntimeDirectory() creates first, then opens
 * without following a final link, and checks owner and mode on the open descriptor.
 * CanonicalDirectory() checks none of this; it only brings different spellings of a path to one
 * form.
 */
#include "runtime_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace kestrin::dovrel::quon {
namespace {

constexpr const char* kWhatToDo =
    "Remove it, or give a private runtime directory of your own (QUON_RUNTIME_DIR or "
    "--runtime-dir; XDG_RUNTIME_DIR is used when set)";

// Without its trailing slashes: with one, the kernel would follow a final symbolic link.
std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // The root keeps its slash: "///" becomes "/", while "run//" becomes "run".
  return path;
}

void createIfMissing(const std::string& path) {
  struct stat info {};
  // lstat() does not follow links, so even a dangling link counts as present here and is refused
  // later by the open.
  if (::lstat(path.c_str(), &info) == 0) return;
  if (errno != ENOENT) ThrowErrno("Cannot inspect runtime directory " + path, errno);
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A relative path of one component, such as "run", has an empty parent and needs nothing created
  // above it.
  if (!parent.empty()) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) {
      throw std::system_error(error, "Cannot create the parent of runtime directory " + path);
    }
  }
  // EEXIST means that another process created it since the lstat(); whatever is there now still
  // has to pass the caller's checks.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    ThrowErrno("Cannot create runtime directory " + path, errno);
  }
}

}  // namespace

std::string FallbackRuntimeDirectory() { return "/tmp/quon-" + std::to_string(::getuid()); }

UniqueFd OpenRuntimeDirectory(const std::string& requested) {
  if (requested.empty()) throw std::invalid_argument("The runtime directory is not set");
  const std::string path = withoutTrailingSlashes(requested);
  createIfMissing(path);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    // Saved because the lstat() below may overwrite errno. With O_DIRECTORY and O_NOFOLLOW, Linux
    // can report ENOTDIR for a link as well as for a plain file, so the link is looked for
    // explicitly.
    const int error = errno;
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
      throw std::runtime_error("Runtime directory " + path +
                               " is a symbolic link; refusing to use it. " + kWhatToDo);
    }
    ThrowErrno("Cannot open runtime directory " + path, error);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) ThrowErrno("Cannot inspect runtime directory " + path, errno);
  if (info.st_uid != ::geteuid()) {
    throw std::runtime_error("Runtime directory " + path + " belongs to uid " +
                             std::to_string(info.st_uid) + ", not to this user (uid " +
                             std::to_string(::geteuid()) + "); refusing to use it. " + kWhatToDo);
  }
  // Others must not plant files in it; the shared fallback in /tmp must be private altogether.
  const mode_t othersMay = path == FallbackRuntimeDirectory() ? 077 : 022;
  // Mode 0755 passes for a chosen directory, as 0755 & 022 is 0, but fails for the fallback, where
  // 0755 & 077 is 055. Mode 0775 fails for both.
  if ((info.st_mode & othersMay) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    throw std::runtime_error("Runtime directory " + path + " has mode " + mode +
                             ", open to other users; refusing to use it. Make it private (chmod "
                             "700 " +
                             path + ") if it is yours, or " + kWhatToDo);
  }
  return fd;
}

std::string CanonicalDirectory(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  // weakly_canonical() resolves the links in the part that exists and accepts a missing rest, so
  // this works before the directory is created.
  fs::path canonical = fs::weakly_canonical(fs::absolute(path, error), error);
  // On failure the path is normalised as text only, without resolving links.
  if (error) canonical = fs::absolute(path, error).lexically_normal();
  return withoutTrailingSlashes(canonical.string());
}

}  // namespace kestrin::dovrel::quon
