// An integrator's program whose own folders and macros have the names that quon's code uses
// for its own: the program defines GUARDED_BY, REQUIRES, EXCLUDES, ACQUIRE and RELEASE its own
// way (uses of them in quon's headers would not compile, and quon defining them again would
// warn), and its include path puts its own interfaces/, quoni/, storage/, support/,
// filemanager/ and settings/ folders (each header of quon's names an #error) before the
// package's. It owns a server with UnitOwner, stores a bitmap and ends the server in order.

#define GUARDED_BY(x) [[maybe_unused]]
#define REQUIRES(...) client_requires_is_no_attribute
#define EXCLUDES(...) client_excludes_is_no_attribute
#define ACQUIRE(...) client_acquire_is_no_attribute
#define RELEASE(...) client_release_is_no_attribute

#include <cstdio>
#include <cstring>
#include <string>

#include "interfaces/counter.h"
#include "quon/unit_owner.h"

int main() {
  client::Counter counter;
  try {
    kestrin::dovrel::quon::UnitOwner owner;
    kestrin::iface::quoni::BitmapInfo info;
    info.setSize(4096);
    int id = 0;
    std::string unit;
    auto bitmap = owner.quon().createBitmap(info, id, unit);
    auto written = bitmap->open(kestrin::iface::quoni::OpenMode::WRITE);
    std::memset(owner.memory().address(written.getOffset(), written.getSize()), 0x5A,
                written.getSize());
    bitmap->close();
    bitmap.reset();
    owner.stop();
    std::lock_guard<std::mutex> lock(counter.mutex);
    counter.value = id;
    std::printf("hostile_client stored bitmap %d of unit %s\n", counter.value, unit.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hostile_client: %s\n", e.what());
    return 1;
  }
}
