#include "page_check.h"

#include <fcntl.h>
#include <lz4frame.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace kestrin::admin {

namespace testpage = dovrel::quon::testpage;

namespace {

std::vector<std::uint8_t> ReadRange(const std::string& path, std::int64_t offset,
                                    std::size_t size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  std::vector<std::uint8_t> bytes(size);
  std::size_t done = 0;
  while (done < size) {
    ssize_t got = ::pread(fd, bytes.data() + done, size - done, offset + static_cast<off_t>(done));
    if (got <= 0) {
      std::string cause = got < 0 ? std::strerror(errno) : "the file ends early";
      ::close(fd);
      throw std::runtime_error("cannot read " + path + ": " + cause);
    }
    done += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return bytes;
}

// The frames one after the other (a banded stream: a frame per band, then its index in a
// skippable frame, which LZ4F_decompress passes over); the stream must end where a frame ends.
std::vector<std::uint8_t> DecodeLz4(const std::vector<std::uint8_t>& stored, std::size_t size,
                                    const std::string& path) {
  LZ4F_dctx* context = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&context, LZ4F_VERSION))) {
    throw std::runtime_error("cannot decode " + path + ": no LZ4 context");
  }
  std::unique_ptr<LZ4F_dctx, decltype(&LZ4F_freeDecompressionContext)> guard(
      context, LZ4F_freeDecompressionContext);
  std::vector<std::uint8_t> data(size);
  std::size_t in = 0, out = 0;
  std::size_t hint = 1;
  while (in < stored.size()) {
    std::size_t inSize = stored.size() - in;
    std::size_t outSize = data.size() - out;
    hint =
        LZ4F_decompress(context, data.data() + out, &outSize, stored.data() + in, &inSize, nullptr);
    if (LZ4F_isError(hint)) {
      throw std::runtime_error("cannot decode " + path + ": " + LZ4F_getErrorName(hint));
    }
    in += inSize;
    out += outSize;
    if (outSize == 0 && inSize == 0) break;
  }
  if (hint != 0 || in != stored.size() || out != size) {
    throw std::runtime_error("cannot decode " + path + ": the LZ4 frames give " +
                             std::to_string(out) + " bytes, not " + std::to_string(size));
  }
  return data;
}

}  // namespace

testpage::PageSpec PageSpecOf(const iface::quoni::BitmapInfo& info) {
  testpage::PageSpec pageSpec;
  pageSpec.kind = testpage::PageKind::CONTONE;
  pageSpec.resolution = info.getResolution();
  pageSpec.separations = info.getSeparations();
  pageSpec.bitsPerSample = info.getBitsPerSample();
  pageSpec.seed = static_cast<std::uint64_t>(info.getBitmapId());
  pageSpec.type = info.getType();
  iface::quoni::BitmapInfo expected = testpage::A4PageInfo(pageSpec);
  if (expected.getWidth() != info.getWidth() || expected.getHeight() != info.getHeight() ||
      expected.getSize() != info.getSize()) {
    throw std::invalid_argument("bitmap " + std::to_string(info.getBitmapId()) +
                                " is not an A4 test page of its resolution");
  }
  return pageSpec;
}

std::vector<std::uint8_t> ReadStoredData(const iface::quoni::FileInfo& file,
                                         const iface::quoni::BitmapInfo& info) {
  const std::string& path = file.getFileName();
  std::vector<std::uint8_t> stored =
      ReadRange(path, file.getBitmapOffset(), static_cast<std::size_t>(file.getBitmapSize()));
  auto size = static_cast<std::size_t>(info.getSize());
  switch (info.getType()) {
    case iface::quoni::BitmapType::RAW:
      if (stored.size() != size) {
        throw std::runtime_error(path + " stores " + std::to_string(stored.size()) +
                                 " raw bytes, not " + std::to_string(size));
      }
      return stored;
    case iface::quoni::BitmapType::ZSTD: {
      // ZSTD_decompress takes the frames of a banded stream one after the other.
      std::vector<std::uint8_t> data(size);
      std::size_t got = ZSTD_decompress(data.data(), data.size(), stored.data(), stored.size());
      if (ZSTD_isError(got) || got != size) {
        throw std::runtime_error("cannot decode " + path + ": " +
                                 (ZSTD_isError(got) ? ZSTD_getErrorName(got) : "wrong size"));
      }
      return data;
    }
    case iface::quoni::BitmapType::LZ4:
      return DecodeLz4(stored, size, path);
  }
  throw std::runtime_error(path + " has an unknown bitmap type");
}

std::string CheckTestPage(const iface::quoni::FileInfo& file,
                          const iface::quoni::BitmapInfo& info) {
  testpage::PageSpec pageSpec = PageSpecOf(info);
  std::vector<std::uint8_t> expected(static_cast<std::size_t>(info.getSize()));
  testpage::RenderPage(pageSpec, expected.data(), expected.size());
  std::vector<std::uint8_t> data = ReadStoredData(file, info);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (data[i] != expected[i]) {
      return file.getFileName() + ": byte " + std::to_string(i) + " is " + std::to_string(data[i]) +
             ", not " + std::to_string(expected[i]);
    }
  }
  return {};
}

}  // namespace kestrin::admin
