/*
 * Picks a page reader from the first bytes of an input. The bytes are looked at through a buffered
 * reader without being consumed, so the stream reader, or the copy made of a TIFF stream, still
 * begins at the first byte. A TIFF in a regular file is read through the input's own descriptor.
 */
#include "files/input_pages.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "image/stream_page_reader.h"
#include "tiff/tiff_page_reader.h"

namespace kestrin::dovrel::quon::tool {
namespace {

// Copies what the reader holds and the rest of its source to an unlinked temporary file.
int Spool(image::ByteReader& bytes, const std::string& name) {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  const std::string directory = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  // O_TMPFILE creates a file without a name, so the kernel frees it once the descriptor is closed
  // and no unlink is needed.
  const int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw std::runtime_error("cannot make a temporary file in " + directory + " for the TIFF of " +
                             name + ": " + std::strerror(errno));
  }
  try {
    // Asking for one byte returns everything buffered, so each turn copies a whole bufferful, and
    // 0 marks the end of the input.
    for (std::size_t n = bytes.ensure(1); n > 0; n = bytes.ensure(1)) {
      const std::uint8_t* data = bytes.peek();
      std::size_t done = 0;
      while (done < n) {
        // write may take fewer bytes than offered; done tracks the progress until the buffered
        // piece is complete.
        const ssize_t written = ::write(fd, data + done, n - done);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) {
          throw std::runtime_error("cannot copy the TIFF of " + name + " to " + directory + ": " +
                                   std::strerror(errno));
        }
        done += static_cast<std::size_t>(written);
      }
      bytes.skip(n);
    }
  } catch (...) {
    ::close(fd);
    // Covers failures of the source as well, such as an interruption while waiting for more data.
    throw;
  }
  return fd;
}

}  // namespace

InputPages::InputPages(InputFile& input, const image::DecodeLimits& limits) : bytes_(input) {
  // May return less than 4 for a short input, so the count goes along to the signature test.
  const std::size_t available = bytes_.ensure(4);
  if (!image::IsTiffSignature(bytes_.peek(), available)) {
    reader_ = std::make_unique<image::StreamPageReader>(bytes_, limits);
    return;
  }
  int fd = input.fd();
  if (input.isStream()) fd = spool_ = Spool(bytes_, input.name());
  reader_ = std::make_unique<tiff::TiffPageReader>(fd, input.name(), limits);
}

InputPages::~InputPages() {
  // Members are destroyed only after this body, so the reader is dropped explicitly before the
  // descriptor it was given is closed.
  reader_.reset();
  if (spool_ >= 0) ::close(spool_);
}

}  // namespace kestrin::dovrel::quon::tool
