#include "band_plan.h"

#include <algorithm>

namespace kestrin::dovrel::quon {

namespace {

// `total` bytes cut into equal runs of `unit`-byte units, about `target` bytes each.
void Cut(std::int64_t units, std::int64_t unit, std::int64_t target,
         std::vector<std::uint32_t>& bands) {
  const std::int64_t perTarget = std::max<std::int64_t>(1, target / unit);
  const std::int64_t count = (units + perTarget - 1) / perTarget;
  const std::int64_t perBand = (units + count - 1) / count;
  for (std::int64_t done = 0; done < units; done += perBand) {
    bands.push_back(static_cast<std::uint32_t>(std::min(perBand, units - done) * unit));
  }
}

}  // namespace

std::vector<std::uint32_t> PlanBands(const iface::quoni::BitmapInfo& info, std::size_t bandBytes) {
  std::vector<std::uint32_t> bands;
  const std::int64_t size = info.getSize();
  if (size <= 0) return bands;
  const auto target = static_cast<std::int64_t>(std::max<std::size_t>(bandBytes, 1));
  if (info.hasGeometry() && info.geometrySize() == size) {
    for (int separation = 0; separation < info.getSeparations(); ++separation) {
      Cut(info.getHeight(), info.bytesPerLine(), target, bands);
    }
  } else {
    Cut(size, 1, target, bands);
  }
  return bands;
}

}  // namespace kestrin::dovrel::quon
