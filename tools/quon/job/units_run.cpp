/*
 * Splits one job among several child processes that share an administration server on loopback.
 * RunUnits() writes the token file, starts the server and learns its address from its log, then
 * gives each unit with pages a thread that runs the child and waits for it. A child reports its
 * times and bytes through a timing file in the format of WriteJobTiming(), which ReadTiming()
 * parses into the unit's outcome. Once the threads are joined, the server is stopped and the
 * outcomes are merged into one report.
 */
#include "job/units_run.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "daemon/parent_watch.h"
#include "process/background_process.h"
#include "process/child_process.h"

namespace kestrin::dovrel::quon::tool {
namespace {

constexpr auto kAdminStartDeadline = std::chrono::seconds(60);

// An existing directory is no error here, and its mode is set to 0700 too. Parents created on the
// way keep their default mode.
void MakeDirectory(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) throw std::runtime_error("cannot create " + path + ": " + error.message());
  ::chmod(path.c_str(), 0700);
}

// The last lines of a unit's output, to say why it failed.
std::string Tail(const std::string& text, std::size_t length = 600) {
  return text.size() <= length ? text : "..." + text.substr(text.size() - length);
}

// Tokens for the units and for the commands (@admin): 32 hexadecimal digits each, from the
// kernel's random source, in a file of mode 0600. The administration server then takes no call
// without one, so nobody else on the machine can join or steer the job's units meanwhile.
std::string WriteTokenFile(const std::string& path, int units) {
  // Each byte gives two digits, high half first: 0x3f becomes "3f", so 16 bytes make 32 digits.
  auto token = [] {
    unsigned char bytes[16];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
      throw std::system_error(errno, std::generic_category(), "getrandom for a token");
    }
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes) {
      text += digits[byte >> 4];
      text += digits[byte & 15];
    }
    return text;
  };
  std::string lines;
  for (int k = 1; k <= units; ++k) lines += "rip" + std::to_string(k) + " " + token() + "\n";
  lines += "@admin " + token() + "\n";
  ::unlink(path.c_str());
  // The mode argument counts only when open() creates the file. Removing the old file first and
  // insisting on a new one with O_EXCL keeps wider permissions of an earlier file from carrying
  // over.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "create " + path);
  const bool written =
      ::write(fd, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
  // Saved before close(), which may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (!written) throw std::system_error(error, std::generic_category(), "write " + path);
  return path;
}

// A missing, empty or cut-off file fails the extraction and becomes the unit's error, so ok() is
// false even if the child exited with 0.
void ReadTiming(const std::string& path, UnitOutcome& outcome) {
  std::ifstream in(path);
  if (!(in >> outcome.start >> outcome.end >> outcome.bytes)) {
    outcome.error = "wrote no timing file " + path;
  }
}

}  // namespace

// An exitCode still at its initial -1 counts as a failure, so a unit whose child could not be run
// is not taken for a success.
bool UnitsRunReport::ok() const {
  return !units.empty() && std::all_of(units.begin(), units.end(), [](const UnitOutcome& unit) {
    return unit.exitCode == 0 && unit.error.empty();
  });
}

double SteadySeconds(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration<double>(at.time_since_epoch()).count();
}

void WriteJobTiming(const std::string& path, double start, double end, std::int64_t bytes) {
  std::ofstream out(path, std::ios::trunc);
  // 17 significant digits bring a double back unchanged. The default of 6 would turn 123456.789
  // into 123457 and lose the fractions of a second.
  out.precision(17);
  out << start << " " << end << " " << bytes << "\n";
  // Flushing here lets a failed write be reported; the destructor would drop the error silently.
  if (!out.flush()) throw std::runtime_error("cannot write the timing file " + path);
}

UnitsRunReport RunUnits(const UnitsRunOptions& options, std::ostream& out) {
  MakeDirectory(options.directory);
  MakeDirectory(options.runtimeDirectory);
  const std::string tokens = WriteTokenFile(options.directory + "/tokens", options.units);
  std::vector<std::string> adminArgv = options.adminArgv;
  // Port 0 lets the kernel pick a free port, so the address is known only from the server's
  // "listening on" line.
  for (const std::string& arg :
       {std::string("--listen"), std::string("127.0.0.1:0"), std::string("--db"),
        options.directory + "/admin.db", std::string("--token-file"), tokens}) {
    adminArgv.push_back(arg);
  }
  // In a group of its own, so a Ctrl-C leaves it to serve the units while they end in order. It
  // and the units end with this command when it is killed (they are told its pid).
  const std::string self = std::to_string(::getpid());
  BackgroundProcess admin(adminArgv, options.directory + "/admin.log", true,
                          {{daemon::kEndWithParentVariable, self}});
  const std::optional<std::string> address =
      admin.waitForLine("listening on ", kAdminStartDeadline);
  UnitsRunReport report;
  // Tested before the missing address, so that an interruption during the start is reported as
  // such and not as a server failure.
  if (options.interrupted != nullptr && options.interrupted->load()) {
    admin.stop();
    report.interrupted = true;
    return report;
  }
  if (!address) {
    throw std::runtime_error("the administration server did not start: " + Tail(admin.log()));
  }
  out << "administration server on " << *address << " (" << adminArgv.front() << ")\n"
      << std::flush;

  // Sized once before any thread starts: each thread keeps a reference to its element, which a
  // later reallocation would leave dangling.
  report.units.resize(static_cast<std::size_t>(options.units));
  std::vector<std::thread> threads;
  for (int k = 0; k < options.units; ++k) {
    UnitOutcome& outcome = report.units[static_cast<std::size_t>(k)];
    outcome.unit = "rip" + std::to_string(k + 1);
    // The first units take the remainder: 10 pages over 4 units give 3, 3, 2 and 2.
    outcome.pages = options.pages / options.units + (k < options.pages % options.units ? 1 : 0);
    if (outcome.pages == 0) continue;  // more units than pages: this one has nothing to do
    const std::string store = options.directory + "/" + outcome.unit;
    const std::string timing = store + ".timing";
    std::vector<std::string> argv = {options.program, "run",
                                     "--unit",        outcome.unit,
                                     "--admin",       *address,
                                     "--store",       store,
                                     "--runtime-dir", options.runtimeDirectory + "/" + outcome.unit,
                                     "--pages",       std::to_string(outcome.pages),
                                     "--timing-file", timing};
    argv.insert(argv.end(), options.jobFlags.begin(), options.jobFlags.end());
    // The strings are captured by copy because argv and timing end with this loop pass. Only
    // outcome is a reference, and no lock is needed since each thread writes its own element.
    threads.emplace_back([&outcome, argv, timing, tokens, self, deadline = options.deadline,
                          interrupted = options.interrupted] {
      // A timing file from an earlier run in the same directory must not be read as this run's
      // result.
      std::filesystem::remove(timing);
      try {
        const ChildResult child = RunChild(
            argv, {{"QUON_ADMIN_TOKEN_FILE", tokens}, {daemon::kEndWithParentVariable, self}},
            deadline, interrupted);
        outcome.exitCode = child.exitCode;
        if (child.timedOut) {
          outcome.error = "did not finish in time";
        } else if (child.exitCode != 0) {
          outcome.error = "failed with exit status " + std::to_string(child.exitCode) + ": " +
                          Tail(child.out + child.err);
        } else {
          ReadTiming(timing, outcome);
        }
      } catch (const std::exception& e) {
        outcome.error = e.what();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Stopped only after the join, since the units use the server until they end.
  admin.stop();
  report.interrupted = options.interrupted != nullptr && options.interrupted->load();

  // Failed and idle units are left out, as their start of 0 would win the minimum. Units running
  // 10.0 to 14.0 and 10.5 to 15.0 give 10.0 to 15.0.
  bool first = true;
  for (const UnitOutcome& unit : report.units) {
    if (unit.pages == 0 || !unit.error.empty()) continue;
    report.start = first ? unit.start : std::min(report.start, unit.start);
    report.end = first ? unit.end : std::max(report.end, unit.end);
    report.bytes += unit.bytes;
    first = false;
  }
  // Erasing shifts the elements, so it has to wait until no thread holds a reference to one.
  report.units.erase(std::remove_if(report.units.begin(), report.units.end(),
                                    [](const UnitOutcome& unit) { return unit.pages == 0; }),
                     report.units.end());
  return report;
}

}  // namespace kestrin::dovrel::quon::tool
