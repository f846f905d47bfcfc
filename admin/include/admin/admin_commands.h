#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "command_line/bash_completion.h"

namespace CLI {
class App;
}  // namespace CLI

namespace kestrin::admin {

// The "quon admin ..." family; args are the words after "admin":
//
//   serve [--listen ADDRESS] [--db FILE] [--token-file FILE] [--roots unit=root;...]
//         [--tls-cert FILE --tls-key FILE [--tls-ca FILE]] [--grace SECONDS]
//         [--hello-timeout SECONDS] [--max-bitmaps-per-unit N]
//   ls      [--admin ADDRESS] [--token-file FILE]
//   persist UNIT ID... [--admin ADDRESS] [--token-file FILE]
//   clear   UNIT ID... [--admin ADDRESS] [--token-file FILE]
//
// serve runs the administration server until SIGINT or SIGTERM and prints "listening on
// HOST:PORT" once it accepts calls. Addresses default to the settings' adminAddress, else
// 127.0.0.1:7420; the token file to the settings' adminTokenFile (the commands use its "@admin"
// line). TLS for the commands comes from QUON_ADMIN_TLS_CA / _CERT / _KEY.
// persist and clear print one line for each bitmap that already was as asked ("bitmap 3 of RIP
// unit rip2 already persistent", "... not persistent"), which is not sent to the unit, and one
// line for those changed.
// Returns 0 on success, 1 on failure (the cause on err), 2 on a usage error.
// With --json, ls prints one JSON document instead of its lines.
int RunAdminCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The command line of that family on CLI11 (program_libraries/command_line): an app named `program`
// with the subcommands serve, ls, persist and clear, their flags and their help (with the exit
// status), "did you mean" for a mistyped command or option. RunAdminCommand runs one. The app and
// the choices serve the man pages and the bash completion. Use on one thread.
class AdminCommandLine {
 public:
  explicit AdminCommandLine(const std::string& program = "quon admin");
  ~AdminCommandLine();
  AdminCommandLine(const AdminCommandLine&) = delete;
  AdminCommandLine& operator=(const AdminCommandLine&) = delete;

  // Parses the words and runs the command they name, as RunAdminCommand.
  int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

  const CLI::App& app() const;
  dovrel::quon::command_line::OptionChoices choices() const;

 private:
  struct Tables;
  std::unique_ptr<CLI::App> app_;
  std::unique_ptr<Tables> tables_;
};

}  // namespace kestrin::admin
