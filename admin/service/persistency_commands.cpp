// The operator's persistency commands. A unit's commands run one after the other and go to the
// unit, which answers what it did: the answer, stored, is what the command reports. Only for a
// unit of the first protocol, which would report a second set as an error, is a bitmap the
// administration knows to be as asked already answered so here and not sent.

#include <set>

#include "admin_protocol/transport.h"
#include "admin_protocol/wire.h"
#include "service/admin_service.h"

namespace kestrin::admin {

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

void AdminService::changePersistency(const std::shared_ptr<UnaryCall>& call,
                                     grpc::CallbackServerContext* context,
                                     const pb::PersistencyRequest& request, pb::Ack* reply,
                                     bool persist) {
  Status status;
  std::optional<std::string> caller = principal(context, status);
  if (caller && options_.tokens && *caller != kAdminPrincipal) {
    status = Status(StatusCode::PERMISSION_DENIED,
                    "only the administration commands change persistency, not " + *caller);
  }
  if (status.ok()) {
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
  std::set<int> distinct(request.bitmap_ids().begin(), request.bitmap_ids().end());
  std::vector<int> ids(distinct.begin(), distinct.end());
  UnaryCall::SetDeadline(call, timer_, answerDeadline(),
                         Status(StatusCode::DEADLINE_EXCEEDED,
                                deadlineText(unit, std::string(persist ? "persist" : "clear") +
                                                       " of " + std::to_string(ids.size()) +
                                                       " bitmap(s) of RIP unit " + unit)));
  persistencyTurns_.run({unit, 0}, [this, call, unit, ids, persist, reply](Done done) {
    persistencyStep(call, unit, ids, persist, reply, std::move(done));
  });
}

void AdminService::persistencyStep(const std::shared_ptr<UnaryCall>& call, const std::string& unit,
                                   const std::vector<int>& ids, bool persist, pb::Ack* reply,
                                   Done done) {
  if (call->claimed()) return done();  // its deadline passed while it waited for its turn
  std::vector<int> asked;              // sent to the unit
  std::vector<int> unchanged;          // answered here: the unit is of the first protocol
  Status status;
  std::string failure;  // kNoSuchBitmapFailure for a bitmap the server was not told of
  {
    Locked<Mutex> lock(mutex_);
    const UnitTable::Unit* known = units_.find(unit);
    auto current = sessionOf_.find(unit);
    const Stream* live = current != sessionOf_.end() ? session(current->second) : nullptr;
    // The unit is the truth of its persistency: it is asked, and it answers what it did. A unit
    // of the first protocol would report a second set as an error, so what this server knows to
    // be as asked already is answered here for it.
    const bool unitAnswers = !live || live->protocol >= 1;
    if (!known) status = Status(StatusCode::NOT_FOUND, "RIP unit " + unit + " is not known");
    for (int id : ids) {
      if (!status.ok()) break;
      if (!known->bitmaps.knows(id)) {
        // One beyond the limit is never recorded: asking again does not help.
        if (!known->atLimit) failure = kNoSuchBitmapFailure;
        status = Status(StatusCode::NOT_FOUND,
                        "RIP unit " + unit + " has no bitmap " + std::to_string(id) +
                            (known->atLimit ? " recorded: it has as many bitmaps as one unit may "
                                              "register (" +
                                                  std::to_string(units_.maxBitmaps()) + ")"
                                            : ""));
      } else if (!unitAnswers && known->bitmaps.isPersistent(id) == persist) {
        unchanged.push_back(id);
      } else {
        asked.push_back(id);
      }
    }
    if (status.ok() && !asked.empty()) {
      pb::UnitRequest request;
      request.set_operation(persist ? pb::SET_LIST_PERSISTENCY : pb::CLEAR_LIST_PERSISTENCY);
      request.mutable_bitmap_ids()->Add(asked.begin(), asked.end());
      status = sendToOwner(unit, request,
                           [this, call, unit, asked, unchanged, persist, reply, done](
                               const Status& answered, const pb::Answer& answer) {
                             persistencyAnswered(call, unit, asked, unchanged, persist, reply,
                                                 answered, answer);
                             done();
                           });
      if (status.ok()) return;
    }
  }
  if (status.ok() && call->claim()) {
    reply->mutable_unchanged_ids()->Add(unchanged.begin(), unchanged.end());
    call->finish(Status::OK);
  } else {
    call->answer(status, failure);
  }
  done();
}

namespace {

std::string IdList(const std::vector<int>& ids) {
  std::string text;
  for (int id : ids) {
    if (!text.empty()) text += ", ";
    text += std::to_string(id);
  }
  return text;
}

}  // namespace

void AdminService::persistencyAnswered(const std::shared_ptr<UnaryCall>& call,
                                       const std::string& unit, const std::vector<int>& asked,
                                       std::vector<int> unchanged, bool persist, pb::Ack* reply,
                                       const Status& status, const pb::Answer& answer) {
  if (!status.ok()) {
    call->answer(status);
    return;
  }
  // What the unit says it did, of what it was asked.
  const std::set<int> sent(asked.begin(), asked.end());
  std::set<int> missing, already;
  for (int id : answer.missing_ids()) {
    if (sent.count(id)) missing.insert(id);
  }
  for (int id : answer.unchanged_ids()) {
    if (sent.count(id) && !missing.count(id)) already.insert(id);
  }
  std::vector<int> present;  // as asked now, at the unit
  for (int id : asked) {
    if (!missing.count(id)) present.push_back(id);
  }
  unchanged.insert(unchanged.end(), already.begin(), already.end());
  const std::vector<int> gone(missing.begin(), missing.end());
  // What the unit did is recorded also when the deadline answered the command first.
  Locked<Mutex> lock(mutex_);
  StoreChanges changes;
  if (!present.empty()) units_.setPersistent(unit, present, persist, changes);
  if (!gone.empty()) units_.decremented(unit, gone, changes);
  log(std::string(persist ? "made persistent: " : "cleared persistency: ") +
      std::to_string(present.size() - already.size()) + " bitmap(s) of RIP unit " + unit +
      (already.empty() ? "" : ", " + std::to_string(already.size()) + " already were") +
      (gone.empty() ? "" : "; it has no bitmap " + IdList(gone)));
  // The operator hears of it once it is stored.
  writer_.submit(std::move(changes), [call, reply, unit, unchanged, gone, present,
                                      persist](const std::string& error) {
    if (!call->claim()) return;
    if (!error.empty()) return call->finish(Status(StatusCode::INTERNAL, error));
    if (!gone.empty()) {
      return call->finish(
          Status(StatusCode::NOT_FOUND,
                 "RIP unit " + unit + " has no bitmap " + IdList(gone) +
                     (present.empty() ? ""
                                      : std::string("; the other bitmap(s) are ") +
                                            (persist ? "persistent now" : "not persistent now"))),
          kNoSuchBitmapFailure);
    }
    reply->mutable_unchanged_ids()->Add(unchanged.begin(), unchanged.end());
    call->finish(Status::OK);
  });
}

}  // namespace kestrin::admin
