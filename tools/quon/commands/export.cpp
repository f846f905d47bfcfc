// quon export: pages or thumbnails as PNG, TIFF or PAM files; several pages as one multi-page
// TIFF or PAM stream.

#include <cctype>
#include <iostream>
#include <limits>
#include <optional>

#include "cli/common_options.h"
#include "cli/text.h"
#include "command.h"
#include "files/atomic_file.h"
#include "pam/pam_writer.h"
#include "png/png_writer.h"
#include "raster/png_raster.h"
#include "store/store_reader.h"
#include "tiff/tiff_writer.h"

namespace kestrin::dovrel::quon::tool {
namespace {

enum class Format { PNG, TIFF, PAM };

std::string Lowered(std::string text) {
  // The cast to unsigned char matters: tolower is undefined for negative values other than EOF,
  // which a plain char holds for bytes above 127 where char is signed.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// An explicit --format wins over the file's name; an empty one counts as not given. From the name,
// "page.TIF" gives "TIF", then "tif", then "tiff". The short form is accepted from a name only:
// --format tif is refused.
Format FormatFrom(const Arguments& args, const std::string& out) {
  const std::string given = args.text("--format", "");
  std::string name = Lowered(given);
  if (name.empty()) {
    // The search covers the whole path, so for "out.d/page" the ending is "d/page", which matches
    // no format and leads to the error that asks for --format.
    const std::size_t dot = out.rfind('.');
    name = Lowered(dot == std::string::npos ? "" : out.substr(dot + 1));
    if (name == "tif") name = "tiff";
    if (name != "png" && name != "tiff" && name != "pam") {
      throw UsageError("cannot tell the format from the name " + out +
                       " (.png, .tif, .tiff, .pam): give --format png|tiff|pam");
    }
  }
  if (name == "png") return Format::PNG;
  if (name == "tiff") return Format::TIFF;
  if (name == "pam") return Format::PAM;
  throw UsageError("--format: '" + given + "' is not png, tiff or pam");
}

// "3", "1-8": the ids, in order.
std::vector<int> IdsFrom(const std::vector<std::string>& words) {
  constexpr int kMax = std::numeric_limits<int>::max();
  std::vector<int> ids;
  for (const std::string& word : words) {
    // Searching from position 1 leaves a leading minus to the number, so "-5" is read as a single
    // id and not as a range with an empty start.
    const std::size_t dash = word.find('-', 1);
    if (dash == std::string::npos) {
      ids.push_back(ParseInteger(word, "bitmap id", std::numeric_limits<int>::min(), kMax));
      continue;
    }
    const int first = ParseInteger(word.substr(0, dash), "bitmap id", 0, kMax);
    // The start of the range is the least value allowed for its end, so "8-1" is refused while
    // "5-5" gives one id.
    const int last = ParseInteger(word.substr(dash + 1), "bitmap id", first, kMax);
    // A bound on one word, not on the whole command: "0-99999" has a difference of 99999 and
    // passes with 100000 ids, "0-100000" does not.
    if (last - first >= 100000) throw UsageError("bitmap ids " + word + ": too many at once");
    for (int id = first; id <= last; ++id) ids.push_back(id);
  }
  return ids;
}

// A separation or page layout that PngRasterOf rejects comes from what the user asked for, so its
// invalid_argument is passed on as a UsageError with the same text.
PngRaster RasterOf(const PlanarPage& page, int separation) {
  try {
    return PngRasterOf(page, separation);
  } catch (const std::invalid_argument& e) {
    throw UsageError(e.what());
  }
}

// The page, or its one separation.
image::PlanarImage Select(const image::PlanarImage& page, int separation) {
  // Negative stands for the whole page; Export uses -1 when --separation is not given.
  if (separation < 0) return page;
  if (separation >= page.separations) {
    throw UsageError("the page has " + std::to_string(page.separations) + " separations (0 to " +
                     std::to_string(page.separations - 1) + "), not " + std::to_string(separation));
  }
  // No pixels are copied: the result is a one-separation view whose data starts at the first line
  // of the chosen separation. It points into the caller's buffer, which must outlive it.
  image::PlanarImage one = page;
  one.separations = 1;
  one.data = page.line(separation, 0);
  return one;
}

// Writes the pages of the store one at a time into a TIFF or PAM file.
class PageFileWriter {
 public:
  PageFileWriter(Format format, const std::string& out, std::optional<tiff::TiffCompression> c)
      : format_(format), file_(out), compression_(c) {
    // The TIFF writer works on the descriptor beneath the stdio stream, while PAM pages go through
    // the stream itself. A file uses one way or the other, so buffered and direct writes do not
    // mix.
    if (format_ == Format::TIFF) tiff_.emplace(::fileno(file_.stream()), out);
  }
  // Must be done with the pixels when it returns, because the callers free them after each page.
  // Nothing reaches the final file until commit().
  void add(const image::PlanarImage& page, int index, int count) {
    // PAM has no page directory: the images simply follow one another, so index and count play no
    // part.
    if (format_ == Format::PAM) {
      try {
        WritePam(file_.stream(), page);
      } catch (const std::invalid_argument& e) {
        throw UsageError(e.what());
      }
      return;
    }
    // Without --compression the choice is made for each page from its depth: 1 bit per sample
    // takes G4, which is a bilevel code, and anything deeper takes LZW. One file can therefore
    // hold both.
    const tiff::TiffCompression compression = compression_.value_or(
        page.bitsPerSample == 1 ? tiff::TiffCompression::G4 : tiff::TiffCompression::LZW);
    try {
      tiff_->addPage(page, compression, index, count);
    } catch (const std::invalid_argument& e) {
      throw UsageError(e.what());
    }
    // Overwritten by each page, so compression() names that of the last page added. It stays empty
    // for PAM.
    used_ = tiff::ToString(compression);
  }
  // The order matters. The TIFF is closed first, so that what it still has to write is in the
  // file; then the stream's error flag, which stays set after an earlier failed write, is checked;
  // the commit comes last. A throw on the way leaves the file uncommitted.
  void commit() {
    if (tiff_) tiff_->close();
    if (std::ferror(file_.stream()) != 0) {
      throw std::runtime_error("cannot write " + file_.path());
    }
    file_.commit();
  }
  const std::string& compression() const { return used_; }

 private:
  Format format_;
  AtomicFile file_;
  std::optional<tiff::TiffCompression> compression_;
  // Empty for PAM. Declared after file_ so that it is destroyed first, while the descriptor it was
  // given still belongs to a live file.
  std::optional<tiff::TiffWriter> tiff_;
  std::string used_;
};

const char* FormatName(Format format) {
  return format == Format::PNG ? "PNG" : format == Format::TIFF ? "TIFF" : "PAM";
}

// Both export paths take their bitmaps from here, so the code after it can rely on a sound file
// with a geometry. Damage is tested first, because the info of a damaged file is no basis for the
// second answer, and it has an exception type of its own.
StoredBitmap SoundBitmap(const StoreReader& store, int id) {
  StoredBitmap bitmap = store.inspect(id);
  if (!bitmap.sound) {
    throw DamagedError("bitmap " + std::to_string(id) + " (" + bitmap.fileName +
                       ") is damaged: " + bitmap.damage);
  }
  if (!bitmap.info.hasGeometry()) {
    throw std::runtime_error("bitmap " + std::to_string(id) + " holds data without a geometry");
  }
  return bitmap;
}

ExitStatus ExportThumbnail(const Arguments& args, const StoreReader& store, int id, Format format,
                           const std::string& out, int separation) {
  const StoredBitmap bitmap = SoundBitmap(store, id);
  const int number = args.integer("--thumbnail", 0, 0, std::numeric_limits<int>::max());
  for (const auto& thumbnail : bitmap.thumbnails) {
    // Thumbnails are found by their recorded number, not by their place in the list, so a bitmap
    // whose thumbnails are numbered 2 and 5 answers to --thumbnail 5 and not to 1. Pixels are read
    // for the match alone.
    if (thumbnail.getNumber() != number) continue;
    const std::vector<std::uint8_t> pixels = store.readThumbnail(bitmap, thumbnail);
    if (format == Format::PNG) {
      WritePng(out, RasterOf(PlanarPage::Of(thumbnail, pixels.data()), separation), 0);
    } else {
      PageFileWriter writer(format, out, std::nullopt);
      // The 0 is in the place of the resolution, which a page takes from its BitmapInfo; a
      // thumbnail is written without one, here as in the PNG branch.
      const image::PlanarImage image{thumbnail.getWidth(),
                                     thumbnail.getHeight(),
                                     thumbnail.getSeparations(),
                                     thumbnail.getBitsPerSample(),
                                     0,
                                     pixels.data()};
      writer.add(Select(image, separation), 1, 1);
      writer.commit();
    }
    std::cout << "wrote thumbnail " << number << " of bitmap " << id << " (" << thumbnail.getWidth()
              << "x" << thumbnail.getHeight() << ") to " << out << "\n";
    return ExitStatus::OK;
  }
  // Reached when no number matches, which includes a bitmap without thumbnails; the count in the
  // message tells the two apart.
  throw std::runtime_error("bitmap " + std::to_string(id) + " has no thumbnail " +
                           std::to_string(number) + " (it has " +
                           std::to_string(bitmap.thumbnails.size()) + ")");
}

// Goes from cheap to costly: arguments are checked before the store is opened, the bitmaps are
// inspected before the output is created, and pixels are read last. A mistyped flag therefore
// costs nothing and leaves no file.
ExitStatus Export(const Arguments& args) {
  if (args.positionals().empty()) throw UsageError("export takes one or more bitmap ids");
  if (!args.has("--out")) throw UsageError("--out FILE is required");
  const std::vector<int> ids = IdsFrom(args.positionals());
  const std::string out = args.text("--out", "");
  const Format format = FormatFrom(args, out);
  // The default lies outside the range allowed for the flag, so -1 can only mean that no
  // separation was asked for.
  const int separation = args.integer("--separation", -1, 0, 255);
  std::optional<tiff::TiffCompression> compression;
  if (args.has("--compression")) {
    if (format != Format::TIFF) throw UsageError("--compression is for TIFF files");
    compression = tiff::ParseTiffCompression(Lowered(args.text("--compression", "")));
    if (!compression) {
      throw UsageError("--compression: '" + args.text("--compression", "") +
                       "' is not none, lzw, deflate, packbits or g4");
    }
  }
  // Counts ids after ranges are expanded, so the single word "1-8" is 8 pages and is refused here.
  // As each word gives at least one id, the PNG and thumbnail branches can use element 0 as the
  // one page.
  if (ids.size() > 1 && (format == Format::PNG || args.has("--thumbnail"))) {
    throw UsageError("a PNG or a thumbnail is one page: export several pages as TIFF or PAM");
  }
  const Settings settings = SettingsFrom(args);
  Install(settings);
  StoreReader store(settings.storeDirectory);
  if (args.has("--thumbnail")) {
    return ExportThumbnail(args, store, ids[0], format, out, separation);
  }
  // Keeps the order of the command line, repeats included: "3 1 3" gives three pages, the first
  // and last alike.
  std::vector<StoredBitmap> bitmaps;
  for (int id : ids) bitmaps.push_back(SoundBitmap(store, id));  // all checked before writing
  if (format == Format::PNG) {
    const StoredBitmap& bitmap = bitmaps[0];
    const std::vector<std::uint8_t> data = store.readPage(bitmap);
    WritePng(out, RasterOf(PlanarPage::Of(bitmap.info, data.data()), separation),
             bitmap.info.getResolution());
    std::cout << "wrote bitmap " << bitmap.bitmapId << " (" << bitmap.info.getWidth() << "x"
              << bitmap.info.getHeight() << ", "
              << (separation >= 0 ? "separation " + std::to_string(separation) : "composite")
              << ") to " << out << "\n";
    return ExitStatus::OK;
  }
  PageFileWriter writer(format, out, compression);
  const int count = static_cast<int>(bitmaps.size());
  for (int i = 0; i < count; ++i) {
    const StoredBitmap& bitmap = bitmaps[static_cast<std::size_t>(i)];
    // The buffer lives for one turn of the loop, so one page's pixels are in memory at a time
    // however many are exported. The image built below only points into it.
    const std::vector<std::uint8_t> data = store.readPage(bitmap);  // one decompression
    const image::PlanarImage page{bitmap.info.getWidth(),       bitmap.info.getHeight(),
                                  bitmap.info.getSeparations(), bitmap.info.getBitsPerSample(),
                                  bitmap.info.getResolution(),  data.data()};
    writer.add(Select(page, separation), i, count);
  }
  writer.commit();
  std::cout << "wrote " << (count == 1 ? "bitmap " : "bitmaps ") << FormatIds(ids) << " (" << count
            << (count == 1 ? " page" : " pages") << ", " << FormatName(format)
            << (writer.compression().empty() ? "" : " " + writer.compression())
            << (separation >= 0 ? ", separation " + std::to_string(separation) : "") << ") to "
            << out << "\n";
  return ExitStatus::OK;
}

const CommandRegistration kExport{{
    "export",
    "export ID... --out FILE [--format png|tiff|pam] [--compression C] [--separation S] "
    "[--thumbnail K] [--store DIR]",
    "write pages or a thumbnail as PNG, TIFF or PAM files",
    "Writes bitmaps of the store (or a thumbnail K of one) to FILE, whose name tells the format\n"
    "(.png, .tif or .tiff, .pam) unless --format does. IDs are bitmap ids or ranges (1-8).\n"
    "\n"
    "TIFF is for prepress: a page of 4 separations becomes a separated CMYK TIFF, of 1 a\n"
    "MinIsWhite gray (the ink), other counts separated inks; with its resolution. Several pages\n"
    "make one multi-page TIFF. --compression none, lzw, deflate, packbits or g4 (1-bit pages\n"
    "only); the default is g4 for 1-bit pages and lzw for others. PAM writes CMYK pages with\n"
    "tuple type CMYK (1-bit pages as samples 0 and 255), gray and RGB as light; several pages\n"
    "one after another, the stream that quon import reads back. PNG is for looking: ink is\n"
    "shown dark on white paper; 1 separation becomes gray, 3 (CMY) or 4 (CMYK) RGB.\n"
    "\n"
    "--separation S (0-based) writes that separation alone (gray, at the page's depth). Each\n"
    "page is decompressed once; the file appears only once it is complete.",
    {"ID...", "bitmap ids or ranges of ids (1-8), in the order of the pages"},
    {
        {"--out", "FILE", "the file to write: .png, .tif, .tiff or .pam"},
        {"--format", "F", "png, tiff or pam, whatever the name says", {"png", "tiff", "pam"}},
        {"--compression",
         "C",
         "of a TIFF: none, lzw, deflate, packbits or g4",
         {"none", "lzw", "deflate", "packbits", "g4"}},
        {"--thumbnail", "K", "the thumbnail with number K instead of the page"},
        {"--separation", "S", "one separation (0-based) as a gray image"},
        StoreOption(),
    },
    Export,
}};

}  // namespace
}  // namespace kestrin::dovrel::quon::tool
