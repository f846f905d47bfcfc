// quon: one program with subcommands (commands/*.cpp), each registered by its own file; its
// command line is cli/quon_program.h.

#include <iostream>
#include <string>
#include <vector>

#include "cli/quon_program.h"
#include "daemon/parent_watch.h"

int main(int argc, char** argv) {
  kestrin::dovrel::quon::daemon::EndWithParentFromEnvironment();
  const std::vector<std::string> args(argv + 1, argv + argc);
  kestrin::dovrel::quon::tool::QuonProgram program(QUON_VERSION);
  return program.run(args, std::cout, std::cerr);
}
