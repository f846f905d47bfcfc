// The registry of this process's server.
#include "quoni/i_quon.h"

#include "interfaces/thread_annotations.h"

namespace kestrin::iface::quoni {

namespace {
using dovrel::quon::Locked;

struct Registry {
  dovrel::quon::Mutex mutex;
  std::shared_ptr<IQuon> server GUARDED_BY(mutex);
};
Registry& registry() {
  // Built on first use under the language's own guard, so static initialisers elsewhere can
  // already call it.
  static Registry instance;
  return instance;
}
}  // namespace

std::shared_ptr<IQuon> IQuon::GetServer() {
  Registry& r = registry();
  Locked lock(r.mutex);
  return r.server;
}

void IQuon::RegisterServer(std::shared_ptr<IQuon> server) {
  Registry& r = registry();
  Locked lock(r.mutex);
  r.server = std::move(server);
}

void IQuon::UnregisterServer() {
  // Declared outside the locked block: if this is the last reference, the server's destructor runs
  // after the mutex is released.
  std::shared_ptr<IQuon> dropped;
  {
    Registry& r = registry();
    Locked lock(r.mutex);
    dropped.swap(r.server);
  }
}

}  // namespace kestrin::iface::quoni
