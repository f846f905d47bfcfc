/*
 * Turns a stored bitmap stream into pieces of data that carry their offset in the decoded bitmap,
 * holding only bounded buffers. Construction splits the stream into units, and next() works
 * through them in order: startUnit prepares one, the routine for its kind hands out data, and
 * endUnit moves on. Compressed units get their input through feed, raw ones read straight into the
 * caller's buffer. All progress lives in State between calls. Callers repeat next() until it
 * returns an empty piece, since only then has finish() compared a bitmap file's checksum.
 */
#include "format/stored_stream_decoder.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "band_interleave.h"
#include "banded_stream.h"
#include "codec.h"
#include "format/band_index.h"
#include "format/file_layout.h"

namespace kestrin::dovrel::quon {

using iface::quoni::BitmapInfo;
using iface::quoni::BitmapType;

namespace {

// 128 KiB, the most that one read of compressed input takes; State::input is allocated at this
// size, so no read into it may be longer.
constexpr std::size_t kInputBytes = std::size_t{128} << 10;

// One run of the stream that decodes on its own: the whole stream of one frame (or RAW data), or
// one band's frame.
struct Unit {
  enum class Kind { RAW, FRAME, INTERLEAVED } kind = Kind::FRAME;
  // Counted from the start of the stream, not of the source; State::read adds the difference.
  std::int64_t storedOffset = 0;
  std::int64_t storedSize = 0;
  std::int64_t dataOffset = 0;  // interleaved: of its rows in separation 0
  // For an interleaved band this counts the bytes of all its separations together, as its frame
  // decodes to whole samples.
  std::int64_t dataSize = 0;
  // Empty for a whole stream, and startUnit then skips its checking pass.
  std::optional<std::uint64_t> checksum;  // of a band's frame
  std::int64_t firstRow = 0;
  std::int64_t rows = 0;
};

// Keeps the order of placed(), which becomes the order in which the bands are decoded.
std::vector<Unit> UnitsOf(const layout::BandIndex& index) {
  std::vector<Unit> units;
  for (const layout::PlacedBand& band : index.placed()) {
    const bool interleaved = band.band.form == layout::BandForm::INTERLEAVED;
    units.push_back({interleaved ? Unit::Kind::INTERLEAVED : Unit::Kind::FRAME, band.storedOffset,
                     band.band.storedSize, band.dataOffset, band.band.dataSize, band.band.checksum,
                     band.firstRow, band.rows});
  }
  return units;
}

// The stream as one run: RAW data, or one frame.
Unit WholeStream(BitmapType type, std::int64_t storedSize, std::int64_t dataSize) {
  // Both offsets stay 0 and the checksum stays empty, as the single unit begins where the stream
  // does.
  Unit unit;
  unit.kind = type == BitmapType::RAW ? Unit::Kind::RAW : Unit::Kind::FRAME;
  unit.storedSize = storedSize;
  unit.dataSize = dataSize;
  return unit;
}

}  // namespace

struct StoredStreamDecoder::State {
  State(IStreamSource& from, const BitmapInfo& description, std::int64_t streamStart,
        std::int64_t storedSize)
      : source(from),
        info(description),
        codec(CodecFor(description.getType())),
        name(from.name()),
        start(streamStart),
        stored(storedSize),
        input(kInputBytes) {}

  // Held by reference, so the source must outlive the decoder.
  IStreamSource& source;
  // A copy, which lets the constructor set the compressed size without touching the caller's
  // object.
  BitmapInfo info;
  const Codec& codec;
  const std::string name;
  const std::int64_t start;   // of the stream in the source
  const std::int64_t stored;  // the stream's length
  // Set only when a band index was found; interleaved units dereference it, and they come only
  // from such an index.
  std::optional<layout::PlaneLayout> planes;
  std::vector<Unit> units;
  std::size_t current = 0;
  bool finished = false;

  // The whole stream's checksum, taken as its bytes are first read in order (a bitmap file's).
  std::unique_ptr<layout::StreamChecksum> streamChecksum;
  std::uint64_t expectedChecksum = 0;
  // Stream bytes before this position are already in streamChecksum.
  std::int64_t checksummedTo = 0;

  // The current unit: its frame's bytes read so far, the input piece, the data it gave.
  bool started = false;
  std::unique_ptr<FrameDecoder> decoder;
  std::vector<std::uint8_t> input;
  std::size_t inputPos = 0, inputLength = 0;
  // Runs ahead of what the decoder has consumed by the unused rest of input.
  std::int64_t unitRead = 0;
  std::int64_t produced = 0;  // data bytes the unit's frame gave
  bool frameEnded = false;

  // An interleaved unit: whole samples decoded into the scratch, handed out a separation at a time.
  std::vector<std::uint8_t> scratch;
  // Bytes in the scratch, including a last sample that may still be incomplete.
  std::size_t filled = 0;
  std::int64_t blockSamples = 0;  // whole samples of the scratch being handed out
  std::int64_t blockFirst = 0;    // the first of them within the band
  int separation = 0;
  std::size_t handed = 0;  // bytes of `separation` handed out of the block

  void read(std::int64_t offset, std::uint8_t* dst, std::size_t length) {
    source.readAt(start + offset, dst, length);
    // Bytes that are read twice are counted once. A checksummed band of 300,000 bytes at offset 0
    // moves checksummedTo to 300,000 in startUnit; when feed reads it again from offset 0, the
    // positions differ and the digest stays as it is.
    if (streamChecksum && offset == checksummedTo) {
      streamChecksum->update(dst, length);
      checksummedTo += static_cast<std::int64_t>(length);
    }
  }

  [[noreturn]] void damaged(const std::string& cause) const { throw DamagedStream(name, cause); }

  DecodedPiece next(std::uint8_t* buffer, std::size_t capacity);
  void startUnit(const Unit& unit);
  void endUnit();
  void finish();
  FrameDecoder::Step feed(const Unit& unit, std::uint8_t* out, std::size_t room);
  DecodedPiece nextRaw(const Unit& unit, std::uint8_t* buffer, std::size_t capacity);
  DecodedPiece nextFrame(const Unit& unit, std::uint8_t* buffer, std::size_t capacity);
  DecodedPiece nextInterleaved(const Unit& unit, std::uint8_t* buffer, std::size_t capacity);
};

// A band's frame is checked against its checksum before any of it is decoded: one pass over its
// stored bytes, a piece at a time.
void StoredStreamDecoder::State::startUnit(const Unit& unit) {
  if (unit.checksum) {
    layout::StreamChecksum frame(0);
    for (std::int64_t done = 0; done < unit.storedSize;) {
      const auto length = static_cast<std::size_t>(
          std::min<std::int64_t>(unit.storedSize - done, static_cast<std::int64_t>(kInputBytes)));
      // The input buffer serves this pass too. Its contents are dropped below, and feed reads the
      // frame again from its first byte.
      read(unit.storedOffset + done, input.data(), length);
      frame.update(input.data(), length);
      done += static_cast<std::int64_t>(length);
    }
    if (frame.digest() != *unit.checksum) {
      damaged("band " + std::to_string(current) + " fails its checksum");
    }
  }
  if (unit.kind != Unit::Kind::RAW) {
    // One decoder serves all units; the reset clears what the unit before left in it.
    if (!decoder) decoder = codec.frameDecoder();
    decoder->reset();
  }
  if (unit.kind == Unit::Kind::INTERLEAVED) {
    const auto sample = static_cast<std::size_t>(planes->separations) *
                        static_cast<std::size_t>(planes->sampleBytes);
    // The scratch holds a whole number of samples: a piece size of 100 with samples of 12 bytes
    // would give 8 samples, 96 bytes. The minimum of one keeps it usable when a sample is larger
    // than the piece size.
    scratch.resize(std::max<std::size_t>(1, Codec::kPieceBytes / sample) * sample);
  }
  started = true;
  // Equal positions mark the input as used up, which makes the first feed read from the source.
  inputPos = inputLength = 0;
  unitRead = produced = 0;
  frameEnded = false;
  filled = 0;
  blockSamples = blockFirst = 0;
  separation = 0;
  handed = 0;
}

void StoredStreamDecoder::State::endUnit() {
  started = false;
  ++current;
}

void StoredStreamDecoder::State::finish() {
  if (streamChecksum) {
    std::vector<std::uint8_t> piece(kInputBytes);
    // Covers what no unit has read, such as a band index at the end of the stream. Each read
    // starts at checksummedTo, so read() moves it forward and the loop ends.
    while (checksummedTo < stored) {
      const auto length = static_cast<std::size_t>(
          std::min<std::int64_t>(stored - checksummedTo, static_cast<std::int64_t>(kInputBytes)));
      read(checksummedTo, piece.data(), length);
    }
    // The digest is complete only after the last byte, so pieces handed out earlier are
    // provisional until next() reports the end.
    if (streamChecksum->digest() != expectedChecksum) damaged("checksum mismatch");
  }
  finished = true;
}

// One step of the unit's frame decoder into out[0, room), reading the frame's next piece first
// when the last is used up; the frame must end exactly where its stored bytes do.
FrameDecoder::Step StoredStreamDecoder::State::feed(const Unit& unit, std::uint8_t* out,
                                                    std::size_t room) {
  // Reads only when the decoder has taken all of the last piece, as the new one overwrites the
  // buffer from its start.
  if (inputPos == inputLength && unitRead < unit.storedSize) {
    inputLength = static_cast<std::size_t>(
        std::min<std::int64_t>(unit.storedSize - unitRead, static_cast<std::int64_t>(kInputBytes)));
    read(unit.storedOffset + unitRead, input.data(), inputLength);
    unitRead += static_cast<std::int64_t>(inputLength);
    inputPos = 0;
  }
  // A frame that gave its whole band must end without more: a byte of room shows it does not.
  std::uint8_t spare = 0;
  // With all data produced, the decoder may still have to consume the end of its frame. For a unit
  // of 100 bytes with 100 produced, room is 0 and the decoder gets the spare byte: a proper frame
  // leaves it unused and reports its end.
  const bool full = room == 0;
  const FrameDecoder::Step step = decoder->step(input.data() + inputPos, inputLength - inputPos,
                                                full ? &spare : out, full ? 1 : room, name);
  if (full && step.produced > 0)
    damaged("the frame gives more than its " + std::to_string(unit.dataSize) + " bytes of data");
  inputPos += step.consumed;
  // Counts both the rest of the input buffer and the stored bytes not yet read.
  const bool inputLeft = inputPos < inputLength || unitRead < unit.storedSize;
  if (step.ended) {
    if (inputLeft) damaged("data after the end of the frame");
    frameEnded = true;
  } else if (step.consumed == 0 && step.produced == 0 && !inputLeft) {
    // A step without input may still give data the decoder held back, so only one that makes no
    // progress at all shows that the frame is cut short.
    damaged("the frame is truncated");
  } else if (step.consumed == 0 && step.produced == 0 && inputPos < inputLength) {
    // Input is left but the decoder moves neither side; without this exception the callers' loops
    // would never end.
    damaged("the frame gives more than its " + std::to_string(unit.dataSize) + " bytes of data");
  }
  return step;
}

DecodedPiece StoredStreamDecoder::State::nextRaw(const Unit& unit, std::uint8_t* buffer,
                                                 std::size_t capacity) {
  // Compared before anything is read, because the reads below go by dataSize.
  if (unit.storedSize != unit.dataSize) {
    damaged("raw stream of " + std::to_string(unit.storedSize) + " bytes, expected " +
            std::to_string(unit.dataSize));
  }
  // An empty unit gets length 0, ends at once and returns an empty piece, which next() skips.
  const auto length = static_cast<std::size_t>(
      std::min<std::int64_t>(unit.dataSize - produced, static_cast<std::int64_t>(capacity)));
  read(unit.storedOffset + produced, buffer, length);
  // Takes the offset before produced moves on, so it points at the first byte of this piece.
  const DecodedPiece piece{unit.dataOffset + produced, length};
  produced += static_cast<std::int64_t>(length);
  if (produced == unit.dataSize) endUnit();
  return piece;
}

DecodedPiece StoredStreamDecoder::State::nextFrame(const Unit& unit, std::uint8_t* buffer,
                                                   std::size_t capacity) {
  // Steps that only consume input are repeated until one gives data. With 100 bytes of data, a
  // capacity of 64 and a decoder that fills its room, the pieces are 64 and 36 bytes; another call
  // with room 0 then finds the end of the frame.
  while (!frameEnded) {
    const auto room = static_cast<std::size_t>(
        std::min<std::int64_t>(unit.dataSize - produced, static_cast<std::int64_t>(capacity)));
    const FrameDecoder::Step step = feed(unit, buffer, room);
    if (step.produced > 0) {
      const DecodedPiece piece{unit.dataOffset + produced, step.produced};
      produced += static_cast<std::int64_t>(step.produced);
      return piece;
    }
  }
  // feed prevents a surplus, so a difference here means that the frame ended early.
  if (produced != unit.dataSize) {
    damaged("the frame gives " + std::to_string(produced) + " bytes, expected " +
            std::to_string(unit.dataSize));
  }
  endUnit();
  // Empty because the last data went out in an earlier call; next() goes on to the following unit.
  return {};
}

// Hands out the scratch's block of whole samples separation after separation; decodes the next
// block when it is all handed out.
DecodedPiece StoredStreamDecoder::State::nextInterleaved(const Unit& unit, std::uint8_t* buffer,
                                                         std::size_t capacity) {
  const int separations = planes->separations, sampleBytes = planes->sampleBytes;
  const std::size_t sample =
      static_cast<std::size_t>(separations) * static_cast<std::size_t>(sampleBytes);
  for (;;) {
    if (blockSamples > 0) {
      const std::size_t bytes =
          static_cast<std::size_t>(blockSamples) * static_cast<std::size_t>(sampleBytes);
      // Counted in bytes, so a small capacity may split a sample value between two pieces; handed
      // remembers where to resume.
      const std::size_t length = std::min(capacity, bytes - handed);
      ExtractSeparation(scratch.data(), separations, sampleBytes, separation, handed, length,
                        buffer);
      // The separation's plane, the band's place in it, the block's place in the band, then the
      // bytes already handed out. For separation 1, planes of 1000 bytes, dataOffset 200,
      // blockFirst 50, 2-byte samples and handed 10, this is 1000 + 200 + 100 + 10 = 1310.
      const DecodedPiece piece{separation * planes->planeBytes() + unit.dataOffset +
                                   blockFirst * sampleBytes + static_cast<std::int64_t>(handed),
                               length};
      handed += length;
      if (handed == bytes) {
        handed = 0;
        if (++separation == separations) {
          const std::size_t used = static_cast<std::size_t>(blockSamples) * sample;
          // The start of an incomplete sample moves to the front, where the next step completes
          // it. With 20 bytes filled and samples of 6, three samples use 18 and 2 bytes stay.
          std::memmove(scratch.data(), scratch.data() + used, filled - used);
          filled -= used;
          blockFirst += blockSamples;
          blockSamples = 0;
          separation = 0;
        }
      }
      return piece;
    }
    // Tested only after the block is handed out, as the step that ends the frame may also have
    // filled the scratch.
    if (frameEnded) break;
    // Whole samples handed out plus the incomplete one: blockFirst 3, samples of 6 bytes and 2
    // filled give 20.
    const std::int64_t decoded =
        blockFirst * static_cast<std::int64_t>(sample) + static_cast<std::int64_t>(filled);
    // Less than one sample is filled here, so the scratch always has space. Room 0 therefore means
    // that the unit's data is complete, which is how feed understands it.
    const auto room = static_cast<std::size_t>(std::min<std::int64_t>(
        unit.dataSize - decoded, static_cast<std::int64_t>(scratch.size() - filled)));
    const FrameDecoder::Step step = feed(unit, scratch.data() + filled, room);
    filled += step.produced;
    // May be 0 after a short step; the loop then decodes more before handing anything out.
    blockSamples = static_cast<std::int64_t>(filled / sample);
  }
  const std::int64_t decoded =
      blockFirst * static_cast<std::int64_t>(sample) + static_cast<std::int64_t>(filled);
  if (decoded != unit.dataSize) {
    damaged("the frame of an interleaved band gives " + std::to_string(decoded) +
            " bytes, expected " + std::to_string(unit.dataSize));
  }
  endUnit();
  return {};
}

DecodedPiece StoredStreamDecoder::State::next(std::uint8_t* buffer, std::size_t capacity) {
  // With no room every piece would be empty, and an empty piece is the sign for the end.
  if (capacity == 0) throw std::invalid_argument("StoredStreamDecoder::next needs room");
  while (!finished) {
    // Tested before units is indexed; the stream's checksum is settled here, after the last unit.
    if (current == units.size()) {
      finish();
      break;
    }
    const Unit& unit = units[current];
    if (!started) startUnit(unit);
    DecodedPiece piece;
    switch (unit.kind) {
      case Unit::Kind::RAW:
        piece = nextRaw(unit, buffer, capacity);
        break;
      case Unit::Kind::FRAME:
        piece = nextFrame(unit, buffer, capacity);
        break;
      case Unit::Kind::INTERLEAVED:
        piece = nextInterleaved(unit, buffer, capacity);
        break;
    }
    // An empty piece from a unit only says that the unit is over, so the loop carries on with the
    // next.
    if (piece.length > 0) return piece;
  }
  // Further calls return this same end piece, since finished stays set.
  return {info.getSize(), 0};
}

// Takes the whole source as the stream, from offset 0. There is no header here to supply a
// checksum, so streamChecksum stays null and finish() compares nothing.
StoredStreamDecoder::StoredStreamDecoder(IStreamSource& stream, const BitmapInfo& info)
    : state_(std::make_unique<State>(stream, info, 0, stream.size())) {
  State& state = *state_;
  // The size field is an int, so a longer stream is recorded as INT32_MAX.
  state.info.setSizeCompressed(static_cast<int>(std::min<std::int64_t>(state.stored, INT32_MAX)));
  if (info.getSize() < 0) throw std::invalid_argument(state.name + ": negative data size");
  std::optional<layout::BandIndex> index;
  // Above INT32_MAX the compressed size in info is clamped and no longer the real one, so no index
  // is looked for and the stream is taken as one frame.
  if (info.getType() != BitmapType::RAW && state.stored <= INT32_MAX) {
    index =
        FindBandIndex([&state](std::int64_t offset, void* dst,
                               std::size_t length) { state.source.readAt(offset, dst, length); },
                      state.codec, state.info);
  }
  if (index) {
    state.planes = index->layout;
    state.units = UnitsOf(*index);
  } else {
    state.units = {WholeStream(info.getType(), state.stored, info.getSize())};
  }
}

StoredStreamDecoder::StoredStreamDecoder(std::unique_ptr<State> state) : state_(std::move(state)) {}

StoredStreamDecoder StoredStreamDecoder::OfBitmapFile(IStreamSource& file) {
  const std::string name = file.name();
  // Tested first, so that the read of the header block stays within the file.
  if (file.size() < static_cast<std::int64_t>(layout::kHeaderSize)) {
    throw std::runtime_error(name + ": truncated: " + std::to_string(file.size()) +
                             " bytes, shorter than its header");
  }
  layout::HeaderBlock block{};
  file.readAt(0, block.data(), block.size());
  const layout::DecodedHeader decoded = layout::DecodeHeader(block.data(), block.size());
  if (!decoded.header) throw std::runtime_error(name + ": " + layout::ToString(decoded.error));
  const layout::FileHeader& header = *decoded.header;
  if (!header.isComplete()) throw std::runtime_error(name + ": the file was never completed");
  // Must match exactly, so a cut file and one with extra bytes are both refused: a data offset of
  // 4096 and 1000 stored bytes require 5096.
  if (file.size() != header.dataOffset + header.storedSize) {
    throw std::runtime_error(name + ": file of " + std::to_string(file.size()) +
                             " bytes, its header describes " +
                             std::to_string(header.dataOffset + header.storedSize));
  }
  BitmapInfo info;
  info.setBitmapId(header.bitmapId);
  header.fill(info);
  auto state = std::make_unique<State>(file, info, header.dataOffset, header.storedSize);
  // Type and size seed the digest, which ties the stored checksum to these header fields as well
  // as to the bytes.
  state->streamChecksum =
      std::make_unique<layout::StreamChecksum>(layout::StreamSeed(header.type, header.size));
  state->expectedChecksum = header.dataChecksum;
  if (header.isBanded()) {
    std::vector<std::uint8_t> bytes(header.bandIndexSize);
    // The index is the last part of the stored stream: with data offset 4096, 1000 stored bytes
    // and an index of 100, it starts at 4996. Reading it directly leaves the stream checksum
    // untouched until State::read reaches these bytes in order.
    file.readAt(header.dataOffset + header.storedSize - header.bandIndexSize, bytes.data(),
                bytes.size());
    const layout::BandIndex index = CheckedBandIndex(bytes.data(), state->codec, header, name);
    state->planes = index.layout;
    state->units = UnitsOf(index);
  } else {
    state->units = {WholeStream(header.type, header.storedSize, header.size)};
  }
  return StoredStreamDecoder(std::move(state));
}

// Defaulted here, where State is a complete type, as unique_ptr needs that to delete it. A decoder
// that was moved from has no state and may only be assigned to or destroyed.
StoredStreamDecoder::StoredStreamDecoder(StoredStreamDecoder&&) noexcept = default;
StoredStreamDecoder& StoredStreamDecoder::operator=(StoredStreamDecoder&&) noexcept = default;
StoredStreamDecoder::~StoredStreamDecoder() = default;

// The reference points into the heap-allocated State, so it stays valid when the decoder is moved.
const BitmapInfo& StoredStreamDecoder::info() const { return state_->info; }

DecodedPiece StoredStreamDecoder::next(std::uint8_t* buffer, std::size_t capacity) {
  return state_->next(buffer, capacity);
}

// out needs room for info.getSize() bytes. It may be partly written when an exception reports
// damage.
void DecodeStoredStream(IStreamSource& stream, const BitmapInfo& info, std::uint8_t* out) {
  StoredStreamDecoder decoder(stream, info);
  // Pieces go straight into their place: a piece never reaches beyond the data size.
  const auto size = static_cast<std::size_t>(info.getSize());
  // At least one byte even for empty data, because next() refuses a capacity of 0.
  std::vector<std::uint8_t> piece(
      std::min<std::size_t>(std::max<std::size_t>(size, 1), kInputBytes));
  // Runs up to the empty piece, which also carries out the checks at the end of the last frame.
  for (DecodedPiece decoded = decoder.next(piece.data(), piece.size()); decoded.length > 0;
       decoded = decoder.next(piece.data(), piece.size())) {
    // Placed by offset, since the pieces of interleaved bands jump from plane to plane and do not
    // arrive in ascending order.
    std::memcpy(out + decoded.offset, piece.data(), decoded.length);
  }
}

}  // namespace kestrin::dovrel::quon
