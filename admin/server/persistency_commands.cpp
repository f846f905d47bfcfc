// The operator's persistency commands. A unit's commands run one after the other; a bitmap the
// administration knows to be as asked already is answered so and not sent to the unit, which
// would report a second set as an error.

#include <set>

#include "admin_service.h"
#include "wire.h"

namespace kestrin::iface::tolmi::grpcadmin {

namespace pb = quon::admin::v1;
using dovrel::quon::Locked;
using dovrel::quon::Mutex;
using grpc::Status;
using grpc::StatusCode;

void AdminService::persist(const std::shared_ptr<UnaryCall>& call,
                           grpc::CallbackServerContext* context,
                           const pb::PersistencyRequest& request, pb::Ack* reply) {
  changePersistency(call, context, request, reply, true);
}

void AdminService::clear(const std::shared_ptr<UnaryCall>& call,
                         grpc::CallbackServerContext* context,
                         const pb::PersistencyRequest& request, pb::Ack* reply) {
  changePersistency(call, context, request, reply, false);
}

// Refuses a bad request at once, before a deadline is set or a turn is taken. What passes is
// copied out of the request, because the step may run long after this method has returned.
void AdminService::changePersistency(const std::shared_ptr<UnaryCall>& call,
                                     grpc::CallbackServerContext* context,
                                     const pb::PersistencyRequest& request, pb::Ack* reply,
                                     bool persist) {
  Status status;
  std::optional<std::string> caller = principal(context, status);
  // The caller's name is compared only when tokens are configured.
  if (caller && options_.tokens && *caller != kAdminPrincipal) {
    status = Status(StatusCode::PERMISSION_DENIED,
                    "only the administration commands change persistency, not " + *caller);
  }
  if (status.ok()) {
    // The checks report by throwing; here that becomes an INVALID_ARGUMENT answer with their text.
    // An empty list is refused too.
    try {
      CheckUnitId(request.rip_unit_id(), "RIP unit id");
      CheckBatch(request.bitmap_ids_size(), "persistency request");
      if (request.bitmap_ids_size() == 0) throw std::invalid_argument("no bitmap ids given");
    } catch (const std::exception& e) {
      status = Status(StatusCode::INVALID_ARGUMENT, e.what());
    }
  }
  if (!status.ok()) return call->answer(status);
  std::string unit = request.rip_unit_id();
  // The set drops repeated ids and sorts the rest: 5, 3, 5 becomes 3, 5. The counts in the texts
  // and the ids in the reply are those of the distinct ids.
  std::set<int> distinct(request.bitmap_ids().begin(), request.bitmap_ids().end());
  std::vector<int> ids(distinct.begin(), distinct.end());
  // The time starts before the turn is asked for, so waiting behind earlier commands of the unit
  // counts against it.
  UnaryCall::SetDeadline(call, timer_, answerDeadline(),
                         Status(StatusCode::DEADLINE_EXCEEDED,
                                deadlineText(unit, std::string(persist ? "persist" : "clear") +
                                                       " of " + std::to_string(ids.size()) +
                                                       " bitmap(s) of RIP unit " + unit)));
  // The second part of the key is the same for every command, so all commands of one unit share
  // one queue whatever bitmaps they name. This sequencer is separate from bitmapTurns_: a slow
  // attach does not hold up a persistency command.
  persistencyTurns_.run({unit, 0}, [this, call, unit, ids, persist, reply](Done done) {
    persistencyStep(call, unit, ids, persist, reply, std::move(done));
  });
}

// Each path has to call done exactly once, or the unit's later commands would never start. It is
// called here, or by the answer handler once the request has been sent.
void AdminService::persistencyStep(const std::shared_ptr<UnaryCall>& call, const std::string& unit,
                                   const std::vector<int>& ids, bool persist, pb::Ack* reply,
                                   Done done) {
  if (call->claimed()) return done();  // its deadline passed while it waited for its turn
  std::vector<int> changing;
  std::vector<int> unchanged;
  Status status;
  {
    Locked<Mutex> lock(mutex_);
    const UnitTable::Unit* known = units_.find(unit);
    if (!known) status = Status(StatusCode::NOT_FOUND, "RIP unit " + unit + " is not known");
    // One unknown id refuses the whole command before anything is sent. The status test at the top
    // of the loop also keeps a null `known` from being used.
    for (int id : ids) {
      if (!status.ok()) break;
      if (!known->bitmaps.knows(id)) {
        status = Status(StatusCode::NOT_FOUND,
                        "RIP unit " + unit + " has no bitmap " + std::to_string(id) +
                            (known->atLimit ? " recorded: it has as many bitmaps as one unit may "
                                              "register (" +
                                                  std::to_string(units_.maxBitmaps()) + ")"
                                            : ""));
      } else if (known->bitmaps.isPersistent(id) == persist) {
        // Already as asked. For a persist of 3 and 5 where 3 is persistent, 3 lands here and only
        // 5 is sent to the unit.
        unchanged.push_back(id);
      } else {
        changing.push_back(id);
      }
    }
    if (status.ok() && !changing.empty()) {
      pb::UnitRequest request;
      request.set_operation(persist ? pb::SET_LIST_PERSISTENCY : pb::CLEAR_LIST_PERSISTENCY);
      request.mutable_bitmap_ids()->Add(changing.begin(), changing.end());
      // The handler takes mutex_ in persistencyAnswered, so it must not be run by a thread that
      // holds it.
      status = sendToOwner(unit, request,
                           [this, call, unit, changing, unchanged, persist, reply, done](
                               const Status& answered, const pb::Answer&) {
                             persistencyAnswered(call, unit, changing, unchanged, persist, reply,
                                                 answered);
                             // The next command may start as soon as the change is in units_ and
                             // handed to the writer; its turn does not depend on the write being
                             // finished.
                             done();
                           });
      // The handler now has both the call and done. Returning without done keeps the unit's turn
      // taken until the answer.
      if (status.ok()) return;
    }
  }
  // An OK status here means that there was nothing to change. The claim comes before the reply is
  // touched, because a deadline that was first has already answered the call.
  if (status.ok() && call->claim()) {
    reply->mutable_unchanged_ids()->Add(unchanged.begin(), unchanged.end());
    call->finish(Status::OK);
  } else {
    call->answer(status);
  }
  done();
}

// A unit that reports an error leaves the table and the store as they were.
void AdminService::persistencyAnswered(const std::shared_ptr<UnaryCall>& call,
                                       const std::string& unit, const std::vector<int>& changing,
                                       const std::vector<int>& unchanged, bool persist,
                                       pb::Ack* reply, const Status& status) {
  if (!status.ok()) {
    call->answer(status);
    return;
  }
  // What the unit did is recorded also when the deadline answered the command first.
  Locked<Mutex> lock(mutex_);
  // The table is changed and the changes are submitted under one lock, so changes reach the writer
  // in the order in which they were made in memory.
  StoreChanges changes;
  units_.setPersistent(unit, changing, persist, changes);
  log(std::string(persist ? "made persistent: " : "cleared persistency: ") +
      std::to_string(changing.size()) + " bitmap(s) of RIP unit " + unit);
  // The operator hears of it once it is stored.
  writer_.submit(std::move(changes), [call, reply, unchanged](const std::string& error) {
    // Losing the claim drops only the answer; the change itself stays recorded.
    if (!call->claim()) return;
    if (!error.empty()) return call->finish(Status(StatusCode::INTERNAL, error));
    reply->mutable_unchanged_ids()->Add(unchanged.begin(), unchanged.end());
    call->finish(Status::OK);
  });
}

}  // namespace kestrin::iface::tolmi::grpcadmin
