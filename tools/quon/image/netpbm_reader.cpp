// The netpbm formats, read from a stream: PBM (P1 plain, P4 raw), PGM (P2, P5), PPM (P3, P6) and
// PAM (P7). Each page's header is parsed a byte at a time (at most kMaxHeaderBytes), its raster a
// row at a time straight from the reader's buffer into the sink's lines.

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "image/ink_rows.h"
#include "image/stream_formats.h"

namespace kestrin::dovrel::quon::image::detail {
namespace {

// Turns a netpbm header into a page geometry and a row description, then each raster row into
// planar ink lines. ReadNetpbmHeader picks the format by the digit after the P, builds a
// NetpbmPage and calls readHeader, which fills header_, row_ and scale_; decode relies on all
// three. The header cursor and the page share one ByteReader, so header parsing must stop exactly
// where the raster starts. Plain rows and rows with an unusual maxval are built in scratch_; other
// raw rows go to ConvertRow straight from the reader's buffer.
constexpr std::size_t kMaxHeaderBytes = 65536;
// Keeps header numbers within an int, so the later casts lose nothing and the row size, a width
// times a few channels and bytes, fits easily in 64 bits.
constexpr std::int64_t kLargestHeaderNumber = std::numeric_limits<std::int32_t>::max();

// Reads a header without passing the end of the input or kMaxHeaderBytes.
class HeaderCursor {
 public:
  HeaderCursor(ByteReader& in, const char* format) : in_(in), format_(format) {}
  HeaderCursor(const HeaderCursor&) = delete;
  HeaderCursor& operator=(const HeaderCursor&) = delete;

  [[noreturn]] void fail(const std::string& cause) const {
    throw std::runtime_error(std::string(format_) + ": " + cause);
  }
  const char* format() const { return format_; }

  int peek() {
    // Checked before looking, so even a peek past the limit fails. Only bytes taken by get()
    // count; the two bytes of the magic number do not.
    if (used_ >= kMaxHeaderBytes) {
      fail("header longer than " + std::to_string(kMaxHeaderBytes) + " bytes");
    }
    return in_.peekByte();
  }
  int get() {
    const int c = peek();
    if (c >= 0) {
      in_.skip(1);
      ++used_;
    }
    return c;
  }
  // White space and '#' comments (to the end of their line).
  void skipSpace() {
    for (;;) {
      const int c = peek();
      if (c == '#') {
        // Takes the newline along with the comment. At the end of the input the outer loop then
        // sees a negative byte and returns, leaving the caller to report it.
        for (int d = get(); d >= 0 && d != '\n'; d = get()) {
        }
      } else if (c >= 0 && IsSpace(c)) {
        get();
      } else {
        return;
      }
    }
  }
  // Leaves the byte after the last digit unread, so that endOfHeader() can take it as the
  // separator before a raw raster.
  std::int64_t number(const char* what) {
    skipSpace();
    int c = peek();
    if (c < 0) fail("header truncated");
    if (c < '0' || c > '9') fail(std::string("malformed ") + what);
    std::int64_t value = 0;
    while (c >= '0' && c <= '9') {
      value = value * 10 + (c - '0');
      // Tested after every digit: value is below 2^31 before each multiplication, so a long run of
      // digits cannot overflow it.
      if (value > kLargestHeaderNumber) fail(std::string(what) + " is too large");
      get();
      c = peek();
    }
    return value;
  }
  // The one white-space byte between the header and a raw raster.
  void endOfHeader() {
    // Takes exactly one byte. The raster may itself begin with a byte that looks like white space,
    // such as a sample of 10, and skipping more would shift every sample.
    const int c = get();
    if (c < 0) fail("header truncated");
    if (!IsSpace(c)) fail("no white space after the header");
  }
  // One line of a PAM header, without its newline.
  std::string line() {
    std::string text;
    // A line must end in a newline, even the last one: ENDHDR directly at the end of the input
    // counts as truncated.
    for (int c = get(); c != '\n'; c = get()) {
      if (c < 0) fail("header truncated");
      text.push_back(static_cast<char>(c));
    }
    return text;
  }

 private:
  ByteReader& in_;
  const char* format_;
  std::size_t used_ = 0;
};

// What a PAM header says.
struct PamHeader {
  // -1 marks a field whose line has not been seen. Values in the file are digits only, so they
  // cannot be negative; a 0 counts as given.
  std::int64_t width = -1, height = -1, depth = -1, maxval = -1;
  std::string tupleType;
};

std::string Trimmed(const std::string& text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && IsSpace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && IsSpace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

PamHeader ReadPamHeader(HeaderCursor& cursor) {
  PamHeader header;
  // Takes the white space after the magic number, so that the first line() starts on the header's
  // own lines.
  cursor.endOfHeader();
  for (;;) {
    const std::string text = Trimmed(cursor.line());
    if (text.empty() || text[0] == '#') continue;
    if (text == "ENDHDR") break;
    const std::size_t space = text.find_first_of(" \t");
    const std::string key = text.substr(0, space);
    // Without a separator the whole text is the key. The npos test is needed because npos + 1
    // wraps to 0 and would make the key its own value.
    const std::string value = space == std::string::npos ? "" : Trimmed(text.substr(space + 1));
    if (key == "TUPLTYPE") {
      // Repeated TUPLTYPE lines are joined with a space; the bound stops them from growing the
      // string without end.
      if (header.tupleType.size() + value.size() > 256) cursor.fail("tuple type is too long");
      header.tupleType += (header.tupleType.empty() ? "" : " ") + value;
      continue;
    }
    // A repeated line overwrites the earlier value, so the last one counts.
    std::int64_t* field = key == "WIDTH"    ? &header.width
                          : key == "HEIGHT" ? &header.height
                          : key == "DEPTH"  ? &header.depth
                          : key == "MAXVAL" ? &header.maxval
                                            : nullptr;
    if (field == nullptr) cursor.fail("unknown header line '" + text.substr(0, 64) + "'");
    // Ten digits at most keep std::stoll from overflowing; the test after it then narrows the
    // value to 31 bits.
    if (value.empty() || value.size() > 10 ||
        value.find_first_not_of("0123456789") != std::string::npos) {
      cursor.fail("malformed " + key);
    }
    *field = std::stoll(value);
    if (*field > kLargestHeaderNumber) cursor.fail(key + " is too large");
  }
  if (header.width < 0 || header.height < 0 || header.depth < 0 || header.maxval < 0) {
    cursor.fail("header lacks WIDTH, HEIGHT, DEPTH or MAXVAL");
  }
  return header;
}

// The colour model of a PAM tuple type, checked against its depth and maxval.
ColorModel PamModel(const HeaderCursor& cursor, const PamHeader& header) {
  struct Known {
    const char* name;
    ColorModel model;
    int depth;
  };
  static constexpr Known kKnown[] = {
      {"BLACKANDWHITE", ColorModel::GRAY, 1},
      {"GRAYSCALE", ColorModel::GRAY, 1},
      {"RGB", ColorModel::RGB, 3},
      {"BLACKANDWHITE_ALPHA", ColorModel::GRAY_ALPHA, 2},
      {"GRAYSCALE_ALPHA", ColorModel::GRAY_ALPHA, 2},
      {"RGB_ALPHA", ColorModel::RGB_ALPHA, 4},
      {"CMYK", ColorModel::CMYK, 4},
  };
  // With no tuple type the depth alone decides, so four channels mean RGB with alpha; CMYK has to
  // be named.
  if (header.tupleType.empty()) {
    switch (header.depth) {
      case 1:
        return ColorModel::GRAY;
      case 2:
        return ColorModel::GRAY_ALPHA;
      case 3:
        return ColorModel::RGB;
      case 4:
        return ColorModel::RGB_ALPHA;
      default:
        cursor.fail("depth " + std::to_string(header.depth) + " without a tuple type");
    }
  }
  // The size test comes first because size() - 6 would wrap for a shorter name. A type such as
  // CMYK_ALPHA of depth 5 is thus kept out of the inks branch and refused at the end.
  const bool alpha = header.tupleType.size() >= 6 &&
                     header.tupleType.compare(header.tupleType.size() - 6, 6, "_ALPHA") == 0;
  // Inks: DEVICEN of any depth (what quon export writes for ink sets other than CMYK), and any
  // tuple type without alpha of more channels than CMYK has.
  if (header.tupleType == kInksTupleType || (header.depth > 4 && !alpha)) {
    if (header.depth < 1 || header.depth > 8) {
      cursor.fail("tuple type " + header.tupleType.substr(0, 64) + " with depth " +
                  std::to_string(header.depth) + " (1 to 8 inks are supported)");
    }
    return ColorModel::INKS;
  }
  // Reached only after the inks test, so a depth mismatch reported here is at most 4 channels or
  // an alpha type: RGB with depth 5 has already become INKS.
  for (const Known& known : kKnown) {
    if (header.tupleType != known.name) continue;
    if (known.depth != header.depth) {
      cursor.fail("tuple type " + header.tupleType + " with depth " + std::to_string(header.depth));
    }
    // A prefix test, so it covers BLACKANDWHITE_ALPHA too.
    if (header.tupleType.rfind("BLACKANDWHITE", 0) == 0 && header.maxval != 1) {
      cursor.fail("tuple type " + header.tupleType + " with maxval " +
                  std::to_string(header.maxval));
    }
    return known.model;
  }
  cursor.fail("unsupported tuple type " + header.tupleType.substr(0, 64));
}

// How the file's values of maxval map onto the page's bit depth: maxvals of 2^d - 1 (d = 1, 2,
// 4, 8, 16) keep their values; any other maxval is rescaled to 8 or 16 bits.
struct Scale {
  std::uint32_t maxval = 255;
  int bits = 8;
  bool exact = true;
  // The sample size in a raw file follows maxval, not bits: maxval 15 gives 4-bit samples that
  // still take a byte each.
  std::size_t fileBytes() const { return maxval < 256 ? 1 : 2; }
};

// Maxval 15 gives 4 bits, exact; 100 gives 8 bits, rescaled; 1000 gives 16 bits, rescaled.
// Refusing 0 also keeps put() from dividing by zero.
Scale ScaleOf(const HeaderCursor& cursor, std::int64_t maxval) {
  if (maxval < 1 || maxval > 65535) {
    cursor.fail("maxval " + std::to_string(maxval) + " is not within 1 to 65535");
  }
  Scale scale;
  scale.maxval = static_cast<std::uint32_t>(maxval);
  for (int d : {1, 2, 4, 8, 16}) {
    if (maxval == (std::int64_t{1} << d) - 1) {
      scale.bits = d;
      return scale;
    }
  }
  scale.exact = false;
  scale.bits = maxval < 256 ? 8 : 16;
  return scale;
}

class NetpbmPage final : public PageDecoder {
 public:
  // Both the page and its cursor hold references to the reader, which must outlive the page.
  NetpbmPage(ByteReader& in, const char* format, char kind) : in_(in), cursor_(in, format) {
    plain_ = kind >= '1' && kind <= '3';
    header_.format = format;
  }

  // Reads the header after the magic number.
  void readHeader(char kind, const DecodeLimits& limits) {
    std::int64_t width = 0, height = 0;
    int pamDepth = 0;
    if (kind == '7') {
      const PamHeader pam = ReadPamHeader(cursor_);
      pamDepth = static_cast<int>(pam.depth);
      width = pam.width;
      height = pam.height;
      scale_ = ScaleOf(cursor_, pam.maxval);
      header_.model = PamModel(cursor_, pam);
    } else {
      width = cursor_.number("width");
      height = cursor_.number("height");
      const bool bitmap = kind == '1' || kind == '4';
      // A PBM header has no maxval, so none is read and 1 is assumed. A plain raster needs no
      // endOfHeader() because its parser skips white space before each sample.
      scale_ = ScaleOf(cursor_, bitmap ? 1 : cursor_.number("maxval"));
      header_.model = kind == '3' || kind == '6' ? ColorModel::RGB : ColorModel::GRAY;
      if (!plain_) cursor_.endOfHeader();
    }
    const bool alpha =
        header_.model == ColorModel::GRAY_ALPHA || header_.model == ColorModel::RGB_ALPHA;
    row_.colors = header_.model == ColorModel::INKS   ? pamDepth
                  : header_.model == ColorModel::CMYK ? 4
                  : header_.model == ColorModel::RGB || header_.model == ColorModel::RGB_ALPHA ? 3
                                                                                               : 1;
    row_.alpha = alpha;
    row_.bits = scale_.bits;
    // PBM: 1 is black, which is ink; the raw rows are packed as the lines are.
    row_.light = !(kind == '1' || kind == '4') && header_.model != ColorModel::CMYK &&
                 header_.model != ColorModel::INKS;
    // Only P4 packs its bits; a PAM with maxval 1 stores a byte per sample.
    row_.packed = kind == '4';
    header_.width = static_cast<int>(width);
    header_.height = static_cast<int>(height);
    // Alpha gets no separation of its own, since ConvertRow lays it over white paper.
    header_.separations = row_.colors;
    header_.bitsPerSample = scale_.bits;
    // For a width of 10, P4 takes 2 bytes, P6 with maxval 255 takes 30 and with maxval 1000 takes
    // 60.
    const std::int64_t rowBytes =
        kind == '4' ? (width + 7) / 8
                    : width * row_.channels() * static_cast<std::int64_t>(scale_.fileBytes());
    // Must come before scratch_ is sized, so that a huge claimed width is refused before memory is
    // taken for it.
    CheckGeometry(header_.format, width, height, header_.separations, header_.bitsPerSample,
                  rowBytes, limits);
    fileRowBytes_ = static_cast<std::size_t>(rowBytes);
    if (plain_ || !scale_.exact) scratch_.resize(row_.rowBytes(header_.width));
  }

  const PageHeader& header() const override { return header_; }
  std::int64_t rasterBytes() const override {
    // The length of a plain raster is unknown until its text is parsed.
    if (plain_) return -1;
    return static_cast<std::int64_t>(fileRowBytes_) * header_.height;
  }

  void decode(RowSink& sink) override {
    std::vector<std::uint8_t*> lines(static_cast<std::size_t>(header_.separations));
    for (int y = 0; y < header_.height; ++y) {
      const std::uint8_t* row = plain_ ? readPlainRow(y) : rawRow(y);
      for (int s = 0; s < header_.separations; ++s) lines[s] = sink.line(s, y);
      ConvertRow(row_, row, header_.width, lines.data());
      // Skipped only after ConvertRow, because row may point into the reader's buffer. A plain row
      // has already been consumed sample by sample.
      if (!plain_) in_.skip(fileRowBytes_);
      for (int s = 0; s < header_.separations; ++s) sink.lineDone(s, y);
    }
  }

 private:
  [[noreturn]] void truncated(int y) const {
    cursor_.fail("raster truncated: the input ends in row " + std::to_string(y + 1) + " of " +
                 std::to_string(header_.height));
  }

  [[noreturn]] void aboveMaxval(std::uint32_t value) const {
    cursor_.fail("sample value " + std::to_string(value) + " exceeds maxval " +
                 std::to_string(scale_.maxval));
  }

  // Row y of a raw raster, left in the reader's buffer (or rescaled into scratch_).
  const std::uint8_t* rawRow(int y) {
    if (in_.ensure(fileRowBytes_) < fileRowBytes_) truncated(y);
    const std::uint8_t* bytes = in_.peek();
    // In these cases every stored bit pattern is a valid value in the layout ConvertRow takes, so
    // neither a check nor a copy is needed.
    if (row_.packed || scale_.maxval == 255 || scale_.maxval == 65535) return bytes;
    const std::size_t samples = row_.rowBytes(header_.width) / (row_.bits == 16 ? 2 : 1);
    if (scale_.exact) {  // one byte per sample of 1, 2 or 4 bits
      // ConvertRow requires values within the bit depth, so with maxval 15 a byte of 16 is refused
      // here.
      for (std::size_t i = 0; i < samples; ++i) {
        if (bytes[i] > scale_.maxval) aboveMaxval(bytes[i]);
      }
      return bytes;
    }
    for (std::size_t i = 0; i < samples; ++i) {
      const std::uint32_t value =
          scale_.fileBytes() == 1
              ? bytes[i]
              : static_cast<std::uint32_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
      put(i, value);
    }
    return scratch_.data();
  }

  // Row y of a plain raster, parsed into scratch_.
  const std::uint8_t* readPlainRow(int y) {
    const std::size_t samples =
        static_cast<std::size_t>(header_.width) * static_cast<std::size_t>(row_.channels());
    const bool bitmap = header_.format[1] == 'B';  // "PBM": one digit per sample
    for (std::size_t i = 0; i < samples; ++i) {
      skipSampleSpace();
      int c = in_.peekByte();
      if (c < 0) truncated(y);
      if (c < '0' || c > '9') cursor_.fail("malformed sample in the raster");
      std::uint32_t value = 0;
      do {
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Keeps value from overflowing on long digit runs; put() makes the real check against
        // maxval.
        if (value > 65535) cursor_.fail("sample value is too large");
        in_.skip(1);
        // In a PBM the digits may touch, so the -1 ends the loop after one digit: 101 is three
        // samples.
        c = bitmap ? -1 : in_.peekByte();
      } while (c >= '0' && c <= '9');
      if (bitmap && value > 1) cursor_.fail("PBM sample other than 0 or 1");
      put(i, value);
    }
    return scratch_.data();
  }

  // Reads through in_ rather than the cursor, so the header's length limit does not apply to the
  // raster.
  void skipSampleSpace() {
    for (int c = in_.peekByte(); c >= 0; c = in_.peekByte()) {
      if (c == '#') {
        for (int d = in_.peekByte(); d >= 0 && d != '\n'; d = in_.peekByte()) in_.skip(1);
      } else if (IsSpace(c)) {
        in_.skip(1);
      } else {
        return;
      }
    }
  }

  // Sample i of scratch_, checked against maxval and mapped onto the page's depth.
  void put(std::size_t i, std::uint32_t value) {
    if (value > scale_.maxval) aboveMaxval(value);
    if (!scale_.exact) {
      // Rounds to nearest, mapping 0 to 0 and maxval to top. With maxval 100 and 8 bits, 50
      // becomes (50 * 255 + 50) / 100 = 128.
      const std::uint32_t top = (1u << scale_.bits) - 1;
      value = static_cast<std::uint32_t>((std::uint64_t{value} * top + scale_.maxval / 2) /
                                         scale_.maxval);
    }
    // Most significant byte first, matching row_.nativeOrder16, which stays false.
    if (row_.bits == 16) {
      scratch_[2 * i] = static_cast<std::uint8_t>(value >> 8);
      scratch_[2 * i + 1] = static_cast<std::uint8_t>(value);
    } else {
      scratch_[i] = static_cast<std::uint8_t>(value);
    }
  }

  ByteReader& in_;
  HeaderCursor cursor_;
  PageHeader header_;
  RowFormat row_;
  Scale scale_;
  bool plain_ = false;
  std::size_t fileRowBytes_ = 0;
  std::vector<std::uint8_t> scratch_;  // a row of a plain or rescaled raster
};

}  // namespace

// REQUIRES: the input starts with P1 to P7, because the digit indexes kFormats directly. The
// returned page has its header read and the reader placed for decode().
std::unique_ptr<PageDecoder> ReadNetpbmHeader(ByteReader& in, const DecodeLimits& limits) {
  in.ensure(2);
  const char kind = static_cast<char>(in.peek()[1]);
  static constexpr const char* kFormats[] = {"PBM", "PGM", "PPM", "PBM", "PGM", "PPM", "PAM"};
  auto page = std::make_unique<NetpbmPage>(in, kFormats[kind - '1'], kind);
  in.skip(2);
  page->readHeader(kind, limits);
  return page;
}

}  // namespace kestrin::dovrel::quon::image::detail
