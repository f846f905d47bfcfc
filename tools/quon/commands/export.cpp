// quon export: pages or thumbnails as PNG, TIFF or PAM files; several pages as one multi-page
// TIFF or PAM stream.

#include <algorithm>
#include <cctype>
#include <iostream>
#include <limits>
#include <optional>
#include <vector>

#include "cli/common_options.h"
#include "cli/text.h"
#include "command.h"
#include "files/atomic_file.h"
#include "pam/pam_writer.h"
#include "png/png_raster.h"
#include "png/png_writer.h"
#include "store/store_reader.h"
#include "tiff/tiff_writer.h"

namespace kestrin::dovrel::quon::tool {
namespace {

// Writes stored pages, one separation of them, or a thumbnail to a single output file. Export
// settles the ids, format, separation and file options, then passes every requested bitmap through
// SoundBitmap before it creates any output. A PNG is made in one call from a PngRaster; TIFF and
// PAM go through PageFileWriter, which is built with the shapes of all pages, takes one add per
// page in order, and needs a final commit. A page's data is read just before its turn and released
// after it.
enum class Format { PNG, TIFF, PAM };

std::string Lowered(std::string text) {
  // std::tolower is undefined for negative values other than EOF, and a plain char above 127 may
  // be negative, hence the cast to unsigned char first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

Format FormatFrom(const Arguments& args, const std::string& out) {
  const std::string given = args.text("--format", "");
  std::string name = Lowered(given);
  // --format wins over the file name; an empty value counts as not given. With "Job.TIF" the text
  // after the last dot is lowered to "tif" and then mapped to "tiff". That mapping applies to file
  // names alone, so --format tif is refused.
  if (name.empty()) {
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
  // Names taken from the file's extension have been checked above, so what arrives here came from
  // --format, and the message quotes it as typed.
  throw UsageError("--format: '" + given + "' is not png, tiff or pam");
}

// "3", "1-8": the ids, in order.
std::vector<int> IdsFrom(const std::vector<std::string>& words) {
  constexpr int kMax = std::numeric_limits<int>::max();
  std::vector<int> ids;
  // Words keep their order and repeats are not dropped: "3 1-2 3" gives 3, 1, 2, 3, and page 3 is
  // written twice.
  for (const std::string& word : words) {
    // The search starts at the second character so that a leading minus is not taken for a range:
    // "-5" is the single number -5, while "3-8" splits at position 1.
    const std::size_t dash = word.find('-', 1);
    if (dash == std::string::npos) {
      ids.push_back(ParseInteger(word, "bitmap id", std::numeric_limits<int>::min(), kMax));
      continue;
    }
    const int first = ParseInteger(word.substr(0, dash), "bitmap id", 0, kMax);
    // first is the lower bound here, which rules out reversed ranges such as "8-3"; "3-3" is
    // allowed and gives one id.
    const int last = ParseInteger(word.substr(dash + 1), "bitmap id", first, kMax);
    // Both ends are at least 0, so the subtraction cannot overflow. The limit holds for each word:
    // "0-99999" is 100,000 ids and passes, "0-100000" is refused before the vector grows.
    if (last - first >= 100000) throw UsageError("bitmap ids " + word + ": too many at once");
    for (int id = first; id <= last; ++id) ids.push_back(id);
  }
  return ids;
}

PngRaster RasterOf(const PlanarPage& page, int separation) {
  try {
    // PngRasterOf refuses what it cannot show with std::invalid_argument. Turning that into a
    // UsageError reports it as a mistake on the command line.
    return PngRasterOf(page, separation);
  } catch (const std::invalid_argument& e) {
    throw UsageError(e.what());
  }
}

// The page, or its one separation.
image::PlanarImage Select(const image::PlanarImage& page, int separation) {
  // A negative separation means the whole page, matching the -1 that Export uses when --separation
  // is not given.
  if (separation < 0) return page;
  if (separation >= page.separations) {
    throw UsageError("the page has " + std::to_string(page.separations) + " separations (0 to " +
                     std::to_string(page.separations - 1) + "), not " + std::to_string(separation));
  }
  // Copies the description, not the samples: the result points into the same buffer as page, which
  // has to stay alive while the result is used. Size, depth and resolution carry over unchanged.
  image::PlanarImage one = page;
  one.separations = 1;
  one.data = page.line(separation, 0);
  return one;
}

// What a TIFF or PAM file is written with.
struct FileOptions {
  std::optional<tiff::TiffCompression> compression;  // of a TIFF; else by the image
  tiff::TiffLayout layout = tiff::TiffLayout::AUTO;
};

// The images a TIFF file of these pages holds: one per page, or one per plate.
int TiffImages(const std::vector<image::PlanarImage>& pages, tiff::TiffLayout layout) {
  int images = 0;
  for (const image::PlanarImage& page : pages) {
    // Uses the same WritesPlates test as PageFileWriter::add, and the two must agree, or the TIFF
    // would be told a wrong number of images. Three pages of 4 separations count as 12 when
    // written as plates and as 3 when composite. A shape cut to one separation counts as 1 either
    // way.
    images +=
        tiff::WritesPlates(layout, page.separations, page.bitsPerSample) ? page.separations : 1;
  }
  return images;
}

// Writes the pages of the store one at a time into a TIFF or PAM file. `shapes` are the pages
// to come (their data not read yet), so that a TIFF knows how many images it holds.
class PageFileWriter {
 public:
  PageFileWriter(Format format, const std::string& out, const FileOptions& options,
                 const std::vector<image::PlanarImage>& shapes)
      : format_(format), file_(out), options_(options) {
    if (format_ == Format::TIFF) {
      // The TIFF writer works on the file descriptor, while PAM pages go through the stdio stream.
      // A given file uses one of the two, so buffered and direct writes do not mix.
      tiff_.emplace(::fileno(file_.stream()), out, TiffImages(shapes, options.layout));
    }
  }
  // Page `index` of `count`, or its one separation (separation >= 0; a TIFF names its ink).
  void add(const image::PlanarImage& page, int separation, int index, int count) {
    try {
      if (format_ == Format::PAM) {
        WritePam(file_.stream(), Select(page, separation));
      } else if (separation >= 0) {
        Select(page, separation);  // throws for a separation the page lacks
        // The whole page is passed rather than the selected part, because the ink's name depends
        // on the separation's place in the page. The 1 is the number of samples in a plate, which
        // lets a bilevel plate default to G4.
        tiff_->addPlate(page, separation, compressionOf(page, 1), index, count);
      } else if (tiff::WritesPlates(options_.layout, page.separations, page.bitsPerSample)) {
        const tiff::TiffCompression compression = compressionOf(page, 1);
        // All plates of a page get the same index and count, so the numbering follows pages, not
        // images.
        for (int s = 0; s < page.separations; ++s) {
          tiff_->addPlate(page, s, compression, index, count);
        }
        // Counts plates made from whole pages. A run with --separation leaves it at 0, and the
        // final message then names the separation instead of a number of plates.
        plates_ += page.separations;
      } else {
        // Reached for a composite image: a 1-bit page of 4 separations with --layout composite
        // ends here when G4 is asked for. Checking before addPage allows a message that names the
        // flag to use.
        if (options_.compression == tiff::TiffCompression::G4 && page.bitsPerSample == 1 &&
            page.separations > 1) {
          throw UsageError("--compression g4 compresses images of one separation, not " +
                           std::to_string(page.separations) + ": give --layout plates");
        }
        // Passing the real number of separations makes a 1-bit gray page default to G4 and a 1-bit
        // CMYK composite to LZW.
        tiff_->addPage(page, compressionOf(page, page.separations), index, count);
      }
    } catch (const std::invalid_argument& e) {
      throw UsageError(e.what());
    }
  }
  void commit() {
    // The order matters: closing lets the TIFF writer finish its output, the stream's error flag
    // then shows whether an earlier write failed, and the file is committed last. When add or one
    // of these steps throws, commit is not reached and the output does not appear under its name.
    if (tiff_) tiff_->close();
    if (std::ferror(file_.stream()) != 0) {
      throw std::runtime_error("cannot write " + file_.path());
    }
    file_.commit();
  }
  // "lzw", "g4+lzw": the compressions used, in the order first used.
  std::string compression() const {
    // Stays empty for PAM, since the TIFF branches alone call compressionOf; Export then leaves
    // the compression out of its message.
    std::string text;
    for (const std::string& name : used_) text += (text.empty() ? "" : "+") + name;
    return text;
  }
  int plates() const { return plates_; }

 private:
  // G4 for images of one bilevel separation, LZW for others, unless --compression says.
  tiff::TiffCompression compressionOf(const image::PlanarImage& page, int samples) {
    const tiff::TiffCompression compression = options_.compression.value_or(
        page.bitsPerSample == 1 && samples == 1 ? tiff::TiffCompression::G4
                                                : tiff::TiffCompression::LZW);
    const std::string name = tiff::ToString(compression);
    // Also records the choice for the final message. The list holds each name once, so a linear
    // search is enough and keeps the order of first use, which a set would lose.
    if (std::find(used_.begin(), used_.end(), name) == used_.end()) used_.push_back(name);
    return compression;
  }

  Format format_;
  AtomicFile file_;
  FileOptions options_;
  // Empty for PAM. Declared after file_, whose descriptor it uses, so that it is destroyed before
  // the file.
  std::optional<tiff::TiffWriter> tiff_;
  std::vector<std::string> used_;
  int plates_ = 0;
};

// Says so on standard error when a TIFF or PNG file carries no resolution for what it holds
// ("bitmaps 2-3"), which a platesetter or a viewer then has to guess.
void WarnWithoutResolution(Format format, const std::string& what, bool several,
                           const std::string& out) {
  if (format == Format::PAM) return;  // a PAM has no place for a resolution
  std::cerr << "quon export: warning: " << what << (several ? " have" : " has")
            << " no resolution: " << out
            << " carries none (quon import --resolution DPI records one)\n";
}

const char* FormatName(Format format) {
  return format == Format::PNG ? "PNG" : format == Format::TIFF ? "TIFF" : "PAM";
}

StoredBitmap SoundBitmap(const StoreReader& store, int id) {
  StoredBitmap bitmap = store.inspect(id);
  // inspect reports damage as part of its result; here it becomes an exception, so callers receive
  // bitmaps that are sound and have a geometry, and need not test either again.
  if (!bitmap.sound) {
    throw DamagedError("bitmap " + std::to_string(id) + " (" + bitmap.fileName +
                       ") is damaged: " + bitmap.damage);
  }
  if (!bitmap.info.hasGeometry()) {
    throw std::runtime_error("bitmap " + std::to_string(id) + " holds data without a geometry");
  }
  return bitmap;
}

// A thumbnail's resolution: the page's, scaled as the thumbnail is (0 when the page has none).
int ThumbnailResolution(const StoredBitmap& bitmap, const iface::quoni::ThumbnailFileInfo& thumb) {
  const int width = bitmap.info.getWidth();
  // 0 stands for "no resolution", both in the page and in the result. The width test also keeps
  // the division below from dividing by zero.
  if (bitmap.info.getResolution() <= 0 || width <= 0) return 0;
  // Computed in 64 bits because resolution times width can exceed an int. Adding half the width
  // rounds to the nearest value: 600 dpi, a page 4960 wide and a thumbnail 248 wide give (148800 +
  // 2480) / 4960 = 30.
  const auto scaled = static_cast<std::int64_t>(bitmap.info.getResolution()) * thumb.getWidth();
  // At least 1, so that a very small thumbnail of a page with a resolution is not taken for one
  // without: with a thumbnail 4 wide in the same example the division gives 0.
  return static_cast<int>(std::max<std::int64_t>(1, (scaled + width / 2) / width));
}

ExitStatus ExportThumbnail(const Arguments& args, const StoreReader& store, int id, Format format,
                           const std::string& out, int separation, const FileOptions& options) {
  const StoredBitmap bitmap = SoundBitmap(store, id);
  const int number = args.integer("--thumbnail", 0, 0, std::numeric_limits<int>::max());
  for (const auto& thumbnail : bitmap.thumbnails) {
    // K is matched against the number stored with the thumbnail, not its position in the list.
    if (thumbnail.getNumber() != number) continue;
    const std::vector<std::uint8_t> pixels = store.readThumbnail(bitmap, thumbnail);
    const int resolution = ThumbnailResolution(bitmap, thumbnail);
    if (format == Format::PNG) {
      WritePng(out, RasterOf(PlanarPage::Of(thumbnail, pixels.data()), separation), resolution);
    } else {
      // Borrows pixels, which therefore has to outlive the writer's add and commit below.
      const image::PlanarImage image{thumbnail.getWidth(),
                                     thumbnail.getHeight(),
                                     thumbnail.getSeparations(),
                                     thumbnail.getBitsPerSample(),
                                     resolution,
                                     pixels.data()};
      // Select runs before the writer is constructed, so a separation the thumbnail lacks is
      // refused before the output file is opened. add still gets the full image, so that a TIFF
      // plate can be named by its ink.
      PageFileWriter writer(format, out, options, {Select(image, separation)});
      writer.add(image, separation, 0, 1);
      writer.commit();
    }
    std::cout << "wrote thumbnail " << number << " of bitmap " << id << " (" << thumbnail.getWidth()
              << "x" << thumbnail.getHeight() << ") to " << out << "\n";
    if (resolution == 0) {
      WarnWithoutResolution(
          format, "thumbnail " + std::to_string(number) + " of bitmap " + std::to_string(id), false,
          out);
    }
    return ExitStatus::OK;
  }
  // Reached when no number matched, which includes a bitmap without thumbnails; the message then
  // says it has 0.
  throw std::runtime_error("bitmap " + std::to_string(id) + " has no thumbnail " +
                           std::to_string(number) + " (it has " +
                           std::to_string(bitmap.thumbnails.size()) + ")");
}

// The page's geometry, of its one separation when one is chosen; its data not read yet.
image::PlanarImage ShapeOf(const iface::quoni::BitmapInfo& info, int separation) {
  image::PlanarImage shape{info.getWidth(),         info.getHeight(),     info.getSeparations(),
                           info.getBitsPerSample(), info.getResolution(), nullptr};
  // The same refusal as in Select, made here from the geometry alone, so that a bad separation on
  // any page stops the export before the file is created or a page is decompressed.
  if (separation >= 0) {
    if (separation >= shape.separations) {
      throw UsageError("the page has " + std::to_string(shape.separations) + " separations (0 to " +
                       std::to_string(shape.separations - 1) + "), not " +
                       std::to_string(separation));
    }
    shape.separations = 1;
  }
  return shape;
}

FileOptions FileOptionsFrom(const Arguments& args, Format format) {
  FileOptions options;
  if (args.has("--compression")) {
    // A TIFF flag given for another format is an error rather than ignored, so nobody gets a file
    // that silently differs from what was asked for.
    if (format != Format::TIFF) throw UsageError("--compression is for TIFF files");
    // An unknown name gives an empty optional, which is turned into an error at once. An empty
    // value after this function therefore means that the flag was not given and PageFileWriter
    // chooses for each image.
    options.compression = tiff::ParseTiffCompression(Lowered(args.text("--compression", "")));
    if (!options.compression) {
      throw UsageError("--compression: '" + args.text("--compression", "") +
                       "' is not none, lzw, deflate, packbits or g4");
    }
  }
  if (args.has("--layout")) {
    if (format != Format::TIFF) throw UsageError("--layout is for TIFF files");
    const auto layout = tiff::ParseTiffLayout(Lowered(args.text("--layout", "")));
    if (!layout) {
      throw UsageError("--layout: '" + args.text("--layout", "") +
                       "' is not auto, composite or plates");
    }
    options.layout = *layout;
  }
  return options;
}

ExitStatus Export(const Arguments& args) {
  if (args.positionals().empty()) throw UsageError("export takes one or more bitmap ids");
  if (!args.has("--out")) throw UsageError("--out FILE is required");
  const std::vector<int> ids = IdsFrom(args.positionals());
  const std::string out = args.text("--out", "");
  const Format format = FormatFrom(args, out);
  // The default lies outside the accepted range of 0 to 255, so -1 can only mean that no
  // separation was chosen. Whether a page really has the separation is checked later, against its
  // geometry.
  const int separation = args.integer("--separation", -1, 0, 255);
  const FileOptions options = FileOptionsFrom(args, format);
  // From here on a PNG or thumbnail export has exactly one id, which is what makes ids[0] and
  // bitmaps[0] below right.
  if (ids.size() > 1 && (format == Format::PNG || args.has("--thumbnail"))) {
    throw UsageError("a PNG or a thumbnail is one page: export several pages as TIFF or PAM");
  }
  const Settings settings = SettingsFrom(args);
  Install(settings);
  StoreReader store(settings.storeDirectory);
  if (args.has("--thumbnail")) {
    return ExportThumbnail(args, store, ids[0], format, out, separation, options);
  }
  std::vector<StoredBitmap> bitmaps;
  for (int id : ids) bitmaps.push_back(SoundBitmap(store, id));  // all checked before writing
  std::vector<int> withoutResolution;
  for (const StoredBitmap& bitmap : bitmaps) {
    if (bitmap.info.getResolution() <= 0) withoutResolution.push_back(bitmap.bitmapId);
  }
  // With no such pages this is a phrase without ids; it is used only after a test that the list is
  // not empty.
  const std::string unresolved =
      std::string(withoutResolution.size() == 1 ? "bitmap " : "bitmaps ") +
      FormatIds(withoutResolution);
  if (format == Format::PNG) {
    const StoredBitmap& bitmap = bitmaps[0];
    // Held in a named variable because the PlanarPage made from it points into this buffer until
    // WritePng is done.
    const std::vector<std::uint8_t> data = store.readPage(bitmap);
    WritePng(out, RasterOf(PlanarPage::Of(bitmap.info, data.data()), separation),
             bitmap.info.getResolution());
    std::cout << "wrote bitmap " << bitmap.bitmapId << " (" << bitmap.info.getWidth() << "x"
              << bitmap.info.getHeight() << ", "
              << (separation >= 0 ? "separation " + std::to_string(separation) : "composite")
              << ") to " << out << "\n";
    if (!withoutResolution.empty()) WarnWithoutResolution(format, unresolved, false, out);
    return ExitStatus::OK;
  }
  std::vector<image::PlanarImage> shapes;
  // The TIFF writer needs the number of images before the first one is written, so the shapes of
  // all pages are gathered before any page is read.
  for (const StoredBitmap& bitmap : bitmaps) shapes.push_back(ShapeOf(bitmap.info, separation));
  PageFileWriter writer(format, out, options, shapes);
  const int count = static_cast<int>(bitmaps.size());
  for (int i = 0; i < count; ++i) {
    const StoredBitmap& bitmap = bitmaps[static_cast<std::size_t>(i)];
    // Lives for one pass of the loop, so the buffers of a long export do not add up.
    const std::vector<std::uint8_t> data = store.readPage(bitmap);  // one decompression
    const image::PlanarImage page{bitmap.info.getWidth(),       bitmap.info.getHeight(),
                                  bitmap.info.getSeparations(), bitmap.info.getBitsPerSample(),
                                  bitmap.info.getResolution(),  data.data()};
    // Gets the full page together with the separation, even though the shapes above were already
    // cut to one.
    writer.add(page, separation, i, count);
  }
  writer.commit();
  // Two 8-bit CMYK pages written with --layout plates read "(2 pages as 8 plates, TIFF lzw)" here.
  std::cout << "wrote " << (count == 1 ? "bitmap " : "bitmaps ") << FormatIds(ids) << " (" << count
            << (count == 1 ? " page" : " pages")
            << (writer.plates() > 0 ? " as " + std::to_string(writer.plates()) + " plates" : "")
            << ", " << FormatName(format)
            << (writer.compression().empty() ? "" : " " + writer.compression())
            << (separation >= 0 ? ", separation " + std::to_string(separation) : "") << ") to "
            << out << "\n";
  if (!withoutResolution.empty()) {
    // Singular or plural follows the number of pages without a resolution, not the number
    // exported.
    WarnWithoutResolution(format, unresolved, withoutResolution.size() > 1, out);
  }
  return ExitStatus::OK;
}

const CommandRegistration kExport{{
    "export",
    "export ID... --out FILE [--format png|tiff|pam] [--compression C] [--layout L] "
    "[--separation S] [--thumbnail K] [--store DIR]",
    "write pages or a thumbnail as PNG, TIFF or PAM files",
    "Writes bitmaps of the store (or a thumbnail K of one) to FILE, whose name tells the format\n"
    "(.png, .tif or .tiff, .pam) unless --format does. IDs are bitmap ids or ranges (1-8).\n"
    "\n"
    "TIFF is for prepress and opens in common readers (tiff2pdf, tifftopnm, PIL). A page is one\n"
    "image (composite) or one image per separation (plates: a gray image of each ink, named\n"
    "with PageName \"page 1, Cyan\" and InkNames). Gray images are MinIsWhite (the ink), at 16\n"
    "bits MinIsBlack. A composite page of 1 separation is gray, of 3 (C, M, Y: an RGB page) RGB,\n"
    "of 4 separated CMYK, of other counts separated inks named \"Ink 1\" and on. --layout auto\n"
    "(the default) writes plates where those readers do not open the composite: pages of\n"
    "several separations at fewer than 8 bits (a halftoned CMYK page becomes 4 plates of 1\n"
    "bit), and of 2 or more than 4 separations. --layout composite writes every page as one\n"
    "image (1-bit CMYK contiguous, which tiff2pdf opens but tifftopnm and PIL do not; inks\n"
    "other than CMYK, which only prepress tools read), --layout plates every separation as a\n"
    "plate. tiff2pdf reads no 16-bit TIFF. Several pages (or plates) make one multi-page TIFF,\n"
    "each image with its resolution and its page's number. --compression none, lzw, deflate,\n"
    "packbits or g4 (images of one 1-bit separation only); the default is g4 for those and lzw\n"
    "for others.\n"
    "\n"
    "PAM writes CMYK pages with tuple type CMYK (1-bit pages as samples 0 and 255), gray and\n"
    "RGB as light, other inks with tuple type DEVICEN; several pages one after another, the\n"
    "stream that quon import reads back. PNG is for looking: ink is shown dark on white paper;\n"
    "1 separation becomes gray, 3 (CMY) or 4 (CMYK) RGB.\n"
    "\n"
    "A TIFF or PNG of a page without a resolution (one imported from a stream that gave none,\n"
    "without --resolution) carries none, and export says so on standard error; a thumbnail\n"
    "carries its page's resolution scaled to its size. --separation S (0-based) writes that\n"
    "separation alone (gray, at the page's depth; in a TIFF a plate named by its ink). Each\n"
    "page is decompressed once; the file appears only once it is complete.",
    {"ID...", "bitmap ids or ranges of ids (1-8), in the order of the pages"},
    {
        {"--out", "FILE", "the file to write: .png, .tif, .tiff or .pam"},
        {"--format", "F", "png, tiff or pam, whatever the name says", {"png", "tiff", "pam"}},
        {"--compression",
         "C",
         "of a TIFF: none, lzw, deflate, packbits or g4",
         {"none", "lzw", "deflate", "packbits", "g4"}},
        {"--layout",
         "L",
         "of a TIFF: auto (default: plates where common readers refuse the composite), "
         "composite or plates",
         {"auto", "composite", "plates"}},
        {"--thumbnail", "K", "the thumbnail with number K instead of the page"},
        {"--separation", "S", "one separation (0-based) as a gray image"},
        StoreOption(),
    },
    Export,
}};

}  // namespace
}  // namespace kestrin::dovrel::quon::tool
