#include "format/test_page.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrin::dovrel::quon::testpage {

namespace {

constexpr double kWidthMm = 210.0;
constexpr double kHeightMm = 297.0;
constexpr double kMarginMm = 6.0;

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

int pixels(double mm, int resolution) {
  return static_cast<int>(std::lround(mm * resolution / 25.4));
}

// A clustered-dot threshold cell: dots grow from the cell's centre outwards.
class Screen {
 public:
  static constexpr int kCell = 8;
  Screen() {
    std::array<std::pair<double, int>, kCell * kCell> order;
    for (int i = 0; i < kCell * kCell; ++i) {
      double dx = i % kCell - (kCell - 1) / 2.0;
      double dy = i / kCell - (kCell - 1) / 2.0;
      order[i] = {dx * dx + dy * dy + 0.01 * i, i};
    }
    std::sort(order.begin(), order.end());
    for (int rank = 0; rank < kCell * kCell; ++rank) {
      threshold_[order[rank].second] =
          static_cast<std::uint8_t>((rank * 255 + 127) / (kCell * kCell));
    }
  }
  bool ink(int x, int y, int separation, int value) const {
    int shift = separation * 3;  // each separation screened with its own phase
    return value > threshold_[((y + shift) % kCell) * kCell + (x + 2 * shift) % kCell];
  }

 private:
  std::array<std::uint8_t, kCell * kCell> threshold_{};
};

// Renders one contone row (0..255 ink) of one separation.
class PageRenderer {
 public:
  PageRenderer(const PageSpec& pageSpec, int width, int height) : spec_(pageSpec), width_(width) {
    photoX0_ = pixels(14, pageSpec.resolution);
    photoX1_ = pixels(196, pageSpec.resolution);
    photoY0_ = pixels(36, pageSpec.resolution);
    photoY1_ = pixels(136, pageSpec.resolution);
    for (int s = 0; s < pageSpec.separations; ++s) {
      std::vector<float> col(width), row(height);
      double phase = 0.7 * s + static_cast<double>(mix(pageSpec.seed + s) % 1000) / 300.0;
      for (int x = 0; x < width; ++x) {
        double u = static_cast<double>(x) / std::max(1, width);
        col[x] = static_cast<float>(std::sin(u * 9.0 + phase) + 0.4 * std::sin(u * 23.0 - phase));
      }
      for (int y = 0; y < height; ++y) {
        double v = static_cast<double>(y) / std::max(1, height);
        row[y] = static_cast<float>(std::cos(v * 17.0 - phase) + 0.3 * std::sin(v * 41.0 + s));
      }
      colTerm_.push_back(std::move(col));
      rowTerm_.push_back(std::move(row));
    }
  }

  void renderRow(int s, int y, std::uint8_t* out) const {
    std::memset(out, 0, static_cast<std::size_t>(width_));
    double ymm = (y + 0.5) * 25.4 / spec_.resolution;
    if (ymm < kMarginMm || ymm > kHeightMm - kMarginMm) return;
    int left = pixels(kMarginMm, spec_.resolution);
    int right = width_ - left;
    if (ymm >= 12 && ymm < 28) titleRow(s, ymm, left, right, out);
    if (y >= photoY0_ && y < photoY1_) photoRow(s, y, out);
    if (ymm >= 142 && ymm < 268) {
      textRow(s, ymm, pixels(14, spec_.resolution), pixels(102, spec_.resolution), 0, out);
      textRow(s, ymm, pixels(108, spec_.resolution), pixels(196, spec_.resolution), 1, out);
    }
    if (ymm >= 272 && ymm < 290) lineArtRow(s, ymm, out);
  }

 private:
  // A flat cyan band with large black glyphs on it.
  void titleRow(int s, double ymm, int left, int right, std::uint8_t* out) const {
    if (s == 0) std::fill(out + left, out + right, std::uint8_t{64});
    if (s == spec_.separations - 1 && ymm >= 15 && ymm < 25) {
      glyphs(ymm - 15, 10.0, 7.0, pixels(16, spec_.resolution), pixels(150, spec_.resolution), 99,
             out);
    }
  }

  // Smooth tones with a fine grain, as a photo scaled up to the device resolution: the grain
  // changes every second sample and row.
  // The grain of a block of 16 samples comes from one hash: sample x takes the two bits at byte
  // ((x >> 1) & 7) of it. The tone, the grain and the clamp are separate passes over the row, so
  // the compiler can vectorise each.
  void photoRow(int s, int y, std::uint8_t* out) const {
    const float* col = colTerm_[s].data();
    const float r = rowTerm_[s][y];
    // A photo row's tones before the grain: scratch of the rendering thread.
    thread_local std::vector<int> tones;
    if (tones.size() < static_cast<std::size_t>(width_)) {
      tones.resize(static_cast<std::size_t>(width_));
    }
    int* tone = tones.data();
    const int x0 = photoX0_, x1 = photoX1_;  // locals: the stores below may not alias them
    for (int x = x0; x < x1; ++x) {
      tone[x] = 118 + static_cast<int>(70.0f * col[x] * r + 30.0f * col[x]);
    }
    std::uint64_t h = mix(spec_.seed * 0x9e3779b97f4a7c15ULL + (std::uint64_t(y >> 1) << 8) + s);
    auto grain = [](std::uint64_t hash, int x) {
      return static_cast<int>((hash >> ((x >> 1) & 7) * 8) & 3) - 1;
    };
    int x = x0;
    for (; x < x1 && (x & 15) != 0; ++x) tone[x] += grain(h, x);  // before the first block
    for (; x + 16 <= x1; x += 16) {
      h = mix(h + x);
      for (int i = 0; i < 16; ++i) tone[x + i] += grain(h, i);
    }
    if (x < x1) h = mix(h + x);
    for (; x < x1; ++x) tone[x] += grain(h, x);
    for (x = x0; x < x1; ++x) out[x] = static_cast<std::uint8_t>(std::clamp(tone[x], 0, 255));
  }

  // Lines of text in the black separation: 3 mm glyphs on a 4.2 mm pitch.
  void textRow(int s, double ymm, int x0, int x1, int column, std::uint8_t* out) const {
    if (s != spec_.separations - 1) return;
    double inLine = std::fmod(ymm - 142, 4.2);
    if (inLine >= 3.0) return;
    int line = static_cast<int>((ymm - 142) / 4.2) + column * 1000;
    glyphs(inLine, 3.0, 2.0, x0, x1, line, out);
  }

  // A row through a line of glyphs of the given height and pitch (mm); each glyph is a random 5x7
  // pattern, words are separated by gaps.
  void glyphs(double inLine, double heightMm, double pitchMm, int x0, int x1, int line,
              std::uint8_t* out) const {
    int glyphRow = std::min(6, static_cast<int>(inLine / heightMm * 7));
    double pxPerMm = spec_.resolution / 25.4;
    int pitch = std::max(1, static_cast<int>(pitchMm * pxPerMm));
    for (int g = 0; x0 + (g + 1) * pitch <= x1; ++g) {
      std::uint64_t h = mix(spec_.seed ^ (std::uint64_t(line) << 20) ^ std::uint64_t(g));
      if (h % 7 == 0) continue;  // a space between words
      std::uint64_t bits = h >> 3;
      int gx = x0 + g * pitch;
      for (int px = 0; px < pitch * 5 / 6; ++px) {
        int glyphCol = px * 5 / std::max(1, pitch * 5 / 6);
        if ((bits >> (glyphRow * 5 + glyphCol)) & 1) out[gx + px] = 255;
      }
    }
  }

  // Boxes and diagonals in magenta and cyan, 0.3 mm strokes.
  void lineArtRow(int s, double ymm, std::uint8_t* out) const {
    if (s > 1) return;
    double pxPerMm = spec_.resolution / 25.4;
    int stroke = std::max(1, static_cast<int>(0.3 * pxPerMm));
    for (int box = 0; box < 6; ++box) {
      double bx0 = 16 + box * 30.0 + s * 4, bx1 = bx0 + 24;
      double by0 = 273 + s * 2, by1 = 288;
      int x0 = static_cast<int>(bx0 * pxPerMm), x1 = static_cast<int>(bx1 * pxPerMm);
      if (ymm < by0 || ymm > by1) continue;
      bool edge = ymm - by0 < 0.3 || by1 - ymm < 0.3;
      if (edge) {
        std::fill(out + x0, out + x1, std::uint8_t{255});
        continue;
      }
      std::fill(out + x0, out + x0 + stroke, std::uint8_t{255});
      std::fill(out + x1 - stroke, out + x1, std::uint8_t{255});
      int diag = x0 + static_cast<int>((ymm - by0) / (by1 - by0) * (x1 - x0));
      std::fill(out + diag, out + std::min(x1, diag + stroke), std::uint8_t{200});
    }
  }

  const PageSpec& spec_;
  int width_;
  int photoX0_, photoX1_, photoY0_, photoY1_;
  std::vector<std::vector<float>> colTerm_, rowTerm_;
};

int bitsOf(const PageSpec& pageSpec) {
  return pageSpec.kind == PageKind::HALFTONE ? 1 : pageSpec.bitsPerSample;
}

// Packs one contone row into samples of `bits` bits, most significant bit first.
void packRow(const std::uint8_t* row, int width, int bits, int s, int y, const Screen& screen,
             std::uint8_t* out, std::size_t lineBytes) {
  std::memset(out, 0, lineBytes);
  switch (bits) {
    case 8:
      std::memcpy(out, row, static_cast<std::size_t>(width));
      return;
    case 16:
      for (int x = 0; x < width; ++x) out[2 * x] = out[2 * x + 1] = row[x];
      return;
    case 1:
      for (int x = 0; x < width; ++x) {
        if (row[x] != 0 && screen.ink(x, y, s, row[x])) out[x >> 3] |= 0x80 >> (x & 7);
      }
      return;
    default:
      for (int x = 0; x < width; ++x) {
        int level = row[x] >> (8 - bits);
        int bit = x * bits;
        out[bit >> 3] |= static_cast<std::uint8_t>(level << (8 - bits - (bit & 7)));
      }
  }
}

}  // namespace

iface::quoni::BitmapInfo A4PageInfo(const PageSpec& pageSpec) {
  int bits = bitsOf(pageSpec);
  if (pageSpec.resolution <= 0 || pageSpec.separations <= 0 ||
      (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16)) {
    throw std::invalid_argument("test page: unsupported resolution, separations or bit depth");
  }
  iface::quoni::BitmapInfo info;
  info.setType(pageSpec.type);
  info.setWidth(pixels(kWidthMm, pageSpec.resolution));
  info.setHeight(pixels(kHeightMm, pageSpec.resolution));
  info.setSeparations(pageSpec.separations);
  info.setBitsPerSample(bits);
  info.setResolution(pageSpec.resolution);
  std::int64_t size = info.geometrySize();
  if (size < 0) throw std::invalid_argument("test page does not fit a 32-bit size");
  info.setSize(static_cast<int>(size));
  return info;
}

struct PageRender::State {
  explicit State(const PageSpec& pageSpec)
      : spec(pageSpec),
        info(A4PageInfo(pageSpec)),
        lineBytes(static_cast<std::size_t>(info.bytesPerLine())),
        renderer(spec, info.getWidth(), info.getHeight()) {}

  const PageSpec spec;  // the renderer refers to it
  const iface::quoni::BitmapInfo info;
  const std::size_t lineBytes;
  const PageRenderer renderer;
  const Screen screen;
};

PageRender::PageRender(const PageSpec& pageSpec) : state_(std::make_unique<State>(pageSpec)) {}

PageRender::~PageRender() = default;

std::size_t PageRender::lines() const {
  return static_cast<std::size_t>(state_->info.getSeparations()) *
         static_cast<std::size_t>(state_->info.getHeight());
}

std::size_t PageRender::lineBytes() const { return state_->lineBytes; }

void PageRender::render(std::size_t first, std::size_t count, std::uint8_t* page) const {
  const State& state = *state_;
  thread_local std::vector<std::uint8_t> row;  // a contone row before it is packed
  if (row.size() < static_cast<std::size_t>(state.info.getWidth())) {
    row.resize(static_cast<std::size_t>(state.info.getWidth()));
  }
  const auto height = static_cast<std::size_t>(state.info.getHeight());
  const int width = state.info.getWidth(), bits = state.info.getBitsPerSample();
  for (std::size_t line = first; line < first + count; ++line) {
    std::uint8_t* out = page + line * state.lineBytes;
    if (state.spec.kind == PageKind::BLANK) {
      std::memset(out, 0, state.lineBytes);
      continue;
    }
    // Every line is written whole, so the page needs no clearing first; 8-bit rows are rendered
    // straight into their lines.
    const int s = static_cast<int>(line / height), y = static_cast<int>(line % height);
    if (bits == 8) {
      state.renderer.renderRow(s, y, out);
      continue;
    }
    state.renderer.renderRow(s, y, row.data());
    packRow(row.data(), width, bits, s, y, state.screen, out, state.lineBytes);
  }
}

void RenderPage(const PageSpec& pageSpec, void* buffer, std::size_t size) {
  iface::quoni::BitmapInfo info = A4PageInfo(pageSpec);
  if (size < static_cast<std::size_t>(info.getSize())) {
    throw std::invalid_argument("test page needs " + std::to_string(info.getSize()) +
                                " bytes, the buffer holds " + std::to_string(size));
  }
  if (pageSpec.kind == PageKind::BLANK) {
    std::memset(buffer, 0, static_cast<std::size_t>(info.getSize()));
    return;
  }
  PageRender render(pageSpec);
  render.render(0, render.lines(), static_cast<std::uint8_t*>(buffer));
}

}  // namespace kestrin::dovrel::quon::testpage
