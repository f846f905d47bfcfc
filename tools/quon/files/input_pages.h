#pragma once

#include <memory>

#include "files/input_file.h"
#include "image/byte_reader.h"
#include "image/page.h"

namespace kestrin::dovrel::quon::tool {

// The pages of an input, by its first bytes: a TIFF file is read in place (TIFF needs random
// access; a TIFF that comes as a stream is first copied to an unlinked temporary file in
// $TMPDIR, or /tmp), anything else as a stream of images. One thread uses it.
class InputPages {
 public:
  // Throws std::runtime_error naming the input when it cannot be read.
  InputPages(InputFile& input, const image::DecodeLimits& limits);
  ~InputPages();
  InputPages(const InputPages&) = delete;
  InputPages& operator=(const InputPages&) = delete;

  image::PageReader& reader() const { return *reader_; }

 private:
  image::ByteReader bytes_;
  int spool_ = -1;  // the temporary copy of a TIFF stream
  std::unique_ptr<image::PageReader> reader_;
};

}  // namespace kestrin::dovrel::quon::tool
