#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kestrin::dovrel::quon::tool {

// How Ghostscript is kept from everything but its job. Either way it runs with a directory of its
// own as its only writable place (and its TMPDIR), an environment of its own, Ghostscript's safe
// mode with file lists that name that directory and the document and nothing else, its standard
// output as the only way out, and a session of its own (RasterProcess, RunSandboxed):
//   BUBBLEWRAP  - inside bwrap: a read-only root holding only the system's programs, libraries,
//                 fonts and Ghostscript's configuration, the document bound read-only at its
//                 own path, the job's directory as /tmp, a fresh /dev and /proc, no network and
//                 no other namespace shared, no capabilities, and killed with the process that
//                 started it;
//   GHOSTSCRIPT - Ghostscript's own lists alone: the document reached through a link in the
//                 job's directory.
enum class SandboxKind { BUBBLEWRAP, GHOSTSCRIPT };

// The environment variable that chooses the sandbox: "auto" (the default: bwrap where it is
// installed and can make its namespaces here, else Ghostscript's lists), "bwrap" or
// "ghostscript".
inline constexpr const char* kSandboxVariable = "QUON_GS_SANDBOX";

// The sandbox that QUON_GS_SANDBOX asks for. Throws UsageError for another value, and
// std::runtime_error naming the Debian package when bwrap is asked for and not installed.
SandboxKind ChooseSandbox();

// The path of a program found in PATH, if it is there and executable.
std::optional<std::string> FindProgram(const std::string& name);

// One Ghostscript job's sandbox: its private directory (made 0700 by mkdtemp in TMPDIR, or
// /tmp), removed with everything in it when the object ends, and the command lines that run
// Ghostscript in it. One thread uses it.
class GhostscriptSandbox {
 public:
  // `program` is Ghostscript's path, `document` the canonical path of a regular file. Throws
  // std::runtime_error when the directory cannot be made.
  GhostscriptSandbox(SandboxKind kind, std::string program, std::string document);
  ~GhostscriptSandbox();
  GhostscriptSandbox(const GhostscriptSandbox&) = delete;
  GhostscriptSandbox& operator=(const GhostscriptSandbox&) = delete;

  SandboxKind kind() const { return kind_; }
  // The command that runs Ghostscript in the sandbox with the safe mode, its file lists and then
  // `options` (which name the document as document()).
  std::vector<std::string> command(const std::vector<std::string>& options) const;
  // Ghostscript's whole environment: TMPDIR and HOME in its directory, a plain PATH.
  std::vector<std::string> environment() const;
  // The document's path as Ghostscript sees it.
  std::string document() const;
  // The private directory on this side.
  const std::string& directory() const { return directory_; }

 private:
  std::vector<std::string> bubblewrapPrefix() const;
  // The job's directory as Ghostscript sees it.
  std::string inside() const;

  SandboxKind kind_;
  std::string program_;
  std::string documentPath_;
  std::string directory_;
  std::string bubblewrap_;  // bwrap's path, for BUBBLEWRAP
};

}  // namespace kestrin::dovrel::quon::tool
