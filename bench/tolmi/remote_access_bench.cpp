// Remote access through the administration server on loopback, in one process: the owning unit
// is a real bitmap manager (its store in a temporary directory) registered through gRPC; the
// requesting unit is a bare unit link. Side by side, four bare unary calls on the same channel.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "admin_protocol/transport.h"
#include "format/test_page.h"
#include "interfaces/gcc_false_positive.h"
#include "quon/unit_owner.h"
#include "service/admin_service.h"
#include "settings/settings.h"
#include "unit_link.h"
#include "wem/wem.h"

namespace {

namespace quon = kestrin::dovrel::quon;
namespace quoni = kestrin::iface::quoni;
namespace tolmi = kestrin::iface::tolmi;
namespace admin = kestrin::admin;
namespace grpcadmin = kestrin::iface::tolmi::grpcadmin;

// The requesting unit serves nothing in these measurements.
class IdleClient : public tolmi::ITolmiClient {
 public:
  void setBitmapPersistency(int, const std::string&) override {}
  void setBitmapListPersistency(const std::vector<tolmi::BitmapIdData>&) override {}
  void clearBitmapPersistency(int, const std::string&) override {}
  void clearBitmapListPersistency(const std::vector<tolmi::BitmapIdData>&) override {}
  quoni::BitmapInfo attachBitmap(int, const std::string&) override { return {}; }
  quoni::FileInfo openBitmap(int, const std::string&, quoni::OpenMode) override { return {}; }
  void closeBitmap(int, const std::string&) override {}
  void releaseBitmap(int, const std::string&) override {}
};

// A unit that stops answering: its face waits in attach until the gate opens, and its link then
// answers nothing at all (it runs attaches one after the other).
class SilentClient : public IdleClient {
 public:
  quoni::BitmapInfo attachBitmap(int id, const std::string& unit) override {
    std::unique_lock<std::mutex> lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
    quoni::BitmapInfo info;
    info.setBitmapId(id);
    info.setRipUnitId(unit);
    return info;
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// An administration server, the owning unit "B" with one stored page, and the link of unit "A".
class Setup {
 public:
  Setup() {
    char pattern[] = "/tmp/quon-remote-bench-XXXXXX";
    root_ = mkdtemp(pattern);
    admin::AdminService::Options options;
    options.databasePath = root_ + "/admin.db";
    // A root as long as a real mount point, so the bare calls answer with as many bytes as the
    // forwarded ones.
    options.roots["B"] = "/net/printer-cluster-unit-b/";
    service_ = std::make_unique<admin::AdminService>(std::move(options));
    grpc::ServerBuilder builder;
    int port = 0;
    admin::AddListener(builder, "127.0.0.1:0", admin::TlsFiles{}, &port);
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    std::string address = "127.0.0.1:" + std::to_string(port);
    address_ = address;

    quon::Settings settings = quon::Settings::Defaults();
    settings.storeDirectory = root_ + "/store";
    settings.runtimeDirectory = root_ + "/run";
    settings.sharedMemorySize = std::int64_t{64} << 20;
    settings.sharedMemoryWarmBytes = std::int64_t{16} << 20;
    settings.syncWrites = false;
    QUON_GCC_FALSE_POSITIVE_BEGIN("-Wrestrict")
    settings.ripUnitId = "B";
    QUON_GCC_FALSE_POSITIVE_END
    settings.adminAddress = address;
    settings.traceLevel = 0;
    quon::InstallSettings(settings);
    kestrin::wem::setStandardErrorSink(false);
    owner_.emplace(quon::UnitOwnerDeadlines{std::chrono::seconds(60), std::chrono::seconds(60)});
    storePage();

    link_ = grpcadmin::UnitLink::Start({address, "A", "", {}}, idle_);
  }

  ~Setup() {
    link_->shutdown();
    link_.reset();
    page_.reset();
    owner_.reset();  // the orderly end
    service_->stop();
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    server_->Wait();
    std::filesystem::remove_all(root_);
  }

  grpcadmin::UnitLink& link() { return *link_; }
  int bitmapId() const { return bitmapId_; }
  std::string address() const { return address_; }

 private:
  void storePage() {
    quon::testpage::PageSpec pageSpec;
    pageSpec.resolution = 50;
    pageSpec.separations = 1;
    std::string unit;
    page_ = owner_->quon().createBitmap(quon::testpage::A4PageInfo(pageSpec), bitmapId_, unit);
    quoni::BitmapData data = page_->open(quoni::OpenMode::WRITE);
    quon::testpage::RenderPage(pageSpec, owner_->memory().address(data.getOffset(), data.getSize()),
                               static_cast<std::size_t>(data.getSize()));
    page_->close();
  }

  std::string root_;
  std::string address_;
  std::unique_ptr<admin::AdminService> service_;
  std::unique_ptr<grpc::Server> server_;
  std::optional<quon::UnitOwner> owner_;
  std::shared_ptr<quoni::IBitmap> page_;  // held, so attaches find the live handle
  int bitmapId_ = 0;
  std::shared_ptr<IdleClient> idle_ = std::make_shared<IdleClient>();
  std::shared_ptr<grpcadmin::UnitLink> link_;
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

void BM_RemoteRoundTrip(benchmark::State& state) {
  Setup& setup = Shared();
  for (auto _ : state) {
    quoni::BitmapInfo info = setup.link().attachRemote(setup.bitmapId(), "B");
    quoni::FileInfo file = setup.link().openRemote(setup.bitmapId(), "B", quoni::OpenMode::READ);
    setup.link().closeRemote(setup.bitmapId(), "B");
    setup.link().releaseRemote(setup.bitmapId(), "B");
    benchmark::DoNotOptimize(info);
    benchmark::DoNotOptimize(file);
  }
}
BENCHMARK(BM_RemoteRoundTrip)->UseRealTime();

void BM_FourBareUnaryCalls(benchmark::State& state) {
  Setup& setup = Shared();
  auto stub = ::quon::admin::v1::Administration::NewStub(setup.link().channel());
  ::quon::admin::v1::RootRequest request;
  request.set_session(setup.link().session());
  request.set_rip_unit_id("B");
  for (auto _ : state) {
    for (int i = 0; i < 4; ++i) {
      grpc::ClientContext context;
      context.set_deadline(admin::DeadlineIn(admin::kForwardDeadline));
      ::quon::admin::v1::RootReply reply;
      grpc::Status status = stub->GetRemoteRoot(&context, request, &reply);
      if (!status.ok()) state.SkipWithError(status.error_message().c_str());
      benchmark::DoNotOptimize(reply);
    }
  }
}
BENCHMARK(BM_FourBareUnaryCalls)->UseRealTime();

void BM_PlainChannelUnary(benchmark::State& state) {
  Setup& setup = Shared();
  auto stub = ::quon::admin::v1::Administration::NewStub(
      grpc::CreateChannel(setup.address(), grpc::InsecureChannelCredentials()));
  ::quon::admin::v1::RootRequest request;
  request.set_session(setup.link().session());
  request.set_rip_unit_id("B");
  for (auto _ : state) {
    grpc::ClientContext context;
    ::quon::admin::v1::RootReply reply;
    grpc::Status status = stub->GetRemoteRoot(&context, request, &reply);
    if (!status.ok()) state.SkipWithError(status.error_message().c_str());
  }
}
BENCHMARK(BM_PlainChannelUnary)->UseRealTime();

// Attaches per second from unit A to unit B, each followed by its release so that the rate can
// be sustained; with several requesting threads as a busy unit would have them.
void BM_RemoteAttachRate(benchmark::State& state) {
  Setup& setup = Shared();
  for (auto _ : state) {
    benchmark::DoNotOptimize(setup.link().attachRemote(setup.bitmapId(), "B"));
    setup.link().releaseRemote(setup.bitmapId(), "B");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RemoteAttachRate)->UseRealTime()->Threads(1)->Threads(4)->MinTime(2.0);

// Eight requests of unit R wait for unit S, which does not answer, while the benchmark runs.
class Silence {
 public:
  explicit Silence(const std::string& address) {
    silentLink_ = grpcadmin::UnitLink::Start({address, "S", "", {}}, silent_);
    requester_ = grpcadmin::UnitLink::Start({address, "R", "", {}}, idle_);
    for (int id = 1; id <= 8; ++id) {
      waiting_.emplace_back([this, id] {
        try {
          requester_->attachRemote(id, "S");
        } catch (const std::exception&) {
          // At the deadline, or when the gate opens.
        }
      });
    }
  }
  ~Silence() {
    silent_->open();
    for (std::thread& thread : waiting_) thread.join();
    requester_->shutdown();
    silentLink_->shutdown();
  }

 private:
  std::shared_ptr<SilentClient> silent_ = std::make_shared<SilentClient>();
  std::shared_ptr<IdleClient> idle_ = std::make_shared<IdleClient>();
  std::shared_ptr<grpcadmin::UnitLink> silentLink_;
  std::shared_ptr<grpcadmin::UnitLink> requester_;
  std::vector<std::thread> waiting_;
};

// Attach and release pairs of A on B's page, alone (0) and beside a silent unit (1): the pairs
// must keep their rate, as nothing they need is held while a unit is silent.
void BM_RemoteAttachBesideASilentUnit(benchmark::State& state) {
  Setup& setup = Shared();
  std::optional<Silence> silence;
  if (state.range(0) != 0) silence.emplace(setup.address());
  for (auto _ : state) {
    benchmark::DoNotOptimize(setup.link().attachRemote(setup.bitmapId(), "B"));
    setup.link().releaseRemote(setup.bitmapId(), "B");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RemoteAttachBesideASilentUnit)->UseRealTime()->Arg(0)->Arg(1)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
