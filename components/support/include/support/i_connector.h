#pragma once

#include <memory>
#include <string>

#include "interfaces/service_slot.h"

namespace kestrin::dovrel::quon {

// Describes the RIP unit this process serves. Thread-safe.
class ILocalUnit {
 public:
  virtual std::string getLocalRipUnitId() = 0;
  virtual ~ILocalUnit() = default;
};

// The connector: tells the bitmap manager which RIP unit it serves. Thread-safe.
class IConnector {
 public:
  using Handle = std::shared_ptr<IConnector>;

  // By default a connector that answers the ripUnitId of the settings in force when
  // getLocalUnit() is called; replaceable through Provider().
  static Handle GetConnector();
  static platform::ServiceSlot<Handle>& Provider();

  virtual std::shared_ptr<ILocalUnit> getLocalUnit() = 0;
  virtual ~IConnector() = default;
};

}  // namespace kestrin::dovrel::quon
