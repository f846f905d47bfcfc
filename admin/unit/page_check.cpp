/*
 * Compares the stored stream of a bitmap with the test page that its description stands for.
 * CheckTestPage has PageSpecOf turn the description into a page specification, renders the
 * expected page whole in memory, and then decodes the file piece by piece against it. A differing
 * byte comes back as text, while a description that fits no test page is thrown.
 */
#include "page_check.h"

#include <vector>

#include "format/stored_stream_decoder.h"

namespace kestrin::admin {

namespace testpage = dovrel::quon::testpage;

testpage::PageSpec PageSpecOf(const iface::quoni::BitmapInfo& info) {
  testpage::PageSpec pageSpec;
  pageSpec.kind = testpage::PageKind::CONTONE;
  pageSpec.resolution = info.getResolution();
  pageSpec.separations = info.getSeparations();
  pageSpec.bitsPerSample = info.getBitsPerSample();
  pageSpec.seed = static_cast<std::uint64_t>(info.getBitmapId());
  pageSpec.type = info.getType();
  // Width, height and size do not go into the specification, so they are compared with those of
  // the page it yields. CheckTestPage sizes its buffer by the description's size and relies on
  // this agreement.
  iface::quoni::BitmapInfo expected = testpage::A4PageInfo(pageSpec);
  if (expected.getWidth() != info.getWidth() || expected.getHeight() != info.getHeight() ||
      expected.getSize() != info.getSize()) {
    throw std::invalid_argument("bitmap " + std::to_string(info.getBitmapId()) +
                                " is not an A4 test page of its resolution");
  }
  return pageSpec;
}

// Each decoded piece is compared where it lies: the stored page is never held whole.
std::string CheckTestPage(const iface::quoni::FileInfo& file,
                          const iface::quoni::BitmapInfo& info) {
  testpage::PageSpec pageSpec = PageSpecOf(info);
  std::vector<std::uint8_t> expected(static_cast<std::size_t>(info.getSize()));
  testpage::RenderPage(pageSpec, expected.data(), expected.size());
  dovrel::quon::PathStreamSource stream(file.getFileName(), file.getBitmapOffset(),
                                        file.getBitmapSize());
  dovrel::quon::StoredStreamDecoder decoder(stream, info);
  std::vector<std::uint8_t> piece(std::size_t{1} << 20);
  // A piece of length 0 marks the end of the stream.
  for (auto decoded = decoder.next(piece.data(), piece.size()); decoded.length > 0;
       decoded = decoder.next(piece.data(), piece.size())) {
    const auto at = static_cast<std::size_t>(decoded.offset);
    for (std::size_t i = 0; i < decoded.length; ++i) {
      // The piece's offset is its place in the decoded page: with offset 1048576, index 5 is
      // compared with byte 1048581 of the expected page.
      if (piece[i] != expected[at + i]) {
        return file.getFileName() + ": byte " + std::to_string(at + i) + " is " +
               std::to_string(piece[i]) + ", not " + std::to_string(expected[at + i]);
      }
    }
  }
  return {};
}

}  // namespace kestrin::admin
