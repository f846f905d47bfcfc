#include "settings_connector.h"

#include <string>
#include <utility>

#include "settings/settings.h"

namespace kestrin::dovrel::quon {
namespace {

// A unit whose id was fixed when it was described.
class FixedLocalUnit final : public ILocalUnit {
 public:
  explicit FixedLocalUnit(std::string ripUnitId) : ripUnitId_(std::move(ripUnitId)) {}
  std::string getLocalRipUnitId() override { return ripUnitId_; }

 private:
  const std::string ripUnitId_;
};

}  // namespace

std::shared_ptr<ILocalUnit> SettingsConnector::getLocalUnit() {
  return std::make_shared<FixedLocalUnit>(CurrentSettings().ripUnitId);
}

}  // namespace kestrin::dovrel::quon
