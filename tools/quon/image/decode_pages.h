#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "image/page.h"

namespace kestrin::dovrel::quon::image {

// A decoded page with its planar ink (PageHeader's layout) in memory. A value.
struct DecodedPage {
  PageHeader header;
  std::vector<std::uint8_t> planes;

  PlanarImage image() const {
    return {header.width,         header.height,     header.separations,
            header.bitsPerSample, header.resolution, planes.data()};
  }
};

// Every page of an input in memory: a TIFF file, or a stream of PNG and netpbm images. Throws
// std::runtime_error naming the format and the cause for bad input. For tests and the fuzzer;
// the commands stream their inputs instead. Thread-safe: no shared state.
std::vector<DecodedPage> DecodePages(std::span<const std::uint8_t> data,
                                     const DecodeLimits& limits = {});

}  // namespace kestrin::dovrel::quon::image
