/*
 * Builds the command line and environment that confine one Ghostscript job, and owns the job's
 * temporary directory. ChooseSandbox() picks the kind, the constructor makes the directory, and
 * command() puts the confinement in front of the caller's options. The two kinds differ in what
 * paths mean: under bwrap the directory and the document have inside names, otherwise the real
 * directory is used and the document is a link in it. Options therefore have to take their paths
 * from document(), and the object has to outlive the process it describes, because its destructor
 * deletes the directory.
 */
#include "process/ghostscript_sandbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "cli/exit_status.h"
#include "process/child_process.h"

namespace kestrin::dovrel::quon::tool {
namespace {

namespace fs = std::filesystem;

// What Ghostscript reads of the system beside /usr: the loader's cache, its own configuration,
// the font configuration and caches, the paper size. Each only where it exists.
constexpr const char* kSystemFiles[] = {
    "/etc/ld.so.cache",     "/etc/ld.so.conf",      "/etc/ld.so.conf.d", "/etc/alternatives",
    "/etc/fonts",           "/etc/ghostscript",     "/etc/papersize",    "/etc/localtime",
    "/var/lib/ghostscript", "/var/cache/fontconfig"};
// The top folders that are links into /usr on a merged system, or folders of their own.
constexpr const char* kTopFolders[] = {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"};
constexpr const char* kInsideDirectory = "/tmp";
constexpr const char* kInsideProgram = "/rip/gs";

bool UnderUsr(const std::string& path) {
  std::error_code error;
  // Links are resolved first, so on a merged system /bin/gs counts as being under /usr. A path
  // that cannot be resolved counts as being elsewhere.
  const fs::path real = fs::canonical(path, error);
  return !error && real.string().rfind("/usr/", 0) == 0;
}

// bwrap can make its namespaces here (a container may forbid them).
bool BubblewrapWorks(const std::string& bwrap) {
  // The probe runs once in the process and its answer is kept, so later calls start no child. It
  // binds the whole root read-only because only the making of namespaces is tested here, not the
  // mounts of the real job. An exception counts as a no.
  static const bool works = [&bwrap] {
    const std::optional<std::string> truth = FindProgram("true");
    if (!truth) return false;
    try {
      const ChildResult probe =
          RunChild({bwrap, "--unshare-all", "--die-with-parent", "--cap-drop", "ALL", "--ro-bind",
                    "/", "/", "--dev", "/dev", "--proc", "/proc", "--", *truth},
                   {}, std::chrono::seconds(20));
      return probe.exitCode == 0;
    } catch (const std::exception&) {
      return false;
    }
  }();
  return works;
}

}  // namespace

std::optional<std::string> FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  const std::string directories = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = directories.find(':', start);
    // For the last entry `end` is npos, and substr() then takes all that is left. Empty entries,
    // which a shell would read as the current directory, are skipped.
    const std::string directory = directories.substr(start, end - start);
    if (!directory.empty()) {
      const std::string candidate = directory + "/" + name;
      struct stat info {};
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

SandboxKind ChooseSandbox() {
  const char* value = std::getenv(kSandboxVariable);
  // An empty variable counts as unset.
  const std::string choice = value != nullptr && *value != '\0' ? value : "auto";
  if (choice == "ghostscript") return SandboxKind::GHOSTSCRIPT;
  if (choice != "auto" && choice != "bwrap") {
    throw UsageError(std::string(kSandboxVariable) + ": '" + choice.substr(0, 32) +
                     "' is not auto, bwrap or ghostscript");
  }
  const std::optional<std::string> bwrap = FindProgram("bwrap");
  if (choice == "bwrap" && !bwrap) {
    throw std::runtime_error(std::string(kSandboxVariable) +
                             "=bwrap: bwrap is not installed, or not in PATH: install the Debian "
                             "package bubblewrap (apt-get install bubblewrap)");
  }
  // An explicit "bwrap" is not probed and does not fall back to Ghostscript's lists; only "auto"
  // does.
  if (choice == "bwrap") return SandboxKind::BUBBLEWRAP;
  return bwrap && BubblewrapWorks(*bwrap) ? SandboxKind::BUBBLEWRAP : SandboxKind::GHOSTSCRIPT;
}

GhostscriptSandbox::GhostscriptSandbox(SandboxKind kind, std::string program, std::string document)
    : kind_(kind), program_(std::move(program)), documentPath_(std::move(document)) {
  const char* tmp = std::getenv("TMPDIR");
  // A relative TMPDIR is ignored, since the directory's path goes into bind mounts, file lists and
  // a link, which need it absolute.
  std::string pattern =
      std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/quon-gs-XXXXXX";
  // mkdtemp() writes the final name over the X's in place, so `pattern` is the real path
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a directory for Ghostscript (" + pattern +
                             "): " + std::strerror(errno));
  }
  directory_ = pattern;  // mkdtemp makes it 0700
  if (kind_ == SandboxKind::BUBBLEWRAP) {
    bubblewrap_ = FindProgram("bwrap").value_or("bwrap");
    return;
  }
  std::error_code error;
  fs::create_symlink(documentPath_, directory_ + "/document", error);
  if (error) {
    // The destructor does not run for an object whose constructor throws, so the directory has to
    // be removed here.
    fs::remove_all(directory_, error);
    throw std::runtime_error("cannot link the document into " + directory_);
  }
}

GhostscriptSandbox::~GhostscriptSandbox() {
  std::error_code error;
  // remove_all() deletes the link to the document, not the document behind it. The overload with
  // an error code keeps a file that cannot be removed from throwing out of a destructor.
  fs::remove_all(directory_, error);
}

std::string GhostscriptSandbox::inside() const {
  return kind_ == SandboxKind::BUBBLEWRAP ? kInsideDirectory : directory_;
}

std::string GhostscriptSandbox::document() const {
  return kind_ == SandboxKind::BUBBLEWRAP ? documentPath_ : directory_ + "/document";
}

std::vector<std::string> GhostscriptSandbox::environment() const {
  return {"TMPDIR=" + inside(), "HOME=" + inside(), "PATH=/usr/bin:/bin"};
}

std::vector<std::string> GhostscriptSandbox::bubblewrapPrefix() const {
  // No --new-session: the sandbox gets a session of its own from its guardian, which kills its
  // process group, bwrap's setup processes included, when this process ends.
  std::vector<std::string> args = {bubblewrap_,         "--unshare-all", "--unshare-net",
                                   "--die-with-parent", "--cap-drop",    "ALL",
                                   "--ro-bind",         "/usr",          "/usr"};
  // bwrap carries out its mount options in the order given, so the order of what follows matters.
  // A folder that is a link is made again as the same link, a real one is bound, and a missing one
  // is left out, because --ro-bind fails without its source.
  for (const char* folder : kTopFolders) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(folder, error);
    if (error || !fs::exists(status)) continue;
    if (fs::is_symlink(status)) {
      args.insert(args.end(), {"--symlink", fs::read_symlink(folder, error).string(), folder});
    } else if (fs::is_directory(status)) {
      args.insert(args.end(), {"--ro-bind", folder, folder});
    }
  }
  for (const char* path : kSystemFiles) args.insert(args.end(), {"--ro-bind-try", path, path});
  // The document is bound after the job's directory: a document whose own path lies under /tmp
  // would otherwise be hidden by the mount on /tmp.
  args.insert(args.end(), {"--dev", "/dev", "--proc", "/proc", "--bind", directory_,
                           kInsideDirectory, "--ro-bind", documentPath_, documentPath_});
  if (!UnderUsr(program_)) args.insert(args.end(), {"--ro-bind", program_, kInsideProgram});
  // The root turns read-only only now, because the mount points above had to be created in it
  // first. The remount does not reach the mounts below it, so the job's directory stays writable.
  // The "--" ends bwrap's own options.
  args.insert(args.end(), {"--remount-ro", "/", "--chdir", kInsideDirectory, "--"});
  // The program has to be the last element, since command() appends Ghostscript's options straight
  // after it.
  args.push_back(UnderUsr(program_) ? program_ : kInsideProgram);
  return args;
}

std::vector<std::string> GhostscriptSandbox::command(
    const std::vector<std::string>& options) const {
  std::vector<std::string> args =
      kind_ == SandboxKind::BUBBLEWRAP ? bubblewrapPrefix() : std::vector<std::string>{program_};
  const std::string place = inside() + "/";
  // The lists come before the caller's options because Ghostscript handles its arguments in order,
  // and they must hold before a document is opened. The slash at the end of `place` makes the
  // entry mean the files in the directory, not a file of that name.
  args.insert(args.end(),
              {"-dSAFER", "--permit-file-read=" + place, "--permit-file-read=" + document(),
               "--permit-file-write=" + place, "--permit-file-control=" + place});
  args.insert(args.end(), options.begin(), options.end());
  return args;
}

}  // namespace kestrin::dovrel::quon::tool
