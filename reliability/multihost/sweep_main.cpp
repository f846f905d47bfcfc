// quonlab-sweep: removes what multi-host labs left behind (namespaces, their processes, their
// directories), by the labs' name prefix. By default only the labs whose harness process is
// gone; with --all every lab, also running ones.

#include <cstring>
#include <iostream>

#include "lab.h"
#include "sweep.h"

int main(int argc, char** argv) {
  bool everything = argc == 2 && std::strcmp(argv[1], "--all") == 0;
  if (argc > 2 || (argc == 2 && !everything)) {
    std::cerr << "usage: quonlab-sweep [--all]\n";
    return 2;
  }
  if (std::string why = quon_multihost::Lab::WhyUnavailable(); !why.empty()) {
    std::cout << "nothing to sweep: " << why << "\n";
    return 0;
  }
  quon_multihost::SweepReport report = quon_multihost::SweepLabs(everything);
  std::cout << "removed " << report.labs << " lab(s): " << report.namespaces << " namespaces, "
            << report.processes << " processes\n";
  for (const std::string& problem : report.problems) std::cerr << problem << "\n";
  return report.problems.empty() ? 0 : 1;
}
