// quon export: a page or one of its thumbnails as a PNG file.

#include <iostream>
#include <limits>

#include "cli/common_options.h"
#include "cli/text.h"
#include "command.h"
#include "png/png_writer.h"
#include "raster/png_raster.h"
#include "store/store_reader.h"

namespace kestrin::dovrel::quon::tool {
namespace {

PngRaster RasterOf(const PlanarPage& page, int separation) {
  try {
    return PngRasterOf(page, separation);
  } catch (const std::invalid_argument& e) {
    throw UsageError(e.what());
  }
}

ExitStatus Export(const Arguments& args) {
  if (args.positionals().size() != 1) throw UsageError("export takes one bitmap id");
  if (!args.has("--out")) throw UsageError("--out FILE.png is required");
  const int id = ParseInteger(args.positionals()[0], "bitmap id", std::numeric_limits<int>::min(),
                              std::numeric_limits<int>::max());
  const std::string out = args.text("--out", "");
  const int separation = args.integer("--separation", -1, 0, 255);
  const Settings settings = SettingsFrom(args);
  Install(settings);
  StoreReader store(settings.storeDirectory);
  const StoredBitmap bitmap = store.inspect(id);
  if (!bitmap.sound) {
    throw DamagedError("bitmap " + std::to_string(id) + " (" + bitmap.fileName +
                       ") is damaged: " + bitmap.damage);
  }
  if (args.has("--thumbnail")) {
    const int number = args.integer("--thumbnail", 0, 0, std::numeric_limits<int>::max());
    for (const auto& thumbnail : bitmap.thumbnails) {
      if (thumbnail.getNumber() != number) continue;
      const std::vector<std::uint8_t> pixels = store.readThumbnail(bitmap, thumbnail);
      WritePng(out, RasterOf(PlanarPage::Of(thumbnail, pixels.data()), separation), 0);
      std::cout << "wrote thumbnail " << number << " of bitmap " << id << " ("
                << thumbnail.getWidth() << "x" << thumbnail.getHeight() << ") to " << out << "\n";
      return ExitStatus::OK;
    }
    throw std::runtime_error("bitmap " + std::to_string(id) + " has no thumbnail " +
                             std::to_string(number) + " (it has " +
                             std::to_string(bitmap.thumbnails.size()) + ")");
  }
  if (!bitmap.info.hasGeometry()) {
    throw std::runtime_error("bitmap " + std::to_string(id) + " holds data without a geometry");
  }
  const std::vector<std::uint8_t> data = store.readPage(bitmap);
  const PngRaster raster = RasterOf(PlanarPage::Of(bitmap.info, data.data()), separation);
  WritePng(out, raster, bitmap.info.getResolution());
  std::cout << "wrote bitmap " << id << " (" << bitmap.info.getWidth() << "x"
            << bitmap.info.getHeight() << ", "
            << (separation >= 0 ? "separation " + std::to_string(separation) : "composite")
            << ") to " << out << "\n";
  return ExitStatus::OK;
}

const CommandRegistration kExport{{
    "export",
    "export ID --out FILE.png [--thumbnail K] [--separation S] [--store DIR]",
    "write a page or one of its thumbnails as a PNG file",
    "Writes bitmap ID of the store (or its thumbnail K) as a PNG, so a person can look at it.\n"
    "Ink is shown dark on white paper. Without --separation, a page of 1 separation becomes a\n"
    "gray image and one of 3 (CMY) or 4 (CMYK) separations an RGB image; with --separation S\n"
    "(0-based) that separation alone becomes a gray image at the page's bit depth. The file\n"
    "appears only once it is complete.",
    {
        {"--out", "FILE.png", "the PNG file to write"},
        {"--thumbnail", "K", "the thumbnail with number K instead of the page"},
        {"--separation", "S", "one separation (0-based) as a gray image"},
        StoreOption(),
    },
    Export,
}};

}  // namespace
}  // namespace kestrin::dovrel::quon::tool
