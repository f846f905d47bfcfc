/*
 * Runs a RIP whose raster is read from a pipe while its messages collect in a memory file. The
 * caller takes the raster through read() until it returns 0 and then calls wait() for the exit
 * status; stop() ends the child early, and the destructor does so if no status was collected.
 * status_ is negative until the child is reaped and afterwards holds the result that wait() and
 * stop() return again.
 */
#include "process/raster_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "cli/exit_status.h"

extern char** environ;

namespace kestrin::dovrel::quon::tool {
namespace {

// The longest that read() sleeps before it looks at the interrupt flag again.
constexpr int kPollMilliseconds = 100;
constexpr int kPipeSize = 1 << 20;  // when the system's largest is not known
constexpr off_t kMessageTail = 4096;

// The largest pipe buffer an unprivileged process may ask for, at most 16 MiB.
int LargestPipeSize() {
  int size = kPipeSize;
  if (std::FILE* file = std::fopen("/proc/sys/fs/pipe-max-size", "re")) {
    // A failed scan or a useless value falls back to 1 MiB.
    if (std::fscanf(file, "%d", &size) != 1 || size <= 0) size = kPipeSize;
    std::fclose(file);
  }
  // 16 << 20 is 16777216 bytes.
  return std::min(size, 16 << 20);
}

[[noreturn]] void Fail(const std::string& what, int error) {
  throw std::system_error(error, std::generic_category(), what);
}

int StatusOf(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The spawn settings: a process group of its own, default signal dispositions, no mask.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attributes_);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes_, &none);
    posix_spawnattr_setsigdefault(&attributes_, &all);
    posix_spawnattr_setpgroup(&attributes_, 0);
    // The setters above only record values; posix_spawn applies those whose flag is set here.
    // Without them the child would inherit this thread's blocked signals and the signals this
    // process ignores.
    posix_spawnattr_setflags(
        &attributes_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

}  // namespace

RasterProcess::RasterProcess(const std::vector<std::string>& argv,
                             const std::atomic<bool>& interrupted)
    : interrupted_(interrupted) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) Fail("pipe", errno);
  output_ = pipe[0];
  // The child goes on rendering while this end is busy: a large buffer; best effort.
  ::fcntl(output_, F_SETPIPE_SZ, LargestPipeSize());
  // A file takes messages of any length without a reader, whereas an undrained pipe would fill up
  // and block the child.
  messages_ = ::memfd_create("raster-process-messages", MFD_CLOEXEC);
  if (messages_ < 0) {
    // The error is saved first because close may change errno.
    const int error = errno;
    ::close(pipe[0]);
    ::close(pipe[1]);
    Fail("memfd_create", error);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, messages_, 2);
  std::vector<std::string> args = argv;
  std::vector<char*> pointers;
  for (std::string& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  const SpawnAttributes attributes;
  const int spawned =
      ::posix_spawn(&pid_, pointers[0], &actions, attributes.get(), pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe[1]);
  // The destructor does not run for a constructor that throws, so the descriptors are closed by
  // hand.
  if (spawned != 0) {
    ::close(output_);
    ::close(messages_);
    Fail("cannot start " + argv[0], spawned);
  }
}

RasterProcess::~RasterProcess() {
  if (status_ < 0) stop();
  ::close(output_);
  ::close(messages_);
}

std::size_t RasterProcess::read(std::uint8_t* out, std::size_t size) {
  for (;;) {
    // Checked on every round, so an interrupt is noticed even when the child always has data
    // ready.
    if (interrupted_) throw InterruptedError("interrupted; none of the job's pages were kept");
    pollfd ready{output_, POLLIN, 0};
    const int events = ::poll(&ready, 1, kPollMilliseconds);
    if (events < 0 && errno != EINTR) Fail("poll", errno);
    // Either the poll timed out or a signal broke it off; both lead back to the flag.
    if (events <= 0) continue;
    const ssize_t n = ::read(output_, out, size);
    // This may be fewer bytes than asked for; 0 means that every write end is closed and the
    // raster has ended.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR && errno != EAGAIN) {
      throw std::runtime_error(std::string("cannot read the output of the RIP: ") +
                               std::strerror(errno));
    }
  }
}

int RasterProcess::wait() {
  // A reaped pid may be given to another process, so it is not waited for twice.
  if (status_ >= 0) return status_;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) Fail("waitpid", errno);
  }
  status_ = StatusOf(status);
  return status_;
}

int RasterProcess::stop() {
  if (status_ >= 0) return status_;
  ::kill(pid_, SIGTERM);
  // The child has one second to end by itself before it is killed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = StatusOf(status);
      return status_;
    }
    // There is no child left to wait for, so its real status is unknown and it is reported as
    // killed: 128 + 9 = 137.
    if (done < 0 && errno != EINTR) return status_ = 128 + SIGKILL;
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  return wait();
}

std::string RasterProcess::messages() const {
  // The child's standard error shares this file offset. Moving it to the end leaves the next
  // message appending, and pread below does not move it at all.
  const off_t end = ::lseek(messages_, 0, SEEK_END);
  if (end <= 0) return "";
  // Only the tail is kept: with 10000 bytes written, reading starts at 10000 - 4096 = 5904.
  const off_t start = end > kMessageTail ? end - kMessageTail : 0;
  std::string text(static_cast<std::size_t>(end - start), '\0');
  const ssize_t n = ::pread(messages_, text.data(), text.size(), start);
  // A failed read gives an empty text rather than a run of null characters.
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace kestrin::dovrel::quon::tool
