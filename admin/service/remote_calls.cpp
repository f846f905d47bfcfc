// The remote calls of the units (attach, open, close, release of another unit's bitmap), and
// what is ended on behalf of a unit that is gone. Every step on a bitmap runs in the bitmap's
// turn, so the owning unit sees its requests in the order in which their effects are recorded.

#include "admin_protocol/wire.h"
#include "service/admin_service.h"

namespace kestrin::admin {

namespace pb = quon::admin::v1;
using dovrel::quon::Locked;
using dovrel::quon::Mutex;
using grpc::Status;
using grpc::StatusCode;

namespace {

// Names a bitmap in error texts the same way for each call, for example "bitmap 7 of RIP unit A".
std::string BitmapName(int bitmapId, const std::string& unit) {
  return "bitmap " + std::to_string(bitmapId) + " of RIP unit " + unit;
}

Status NotAttached(const AttachmentTable::Key& key, const std::string& requester) {
  return Status(StatusCode::FAILED_PRECONDITION,
                BitmapName(key.second, key.first) + " is not attached by RIP unit " + requester);
}

// A key pairs the owning unit with the bitmap id. Only the id goes into the request, since
// key.first already decides which unit it is sent to.
pb::UnitRequest Request(pb::Operation operation, const AttachmentTable::Key& key) {
  pb::UnitRequest request;
  request.set_operation(operation);
  request.set_bitmap_id(key.second);
  return request;
}

}  // namespace

void AdminService::attachRemote(const std::shared_ptr<UnaryCall>& call,
                                grpc::CallbackServerContext* context,
                                const pb::RemoteRequest& request, pb::BitmapDescription* reply) {
  startAttach(call, context, request, AttachReply{reply, nullptr});
}

void AdminService::attachOpenRemote(const std::shared_ptr<UnaryCall>& call,
                                    grpc::CallbackServerContext* context,
                                    const pb::RemoteRequest& request, pb::AttachedBitmap* reply) {
  startAttach(call, context, request, AttachReply{nullptr, reply});
}

// Checks the request and queues it; nothing is recorded yet. The table learns of the attachment in
// attachAnswered, once the owner has answered, and that runs within the same turn of the bitmap.
void AdminService::startAttach(const std::shared_ptr<UnaryCall>& call,
                               grpc::CallbackServerContext* context,
                               const pb::RemoteRequest& request, AttachReply reply) {
  Caller caller;
  Status status = remoteCaller(context, request, caller);
  if (status.ok() && request.rip_unit_id() == caller.unit) {
    status = Status(StatusCode::INVALID_ARGUMENT,
                    "RIP unit " + caller.unit + " attaches its own bitmaps");
  }
  if (!status.ok()) return call->answer(status);
  Key key{request.rip_unit_id(), request.bitmap_id()};
  pb::UnitRequest forwarded = Request(pb::ATTACH, key);
  // Only attachOpenRemote sets reply.attached, so the owner is asked to open the bitmap along with
  // the attach for that call alone.
  forwarded.set_open_for_read(reply.attached != nullptr);
  // No attachedBy is given: the requester need not hold the bitmap yet, unlike for an open.
  forwardInTurn(call, key, "attach", std::move(forwarded), std::nullopt,
                [this, call, caller, key, reply](const Status& answered, const pb::Answer& answer) {
                  attachAnswered(call, caller, key, reply, answered, answer);
                });
}

// Waits for the bitmap's turn, sends the request to the owner and passes the answer to onAnswer.
// The turn ends at done(), which each path calls once: after the answer if the request went out,
// at the end of the step if it did not. A path without it would hold up later requests for this
// bitmap.
void AdminService::forwardInTurn(const std::shared_ptr<UnaryCall>& call, const Key& key,
                                 const char* what, pb::UnitRequest request,
                                 std::optional<std::string> attachedBy, AnswerHandler onAnswer) {
  // Set before the wait for the turn, so the time spent queued behind other requests counts too.
  UnaryCall::SetDeadline(call, timer_, answerDeadline(),
                         Status(StatusCode::DEADLINE_EXCEEDED,
                                deadlineText(key.first, std::string(what) + " of " +
                                                            BitmapName(key.second, key.first))));
  bitmapTurns_.run(
      key, [this, call, key, request = std::move(request), attachedBy = std::move(attachedBy),
            onAnswer = std::move(onAnswer)](Done done) {
        Status status;
        if (!call->claimed()) {  // else its deadline passed while it waited for its turn
          Locked<Mutex> lock(mutex_);
          // Looked up in the turn and not when the call came in, so that a release queued ahead of
          // this request has already taken effect.
          if (attachedBy && !attachments_.find(key, *attachedBy)) {
            status = NotAttached(key, *attachedBy);
          } else {
            // The handler runs later, when the owner answers or its session ends (failPending).
            // The turn stays taken until then.
            status = sendToOwner(
                key.first, request,
                [this, key, onAnswer, done](const Status& answered, const pb::Answer& answer) {
                  // The answer is handled before done(), so its effects are in the table when the
                  // next step on this bitmap begins.
                  onAnswer(answered, answer);
                  done();
                  farewellIfDone(key.first);
                });
            if (status.ok()) return;
          }
        }
        // Reached when nothing was sent: the call was claimed already, the requester holds no
        // attachment, or the send failed.
        call->answer(status);
        done();
        farewellIfDone(key.first);
      });
}

// Decides, still within the bitmap's turn, whether the attachment is kept. It is recorded only if
// the description is valid, the requester is still there, proven() holds and the call can be
// claimed; otherwise what the owner did is undone. The reply is filled in after the mutex is
// released.
void AdminService::attachAnswered(const std::shared_ptr<UnaryCall>& call, const Caller& caller,
                                  const Key& key, AttachReply reply, const Status& status,
                                  const pb::Answer& answer) {
  if (!status.ok()) {
    call->answer(status);
    return;
  }
  Status failure;
  // Asked of an owner of the first protocol, or not possible without a wait: not opened.
  const bool opened = reply.attached && answer.opened();
  try {
    iface::quoni::BitmapInfo info = FromMessage(answer.info());
    // An answer about another bitmap is refused: if bitmap 7 of unit A was asked for, a
    // description of bitmap 8 of A gives DATA_LOSS and nothing is recorded.
    if (info.getBitmapId() != key.second || info.getRipUnitId() != key.first) {
      failure =
          Status(StatusCode::DATA_LOSS, "RIP unit " + key.first + " described " +
                                            BitmapName(info.getBitmapId(), info.getRipUnitId()));
    }
    // Converted only for its checks: a bad file description throws here, before anything is
    // recorded.
    if (opened) FromMessage(answer.file());
  } catch (const std::exception& e) {
    failure = Status(StatusCode::DATA_LOSS,
                     "RIP unit " + key.first + " sent a bad description: " + e.what());
  }
  bool kept = false;
  {
    Locked<Mutex> lock(mutex_);
    Stream* requester = session(caller.session);
    // onLeaving sets the flag and lists what the unit holds under this same mutex, so an
    // attachment recorded afterwards would be missing from that list.
    if (failure.ok() && (!requester || requester->leaving)) {
      failure = Status(StatusCode::ABORTED, "RIP unit " + caller.unit + " went away");
    }
    if (failure.ok() && !proven()) failure = notActive();
    // claim() comes last: a call claimed here must also be finished here, so it is claimed only
    // when no check can refuse it any more.
    if (failure.ok() && call->claim()) {
      StoreChanges changes;
      // An attachment opened at once is recorded as attached first and then as opened, both in one
      // set of changes.
      attachments_.attached(key, caller.unit, caller.incarnation, changes);
      if (opened) attachments_.opened(key, caller.unit, changes);
      writer_.submit(std::move(changes));
      kept = true;
    } else {
      // Nobody will close or release what the owning unit now holds unless it is undone here
      // (also when the deadline answered the call before the owner did).
      AttachmentTable::Ending undo{opened ? 1 : 0, !attachments_.held(key)};
      // Opened and held by nobody else gives {1, true}: one close and a release. Not opened and
      // held by another unit gives {0, false}, and nothing is sent.
      if (undo.opens > 0 || undo.release) sendEnding(key, undo, caller.unit, true);
    }
  }
  // If only the claim failed, failure is still OK here; the call then already has its answer.
  if (!kept) return call->answer(failure);
  if (reply.attached) {
    *reply.attached->mutable_info() = answer.info();
    reply.attached->set_opened(opened);
    if (opened) *reply.attached->mutable_file() = answer.file();
  } else {
    *reply.description = answer.info();
  }
  call->finish(Status::OK);
}

// Checks the mode before the request takes a turn, and names caller.unit as attachedBy, so the
// open is forwarded only for a unit that has the bitmap attached.
void AdminService::openRemote(const std::shared_ptr<UnaryCall>& call,
                              grpc::CallbackServerContext* context,
                              const pb::RemoteRequest& request, pb::FileDescription* reply) {
  Caller caller;
  Status status = remoteCaller(context, request, caller);
  if (status.ok()) {
    try {
      CheckedMode(request.mode());
    } catch (const std::exception& e) {
      status = Status(StatusCode::INVALID_ARGUMENT, e.what());
    }
  }
  if (!status.ok()) return call->answer(status);
  Key key{request.rip_unit_id(), request.bitmap_id()};
  pb::UnitRequest forwarded = Request(pb::OPEN, key);
  forwarded.set_mode(request.mode());
  forwardInTurn(call, key, "open", std::move(forwarded), caller.unit,
                [this, call, caller, key, reply](const Status& answered, const pb::Answer& answer) {
                  openAnswered(call, caller, key, reply, answered, answer);
                });
}

// Records the new open handle for the requester, or has the owner close it again if it cannot be
// recorded. Whether the requester is still connected is not asked: endings on its behalf run in a
// later turn of this bitmap and so find this open in the table.
void AdminService::openAnswered(const std::shared_ptr<UnaryCall>& call, const Caller& caller,
                                const Key& key, pb::FileDescription* reply, const Status& status,
                                const pb::Answer& answer) {
  if (!status.ok()) {
    call->answer(status);
    return;
  }
  Status failure;
  try {
    FromMessage(answer.file());
  } catch (const std::exception& e) {
    failure = Status(StatusCode::DATA_LOSS,
                     "RIP unit " + key.first + " sent a bad file description: " + e.what());
  }
  bool kept = false;
  {
    Locked<Mutex> lock(mutex_);
    if (failure.ok() && !proven()) failure = notActive();
    // As in attachAnswered, the claim is tried only after the other checks, and losing it to the
    // deadline leads to the undo below.
    if (failure.ok() && call->claim()) {
      StoreChanges changes;
      attachments_.opened(key, caller.unit, changes);
      writer_.submit(std::move(changes));
      kept = true;
    } else {
      // The owning unit opened it: it must not stay open for nobody.
      sendEnding(key, AttachmentTable::Ending{1, false}, caller.unit, true);
    }
  }
  if (!kept) return call->answer(failure);
  *reply = answer.file();
  call->finish(Status::OK);
}

void AdminService::closeRemote(const std::shared_ptr<UnaryCall>& call,
                               grpc::CallbackServerContext* context,
                               const pb::RemoteRequest& request, pb::Ack*) {
  endInTurn(call, context, request, "close", &AdminService::closeStep);
}

// Runs a close or a release, which differ only in the step. The step returns its status without
// waiting for the owner's answer, so the turn ends right here and not in an answer handler as in
// forwardInTurn.
void AdminService::endInTurn(const std::shared_ptr<UnaryCall>& call,
                             grpc::CallbackServerContext* context, const pb::RemoteRequest& request,
                             const char* what, EndStep step) {
  Caller caller;
  Status status = remoteCaller(context, request, caller);
  if (!status.ok()) return call->answer(status);
  Key key{request.rip_unit_id(), request.bitmap_id()};
  // A close or a release is answered once it is on its way to the owner; it runs in its turn
  // even when the deadline answered the call first.
  UnaryCall::SetDeadline(
      call, timer_, answerDeadline(),
      Status(StatusCode::DEADLINE_EXCEEDED,
             deadlineText(key.first, "earlier request for " + BitmapName(key.second, key.first)) +
                 "; the " + what + " is sent when it answers"));
  bitmapTurns_.run(key, [this, call, caller, key, step](Done done) {
    call->answer((this->*step)(caller, key));
    done();
    farewellIfDone(key.first);
  });
}

// Takes one open handle off the requester's record and tells the owner. The table is asked first,
// so a close from a unit without the attachment is refused and not sent on.
Status AdminService::closeStep(const Caller& caller, const Key& key) {
  Locked<Mutex> lock(mutex_);
  StoreChanges changes;
  if (!attachments_.closed(key, caller.unit, changes)) return NotAttached(key, caller.unit);
  writer_.submit(std::move(changes));
  // Sent without a handler: nobody waits for the result, and onAnswer logs an error the owner
  // reports.
  return sendToOwner(key.first, Request(pb::CLOSE, key), {});
}

void AdminService::releaseRemote(const std::shared_ptr<UnaryCall>& call,
                                 grpc::CallbackServerContext* context,
                                 const pb::RemoteRequest& request, pb::Ack*) {
  endInTurn(call, context, request, "release", &AdminService::releaseStep);
}

// released() updates the table and works out what the owner must be told: how many opens to close
// and whether to release the bitmap.
Status AdminService::releaseStep(const Caller& caller, const Key& key) {
  Locked<Mutex> lock(mutex_);
  StoreChanges changes;
  std::optional<AttachmentTable::Ending> ending = attachments_.released(key, caller.unit, changes);
  writer_.submit(std::move(changes));
  if (!ending) return Status::OK;  // already ended on the unit's behalf
  return sendEnding(key, *ending, caller.unit);
}

// Ends attachments of a unit that is leaving, gone or replaced by a new process. Each key waits
// for its own turn, so a request already on its way to the owner is answered and recorded before
// the ending is worked out. The steps take the mutex, so callers have let it go.
void AdminService::endOnBehalf(const std::string& requester, const std::vector<Key>& keys,
                               bool onlyOrphans) {
  for (const Key& key : keys) {
    bitmapTurns_.run(key, [this, requester, key, onlyOrphans](Done done) {
      {
        Locked<Mutex> lock(mutex_);
        const AttachmentTable::Holder* holder = attachments_.find(key, requester);
        // With onlyOrphans the mark is looked up again in the turn, since the requester may have
        // registered again after reapOrphans made its list.
        if (!onlyOrphans || (holder && holder->orphan)) {
          StoreChanges changes;
          std::optional<AttachmentTable::Ending> ending = attachments_.end(key, requester, changes);
          writer_.submit(std::move(changes));
          // Without an ending the owner is told nothing. That matters because onLeaving and
          // endStream may both ask for the same key.
          if (ending) sendEnding(key, *ending, requester);
        }
      }
      done();
      farewellIfDone(key.first);
    });
  }
}

// Releases, one at a time, handles that a unit no longer has, while its other handles stay. With
// three recorded and one named in the hello, handles is 2 and released() runs twice.
void AdminService::endUnheld(const std::string& requester,
                             const std::vector<std::pair<Key, int>>& unheld) {
  for (const auto& [key, handles] : unheld) {
    bitmapTurns_.run(key, [this, requester, key = key, handles = handles](Done done) {
      {
        Locked<Mutex> lock(mutex_);
        StoreChanges changes;
        std::vector<AttachmentTable::Ending> endings;
        for (int i = 0; i < handles; ++i) {
          std::optional<AttachmentTable::Ending> ending =
              attachments_.released(key, requester, changes);
          // The record may have shrunk while this waited for its turn, for instance through a
          // release by the unit itself; then there are fewer to end.
          if (!ending) break;
          endings.push_back(*ending);
        }
        // The changes of all the releases go to the writer as one set, before the owner is told of
        // them.
        writer_.submit(std::move(changes));
        for (const AttachmentTable::Ending& ending : endings) sendEnding(key, ending, requester);
      }
      done();
      farewellIfDone(key.first);
    });
  }
}

// Ends the attachments of units that did not come back. Those whose owner is connected are ended
// now; for the rest the function runs again in 250 ms, until none is waiting or the server stops.
void AdminService::reapOrphans() {
  std::map<std::string, std::vector<Key>> due;  // requester -> keys
  bool waiting = false;
  {
    Locked<Mutex> lock(mutex_);
    if (stopping_) return;
    for (const auto& [key, requester] : attachments_.orphans()) {
      auto owner = sessionOf_.find(key.first);
      // Released on the unit's behalf as soon as the owning unit is there to be told.
      if (owner != sessionOf_.end() && session(owner->second)) {
        due[requester].push_back(key);
      } else {
        waiting = true;
      }
    }
  }
  for (const auto& [unit, keys] : due) {
    log("RIP unit " + unit + " did not come back; ending " + std::to_string(keys.size()) +
        " attachment(s) it held");
    endOnBehalf(unit, keys, true);
  }
  if (waiting) {
    timer_.at(DeadlineTimer::Clock::now() + std::chrono::milliseconds(250),
              [this] { reapOrphans(); });
  }
}

}  // namespace kestrin::admin
