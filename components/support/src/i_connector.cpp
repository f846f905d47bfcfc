// The connector of this process, replaceable through Provider().
#include "support/i_connector.h"

#include "settings_connector.h"

namespace kestrin::dovrel::quon {

platform::ServiceSlot<IConnector::Handle>& IConnector::Provider() {
  static platform::ServiceSlot<Handle> slot(std::make_shared<SettingsConnector>());
  return slot;
}

IConnector::Handle IConnector::GetConnector() { return Provider().get(); }

}  // namespace kestrin::dovrel::quon
