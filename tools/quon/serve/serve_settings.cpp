/*
 * Layers the settings of the serve command, each source serving as the default for the next, and
 * then exports the resulting TLS paths to the process environment.
 */
#include "serve/serve_settings.h"

#include <stdlib.h>

#include <utility>

#include "cli/common_options.h"

namespace kestrin::dovrel::quon::tool {

Settings ServeSettingsFrom(const Arguments& args) {
  Settings base = args.has("--config") ? Settings::FromFileAndEnvironment(args.text("--config", ""))
                                       : Settings::FromEnvironment();
  Settings settings = SettingsFrom(args, std::move(base));
  settings.httpAddress = args.text("--http", settings.httpAddress);
  settings.httpTokenFile = args.text("--http-token-file", settings.httpTokenFile);
  for (const auto& [variable, value] : {std::pair{"QUON_ADMIN_TLS_CA", settings.adminTlsCa},
                                        std::pair{"QUON_ADMIN_TLS_CERT", settings.adminTlsCert},
                                        std::pair{"QUON_ADMIN_TLS_KEY", settings.adminTlsKey}}) {
    // Overwrites an inherited variable so that the merged value wins; an empty setting leaves the
    // variable as it was.
    if (!value.empty()) ::setenv(variable, value.c_str(), 1);
  }
  return settings;
}

}  // namespace kestrin::dovrel::quon::tool
