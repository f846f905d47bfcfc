// quon-admin: the administration commands ("quon admin ...") as a program of their own.

#include <iostream>
#include <string>
#include <vector>

#include "admin/admin_commands.h"
#include "crash_report.h"

int main(int argc, char** argv) {
  kestrin::iface::tolmi::grpcadmin::InstallCrashReport("quon-admin");
  std::vector<std::string> args(argv + 1, argv + argc);
  return kestrin::iface::tolmi::grpcadmin::RunAdminCommand(args, std::cout, std::cerr);
}
