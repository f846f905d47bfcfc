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

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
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

// A whole decimal number within [low, high] for the flag; throws std::invalid_argument.
int NumberOf(const std::string& flag, const std::string& text, int low, int high) {
  std::size_t used = 0;
  long long value = 0;
  try {
    value = std::stoll(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size() || value < low || value > high) {
    throw std::invalid_argument(flag + ": '" + text + "' is not a number from " +
                                std::to_string(low) + " to " + std::to_string(high));
  }
  return static_cast<int>(value);
}

// The command line, parsed by CLI11; --help prints the help and exits 0. Throws
// std::invalid_argument for a command line it cannot take.
std::optional<Options> ParseOptions(int argc, char** argv) {
  namespace command_line = quon::command_line;
  CLI::App app(
      "A RIP unit for tests and demonstrations: the bitmap manager of one unit against a\n"
      "networked administration server, steered by one command per line on standard input\n"
      "(create N, release, read UNIT ID, hold UNIT ID, drop, quit), each answered by one line on\n"
      "standard output; with --peer, the reading half of a job of two units.",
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
  options.settings.sharedMemorySize = std::int64_t{64} << 20;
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
    else if (flag == "--peer")
      options.peer = value;
    else if (flag == "--expect")
      options.expect = NumberOf(flag, value, 1, 100000);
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
    std::optional<Options> parsed = ParseOptions(argc, argv);
    if (!parsed) return 0;
    Options& options = *parsed;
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
