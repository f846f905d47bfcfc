// quon admin: the networked administration server and its commands.

#include <iostream>

#include "admin/admin_commands.h"
#include "cli/common_options.h"
#include "command.h"

namespace kestrin::dovrel::quon::tool {
namespace {

// Passes the words after "admin" on to RunAdminCommand with the standard streams and turns the int
// it returns into the exit status with a plain cast. Admin installs the settings from the
// environment beforehand, because it gets no parsed flags from which to take them.
ExitStatus Admin(const Arguments& args) {
  Install(Settings::FromEnvironment());
  int status = kestrin::admin::RunAdminCommand(args.positionals(), std::cout, std::cerr);
  return static_cast<ExitStatus>(status);
}

// The last value sets rawArguments, so flags such as --listen and even --help reach Admin as
// positionals for RunAdminCommand to parse.
const CommandRegistration kAdmin{{
    "admin",
    "admin serve|ls|persist|clear ... (quon admin --help tells more)",
    "run the networked administration server, or ask it about units and persistency",
    "  serve [--listen ADDRESS] [--db FILE] [--token-file FILE] [--roots unit=root;...]\n"
    "        [--tls-cert FILE --tls-key FILE [--tls-ca FILE]] [--grace SECONDS]\n"
    "  ls      [--admin ADDRESS] [--token-file FILE]\n"
    "  persist UNIT ID... [--admin ADDRESS] [--token-file FILE]\n"
    "  clear   UNIT ID... [--admin ADDRESS] [--token-file FILE]\n"
    "\n"
    "serve runs the administration server of several RIP units until SIGINT or SIGTERM; the\n"
    "others talk to it. Addresses default to QUON_ADMIN, else 127.0.0.1:7420; the token file to\n"
    "QUON_ADMIN_TOKEN_FILE. See admin/README.md.",
    {"WORDS...", "the administration command and its flags"},
    {},
    Admin,
    true,
}};

}  // namespace
}  // namespace kestrin::dovrel::quon::tool
