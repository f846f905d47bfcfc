// PAM (P7): a header of "KEY value" lines up to ENDHDR, then a raw raster.

#include <string>

#include "image/pnm_reader.h"

namespace kestrin::dovrel::quon::image::pnm {
namespace {

// Finds the colour model from the tuple type, or from the depth alone when the header names none.
// Names must match exactly, case included.
ColorModel PamModel(const PnmCursor& cursor, const std::string& tupleType, std::int64_t depth,
                    std::int64_t maxval) {
  struct Known {
    const char* name;
    ColorModel model;
  };
  static constexpr Known kKnown[] = {
      {"BLACKANDWHITE", ColorModel::GRAY},
      {"GRAYSCALE", ColorModel::GRAY},
      {"RGB", ColorModel::RGB},
      {"BLACKANDWHITE_ALPHA", ColorModel::GRAY_ALPHA},
      {"GRAYSCALE_ALPHA", ColorModel::GRAY_ALPHA},
      {"RGB_ALPHA", ColorModel::RGB_ALPHA},
      {"CMYK", ColorModel::CMYK},
  };
  if (tupleType.empty()) {
    switch (depth) {
      case 1:
        return ColorModel::GRAY;
      case 2:
        return ColorModel::GRAY_ALPHA;
      case 3:
        return ColorModel::RGB;
      // Four unnamed channels are read as RGB with alpha; CMYK needs its tuple type.
      case 4:
        return ColorModel::RGB_ALPHA;
      default:
        cursor.fail("depth " + std::to_string(depth) + " without a tuple type");
    }
  }
  for (const Known& known : kKnown) {
    if (tupleType != known.name) continue;
    // Channels() supplies the expected depth, so a new table entry needs only a name and a model.
    if (Channels(known.model) != depth) {
      cursor.fail("tuple type " + tupleType + " with depth " + std::to_string(depth));
    }
    if (tupleType.rfind("BLACKANDWHITE", 0) == 0 && maxval != 1) {
      cursor.fail("tuple type " + tupleType + " with maxval " + std::to_string(maxval));
    }
    return known.model;
  }
  cursor.fail("unsupported tuple type " + tupleType.substr(0, 64));
}

}  // namespace

// Collects the header lines in any order until ENDHDR, then derives the scale and the model,
// checks the size and reads the raster into a new image. The cursor carries the position from one
// step to the next, so the order of the calls matters.
Image ReadPam(PnmCursor& cursor, const DecodeLimits& limits) {
  std::int64_t width = -1, height = -1, depth = -1, maxval = -1;
  std::string tupleType, text;
  cursor.endOfHeader();
  for (;;) {
    if (!cursor.line(text)) cursor.fail("truncated header: no ENDHDR");
    while (!text.empty() && IsSpace(static_cast<std::uint8_t>(text.back()))) text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && IsSpace(static_cast<std::uint8_t>(text[start]))) ++start;
    // With both ends trimmed, an indented ENDHDR or one with trailing blanks still matches below.
    text.erase(0, start);
    if (text.empty() || text[0] == '#') continue;
    if (text == "ENDHDR") break;
    const std::size_t space = text.find_first_of(" \t");
    const std::string key = text.substr(0, space);
    // The end was trimmed together with `text`, so only the blanks after the key remain: "WIDTH
    // 640" leaves "640".
    std::string value = space == std::string::npos ? "" : text.substr(space + 1);
    while (!value.empty() && IsSpace(static_cast<std::uint8_t>(value.front()))) value.erase(0, 1);
    if (key == "TUPLTYPE") {
      if (tupleType.size() + value.size() > 256) cursor.fail("tuple type is too long");
      // Several TUPLTYPE lines add up to one name, joined by spaces, while the numeric keys keep
      // their last value.
      tupleType += (tupleType.empty() ? "" : " ") + value;
      continue;
    }
    std::int64_t* field = key == "WIDTH"    ? &width
                          : key == "HEIGHT" ? &height
                          : key == "DEPTH"  ? &depth
                          : key == "MAXVAL" ? &maxval
                                            : nullptr;
    if (field == nullptr) cursor.fail("unknown header line '" + text.substr(0, 64) + "'");
    // Digits only, so signs are refused, and at most ten of them, which std::stoll can always
    // hold.
    if (value.empty() || value.size() > 10 ||
        value.find_first_not_of("0123456789") != std::string::npos) {
      cursor.fail("malformed " + key);
    }
    *field = std::stoll(value);
    if (*field > kLargestHeaderNumber) cursor.fail(key + " is too large");
  }
  // -1 still stands for a key that never appeared; an explicit 0 passes this test.
  if (width < 0 || height < 0 || depth < 0 || maxval < 0) {
    cursor.fail("header lacks WIDTH, HEIGHT, DEPTH or MAXVAL");
  }
  const SampleScale scale(cursor, maxval);
  const ColorModel model = PamModel(cursor, tupleType, depth, maxval);
  // Both checks come before Allocate, so a header they refuse costs no image memory.
  CheckLimits(cursor.format(), width, height, Channels(model), scale.bitDepth(), limits);
  CheckRasterPresent(cursor, width, height, Channels(model), scale, true);
  Image image = Allocate(cursor, width, height, model, scale.bitDepth(), limits);
  ReadRaster(cursor, scale, true, image);
  return image;
}

}  // namespace kestrin::dovrel::quon::image::pnm
