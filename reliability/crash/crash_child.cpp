// The owner program of the crash test: it starts a server on the store of its settings (from the
// environment) with the owner library, then stores bitmaps for ever until it is killed: it
// creates bitmaps (written through shared memory, or as files with thumbnails), makes them
// persistent, and updates the bitmaps it is given. After each store has completed (its close
// returned and it is persistent) it appends "stored <id> <generation>" to the journal.
//
// usage: quon_reliability_crash_child JOURNAL CYCLE [ID...]
//   CYCLE makes the generations of this run unique (CYCLE * 1000000 + n); the IDs may be updated.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "quon/unit_owner.h"
#include "quoni/i_quon.h"
#include "settings/settings.h"
#include "support/page_content.h"
#include "support/stream_codec.h"
#include "tolmi/embedded_admin_server.h"

namespace {

using kestrin::iface::quoni::BitmapData;
using kestrin::iface::quoni::BitmapInfo;
using kestrin::iface::quoni::BitmapType;
using kestrin::iface::quoni::FileInfo;
using kestrin::iface::quoni::IBitmap;
using kestrin::iface::quoni::IQuon;
using kestrin::iface::quoni::OpenMode;

constexpr BitmapType kTypes[] = {BitmapType::ZSTD, BitmapType::LZ4, BitmapType::RAW};

[[noreturn]] void Fail(const std::string& what) {
  std::cerr << "crash child: " << what << "\n";
  std::exit(3);
}

// The journal the parent reads after the kill: lines appended with O_APPEND, unsynced (a kill
// loses nothing the kernel has). One thread.
class Journal {
 public:
  explicit Journal(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ < 0) Fail("cannot open the journal " + path);
  }
  ~Journal() { ::close(fd_); }
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  // One write per line: a kill leaves whole lines only.
  void note(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      Fail("cannot write the journal");
    }
  }

 private:
  int fd_;
};

void WriteFile(const FileInfo& file, BitmapType type, const std::vector<std::uint8_t>& page) {
  std::vector<std::uint8_t> stream =
      kestrin::reliability::EncodeStream(type, page.data(), page.size());
  const int fd = ::open(file.getFileName().c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) Fail("cannot open " + file.getFileName());
  if (::pwrite(fd, stream.data(), stream.size(), file.getBitmapOffset()) !=
      static_cast<ssize_t>(stream.size())) {
    Fail("cannot write " + file.getFileName());
  }
  ::close(fd);
}

// Stores bitmaps for ever: new ones (through shared memory, or as files with a thumbnail) made
// persistent, and updates of the given ones; each completed store goes to the journal. One
// thread.
class Writer {
 public:
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  Writer(IQuon& quon, const kestrin::dovrel::quon::SharedMemoryView& view, Journal& journal,
         std::uint32_t cycle)
      : quon_(quon),
        view_(view),
        journal_(journal),
        random_(cycle),
        generation_(cycle * 1000000u) {}

  void create() {
    BitmapInfo info;
    const BitmapType type = kTypes[random_() % 3];
    info.setType(type);
    info.setSize(static_cast<int>(16 * 1024 + (random_() % 8) * 16 * 1024));
    int id = 0;
    std::string unit;
    std::shared_ptr<IBitmap> handle = quon_.createBitmap(info, id, unit);
    const std::uint32_t generation = ++generation_;
    std::vector<std::uint8_t> page =
        kestrin::reliability::MakePage(static_cast<std::size_t>(info.getSize()), id, generation);
    if (random_() % 2 == 0) {
      BitmapData data = handle->open(OpenMode::WRITE);
      std::copy(page.begin(), page.end(), address(data));
      handle->close();
    } else {
      WriteFile(handle->openFile(OpenMode::WRITE), type, page);
      kestrin::iface::quoni::ThumbnailInfo thumbnail;
      thumbnail.setNumber(handle->createThumbnail());
      thumbnail.setWidth(8);
      thumbnail.setHeight(8);
      thumbnail.setPixels(kestrin::reliability::MakePage(64, id, generation));
      handle->closeThumbnail(thumbnail);
      handle->close();
    }
    kestrin::iface::tolmi::EmbeddedAdminServer::Instance()->persist(unit, {id});
    journal_.note("stored " + std::to_string(id) + " " + std::to_string(generation));
    ids_.push_back(id);
  }

  void update(int id) {
    std::shared_ptr<IBitmap> handle = quon_.attach(id, "");
    if (!handle) Fail("bitmap " + std::to_string(id) + " cannot be attached");
    BitmapData data = handle->open(OpenMode::UPDATE);
    const std::uint32_t generation = ++generation_;
    kestrin::reliability::FillPage(address(data), static_cast<std::size_t>(data.getSize()), id,
                                   generation);
    handle->close();
    journal_.note("stored " + std::to_string(id) + " " + std::to_string(generation));
  }

  void run(std::vector<int> ids) {
    ids_ = std::move(ids);
    for (;;) {
      if (!ids_.empty() && random_() % 4 == 0) {
        update(ids_[random_() % ids_.size()]);
      } else {
        create();
      }
    }
  }

 private:
  std::uint8_t* address(const BitmapData& data) {
    return static_cast<std::uint8_t*>(view_.address(data.getOffset(), data.getSize()));
  }

  IQuon& quon_;
  const kestrin::dovrel::quon::SharedMemoryView& view_;
  Journal& journal_;
  std::mt19937 random_;
  std::uint32_t generation_;
  std::vector<int> ids_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: quon_reliability_crash_child JOURNAL CYCLE [ID...]\n";
    return 2;
  }
  try {
    kestrin::dovrel::quon::InstallSettings(kestrin::dovrel::quon::Settings::FromEnvironment());
    Journal journal(argv[1]);
    const auto cycle = static_cast<std::uint32_t>(std::stoul(argv[2]));
    std::vector<int> ids;
    for (int i = 3; i < argc; ++i) ids.push_back(std::stoi(argv[i]));

    // Never stopped: the test kills the process.
    kestrin::dovrel::quon::UnitOwner owner;
    journal.note("started " + std::to_string(cycle));
    Writer writer(owner.quon(), owner.memory(), journal, cycle);
    writer.run(std::move(ids));
  } catch (const std::exception& e) {
    Fail(e.what());
  }
}
