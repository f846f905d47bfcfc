/*
 * Starts and stops the administration service, and passes its unary calls from gRPC to the
 * service's own threads. The constructor loads the store, checks the names and builds the tables
 * that later calls work on. Each public unary handler goes through handOver, which names the
 * server, refuses when the leadership is not proven and otherwise posts the private handler of the
 * same purpose. The two handlers defined here, remoteRoot and list, answer from the options and
 * from memory without asking a unit.
 */
#include "service/admin_service.h"

#include "admin_protocol/wire.h"
#include "stores/sqlite_admin_store.h"

namespace kestrin::admin {

namespace pb = quon::admin::v1;
using dovrel::quon::Locked;
using dovrel::quon::Mutex;
using grpc::Status;
using grpc::StatusCode;

namespace {

// A failed check of a message.
Status Invalid(const std::exception& e) { return Status(StatusCode::INVALID_ARGUMENT, e.what()); }

// The metadata that names the answering server and its leadership.
constexpr const char* kServerHeader = "quon-server";
constexpr const char* kLeadershipHeader = "quon-leadership";

// Every name that enters the administration passes the rule of RIP unit ids, also one read from
// the store (a key written by hand, or by another program).
void CheckNames(const AdminSnapshot& snapshot) {
  // CheckUnitId reports a bad name as invalid_argument, which suits a bad request. Here the fault
  // lies in stored data, so it becomes a runtime_error that says where the name came from and that
  // the start fails.
  auto check = [](const std::string& name, const std::string& what) {
    try {
      CheckUnitId(name, what);
    } catch (const std::invalid_argument& e) {
      throw std::runtime_error(std::string("the administration store holds a name that is not a "
                                           "RIP unit id; the server does not start: ") +
                               e.what());
    }
  };
  for (const auto& [unit, row] : snapshot.units) check(unit, "unit");
  for (const AttachmentRow& row : snapshot.attachments) {
    check(row.owner, "owner of an attachment");
    check(row.requester, "holder of an attachment");
  }
}

}  // namespace

// The null store makes the other constructor open SQLite at options.databasePath.
AdminService::AdminService(Options options) : AdminService(std::move(options), nullptr) {}

// The path is read from options_, not from the parameter, which has been moved from by then. This
// relies on options_ being declared before store_, since members are initialised in the order of
// declaration.
AdminService::AdminService(Options options, std::unique_ptr<IAdminStore> store)
    : options_(std::move(options)),
      store_(store ? std::move(store) : std::make_unique<SqliteAdminStore>(options_.databasePath)),
      started_(DeadlineTimer::Clock::now()),
      writer_(*store_, [this](const std::string& line) { log(line); }) {
  // The writer waits for its first change: the store has one caller here.
  AdminSnapshot snapshot = store_->load();
  // Checked before the tables are built: a throw here ends the construction, so no service ever
  // runs with such a name.
  CheckNames(snapshot);
  {
    Locked<Mutex> lock(mutex_);
    units_ = UnitTable(snapshot, options_.maxBitmapsPerUnit);
    attachments_ = AttachmentTable(snapshot.attachments);
  }
  // Armed last, because reapOrphans needs the attachment table filled. The grace counts from
  // started_, taken before the load: with a grace of 5000 ms and a load of 2000 ms, units have
  // about 3000 ms left to come back.
  timer_.at(started_ + options_.grace, [this] { reapOrphans(); });
}

// The order matters. Handlers on the threads may set timers and hand over changes, so the threads
// stop first; the writer stops last, as timer callbacks may still give it changes. Leaving this to
// the members' destruction would take the writer before the timer.
AdminService::~AdminService() {
  stop();
  threads_.stop();
  timer_.stop();
  writer_.stop();
}

// Only sets the flag, so calling it before the shutdown and again from the destructor does no
// harm.
void AdminService::stop() {
  Locked<Mutex> lock(mutex_);
  stopping_ = true;
}

// Lines come from the service's threads, the timer and the writer; logMutex_ keeps the callback
// from running twice at once. options_ is const, so the test for an empty callback needs no lock.
void AdminService::log(const std::string& line) {
  if (!options_.log) return;
  Locked<Mutex> lock(logMutex_);
  options_.log(line);
}

Status AdminService::notActive() const {
  return Status(StatusCode::UNAVAILABLE, "the administration server " + options_.identity +
                                             " is not the active one (its leadership is not "
                                             "proven)");
}

// handOver calls this before it checks the leadership, so a refusal names the server too. The
// metadata must be added before the call is answered. Without a leadership the token is 0, and an
// empty identity is left out.
void AdminService::nameServer(grpc::CallbackServerContext* context) const {
  if (!options_.identity.empty()) context->AddInitialMetadata(kServerHeader, options_.identity);
  context->AddInitialMetadata(kLeadershipHeader, std::to_string(fencingToken()));
}

DeadlineTimer::Clock::time_point AdminService::answerDeadline() const {
  return DeadlineTimer::Clock::now() + options_.answerDeadline;
}

// The handlers from here to Clear return the reactor at once and keep gRPC's thread free. The
// request, the reply and the context are used later on another thread, which the callback API
// allows until the reactor finishes.
grpc::ServerUnaryReactor* AdminService::AttachRemote(grpc::CallbackServerContext* context,
                                                     const pb::RemoteRequest* request,
                                                     pb::BitmapDescription* reply) {
  return handOver(context, request, reply, &AdminService::attachRemote);
}

grpc::ServerUnaryReactor* AdminService::AttachOpenRemote(grpc::CallbackServerContext* context,
                                                         const pb::RemoteRequest* request,
                                                         pb::AttachedBitmap* reply) {
  return handOver(context, request, reply, &AdminService::attachOpenRemote);
}

grpc::ServerUnaryReactor* AdminService::OpenRemote(grpc::CallbackServerContext* context,
                                                   const pb::RemoteRequest* request,
                                                   pb::FileDescription* reply) {
  return handOver(context, request, reply, &AdminService::openRemote);
}

grpc::ServerUnaryReactor* AdminService::CloseRemote(grpc::CallbackServerContext* context,
                                                    const pb::RemoteRequest* request,
                                                    pb::Ack* reply) {
  return handOver(context, request, reply, &AdminService::closeRemote);
}

grpc::ServerUnaryReactor* AdminService::ReleaseRemote(grpc::CallbackServerContext* context,
                                                      const pb::RemoteRequest* request,
                                                      pb::Ack* reply) {
  return handOver(context, request, reply, &AdminService::releaseRemote);
}

grpc::ServerUnaryReactor* AdminService::GetRemoteRoot(grpc::CallbackServerContext* context,
                                                      const pb::RootRequest* request,
                                                      pb::RootReply* reply) {
  return handOver(context, request, reply, &AdminService::remoteRoot);
}

grpc::ServerUnaryReactor* AdminService::List(grpc::CallbackServerContext* context,
                                             const pb::ListRequest* request, pb::ListReply* reply) {
  return handOver(context, request, reply, &AdminService::list);
}

grpc::ServerUnaryReactor* AdminService::Persist(grpc::CallbackServerContext* context,
                                                const pb::PersistencyRequest* request,
                                                pb::Ack* reply) {
  return handOver(context, request, reply, &AdminService::persist);
}

grpc::ServerUnaryReactor* AdminService::Clear(grpc::CallbackServerContext* context,
                                              const pb::PersistencyRequest* request,
                                              pb::Ack* reply) {
  return handOver(context, request, reply, &AdminService::clear);
}

// The owner need not be connected, since the answer comes from the configured roots alone.
void AdminService::remoteRoot(const std::shared_ptr<UnaryCall>& call,
                              grpc::CallbackServerContext* context, const pb::RootRequest& request,
                              pb::RootReply* reply) {
  Caller caller;
  Status status = unitSession(context, request.session(), caller);
  if (status.ok()) {
    try {
      CheckUnitId(request.rip_unit_id(), "RIP unit id");
    } catch (const std::exception& e) {
      status = Invalid(e);
    }
  }
  if (!status.ok()) return call->answer(status);
  // The reply may be written only after the claim succeeds; when it fails, the call has been
  // answered already.
  if (!call->claim()) return;
  const std::string& owner = request.rip_unit_id();
  // The most specific entry wins. When unit A asks about B, "A:B" is tried first, then "B", and
  // without either the root is "/".
  auto found = options_.roots.find(caller.unit + ":" + owner);
  if (found == options_.roots.end()) found = options_.roots.find(owner);
  // Units on one machine see the same paths: the identity root.
  reply->set_root(found != options_.roots.end() ? found->second : "/");
  call->finish(Status::OK);
}

// Needs a known token when tokens are in use, but no registered session, so an operator's token
// can list as well as a unit's.
void AdminService::list(const std::shared_ptr<UnaryCall>& call,
                        grpc::CallbackServerContext* context, const pb::ListRequest&,
                        pb::ListReply* reply) {
  Status status;
  if (!principal(context, status)) return call->answer(status);
  if (!call->claim()) return;
  {
    Locked<Mutex> lock(mutex_);
    // Walks the known units, not the sessions, so a unit that is away is listed with its bitmaps
    // and shown as not connected.
    for (const auto& [name, unit] : units_.all()) {
      pb::UnitState* state = reply->add_units();
      state->set_rip_unit_id(name);
      auto current = sessionOf_.find(name);
      // sessionOf_ may name a session that has ended; session() turns that into null, so such a
      // unit shows as neither connected nor leaving.
      const Stream* stream = current != sessionOf_.end() ? session(current->second) : nullptr;
      state->set_connected(stream != nullptr);
      state->set_leaving(stream && stream->leaving);
      for (int id : unit.bitmaps.bitmaps()) {
        pb::UnitBitmap* bitmap = state->add_bitmaps();
        bitmap->set_bitmap_id(id);
        bitmap->set_persistent(unit.bitmaps.isPersistent(id));
      }
      state->set_attached_by_others(attachments_.countOn(name));
      state->set_bitmap_limit_reached(unit.atLimit);
    }
    // What memory holds is an answer only while this server is still the active one.
    if (!proven()) status = notActive();
  }
  // Finished after mutex_ is released, as the service's lock rules demand. If the leadership went
  // during the walk, the status is UNAVAILABLE and the client gets no list.
  call->finish(status);
}

}  // namespace kestrin::admin
