// Stores and loads of an A4 600 dpi page through the storage and format services, side by side
// with the bare codec on the same bytes in memory, memcpy of the page, and the plain-file
// baseline (compress into a buffer and pwrite it; pread it and decompress).
//
// Arguments of every benchmark: page (0 contone CMYK 8 bit, 1 halftoned 1 bit, 2 blank, the
// synthetic pages of quon_testpage; 3 text in a rich black of all four inks, 4 the same text in
// black ink alone, pages 1 and 2 of bench/jobs/text.ps as Ghostscript renders them) and type (0
// RAW, 1 ZSTD, 2 LZ4). Files go to $QUON_BENCH_DIR (default /tmp), synced only by the durable
// pair: BM_WriteBitmapDurable (a store that syncs, as a server does by default: fsync of the
// file, rename, fsync of the directory) against BM_PlainFileWriteDurable (compress, pwrite a new
// file, fsync, rename over the previous one, fsync the directory). The text pages are also set
// against the bare codec on their pixels interleaved (what zstd -1 of Ghostscript's PAM does),
// and the banded pages' stores with the probe against the same store that never interleaves a
// row group (BM_WriteBitmapPolicy: the probe's cost);
// their counter `interleaved` is the stored size over that of the bare codec on the interleaved
// pixels.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <lz4frame.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "format/bitmap_file_format.h"
#include "format/codec_params.h"
#include "format/i_bitmap_format.h"
#include "format/test_page.h"
#include "storage/directory_bitmap_storage.h"

namespace {

using kestrin::dovrel::quon::BitmapFileFormat;
using kestrin::dovrel::quon::DirectoryBitmapStorage;
using kestrin::dovrel::quon::IBitmapFormat;
using kestrin::dovrel::quon::StorageOptions;
using kestrin::iface::quoni::BitmapInfo;
using kestrin::iface::quoni::BitmapType;
namespace codec = kestrin::dovrel::quon::codec;
namespace testpage = kestrin::dovrel::quon::testpage;

// A buffer whose pages are touched once, so no benchmark pays for first-touch faults.
std::vector<std::uint8_t> WarmBuffer(std::size_t size) {
  return std::vector<std::uint8_t>(size, 1);
}

struct Page {
  BitmapInfo info;
  std::vector<std::uint8_t> data;         // planar, as the store takes it
  std::vector<std::uint8_t> interleaved;  // the samples of a pixel side by side (text pages)
};

constexpr int kRichBlackText = 3;
constexpr int kBlackText = 4;

const std::string& BenchDirectory();

// A page of bench/jobs/text.ps at 600 dpi, as Ghostscript's pamcmyk32 renders it.
Page RenderTextPage(int number) {
  const std::string pam = BenchDirectory() + "/text-" + std::to_string(number) + ".pam";
  const std::string command =
      "gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pamcmyk32 -r600 -dFirstPage=" +
      std::to_string(number) + " -dLastPage=" + std::to_string(number) + " -o '" + pam +
      "' '" QUON_BENCH_TEXT_JOB "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot run: " + command);
  std::ifstream in(pam, std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t start = file.find("ENDHDR\n") + 7;
  std::istringstream header(file.substr(0, start));
  int width = 0, height = 0;
  for (std::string word; header >> word;) {
    if (word == "WIDTH") header >> width;
    if (word == "HEIGHT") header >> height;
  }
  Page page;
  page.info.setBitmapId(1);
  page.info.setWidth(width);
  page.info.setHeight(height);
  page.info.setSeparations(4);
  page.info.setBitsPerSample(8);
  page.info.setResolution(600);
  page.info.setSize(width * height * 4);
  page.interleaved.assign(file.begin() + static_cast<std::ptrdiff_t>(start), file.end());
  if (page.interleaved.size() != static_cast<std::size_t>(page.info.getSize())) {
    throw std::runtime_error(pam + " is no CMYK page of " + std::to_string(width) + "x" +
                             std::to_string(height));
  }
  const std::size_t plane = page.interleaved.size() / 4;
  page.data.resize(page.interleaved.size());
  for (std::size_t i = 0; i < plane; ++i) {
    for (std::size_t s = 0; s < 4; ++s) page.data[s * plane + i] = page.interleaved[4 * i + s];
  }
  return page;
}

const Page& GetPage(int kind) {
  static std::map<int, Page> pages;
  auto it = pages.find(kind);
  if (it != pages.end()) return it->second;
  if (kind == kRichBlackText || kind == kBlackText) {
    return pages.emplace(kind, RenderTextPage(kind - 2)).first->second;
  }
  testpage::PageSpec pageSpec;
  pageSpec.kind = static_cast<testpage::PageKind>(kind);
  Page page{testpage::A4PageInfo(pageSpec), {}, {}};
  page.info.setBitmapId(1);
  page.data.resize(static_cast<std::size_t>(page.info.getSize()));
  testpage::RenderPage(pageSpec, page.data.data(), page.data.size());
  return pages.emplace(kind, std::move(page)).first->second;
}

// The parent of everything the benchmarks write, created on first use. It must be the only place
// they write to, because main removes just this tree at the end.
const std::string& BenchDirectory() {
  static const std::string directory = [] {
    const char* base = std::getenv("QUON_BENCH_DIR");
    std::string dir =
        std::string(base ? base : "/tmp") + "/quon-store-bench-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    return dir;
  }();
  return directory;
}

// The store without syncing, opened on first use and shared by BM_WriteBitmap and BM_ReadBitmap,
// which keep apart by using bitmap ids 1 and 2.
DirectoryBitmapStorage& Storage() {
  static auto storage =
      DirectoryBitmapStorage::Open(BenchDirectory() + "/store", StorageOptions{false});
  return *storage;
}

// The syncing store has its own directory, so its bitmap 1 is a different file from bitmap 1 of
// Storage().
DirectoryBitmapStorage& DurableStorage() {
  static auto storage =
      DirectoryBitmapStorage::Open(BenchDirectory() + "/durable-store", StorageOptions{true});
  return *storage;
}

// Used for both the bound and the compression, so that the buffer size is computed for the very
// settings that fill it. Linked blocks may refer back to data of the block before, and the content
// size is written into the frame header.
LZ4F_preferences_t Lz4Preferences(std::size_t size) {
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.blockSizeID = LZ4F_max1MB;
  prefs.frameInfo.blockMode = LZ4F_blockLinked;
  prefs.frameInfo.contentSize = size;
  prefs.compressionLevel = codec::kLz4Level;
  prefs.autoFlush = 1;
  return prefs;
}

// The bare codec, one shot in memory, with the parameters the format uses.
std::size_t BareCompress(BitmapType type, const std::vector<std::uint8_t>& src,
                         std::vector<std::uint8_t>& dst) {
  // dst must already have the size that Bound gives for this type and source. It is not resized
  // here; the return value tells how many of its bytes are used.
  switch (type) {
    case BitmapType::RAW:
      std::memcpy(dst.data(), src.data(), src.size());
      return src.size();
    case BitmapType::ZSTD: {
      // The context is kept between calls, so its allocation is not paid in every iteration. It
      // carries state during a call, so two threads must not use it at once.
      static ZSTD_CCtx* cctx = ZSTD_createCCtx();
      return ZSTD_compressCCtx(cctx, dst.data(), dst.size(), src.data(), src.size(),
                               codec::kZstdLevel);
    }
    case BitmapType::LZ4: {
      auto prefs = Lz4Preferences(src.size());
      return LZ4F_compressFrame(dst.data(), dst.size(), src.data(), src.size(), &prefs);
    }
  }
  return 0;
}

// dst must have exactly the size of the original page: for the two codecs its size is also the
// expected result, and any other decoded length throws.
void BareDecompress(BitmapType type, const std::uint8_t* src, std::size_t srcSize,
                    std::vector<std::uint8_t>& dst) {
  switch (type) {
    case BitmapType::RAW:
      std::memcpy(dst.data(), src, srcSize);
      return;
    case BitmapType::ZSTD: {
      static ZSTD_DCtx* dctx = ZSTD_createDCtx();
      // On failure zstd returns an error code, which is a very large size_t, so this one
      // comparison catches both corrupt data and a wrong length.
      if (ZSTD_decompressDCtx(dctx, dst.data(), dst.size(), src, srcSize) != dst.size()) {
        throw std::runtime_error("zstd decode");
      }
      return;
    }
    case BitmapType::LZ4: {
      static LZ4F_dctx* dctx = [] {
        LZ4F_dctx* d = nullptr;
        LZ4F_createDecompressionContext(&d, LZ4F_VERSION);
        return d;
      }();
      // Brings the reused context back to the start of a frame, even if an earlier decode stopped
      // halfway with an error.
      LZ4F_resetDecompressionContext(dctx);
      // Both values go in as the room and the input available, and come back as the bytes written
      // and consumed.
      std::size_t out = dst.size(), in = srcSize;
      LZ4F_decompressOptions_t options{};
      // Promises that the output already decoded stays in place, which lets the decoder refer to
      // it there instead of keeping its own copy for the linked blocks.
      options.stableDst = 1;
      // Zero means that the frame is complete. Error codes and a frame that wants more input are
      // both nonzero, and the check of out rejects a complete frame of another length.
      if (LZ4F_decompress(dctx, dst.data(), &out, src, &in, &options) != 0 || out != dst.size()) {
        throw std::runtime_error("lz4 decode");
      }
      return;
    }
  }
}

// The largest output BareCompress can need for a source of this size. Incompressible data can grow
// slightly under ZSTD and LZ4, so the page size alone would not do; RAW needs exactly the page
// size.
std::size_t Bound(BitmapType type, std::size_t size) {
  if (type == BitmapType::ZSTD) return ZSTD_compressBound(size);
  auto prefs = Lz4Preferences(size);
  return type == BitmapType::LZ4 ? LZ4F_compressFrameBound(size, &prefs) : size;
}

BitmapType TypeOf(const benchmark::State& state) { return static_cast<BitmapType>(state.range(1)); }

// The bare codec's stream of a text page's pixels interleaved, once per page and type.
std::size_t InterleavedBareSize(const Page& page, BitmapType type) {
  static std::map<std::pair<const Page*, BitmapType>, std::size_t> sizes;
  auto it = sizes.find({&page, type});
  if (it != sizes.end()) return it->second;
  std::vector<std::uint8_t> out(Bound(type, page.interleaved.size()));
  return sizes[{&page, type}] = BareCompress(type, page.interleaved, out);
}

// Throughput counts the uncompressed page bytes for every type, which keeps the rates of RAW, ZSTD
// and LZ4 comparable. The ratio is page size over stored size: 100 MB stored in 25 MB gives 4, and
// RAW in the bare codec gives 1.
void Report(benchmark::State& state, std::size_t size, std::size_t stored) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["ratio"] = static_cast<double>(size) / static_cast<double>(stored);
}

// A store of a page, with what a text page stores against the bare codec on its pixels
// interleaved.
void ReportStore(benchmark::State& state, const Page& page, std::size_t stored) {
  Report(state, page.data.size(), stored);
  if (!page.interleaved.empty()) {
    state.counters["interleaved"] =
        static_cast<double>(stored) / static_cast<double>(InterleavedBareSize(page, TypeOf(state)));
  }
}

void WriteBitmap(benchmark::State& state, IBitmapFormat& format) {
  const Page& page = GetPage(static_cast<int>(state.range(0)));
  BitmapInfo info = page.info;
  info.setType(TypeOf(state));
  for (auto _ : state) {
    auto file = Storage().openBitmapFile(1, true, true);
    format.writeBitmap(file, info, page.data.data());
    file->closeFile();
  }
  ReportStore(state, page, static_cast<std::size_t>(info.getSizeCompressed()));
}

void BM_WriteBitmap(benchmark::State& state) {
  WriteBitmap(state, *IBitmapFormat::GetFormat(TypeOf(state)));
}

// The store of the server's format with the row groups that a policy (argument 3: 0 PROBED, the
// server's; 1 NEVER: every band planar, no probe) interleaves. The two policies of a page and
// type run one after the other, so that the probe's cost is measured under the same load.
void BM_WriteBitmapPolicy(benchmark::State& state) {
  const auto policy =
      state.range(2) == 0 ? codec::InterleavePolicy::PROBED : codec::InterleavePolicy::NEVER;
  BitmapFileFormat format(TypeOf(state), BitmapFileFormat::Banding{
                                             codec::kBandBytes, codec::kParallelBandsFrom, policy});
  WriteBitmap(state, format);
}

// The same steps as BM_WriteBitmap on the syncing store, so the difference between the two results
// is the price of durability.
void BM_WriteBitmapDurable(benchmark::State& state) {
  const Page& page = GetPage(static_cast<int>(state.range(0)));
  BitmapInfo info = page.info;
  info.setType(TypeOf(state));
  auto format = IBitmapFormat::GetFormat(info.getType());
  for (auto _ : state) {
    auto file = DurableStorage().openBitmapFile(1, true, true);
    format->writeBitmap(file, info, page.data.data());
    file->closeFile();
  }
  Report(state, page.data.size(), static_cast<std::size_t>(info.getSizeCompressed()));
}

// Stores the page once under id 2, untimed, then times opening, loading and closing it.
void BM_ReadBitmap(benchmark::State& state) {
  const Page& page = GetPage(static_cast<int>(state.range(0)));
  BitmapInfo info = page.info;
  info.setType(TypeOf(state));
  auto format = IBitmapFormat::GetFormat(info.getType());
  {
    auto file = Storage().openBitmapFile(2, true, true);
    format->writeBitmap(file, info, page.data.data());
    file->closeFile();
  }
  auto block = WarmBuffer(page.data.size());
  for (auto _ : state) {
    auto file = Storage().openBitmapFile(2, true, false);
    format->readBitmap(file, info, block.data());
    file->closeFile();
  }
  // The comparison stays outside the loop, so it costs no measured time; it checks what the last
  // iteration loaded.
  if (block != page.data) state.SkipWithError("readBitmap loaded other bytes");
  Report(state, page.data.size(), static_cast<std::size_t>(info.getSizeCompressed()));
}

// Compression alone, with no file involved. The output buffer is allocated once, before the loop,
// at its worst-case size.
void BM_CodecCompress(benchmark::State& state) {
  const Page& page = GetPage(static_cast<int>(state.range(0)));
  auto dst = WarmBuffer(Bound(TypeOf(state), page.data.size()));
  std::size_t stored = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(stored = BareCompress(TypeOf(state), page.data, dst));
  Report(state, page.data.size(), stored);
}

// The bare codec, one shot, on a text page's pixels interleaved: what zstd -1 (or lz4) of
// Ghostscript's PAM stores and decodes.
void BM_CodecCompressInterleaved(benchmark::State& state) {
  const Page& page = GetPage(static_cast<int>(state.range(0)));
  auto dst = WarmBuffer(Bound(TypeOf(state), page.interleaved.size()));
  std::size_t stored = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(stored = BareCompress(TypeOf(state), page.interleaved, dst));
  Report(state, page.interleaved.size(), stored);
}

void BM_CodecDecompressInterleaved(benchmark::State& state) {
  const Page& page = GetPage(static_cast<int>(state.range(0)));
  std::vector<std::uint8_t> stored(Bound(TypeOf(state), page.interleaved.size()));
  stored.resize(BareCompress(TypeOf(state), page.interleaved, stored));
  auto dst = WarmBuffer(page.interleaved.size());
  for (auto _ : state) {
    BareDecompress(TypeOf(state), stored.data(), stored.size(), dst);
    benchmark::ClobberMemory();
  }
  Report(state, page.interleaved.size(), stored.size());
}

void BM_CodecDecompress(benchmark::State& state) {
  const Page& page = GetPage(static_cast<int>(state.range(0)));
  std::vector<std::uint8_t> stored(Bound(TypeOf(state), page.data.size()));
  // The vector starts at the worst-case size, and the compression runs before the resize because
  // it is its argument. The vector then shrinks to the bytes really produced, so stored.size() is
  // the compressed size from here on.
  stored.resize(BareCompress(TypeOf(state), page.data, stored));
  auto dst = WarmBuffer(page.data.size());
  for (auto _ : state) {
    BareDecompress(TypeOf(state), stored.data(), stored.size(), dst);
    // Makes the compiler treat the decoded bytes as read, so that the writes to dst cannot be
    // dropped.
    benchmark::ClobberMemory();
  }
  Report(state, page.data.size(), stored.size());
}

void BM_Memcpy(benchmark::State& state) {
  const Page& page = GetPage(static_cast<int>(state.range(0)));
  auto dst = WarmBuffer(page.data.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), page.data.data(), page.data.size());
    benchmark::ClobberMemory();
  }
  Report(state, page.data.size(), page.data.size());
}

// pwrite may take fewer bytes than asked, so the loop continues where it stopped: after 4 of 10
// bytes, the next call writes 6 bytes at offset 4. A return of 0 also throws, as it would
// otherwise repeat for ever.
void WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) throw std::runtime_error("pwrite");
    done += static_cast<std::size_t>(n);
  }
}

// The counterpart of WriteAll. Here a return of 0 means that the file ended before size bytes were
// read, so a file that is too short throws instead of leaving the rest of the buffer unset.
void ReadAll(int fd, std::uint8_t* data, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    ssize_t n = ::pread(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) throw std::runtime_error("pread");
    done += static_cast<std::size_t>(n);
  }
}

// What a user would do without the store: compress into a buffer, write a file with pwrite.
void BM_PlainFileWrite(benchmark::State& state) {
  const Page& page = GetPage(static_cast<int>(state.range(0)));
  auto buffer = WarmBuffer(Bound(TypeOf(state), page.data.size()));
  std::string path = BenchDirectory() + "/plain";
  std::size_t stored = 0;
  for (auto _ : state) {
    // A new file each time: truncating the old one would make ext4 write it out first.
    ::unlink(path.c_str());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + path);
    // RAW is written straight from the page, without a copy into the buffer that the other types
    // need.
    if (TypeOf(state) == BitmapType::RAW) {
      WriteAll(fd, page.data.data(), stored = page.data.size());
    } else {
      stored = BareCompress(TypeOf(state), page.data, buffer);
      WriteAll(fd, buffer.data(), stored);
    }
    ::close(fd);
  }
  Report(state, page.data.size(), stored);
}

// Syncing a file secures its contents but not necessarily its name. The rename is an entry in the
// directory, so the directory must be synced too.
void SyncDirectory(const std::string& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) throw std::runtime_error("cannot sync " + directory);
  ::close(fd);
}

// A durable file the careful way: a new file, synced, renamed over the previous version, the
// directory synced (the rename removes the previous version, as the store's commit does).
void BM_PlainFileWriteDurable(benchmark::State& state) {
  const Page& page = GetPage(static_cast<int>(state.range(0)));
  auto buffer = WarmBuffer(Bound(TypeOf(state), page.data.size()));
  const std::string directory = BenchDirectory() + "/durable-plain";
  std::filesystem::create_directories(directory);
  const std::string path = directory + "/plain", temporary = path + ".tmp";
  std::size_t stored = 0;
  for (auto _ : state) {
    // O_EXCL insists on a new file. This works in each iteration because the rename at the end of
    // the previous one took the temporary name away.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + temporary);
    if (TypeOf(state) == BitmapType::RAW) {
      WriteAll(fd, page.data.data(), stored = page.data.size());
    } else {
      stored = BareCompress(TypeOf(state), page.data, buffer);
      WriteAll(fd, buffer.data(), stored);
    }
    // Must come before the rename: otherwise a crash could leave the final name pointing at a file
    // whose contents never reached the disk.
    if (::fsync(fd) != 0) throw std::runtime_error("cannot sync " + temporary);
    ::close(fd);
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
      throw std::runtime_error("cannot rename " + temporary);
    }
    SyncDirectory(directory);
  }
  Report(state, page.data.size(), stored);
}

// ... and pread the file into a buffer and decompress it.
void BM_PlainFileRead(benchmark::State& state) {
  const Page& page = GetPage(static_cast<int>(state.range(0)));
  std::vector<std::uint8_t> stored(Bound(TypeOf(state), page.data.size()));
  stored.resize(BareCompress(TypeOf(state), page.data, stored));
  std::string path = BenchDirectory() + "/plain-read";
  int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  WriteAll(out, stored.data(), stored.size());
  ::close(out);
  // Has exactly the length of the file, since ReadAll reads as many bytes as it is told and throws
  // if there are fewer.
  auto buffer = WarmBuffer(stored.size());
  auto dst = WarmBuffer(page.data.size());
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A RAW file is the page itself, so it is read directly into the destination and needs no
    // second step.
    if (TypeOf(state) == BitmapType::RAW) {
      ReadAll(fd, dst.data(), dst.size());
    } else {
      ReadAll(fd, buffer.data(), buffer.size());
      BareDecompress(TypeOf(state), buffer.data(), buffer.size(), dst);
    }
    ::close(fd);
    benchmark::ClobberMemory();
  }
  Report(state, page.data.size(), stored.size());
}

// Registers all nine pairs of page and type. Real time is used because time spent waiting for the
// file system does not show up as CPU time.
void PageAndType(benchmark::internal::Benchmark* b) {
  b->ArgNames({"page", "type"})->Unit(benchmark::kMillisecond)->UseRealTime();
  for (int page : {0, 1, 2}) {
    for (int type : {0, 1, 2}) b->Args({page, type});
  }
}

// The text pages with the compressed types, and the synthetic pages that band.
void TextPageAndType(benchmark::internal::Benchmark* b) {
  b->ArgNames({"page", "type"})->Unit(benchmark::kMillisecond)->UseRealTime();
  for (int page : {kRichBlackText, kBlackText}) {
    for (int type : {1, 2}) b->Args({page, type});
  }
}
void BandedPageTypeAndPolicy(benchmark::internal::Benchmark* b) {
  b->ArgNames({"page", "type", "policy"})->Unit(benchmark::kMillisecond)->UseRealTime();
  for (int page : {kRichBlackText, kBlackText, 0, 1}) {
    for (int type : {1, 2}) {
      for (int policy : {0, 1}) b->Args({page, type, policy});
    }
  }
}

BENCHMARK(BM_WriteBitmap)->Apply(PageAndType)->Apply(TextPageAndType);
BENCHMARK(BM_WriteBitmapPolicy)->Apply(BandedPageTypeAndPolicy);
BENCHMARK(BM_CodecCompressInterleaved)->Apply(TextPageAndType);
BENCHMARK(BM_CodecDecompressInterleaved)->Apply(TextPageAndType);
BENCHMARK(BM_CodecCompress)->Apply(PageAndType);
BENCHMARK(BM_PlainFileWrite)->Apply(PageAndType);
void ContonePageTypes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"page", "type"})->Unit(benchmark::kMillisecond)->UseRealTime();
  for (int type : {0, 1, 2}) b->Args({0, type});
}
BENCHMARK(BM_WriteBitmapDurable)->Apply(ContonePageTypes);
BENCHMARK(BM_PlainFileWriteDurable)->Apply(ContonePageTypes);
BENCHMARK(BM_ReadBitmap)->Apply(PageAndType)->Apply(TextPageAndType);
BENCHMARK(BM_CodecDecompress)->Apply(PageAndType);
BENCHMARK(BM_PlainFileRead)->Apply(PageAndType);
BENCHMARK(BM_Memcpy)
    ->ArgNames({"page", "type"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({2, 0});

}  // namespace

// A main of its own, in place of the library's, because the directory has to be removed once all
// benchmarks are done. Wrong arguments return before any benchmark has created it.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(BenchDirectory());
  return 0;
}
