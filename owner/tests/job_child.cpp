// The owner program that the job test kills: it starts a server with the owner library on the
// settings of its environment, stores PAGES pages as one job (each named by the job's mark
// before it is stored, then made persistent through the embedded administration server), and
// commits the job; it kills itself with SIGKILL at the point KILL_AT names:
//   stored    every page is stored and persistent, the commit has not begun
//   recorded  the commit record is written, the pages' pending bits are not cleared yet
//   never     the job commits and the owner stops in order
// It prints the job's bitmap ids, one line, before the kill.
//
// usage: quon_owner_job_child PAGES KILL_AT

#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "quon/unit_owner.h"
#include "settings/settings.h"
#include "tolmi/embedded_admin_server.h"

namespace {

namespace quon = kestrin::dovrel::quon;
using kestrin::iface::quoni::BitmapData;
using kestrin::iface::quoni::BitmapInfo;
using kestrin::iface::quoni::IBitmap;
using kestrin::iface::quoni::OpenMode;

int Run(int pages, const std::string& killAt) {
  quon::InstallSettings(quon::Settings::FromEnvironment());
  quon::UnitOwner owner;
  std::unique_ptr<quon::JobMark> mark = owner.beginJob();
  mark->observeSteps([&killAt](quon::JobMark::Step step, int) {
    if (killAt == "recorded" && step == quon::JobMark::Step::COMMIT_RECORDED) ::raise(SIGKILL);
  });
  std::vector<std::shared_ptr<IBitmap>> handles;
  std::vector<int> ids;
  for (int page = 0; page < pages; ++page) {
    BitmapInfo info;
    info.setSize(64 * 1024);
    int id = 0;
    std::string unit;
    handles.push_back(owner.quon().createBitmap(info, id, unit));
    mark->add(id);
    BitmapData data = handles.back()->open(OpenMode::WRITE);
    auto* bytes = static_cast<unsigned char*>(owner.memory().address(data.getOffset(), 65536));
    for (int i = 0; i < 65536; ++i) bytes[i] = static_cast<unsigned char>(id + i);
    handles.back()->close();
    ids.push_back(id);
  }
  kestrin::iface::tolmi::EmbeddedAdminServer::Instance()->persist(owner.quon().getRipUnitId(), ids);
  for (int id : ids) std::cout << id << " ";
  std::cout << std::endl;
  if (killAt == "stored") ::raise(SIGKILL);
  mark->commit();
  handles.clear();
  owner.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: quon_owner_job_child PAGES stored|recorded|never\n";
    return 2;
  }
  try {
    return Run(std::atoi(argv[1]), argv[2]);
  } catch (const std::exception& e) {
    std::cerr << "job child: " << e.what() << "\n";
    return 3;
  }
}
