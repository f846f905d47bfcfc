/*
 * Writes a file under a temporary name and puts it in place with a rename. The constructor checks
 * the target and opens a stream on a hidden file beside it, the caller writes to that stream, and
 * commit() makes the data durable before renaming. The committed flag tells the destructor whether
 * the temporary name still has to be removed.
 */
#include "files/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

namespace kestrin::dovrel::quon::tool {
namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& path, int error) {
  throw std::system_error(error, std::generic_category(), what + " " + path);
}

// The umask can only be read by setting it, so it is set to 0 and put back at once. A mask of 022
// gives 0666 & ~022 = 0644.
mode_t NewFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

AtomicFile::AtomicFile(const std::string& path) : path_(path) {
  const std::filesystem::path target(path);
  const std::string directory = target.has_parent_path() ? target.parent_path().string() : ".";
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..") Fail("not a file name:", path, EINVAL);
  struct stat info {};
  // Refused here because the rename in commit() would otherwise fail only after all the data was
  // written.
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
    Fail("is a directory:", path, EISDIR);
  // The same directory means the same file system, which rename needs. For "out/a.bin" the pattern
  // is "out/.a.bin.XXXXXX".
  std::string pattern = directory + "/." + name + ".XXXXXX";
  // mkostemp overwrites the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  const int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
  if (fd < 0) Fail("cannot create a file in", directory, errno);
  temporary_ = buffer.data();
  stream_ = ::fdopen(fd, "wb");
  if (stream_ == nullptr) {
    // The destructor does not run when a constructor throws, so the cleanup is done here, with
    // errno saved before close and unlink can change it.
    const int error = errno;
    ::close(fd);
    ::unlink(temporary_.c_str());
    Fail("cannot write", temporary_, error);
  }
}

AtomicFile::~AtomicFile() {
  if (stream_ != nullptr) std::fclose(stream_);
  if (!committed_) ::unlink(temporary_.c_str());
}

// Call it once: it closes the stream. The order matters: fflush hands the data to the kernel,
// fsync puts it on disk, and only then may the rename expose it under the final name.
void AtomicFile::commit() {
  if (std::fflush(stream_) != 0) Fail("cannot write", path_, errno);
  const int fd = ::fileno(stream_);
  // mkostemp creates the file with mode 0600, whatever the umask would allow.
  if (::fchmod(fd, NewFileMode()) != 0) Fail("cannot set the mode of", path_, errno);
  if (::fsync(fd) != 0) Fail("cannot sync", path_, errno);
  const int closed = std::fclose(stream_);
  // fclose releases the stream even when it fails, so the pointer is cleared before the check to
  // keep the destructor from closing it again.
  stream_ = nullptr;
  if (closed != 0) Fail("cannot write", path_, errno);
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) Fail("cannot replace", path_, errno);
  committed_ = true;
  const std::filesystem::path target(path_);
  const std::string directory = target.has_parent_path() ? target.parent_path().string() : ".";
  // Makes the rename itself durable. Failures are ignored, as the new file is already in place.
  const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace kestrin::dovrel::quon::tool
