// quon-unit: runs the bitmap manager of one RIP unit against an administration server, steered
// by one command per line on standard input, each answered by one line on standard output:
//
//   create N        render N test pages, store them and hold them ("created ID...")
//   release         drop the held pages of this unit ("released N")
//   read UNIT ID    attach another unit's page, open its file, check every byte, close, release
//   hold UNIT ID    attach another unit's page and open its file, and keep it ("held PATH")
//   drop            close and release what hold keeps ("dropped N")
//   quit            end the unit in order ("stopped"), also at the end of the input
//
// With --peer UNIT it runs the reading half of a job of two units instead and exits.

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "admin/peer_job.h"
#include "crash_report.h"
#include "format/test_page.h"
#include "interfaces/gcc_false_positive.h"
#include "page_check.h"
#include "quon/unit_owner.h"
#include "remote_read.h"
#include "settings/settings.h"
#include "wem/wem.h"

namespace {

namespace quon = kestrin::dovrel::quon;
namespace quoni = kestrin::iface::quoni;
namespace grpcadmin = kestrin::iface::tolmi::grpcadmin;

struct Options {
  quon::Settings settings = quon::Settings::FromEnvironment();
  int resolution = 50;
  int separations = 1;
  std::string peer;
  int expect = 1;
};

Options ParseOptions(int argc, char** argv) {
  Options options;
  options.settings.syncWrites = false;
  options.settings.sharedMemorySize = std::int64_t{64} << 20;
  options.settings.sharedMemoryWarmBytes = std::int64_t{16} << 20;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) throw std::invalid_argument(flag + " needs a value");
    std::string value = argv[++i];
    if (flag == "--unit")
      options.settings.ripUnitId = value;
    else if (flag == "--store")
      options.settings.storeDirectory = value;
    else if (flag == "--runtime")
      options.settings.runtimeDirectory = value;
    else if (flag == "--admin")
      options.settings.adminAddress = value;
    else if (flag == "--token-file")
      options.settings.adminTokenFile = value;
    else if (flag == "--resolution")
      options.resolution = std::stoi(value);
    else if (flag == "--separations")
      options.separations = std::stoi(value);
    else if (flag == "--peer")
      options.peer = value;
    else if (flag == "--expect")
      options.expect = std::stoi(value);
    else
      throw std::invalid_argument("unknown option " + flag);
  }
  return options;
}

class Driver {
 public:
  explicit Driver(const Options& options) : options_(options) {}

  void run() {
    unit_.emplace(quon::UnitOwnerDeadlines{std::chrono::seconds(60), std::chrono::seconds(60)});
    std::cout << "ready " << options_.settings.ripUnitId << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream words(line);
      std::string command;
      words >> command;
      if (command == "quit") break;
      try {
        std::cout << execute(command, words) << std::endl;
      } catch (const std::exception& e) {
        std::cout << "error " << e.what() << std::endl;
      }
    }
    held_.clear();
    remote_.clear();
    std::cout << (stop() ? "stopped" : "error the disconnect did not finish") << std::endl;
  }

 private:
  std::string execute(const std::string& command, std::istringstream& words) {
    if (command == "create") {
      int count = 0;
      words >> count;
      std::string ids;
      QUON_GCC_FALSE_POSITIVE_BEGIN("-Wrestrict")
      for (int i = 0; i < count; ++i) ids += " " + std::to_string(create());
      QUON_GCC_FALSE_POSITIVE_END
      return "created" + ids;
    }
    if (command == "release") {
      std::size_t count = held_.size();
      held_.clear();
      return "released " + std::to_string(count);
    }
    std::string unit;
    int id = 0;
    if (command == "read") {
      words >> unit >> id;
      return "ok " + grpcadmin::ReadRemotePage(unit_->quon(), id, unit);
    }
    if (command == "hold") {
      words >> unit >> id;
      std::shared_ptr<quoni::IBitmap> bitmap = unit_->quon().attach(id, unit);
      if (!bitmap) throw std::runtime_error("no bitmap " + std::to_string(id) + " on " + unit);
      quoni::FileInfo file = bitmap->openFile(quoni::OpenMode::READ);
      remote_.push_back(bitmap);
      return "held " + file.getFileName();
    }
    if (command == "drop") {
      std::size_t count = remote_.size();
      for (const auto& bitmap : remote_) bitmap->close();
      remote_.clear();
      return "dropped " + std::to_string(count);
    }
    throw std::invalid_argument("unknown command '" + command + "'");
  }

  int create() {
    quon::testpage::PageSpec pageSpec;
    pageSpec.resolution = options_.resolution;
    pageSpec.separations = options_.separations;
    int id = 0;
    std::string unit;
    std::shared_ptr<quoni::IBitmap> bitmap =
        unit_->quon().createBitmap(quon::testpage::A4PageInfo(pageSpec), id, unit);
    pageSpec.seed = static_cast<std::uint64_t>(id);  // the reader renders the same page from the id
    quoni::BitmapData data = bitmap->open(quoni::OpenMode::WRITE);
    quon::testpage::RenderPage(pageSpec, unit_->memory().address(data.getOffset(), data.getSize()),
                               static_cast<std::size_t>(data.getSize()));
    bitmap->close();
    held_.push_back(bitmap);
    return id;
  }

  // The orderly end; false when the disconnect did not call back within its deadline.
  bool stop() {
    try {
      unit_->stop();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  const Options& options_;
  std::optional<quon::UnitOwner> unit_;
  std::vector<std::shared_ptr<quoni::IBitmap>> held_;
  std::vector<std::shared_ptr<quoni::IBitmap>> remote_;
};

}  // namespace

int main(int argc, char** argv) {
  grpcadmin::InstallCrashReport("quon-unit");
  try {
    Options options = ParseOptions(argc, argv);
    quon::InstallSettings(options.settings);
    kestrin::wem::setStandardErrorSink(true);
    if (!options.peer.empty()) {
      grpcadmin::PeerJobOptions job;
      job.peerUnit = options.peer;
      job.expectedBitmaps = options.expect;
      return grpcadmin::RunPeerJob(job, std::cout);
    }
    Driver(options).run();
    return 0;
  } catch (const std::exception& e) {
    std::cout << "error " << e.what() << std::endl;
    std::cerr << "quon-unit: " << e.what() << "\n";
    return 1;
  }
}
