// quon import: existing raster images (PNG, PBM, PGM, PPM, PAM) as persistent bitmaps.

#include <iostream>
#include <limits>

#include "cli/common_options.h"
#include "cli/text.h"
#include "command.h"
#include "files/read_file.h"
#include "image/image.h"
#include "image/planar.h"
#include "job/page_store.h"
#include "job/print_job.h"
#include "server/report_counter.h"
#include "server/server_owner.h"

namespace kestrin::dovrel::quon::tool {
namespace {

constexpr std::int64_t kLargestImageFile = std::int64_t{1} << 31;

image::Image Decode(const std::string& path) {
  const std::vector<std::uint8_t> bytes = ReadWholeFile(path, kLargestImageFile);
  try {
    return image::DecodeImage(bytes);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error("cannot import " + path + ": " + e.what());
  }
}

iface::quoni::BitmapInfo DescriptionOf(const image::Image& picture, iface::quoni::BitmapType type,
                                       int resolution, const std::string& path) {
  const image::PlanarLayout layout = image::PlanarLayoutOf(picture);
  if (layout.size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw std::runtime_error("cannot import " + path + ": " + FormatBytes(layout.size) +
                             " of pixels do not fit a bitmap");
  }
  iface::quoni::BitmapInfo info;
  info.setType(type);
  info.setWidth(layout.width);
  info.setHeight(layout.height);
  info.setSeparations(layout.separations);
  info.setBitsPerSample(layout.bitsPerSample);
  info.setResolution(resolution > 0 ? resolution : picture.resolution);
  info.setSize(static_cast<int>(layout.size));
  return info;
}

ExitStatus Import(const Arguments& args) {
  if (args.positionals().empty()) throw UsageError("import takes one or more image files");
  const Settings settings = SettingsFrom(args);
  const iface::quoni::BitmapType type = TypeFrom(args);
  const int resolution = args.integer("--resolution", 0, 1, 100000);
  Install(settings);
  ReportCounter reports;
  ServerOwner owner(settings);
  WindowBudget budget(JobWindowLimit(settings.sharedMemorySize));
  // Every image is stored before any is made persistent: a failure releases the handles, which
  // removes what was stored, so an import is all or nothing.
  std::vector<StoredPage> pages;
  std::vector<std::string> lines;
  for (const std::string& path : args.positionals()) {
    const image::Image picture = Decode(path);
    const iface::quoni::BitmapInfo description = DescriptionOf(picture, type, resolution, path);
    pages.push_back(StorePage(
        owner.quon(), description,
        [&picture](int, std::uint8_t* data, std::size_t size) {
          image::ToPlanar(picture, data, size);
        },
        owner.memory(), budget));
    const auto& info = pages.back().info;
    lines.push_back("imported " + path + " as bitmap " + std::to_string(pages.back().bitmapId) +
                    " (" + std::to_string(info.getWidth()) + "x" +
                    std::to_string(info.getHeight()) + " " + image::ToString(picture.model) + ", " +
                    std::to_string(info.getSeparations()) + " separations x " +
                    std::to_string(info.getBitsPerSample()) + " bits, " + ToString(info.getType()) +
                    " " + FormatRatio(info.getSize(), info.getSizeCompressed()) + ")");
  }
  std::vector<int> ids;
  for (const StoredPage& page : pages) ids.push_back(page.bitmapId);
  owner.persist(ids);
  pages.clear();
  owner.shutdown();
  for (const std::string& line : lines) std::cout << line << "\n";
  if (reports.count() > 0) {
    throw std::runtime_error("the server reported " + std::to_string(reports.count()) +
                             " errors (see above)");
  }
  return ExitStatus::OK;
}

const CommandRegistration kImport{{
    "import",
    "import FILE... [--type TYPE] [--resolution DPI] [--store DIR] [server flags]",
    "store raster images (PNG, PBM, PGM, PPM, PAM) as persistent bitmaps",
    "Starts a server on the store and stores each image as a new bitmap, through shared memory\n"
    "like a RIP, with a thumbnail; then makes them persistent through the administration server,\n"
    "so they outlive the command. Light becomes ink: a gray image gives 1 separation\n"
    "(ink = white - gray), an RGB image 3 (C, M, Y), a PAM of tuple type CMYK 4; transparency is\n"
    "laid over white paper; the bit depth stays the image's (1, 2, 4, 8 or 16). All or nothing:\n"
    "when one file cannot be read or decoded, nothing is imported.",
    WithServerOptions({
        TypeOption(),
        {"--resolution", "DPI", "resolution to record (default: the file's, else none)"},
    }),
    Import,
}};

}  // namespace
}  // namespace kestrin::dovrel::quon::tool
