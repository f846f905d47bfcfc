#pragma once

#include <memory>
#include <string>

#include "ao/i_active_object.h"

namespace kestrin::iface::ao {

// The default factory: every call makes a new ActiveObject with a thread of its own.
// Thread-safe.
class ObjectFactory final : public IObjectFactory {
 public:
  ObjectFactory() = default;
  ObjectFactory(const ObjectFactory&) = delete;
  ObjectFactory& operator=(const ObjectFactory&) = delete;

  std::shared_ptr<IActiveObject> createActiveObject(const std::string& name) override;
};

}  // namespace kestrin::iface::ao
