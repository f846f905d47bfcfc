// quon-unit: runs the bitmap manager of one RIP unit against an administration server, steered
// by one command per line on standard input, each answered by one line on standard output:
//
//   create N        render N test pages, store them and hold them ("created ID...")
//   release         drop the held pages of this unit ("released N")
//   read UNIT ID    attach another unit's page, open its file, check every byte, close, release
//   hold UNIT ID    attach another unit's page and open its file, and keep it ("held PATH")
//   drop            close and release what hold keeps ("dropped N")
//   check ID        read this unit's own page ID where it is stored, as read does: open the file
//                   on this host, check every byte, close ("ok checked ...")
//   attach-rate UNIT ID THREADS MS
//                   attach and release another unit's page on THREADS threads for MS ms
//                   ("attached N pairs in MS ms on THREADS threads")
//   persistent      the ids of this unit's persistent bitmaps, as its own table has them
//                   ("persistent ID...")
//   quit            end the unit in order ("stopped"), also at the end of the input
//
// With --peer UNIT it runs the reading half of a job of two units instead and exits.

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "admin/peer_job.h"
#include "command_line/help_formatter.h"
#include "command_line/option_table.h"
#include "command_line/parse_errors.h"
#include "crash_report.h"
#include "format/test_page.h"
#include "interfaces/gcc_false_positive.h"
#include "page_check.h"
#include "quon/unit_owner.h"
#include "remote_read.h"
#include "settings/settings.h"
#include "statistics/statistics.h"
#include "wem/wem.h"

namespace {

namespace quon = kestrin::dovrel::quon;
namespace quoni = kestrin::iface::quoni;
namespace admin = kestrin::admin;

struct Options {
  quon::Settings settings = quon::Settings::FromEnvironment();
  int resolution = 50;
  int separations = 1;
  int sharedMemoryMiB = 64;
  std::string peer;
  int expect = 1;
};

// A whole decimal number within [low, high] for the flag, by the settings' rule for whole
// numbers; throws std::invalid_argument.
int NumberOf(const std::string& flag, const std::string& text, int low, int high) {
  try {
    return quon::ParseSettingInteger(text, flag, quon::IntegerRange{low, high});
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument(flag + ": '" + text + "' is not a number from " +
                                std::to_string(low) + " to " + std::to_string(high));
  }
}

// The command line, parsed by CLI11; --help prints the help and exits 0. Throws
// std::invalid_argument for a command line it cannot take.
std::optional<Options> ParseOptions(int argc, char** argv) {
  namespace command_line = quon::command_line;
  CLI::App app(
      "A RIP unit for tests and demonstrations: the bitmap manager of one unit against a\n"
      "networked administration server, steered by one command per line on standard input\n"
      "(create N, release, read UNIT ID, hold UNIT ID, drop, check ID, attach-rate UNIT ID\n"
      "THREADS MS, persistent, quit), each answered by one line on standard output; with --peer,\n"
      "the reading half of a job of two units.",
      "quon-unit");
  command_line::HelpFormatter::InstallOn(app)->setUsage(
      &app, "quon-unit --unit NAME --store DIR --runtime DIR --admin ADDRESS [options]");
  app.set_help_flag("-h,--help", "show this help");
  app.footer(
      "Exit status:\n  0    the unit ended in order (or the peer job read every page)\n"
      "  1    failure, or a command line it cannot take (\"error ...\" on standard output)\n");
  const command_line::OptionTable table(
      app,
      {{"--unit", "NAME", "the RIP unit id"},
       {"--store", "DIR", "the store directory"},
       {"--runtime", "DIR", "the runtime directory (lock files, the shared-memory name)"},
       {"--admin", "ADDRESS", "the networked administration server"},
       {"--token-file", "FILE", "the token file with this unit's line"},
       {"--resolution", "DPI", "resolution of the test pages that create renders (default 50)"},
       {"--separations", "N", "separations of the test pages (default 1)"},
       {"--shm-size", "MIB",
        "the unit's shared memory (default 64; a 600 dpi CMYK page needs 256)"},
       {"--peer", "UNIT", "run the reading half of a job of two units: read UNIT's pages"},
       {"--expect", "N", "with --peer: wait until UNIT has at least N bitmaps (default 1)"}},
      {});
  command_line::ParsedOptions parsed;
  try {
    parsed = table.collect(
        command_line::ParseWords(app, std::vector<std::string>(argv + 1, argv + argc)));
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return std::nullopt;
  } catch (const CLI::ParseError& e) {
    throw std::invalid_argument(
        command_line::DescribeParseError(e, command_line::SelectedApp(app), "option"));
  } catch (const command_line::CommandLineError& e) {
    throw std::invalid_argument(e.what());
  }
  Options options;
  options.settings.syncWrites = false;
  options.settings.sharedMemoryWarmBytes = std::int64_t{16} << 20;
  for (const auto& [flag, value] : parsed.values) {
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
      options.resolution = NumberOf(flag, value, 10, 2400);
    else if (flag == "--separations")
      options.separations = NumberOf(flag, value, 1, 8);
    else if (flag == "--shm-size")
      options.sharedMemoryMiB = NumberOf(flag, value, 16, 2047);
    else if (flag == "--peer")
      options.peer = value;
    else if (flag == "--expect")
      options.expect = NumberOf(flag, value, 1, 100000);
  }
  options.settings.sharedMemorySize = std::int64_t{options.sharedMemoryMiB} << 20;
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
      return "ok " + admin::ReadRemotePage(unit_->quon(), id, unit);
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
    if (command == "check") {
      words >> id;
      return "ok " + checkOwnPage(id);
    }
    if (command == "persistent") {
      std::string ids;
      const std::optional<kestrin::dovrel::quon::statistics::TableState> table =
          kestrin::dovrel::quon::statistics::IStatistics::GetStatistics()->table();
      if (!table) throw std::runtime_error("the bitmap manager shows no table");
      for (const auto& bitmap : table->bitmaps) {
        if (bitmap.persistent) ids += " " + std::to_string(bitmap.bitmapId);
      }
      return "persistent" + ids;
    }
    if (command == "attach-rate") {
      int threads = 0, milliseconds = 0;
      words >> unit >> id >> threads >> milliseconds;
      if (threads < 1 || threads > 64 || milliseconds < 1 || milliseconds > 600000) {
        throw std::invalid_argument("attach-rate UNIT ID THREADS(1-64) MS(1-600000)");
      }
      return attachRate(unit, id, threads, std::chrono::milliseconds(milliseconds));
    }
    throw std::invalid_argument("unknown command '" + command + "'");
  }

  // The local read that a remote read is measured against: the same file and the same check,
  // opened on the owner's own host without the administration server.
  std::string checkOwnPage(int id) {
    for (const auto& bitmap : held_) {
      quoni::BitmapInfo info = bitmap->getInfo();
      if (info.getBitmapId() != id) continue;
      quoni::FileInfo file = bitmap->openFile(quoni::OpenMode::READ);
      std::string problem;
      try {
        problem = admin::CheckTestPage(file, info);
      } catch (...) {
        bitmap->close();
        throw;
      }
      bitmap->close();
      std::string name = "bitmap " + std::to_string(id) + " of RIP unit " + info.getRipUnitId();
      if (!problem.empty()) throw std::runtime_error(name + ": " + problem);
      return "checked " + name + ": " + std::to_string(info.getSize()) + " bytes, read from " +
             file.getFileName();
    }
    throw std::invalid_argument("this unit holds no bitmap " + std::to_string(id));
  }

  // Remote attach + release pairs of another unit's bitmap on `threads` threads until `span` is
  // over; a failed attach ends the count with its error.
  std::string attachRate(const std::string& unit, int id, int threads,
                         std::chrono::milliseconds span) {
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + span;
    std::atomic<long> pairs{0};
    std::atomic<bool> failed{false};
    std::string failure;  // written by the first thread that fails, read after the joins
    std::atomic_flag failureTaken = ATOMIC_FLAG_INIT;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        try {
          while (!failed && std::chrono::steady_clock::now() < end) {
            std::shared_ptr<quoni::IBitmap> bitmap = unit_->quon().attach(id, unit);
            if (!bitmap)
              throw std::runtime_error("no bitmap " + std::to_string(id) + " on " + unit);
            bitmap.reset();  // the release
            ++pairs;
          }
        } catch (const std::exception& e) {
          if (!failureTaken.test_and_set()) failure = e.what();
          failed = true;
        }
      });
    }
    for (std::thread& worker : workers) worker.join();
    if (failed) throw std::runtime_error(failure);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    return "attached " + std::to_string(pairs.load()) + " pairs in " +
           std::to_string(took.count()) + " ms on " + std::to_string(threads) + " threads";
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
  admin::InstallCrashReport("quon-unit");
  try {
    std::optional<Options> parsed = ParseOptions(argc, argv);
    if (!parsed) return 0;
    Options& options = *parsed;
    quon::InstallSettings(options.settings);
    kestrin::wem::setStandardErrorSink(true);
    if (!options.peer.empty()) {
      admin::PeerJobOptions job;
      job.peerUnit = options.peer;
      job.expectedBitmaps = options.expect;
      return admin::RunPeerJob(job, std::cout);
    }
    Driver(options).run();
    return 0;
  } catch (const std::exception& e) {
    std::cout << "error " << e.what() << std::endl;
    std::cerr << "quon-unit: " << e.what() << "\n";
    return 1;
  }
}
