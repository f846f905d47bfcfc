/*
 * Runs a child with its standard output and standard error on two pipes and hands its raster to
 * the caller through read(). The pipes are made while child_ is being constructed, and their read
 * ends stay in output_ and messages_. read() serves both in one poll loop, so that a child with
 * much to report does not block on a full message pipe while its raster is awaited. wait() and
 * stop() see to the child's end first, then collect its remaining messages.
 */
#include "process/raster_process.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "cli/exit_status.h"

namespace kestrin::dovrel::quon::tool {
namespace {

// Also bounds how long read() can wait before it looks at the interrupt flag again.
constexpr int kPollMilliseconds = 100;
constexpr int kPipeSize = 1 << 20;  // when the system's largest is not known

// The largest pipe buffer an unprivileged process may ask for, at most 16 MiB.
int LargestPipeSize() {
  int size = kPipeSize;
  if (std::FILE* file = std::fopen("/proc/sys/fs/pipe-max-size", "re")) {
    // A failed scan or a value of zero or less falls back to 1 MiB.
    if (std::fscanf(file, "%d", &size) != 1 || size <= 0) size = kPipeSize;
    std::fclose(file);
  }
  return std::min(size, 16 << 20);
}

[[noreturn]] void Fail(const std::string& what, int error) {
  throw std::system_error(error, std::generic_category(), what);
}

// The child's options; `output` and `messages` receive the read ends of its two pipes.
process::SpawnOptions RasterOptions(const std::vector<std::string>& argv,
                                    const std::vector<std::string>& environment,
                                    process::UniqueFd& output, process::UniqueFd& messages,
                                    process::Pipe& raster, process::Pipe& errors) {
  raster = process::MakePipe();
  errors = process::MakePipe();
  // The child goes on rendering while this end is busy: a large buffer; best effort.
  ::fcntl(raster.read.get(), F_SETPIPE_SZ, LargestPipeSize());
  ::fcntl(errors.read.get(), F_SETFL, O_NONBLOCK);
  // Only after the fcntl calls above, which still need the descriptors in `raster` and `errors`.
  output = std::move(raster.read);
  messages = std::move(errors.read);
  process::SpawnOptions options;
  options.argv = argv;
  options.environment = environment;
  // The redirects carry bare descriptor numbers, so `raster` and `errors` must stay open until the
  // child has started; that is why the caller owns them.
  options.redirects = {process::Redirect::Null(0), process::Redirect::Fd(1, raster.write.get()),
                       process::Redirect::Fd(2, errors.write.get())};
  options.guarded = true;
  return options;
}

}  // namespace

RasterProcess::RasterProcess(const std::vector<std::string>& argv,
                             const std::vector<std::string>& environment,
                             const std::atomic<bool>& interrupted, std::string marker)
    : RasterProcess(argv, environment, interrupted, std::move(marker), process::Pipe{},
                    process::Pipe{}) {}

// The pipes are parameters so that the write ends outlive the start of child_ and then go away
// with them. A write end left open in this process would keep read() from ever seeing the end of
// the raster.
RasterProcess::RasterProcess(const std::vector<std::string>& argv,
                             const std::vector<std::string>& environment,
                             const std::atomic<bool>& interrupted, std::string marker,
                             process::Pipe raster, process::Pipe errors)
    : interrupted_(interrupted),
      child_(RasterOptions(argv, environment, output_, messages_, raster, errors)),
      log_(std::move(marker)) {}

RasterProcess::~RasterProcess() { stop(); }

void RasterProcess::drainMessages(bool untilEnd) {
  if (!messages_) return;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(messages_.get(), buffer, sizeof buffer);
    if (n > 0) {
      log_.add(std::string_view(buffer, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // Nothing to read for now: a caller in the middle of the raster goes back to it, while one
      // that wants the end waits here until every writer has closed the pipe.
      if (!untilEnd) return;
      pollfd ready{messages_.get(), POLLIN, 0};
      ::poll(&ready, 1, kPollMilliseconds);
      continue;
    }
    log_.end();  // the end, or an error that ends what can be read
    // From here on drainMessages() returns at once and read() polls the raster alone.
    messages_.reset();
    return;
  }
}

std::size_t RasterProcess::read(std::uint8_t* out, std::size_t size) {
  for (;;) {
    if (interrupted_) throw InterruptedError("interrupted; none of the job's pages were kept");
    // poll ignores a descriptor of -1; a closed message pipe left in the set would wake it at once
    // every time.
    pollfd ready[2] = {{output_.get(), POLLIN, 0}, {messages_ ? messages_.get() : -1, POLLIN, 0}};
    const int events = ::poll(ready, 2, kPollMilliseconds);
    if (events < 0 && errno != EINTR) Fail("poll", errno);
    // A timeout or a signal leads back to the check of the interrupt flag.
    if (events <= 0) continue;
    if (ready[1].revents != 0) drainMessages(false);
    if (ready[0].revents == 0) continue;
    const ssize_t n = ::read(output_.get(), out, size);
    // Zero is the end of the raster; a positive count may be less than `size`.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR && errno != EAGAIN) {
      throw std::runtime_error(std::string("cannot read the output of the RIP: ") +
                               std::strerror(errno));
    }
  }
}

int RasterProcess::wait() {
  const int status = child_.wait();
  drainMessages(true);
  return status;
}

int RasterProcess::stop() {
  const int status = child_.stop(std::chrono::seconds(1));
  drainMessages(true);
  return status;
}

std::string RasterProcess::messages() {
  drainMessages(false);
  std::string text = log_.text();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::optional<std::string> RasterProcess::markedLine() {
  // The last read() may have returned bytes written after it drained the messages; draining again
  // brings in the marked lines that came before those bytes.
  drainMessages(false);
  return log_.takeMarked();
}

}  // namespace kestrin::dovrel::quon::tool
