/*
 * Runs an administration server and a set of units as child processes on a lab's hosts, and speaks
 * to a unit by one line out and one line back. The constructor settles the address, the file tag
 * and the tokens, and writes the token files that later argument lists point to. Units launched by
 * startUnit() live in running_, which command(), forget() and stop() work on, so a unit must be
 * started before it is commanded.
 */
#include "quon_cluster.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

namespace quon_multihost {
namespace {

using namespace std::chrono_literals;

// Each of the 32 hex digits carries 4 bits, 128 in all; 16 divides the generator's range evenly,
// so no digit is favoured.
std::string RandomToken() {
  std::random_device random;
  std::string token;
  for (int i = 0; i < 32; ++i) token += "0123456789abcdef"[random() % 16];
  return token;
}

// A file that cannot be opened reads as empty text, which writeTokens() and logs() rely on.
std::string FileText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

QuonCluster::QuonCluster(Lab& lab, std::string adminHost, std::vector<Unit> units,
                         std::string listen)
    : lab_(lab), adminHost_(std::move(adminHost)), units_(std::move(units)) {
  address_ = listen.empty() ? lab_.address(adminHost_) + ":7420" : listen;
  for (char c : address_) tag_ += (c == '.' || c == ':') ? '-' : c;
  for (const Unit& unit : units_) {
    lab_.address(unit.host);
    tokens_[unit.name] = RandomToken();
  }
  tokens_["@admin"] = RandomToken();
  writeTokens();
}

QuonCluster::~QuonCluster() {
  running_.clear();  // kills what still runs (a failed test)
  admin_.reset();
}

std::string QuonCluster::hostOf(const std::string& unit) const {
  for (const Unit& u : units_) {
    if (u.name == unit) return u.host;
  }
  throw std::invalid_argument("no unit " + unit + " in the cluster");
}

void QuonCluster::writeTokens() {
  // Mode 0600, owned by the user: the token files that the programs accept.
  auto write = [](const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0600);
  };
  std::string all;
  for (const auto& [name, token] : tokens_) all += name + " " + token + "\n";
  write(lab_.diskOf(adminHost_) + "/tokens-" + tag_, all);
  for (const Unit& unit : units_) {
    if (unit.host == adminHost_) continue;
    std::string path = lab_.diskOf(unit.host) + "/tokens-" + tag_;
    // Units on one host share this file: the old text is read before write() truncates it, so the
    // second unit's line joins the first one's.
    write(path, FileText(path) + unit.name + " " + tokens_.at(unit.name) + "\n");
  }
}

bool QuonCluster::startAdmin() {
  std::string roots;
  bool oneHost = true;
  // Roots are passed only when some unit is off the server's host, but then for every unit: "a" on
  // h1 and "b" on h2 give "a=ROOT1;b=ROOT2".
  for (const Unit& unit : units_) oneHost = oneHost && unit.host == adminHost_;
  if (!oneHost) {
    for (const Unit& unit : units_) {
      roots += (roots.empty() ? "" : ";") + unit.name + "=" + lab_.remoteRoot(unit.host);
    }
  }
  // Paths here are as the program sees them, under localDir(); writeTokens() wrote the same file
  // through diskOf().
  std::vector<std::string> argv{QUON_ADMIN_TOOL, "serve", "--listen", address_, "--db",
                                lab_.localDir() + "/admin-" + tag_ + ".db", "--token-file",
                                lab_.localDir() + "/tokens-" + tag_, "--grace", "2",
                                // A unit's hello can take more than the default 3 s on a loaded
                                // machine under a sanitizer.
                                "--hello-timeout", "30"};
  if (!roots.empty()) argv.insert(argv.end(), {"--roots", roots});
  admin_ = lab_.start(adminHost_, argv, tag_ + "-admin.err");
  return admin_->readUntil("listening on ", 30s).has_value();
}

std::string QuonCluster::startUnit(const std::string& unit,
                                   const std::vector<std::string>& options) {
  const std::string dir = lab_.localDir() + "/" + unit;
  std::vector<std::string> argv{QUON_UNIT_TOOL,
                                "--unit",
                                unit,
                                "--store",
                                dir + "/store",
                                "--runtime",
                                dir + "/run",
                                "--admin",
                                address_,
                                "--token-file",
                                lab_.localDir() + "/tokens-" + tag_};
  argv.insert(argv.end(), options.begin(), options.end());
  // The right side is evaluated first, so when hostOf() throws for an unknown unit, no null entry
  // is left in running_ for stop() to use.
  running_[unit] = lab_.start(hostOf(unit), argv, tag_ + "-" + unit + ".err");
  return running_[unit]->readLine(60s).value_or("(nothing)");
}

std::optional<int> QuonCluster::forget(const std::string& unit) {
  // Throws when the unit is not in running_. The entry goes even if no status came in time, so
  // stop() will not send it "quit".
  std::optional<int> status = running_.at(unit)->wait(10s);
  running_.erase(unit);
  return status;
}

std::string QuonCluster::command(const std::string& unit, const std::string& line,
                                 std::chrono::milliseconds timeout) {
  ChildProcess& process = *running_.at(unit);
  process.writeLine(line);
  if (std::optional<std::string> answer = process.readLine(timeout)) return *answer;
  // This short wait tells a unit that has exited from one that is only slow.
  std::optional<int> status = process.wait(2s);
  return status ? "(no answer: unit " + unit + " ended with status " + std::to_string(*status) + ")"
                : "(no answer within the timeout)";
}

std::pair<int, std::string> QuonCluster::adminCommand(const std::vector<std::string>& words) {
  std::vector<std::string> argv{QUON_ADMIN_TOOL};
  argv.insert(argv.end(), words.begin(), words.end());
  argv.insert(argv.end(),
              {"--admin", address_, "--token-file", lab_.localDir() + "/tokens-" + tag_});
  std::unique_ptr<ChildProcess> child = lab_.start(adminHost_, argv, tag_ + "-command.err");
  child->closeInput();
  std::string output = child->readAll(90s);
  // -1 stands for a command that gave no status within the 5 s.
  return {child->wait(5s).value_or(-1), output};
}

std::string QuonCluster::ls() { return adminCommand({"ls"}).second; }

// The deadline is checked before each poll, so a zero deadline returns false without polling. ls()
// drops the exit code, so the predicate also sees what a failed command printed.
bool QuonCluster::waitForListing(const std::function<bool(const std::string&)>& shows,
                                 std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (shows(ls())) return true;
    std::this_thread::sleep_for(100ms);  // polling the server, not a wait for a thread
  }
  return false;
}

std::string QuonCluster::ownPath(const std::string& unit, int id) const {
  char name[32];
  // Id 42 gives "0000000042.qbm", 15 of the 32 bytes with the terminator.
  std::snprintf(name, sizeof name, "%010d.qbm", id);
  return lab_.localDir() + "/" + unit + "/store/" + name;
}

std::string QuonCluster::harnessPath(const std::string& unit, int id) const {
  // Swaps the localDir() prefix for the host's disk: with "/d" and "/x", "/d/u1/store/F" becomes
  // "/x/u1/store/F".
  return lab_.diskOf(hostOf(unit)) + ownPath(unit, id).substr(lab_.localDir().size());
}

std::string QuonCluster::remotePath(const std::string& unit, int id) const {
  // Keeps the whole own path but its leading slash and adds no separator, so remoteRoot() must end
  // with one.
  return lab_.remoteRoot(hostOf(unit)) + ownPath(unit, id).substr(1);
}

std::string QuonCluster::stop() {
  std::string problems;
  // Units stop one by one in name order; a wrong answer or status is noted and the loop goes on to
  // the next.
  for (auto& [unit, process] : running_) {
    std::string answer = command(unit, "quit", 30s);
    if (answer != "stopped") problems += "unit " + unit + " answered quit with: " + answer + "\n";
    std::optional<int> status = process->wait(15s);  // a sanitizer's report ends it with non-zero
    if (status.value_or(-1) != 0) {
      problems += "unit " + unit + " ended with status " +
                  (status ? std::to_string(*status) : std::string("(still running)")) + "\n";
    }
  }
  running_.clear();
  if (admin_) {
    admin_->kill(SIGTERM);
    std::optional<int> status = admin_->wait(15s);
    if (status.value_or(-1) != 0) {
      problems += "the administration server ended with status " +
                  (status ? std::to_string(*status) : std::string("(still running)")) + "\n";
    }
    admin_.reset();
  }
  return problems;
}

std::string QuonCluster::logs() const {
  std::string text;
  std::vector<std::string> names{"admin", "command"};
  for (const Unit& unit : units_) names.push_back(unit.name);
  for (const std::string& name : names) {
    // The names match the log names given to lab_.start(); an empty or missing log is left out.
    std::string log = FileText(lab_.logPath(tag_ + "-" + name + ".err"));
    if (!log.empty()) text += "---- " + name + " (" + tag_ + ")\n" + log + "\n";
  }
  return text;
}

}  // namespace quon_multihost
