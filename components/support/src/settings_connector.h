#pragma once

#include <memory>

#include "support/i_connector.h"

namespace kestrin::dovrel::quon {

// The default connector: this process serves the RIP unit named by the settings (ripUnitId),
// read each time getLocalUnit() is called. Thread-safe.
class SettingsConnector final : public IConnector {
 public:
  SettingsConnector() = default;
  SettingsConnector(const SettingsConnector&) = delete;
  SettingsConnector& operator=(const SettingsConnector&) = delete;

  std::shared_ptr<ILocalUnit> getLocalUnit() override;
};

}  // namespace kestrin::dovrel::quon
