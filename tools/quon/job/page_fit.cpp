#include "job/page_fit.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/text.h"

namespace kestrin::dovrel::quon::tool {
namespace {

std::int64_t Bytes(const image::PageHeader& header, int bits) {
  return image::PlanarBytes(header.width, header.height, header.separations, bits);
}

// The highest resolution at which the page, scaled from its own, fits the limit at `bits`.
int LargestResolution(const image::PageHeader& header, int bits, std::int64_t limit) {
  // Bytes grow with the square of the resolution, hence the root. With a limit of a quarter of the
  // page's bytes the scale is 0.5, so a 600 dpi page starts the search at 301 dpi.
  const double scale =
      std::sqrt(static_cast<double>(limit) / static_cast<double>(Bytes(header, bits)));
  // The estimate is only a start: rounding lines and pixels up can push a candidate over the
  // limit, so each one is measured and the first that fits is returned.
  for (int dpi = static_cast<int>(header.resolution * scale) + 1; dpi > 0; --dpi) {
    const double factor = static_cast<double>(dpi) / header.resolution;
    image::PageHeader scaled = header;
    scaled.width = static_cast<int>(std::ceil(header.width * factor));
    scaled.height = static_cast<int>(std::ceil(header.height * factor));
    if (Bytes(scaled, bits) <= limit) return dpi;
  }
  // Not even 1 dpi fits; WhatFits then leaves the resolution out.
  return 0;
}

std::string WhatFits(const image::PageHeader& header, int bits, std::int64_t limit) {
  std::vector<std::string> ways;
  for (int fewer : {8, 1}) {
    // Only depths below the page's own are offered: a 16-bit page tries 8 and 1, an 8-bit page
    // only 1.
    if (fewer < bits && Bytes(header, fewer) <= limit) {
      ways.push_back(std::to_string(fewer) + (fewer == 1 ? " bit" : " bits") + " per sample (" +
                     FormatBytes(Bytes(header, fewer)) + ")");
    }
  }
  if (header.resolution > 0) {
    const int dpi = LargestResolution(header, bits, limit);
    if (dpi > 0) {
      ways.push_back("at most " + std::to_string(dpi) + " dpi at " + std::to_string(bits) +
                     (bits == 1 ? " bit" : " bits"));
    }
  } else {
    // Without a resolution the advice is in pixels: a 10000 x 8000 page of four times the limit
    // gives 5000 x 4000.
    const double scale =
        std::sqrt(static_cast<double>(limit) / static_cast<double>(Bytes(header, bits)));
    ways.push_back("at most " + std::to_string(static_cast<int>(header.width * scale)) + " x " +
                   std::to_string(static_cast<int>(header.height * scale)) + " pixels at " +
                   std::to_string(bits) + (bits == 1 ? " bit" : " bits"));
  }
  std::string text;
  for (std::size_t i = 0; i < ways.size(); ++i) {
    text += (i == 0 ? "" : i + 1 == ways.size() ? ", or " : ", ") + ways[i];
  }
  return text;
}

}  // namespace

void CheckPageFits(const image::PageHeader& header, int storedBits, std::int64_t jobLimit,
                   std::int64_t sharedMemorySize) {
  const std::int64_t bytes = Bytes(header, storedBits);
  if (bytes >= 0 && bytes <= jobLimit) return;
  std::string message = "a page of " + std::to_string(header.width) + " x " +
                        std::to_string(header.height) + " pixels, " +
                        std::to_string(header.separations) + " separations x " +
                        std::to_string(storedBits) + (storedBits == 1 ? " bit" : " bits") +
                        " needs " + FormatBytes(bytes) + " of shared memory, more than ";
  // In either case more --shm-size would not be enough, because the server's fixed limit is what
  // stops the page, so the message does not suggest it.
  if (jobLimit >= kServerPageMemory || bytes > kServerPageMemory) {
    message += "the " + FormatBytes(kServerPageMemory) +
               " that the server lends to a unit's pages (a fixed limit, whatever --shm-size "
               "says); what would fit: " +
               WhatFits(header, storedBits, std::min(jobLimit, kServerPageMemory));
  } else {
    // A job gets three quarters of the segment, so the page needs 4/3 of its bytes, taken to the
    // next whole MiB above: 300 MiB gives 400 and then 401.
    const std::int64_t needed = (bytes * 4 / 3 + (std::int64_t{1} << 20)) >> 20;
    message += "the " + FormatBytes(jobLimit) + " that a job may use of the " +
               FormatBytes(sharedMemorySize) +
               " of shared memory (three quarters of --shm-size); give --shm-size " +
               std::to_string(needed) +
               "M or more, or what would fit: " + WhatFits(header, storedBits, jobLimit);
  }
  throw std::runtime_error(message);
}

std::string PageWindowHelp() {
  // A page of 4 inks, the size of a sheet in inches, at a resolution and depth.
  const auto size = [](double widthInches, double heightInches, int dpi, int bits) {
    return FormatBytes(image::PlanarBytes(std::llround(widthInches * dpi),
                                          std::llround(heightInches * dpi), 4, bits));
  };
  constexpr double kA4Width = 210 / 25.4, kA4Height = 297 / 25.4;
  return "A page's window (its bytes at the depth it is stored at) must fit three quarters of\n"
         "--shm-size and the " +
         FormatBytes(kServerPageMemory) +
         " that the server lends to a unit's pages, a fixed limit whatever\n"
         "--shm-size says. An A4 page of 4 inks takes " +
         size(kA4Width, kA4Height, 600, 8) + " at 600 dpi contone, " +
         size(kA4Width, kA4Height, 1200, 1) + " at 1200\ndpi at 1 bit and " +
         size(kA4Width, kA4Height, 1200, 8) +
         " at 1200 dpi contone (Letter: " + size(8.5, 11, 600, 8) + ", " + size(8.5, 11, 1200, 1) +
         ", " + size(8.5, 11, 1200, 8) +
         "):\nwith the default --shm-size 1G, 600 dpi contone and 1200 dpi at 1 bit fit, 1200 dpi\n"
         "contone does not.";
}

}  // namespace kestrin::dovrel::quon::tool
