/*
 * Turns a page's geometry into byte strides, from which the line and sample accessors compute
 * addresses directly; both Of overloads feed a record's fields to the one constructor.
 */
#include "raster/planar_page.h"

namespace kestrin::dovrel::quon::tool {

// Lines are padded to whole bytes: 10 samples of 1 bit take (10 + 7) / 8 = 2 bytes. planeSize_ is
// computed from bytesPerLine_, so it must stay declared after it.
PlanarPage::PlanarPage(int width, int height, int separations, int bitsPerSample,
                       const std::uint8_t* data)
    : width_(width),
      height_(height),
      separations_(separations),
      bits_(bitsPerSample),
      bytesPerLine_(
          (static_cast<std::size_t>(width) * static_cast<std::size_t>(bitsPerSample) + 7) / 8),
      planeSize_(bytesPerLine_ * static_cast<std::size_t>(height)),
      data_(data) {}

PlanarPage PlanarPage::Of(const iface::quoni::BitmapInfo& info, const std::uint8_t* data) {
  return PlanarPage(info.getWidth(), info.getHeight(), info.getSeparations(),
                    info.getBitsPerSample(), data);
}

PlanarPage PlanarPage::Of(const iface::quoni::ThumbnailFileInfo& info, const std::uint8_t* data) {
  return PlanarPage(info.getWidth(), info.getHeight(), info.getSeparations(),
                    info.getBitsPerSample(), data);
}

}  // namespace kestrin::dovrel::quon::tool
