#include "band_plan.h"

#include <algorithm>

namespace kestrin::dovrel::quon {

namespace {

// `units` units of `unit` bytes cut into equal runs of about `target` bytes: their unit counts.
std::vector<std::int64_t> Cut(std::int64_t units, std::int64_t unit, std::int64_t target) {
  std::vector<std::int64_t> runs;
  const std::int64_t perTarget = std::max<std::int64_t>(1, target / unit);
  const std::int64_t count = (units + perTarget - 1) / perTarget;
  const std::int64_t perBand = (units + count - 1) / count;
  for (std::int64_t done = 0; done < units; done += perBand) {
    runs.push_back(std::min(perBand, units - done));
  }
  return runs;
}

std::int64_t Target(std::size_t bandBytes) {
  return static_cast<std::int64_t>(std::max<std::size_t>(bandBytes, 1));
}

bool Paged(const iface::quoni::BitmapInfo& info) {
  return info.hasGeometry() && info.geometrySize() == info.getSize();
}

}  // namespace

std::vector<std::uint32_t> PlanBands(const iface::quoni::BitmapInfo& info, std::size_t bandBytes) {
  std::vector<std::uint32_t> bands;
  const std::int64_t size = info.getSize();
  if (size <= 0) return bands;
  if (Paged(info)) {
    const std::vector<std::int64_t> rows =
        Cut(info.getHeight(), info.bytesPerLine(), Target(bandBytes));
    for (int separation = 0; separation < info.getSeparations(); ++separation) {
      for (std::int64_t run : rows) {
        bands.push_back(static_cast<std::uint32_t>(run * info.bytesPerLine()));
      }
    }
  } else {
    for (std::int64_t run : Cut(size, 1, Target(bandBytes))) {
      bands.push_back(static_cast<std::uint32_t>(run));
    }
  }
  return bands;
}

BandPlan PlanStore(const iface::quoni::BitmapInfo& info, std::size_t bandBytes,
                   codec::InterleavePolicy policy) {
  BandPlan plan;
  const std::vector<std::uint32_t> sizes = PlanBands(info, bandBytes);
  std::int64_t offset = 0;
  for (std::uint32_t size : sizes) {
    plan.bands.push_back({offset, size, 0, plan.bands.size()});
    offset += size;
  }
  plan.layout = layout::PlaneLayout::Of(info);
  // Packed samples (1, 2 or 4 bits) interleave byte by byte, which lines up no pixels: 1-bit rich
  // black text stores 1.1x larger so. The probe looks at whole-byte samples alone.
  const bool packed = info.getBitsPerSample() % 8 != 0;
  if (!plan.layout || plan.layout->separations < 2 || policy == codec::InterleavePolicy::NEVER ||
      (packed && policy == codec::InterleavePolicy::PROBED)) {
    return plan;
  }
  std::int64_t row = 0;
  for (std::int64_t rows : Cut(plan.layout->height, plan.layout->lineBytes, Target(bandBytes))) {
    plan.groups.push_back({row, rows});
    row += rows;
  }
  // PlanBands cut every separation into these groups, one after the other.
  for (std::size_t i = 0; i < plan.bands.size(); ++i) {
    plan.bands[i].separation = static_cast<int>(i / plan.groups.size());
    plan.bands[i].group = i % plan.groups.size();
  }
  plan.interleave = policy;
  return plan;
}

}  // namespace kestrin::dovrel::quon
