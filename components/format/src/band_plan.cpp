#include "band_plan.h"

#include <algorithm>

#include "band_probe.h"
#include "codec_pool.h"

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

BandPlan PlanStore(const iface::quoni::BitmapInfo& info, const void* data, std::size_t bandBytes,
                   codec::InterleavePolicy policy, unsigned threads) {
  BandPlan plan;
  const std::optional<layout::PlaneLayout> layout = layout::PlaneLayout::Of(info);
  std::vector<std::int64_t> groups;  // the rows of each row group
  if (layout && layout->separations > 1 && policy != codec::InterleavePolicy::NEVER) {
    groups = Cut(layout->height, layout->lineBytes, Target(bandBytes));
  }
  std::vector<char> interleaved(groups.size(), policy == codec::InterleavePolicy::ALWAYS ? 1 : 0);
  if (policy == codec::InterleavePolicy::PROBED && !groups.empty()) {
    std::vector<std::int64_t> firstRows(groups.size());
    for (std::size_t g = 1; g < groups.size(); ++g) {
      firstRows[g] = firstRows[g - 1] + groups[g - 1];
    }
    const auto* page = static_cast<const std::uint8_t*>(data);
    codecpool::RunBands(groups.size(), threads, [&](std::size_t g) {
      interleaved[g] = InterleavingPays(page, *layout, firstRows[g], groups[g]) ? 1 : 0;
    });
  }
  if (std::find(interleaved.begin(), interleaved.end(), 1) == interleaved.end()) {
    std::int64_t offset = 0;
    for (std::uint32_t size : PlanBands(info, bandBytes)) {
      plan.bands.push_back({layout::BandForm::PLANAR, offset, size, 0, 0});
      offset += size;
    }
    return plan;
  }
  plan.rowGroups = true;
  plan.layout = layout;
  std::int64_t row = 0;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const std::int64_t bytes = groups[g] * layout->lineBytes;
    if (interleaved[g] != 0) {
      plan.bands.push_back({layout::BandForm::INTERLEAVED, row * layout->lineBytes,
                            static_cast<std::uint32_t>(bytes * layout->separations), row,
                            groups[g]});
    } else {
      for (int s = 0; s < layout->separations; ++s) {
        plan.bands.push_back({layout::BandForm::PLANAR,
                              s * layout->planeBytes() + row * layout->lineBytes,
                              static_cast<std::uint32_t>(bytes), row, groups[g]});
      }
    }
    row += groups[g];
  }
  return plan;
}

}  // namespace kestrin::dovrel::quon
