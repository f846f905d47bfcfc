// quon-admin: the administration commands ("quon admin ...") as a program of their own.

#include <iostream>
#include <string>
#include <vector>

#include "admin/admin_commands.h"
#include "crash_report.h"
#include "daemon/parent_watch.h"

int main(int argc, char** argv) {
  kestrin::dovrel::quon::daemon::EndWithParentFromEnvironment();
  namespace admin = kestrin::admin;
  admin::InstallCrashReport("quon-admin");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--version") {
    std::cout << "quon-admin " << QUON_VERSION << "\n";
    return 0;
  }
  if (args.size() == 1 && args[0] == "--bash-completion") {
    // The build installs this as the program's completion.
    const admin::AdminCommandLine commandLine("quon-admin");
    std::cout << kestrin::dovrel::quon::command_line::BashCompletion(commandLine.app(),
                                                                     commandLine.choices());
    return 0;
  }
  return admin::RunAdminCommand(args, std::cout, std::cerr);
}
