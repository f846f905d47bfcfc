/*
 * Keeps the registry of connected units, their bitmaps and who is attached to whose, and passes
 * requests on to the owning units. A unit holds one Session() stream; its handler thread reads the
 * unit's messages, while other calls write requests to that stream through forward() and may wait
 * for the matching answer. State is shared under mutex_, which is not held while a stream is
 * written. Where locks nest, the order is a key's stripe, then a session's writeMutex, then
 * mutex_, then logMutex_. Attachment rows go through a queue to a writer thread, and a reaper
 * thread ends attachments whose holder did not return after a restart.
 */
#include "admin_service.h"

#include <stdexcept>

#include "transport.h"
#include "wire.h"

namespace kestrin::iface::tolmi::grpcadmin {

namespace pb = quon::admin::v1;
using grpc::Status;
using grpc::StatusCode;

namespace {

std::string BitmapName(int bitmapId, const std::string& unit) {
  return "bitmap " + std::to_string(bitmapId) + " of RIP unit " + unit;
}

// The word goes into error texts such as "attach of bitmap 3 of RIP unit a". The default covers
// values the switch does not name.
const char* OperationName(pb::Operation operation) {
  switch (operation) {
    case pb::SET_LIST_PERSISTENCY:
      return "persist";
    case pb::CLEAR_LIST_PERSISTENCY:
      return "clear";
    case pb::ATTACH:
      return "attach";
    case pb::OPEN:
      return "open";
    case pb::CLOSE:
      return "close";
    case pb::RELEASE:
      return "release";
    default:
      return "request";
  }
}

// Accepts 1 to 64 lowercase hexadecimal digits: "3fa0" passes, "3FA0" and the empty text do not.
bool ValidIncarnation(const std::string& text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Status Invalid(const std::exception& e) { return Status(StatusCode::INVALID_ARGUMENT, e.what()); }

}  // namespace

AdminService::AdminService(Options options)
    : options_(std::move(options)),
      store_(options_.databasePath),
      started_(std::chrono::steady_clock::now()),
      attachmentStore_(options_.databasePath) {
  // Restores the state of the earlier run before the threads start, so no lock is needed here.
  AdminStore::Snapshot snapshot = store_.load();
  for (auto& [name, row] : snapshot.units) {
    Unit& unit = units_[name];
    unit.incarnation = row.incarnation;
    std::vector<int> ids;
    for (const auto& [id, persistent] : row.bitmaps) {
      ids.push_back(id);
      if (persistent) unit.persistent.insert(id);
    }
    // The stored bitmaps go in as one batch marked as the last, so the mirror holds a complete
    // list before the unit connects.
    unit.mirror.listBatch(ids, true);
  }
  for (const AdminStore::AttachmentRow& row : snapshot.attachments) {
    Holder& holder = attachments_[{row.owner, row.bitmapId}][row.requester];
    // The true marks the holder as an orphan. It stays one until its unit registers with the
    // incarnation the store knows, or until reap() ends it after the grace time.
    holder = Holder{row.requesterIncarnation, row.count, row.opens, true};
  }
  // Started last, when what the two threads read is in place.
  reaper_ = std::thread([this] { reap(); });
  writer_ = std::thread([this] { writeAttachments(); });
}

AdminService::~AdminService() {
  // Wakes the reaper, which is joined before writerDone_ is set: it may still be queueing rows,
  // and the writer leaves once it is told to finish and finds the queue empty. The mutex is
  // released before the join, since the writer needs it to get there.
  stop();
  if (reaper_.joinable()) reaper_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    writerDone_ = true;
    writesReady_.notify_all();
  }
  if (writer_.joinable()) writer_.join();
}

// The caller holds mutex_, so rows enter the queue in the order the attachments changed. Database
// writes are left to writeAttachments(), which keeps them out of the locked section.
void AdminService::queueAttachment(AdminStore::AttachmentRow row) {
  attachmentWrites_.push_back(std::move(row));
  writesReady_.notify_one();
}

void AdminService::writeAttachments() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // writerDone_ alone does not end the thread: with rows still queued the wait returns, they are
    // written, and the next round finds the queue empty.
    writesReady_.wait(lock, [&] { return writerDone_ || !attachmentWrites_.empty(); });
    if (attachmentWrites_.empty()) return;  // done, and everything written
    std::vector<AdminStore::AttachmentRow> rows;
    // Taking the whole queue in one swap lets the write run without mutex_. There is one writer,
    // so a later row for a holder is not overtaken by an earlier one.
    rows.swap(attachmentWrites_);
    lock.unlock();
    // An exception leaving a thread's function would end the process, so a failed write is logged
    // and the loop goes on.
    try {
      attachmentStore_.saveAttachments(rows);
    } catch (const std::exception& e) {
      log(e.what());
    }
    lock.lock();
  }
}

// May be called more than once; the destructor calls it again after Serve() did. From here on
// registerSession() refuses units and endSession() leaves attachments as they are.
void AdminService::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = true;
  changed_.notify_all();
}

// Has its own mutex because it is also called with mutex_ held. The sink must not call back into
// the service, as either lock could then be taken twice by one thread.
void AdminService::log(const std::string& line) {
  if (!options_.log) return;
  std::lock_guard<std::mutex> lock(logMutex_);
  options_.log(line);
}

// Calls for one bitmap are serialized by its stripe, which is held while the owning unit is asked,
// so an attach and a release of it cannot cross. Two keys may share a stripe and then merely wait
// for each other. A thread must not hold two stripes at once: they could be the same mutex.
std::mutex& AdminService::stripe(const Key& key) {
  std::size_t hash = std::hash<std::string>()(key.first) * 31 + std::hash<int>()(key.second);
  return stripes_[hash % stripes_.size()];
}

// An empty optional means refused, with status filled in. Without a token file the result is an
// empty name, which is still a value, so callers must test the optional and not the text.
std::optional<std::string> AdminService::principal(grpc::ServerContext* context, Status& status) {
  if (!options_.tokens) return std::string();
  const auto& metadata = context->client_metadata();
  auto found = metadata.find(kTokenHeader);
  std::optional<std::string> name;
  if (found != metadata.end()) {
    name = options_.tokens->principalOf(std::string(found->second.data(), found->second.size()));
  }
  if (!name) status = Status(StatusCode::UNAUTHENTICATED, "missing or unknown token");
  return name;
}

// Finds the live session with this number and, when tokens are in use, insists that the token
// belongs to that session's unit. A number from before a reconnect no longer matches, as the unit
// now has a new session.
Status AdminService::unitSession(grpc::ServerContext* context, std::uint64_t session,
                                 std::shared_ptr<UnitSession>& out) {
  Status status;
  std::optional<std::string> caller = principal(context, status);
  if (!caller) return status;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [name, unit] : units_) {
    if (unit.session && unit.session->id == session && !unit.session->ended) {
      // Without tokens the caller's name is empty and cannot be compared.
      if (options_.tokens && *caller != name) {
        return Status(StatusCode::PERMISSION_DENIED,
                      "the token of " + *caller + " cannot act for RIP unit " + name);
      }
      out = unit.session;
      return Status::OK;
    }
  }
  return Status(StatusCode::FAILED_PRECONDITION,
                "session " + std::to_string(session) + " is not registered (any more)");
}

Status AdminService::remoteCaller(grpc::ServerContext* context, const pb::RemoteRequest& request,
                                  std::shared_ptr<UnitSession>& out) {
  Status status = unitSession(context, request.session(), out);
  if (!status.ok()) return status;
  try {
    CheckUnitId(request.rip_unit_id(), "RIP unit id of the owning unit");
  } catch (const std::exception& e) {
    return Invalid(e);
  }
  return Status::OK;
}

// Sends a request down the owner's stream. With await it blocks until the answer, the end of the
// session or the deadline; without it OK means just that the message was written, and an error
// answer is logged by handle(). The caller must not hold mutex_ or the session's writeMutex, since
// both are taken here.
Status AdminService::forward(const std::string& owner, pb::UnitRequest request, pb::Answer& answer,
                             bool await) {
  std::shared_ptr<UnitSession> session;
  std::shared_ptr<std::promise<pb::Answer>> promise;
  std::future<pb::Answer> future;
  if (await) {
    promise = std::make_shared<std::promise<pb::Answer>>();
    future = promise->get_future();
  }
  std::string what = std::string(OperationName(request.operation())) + " of " +
                     BitmapName(request.bitmap_id(), owner);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = units_.find(owner);
    if (found != units_.end()) session = found->second.session;
    if (!session || session->ended) {
      return Status(StatusCode::FAILED_PRECONDITION,
                    "RIP unit " + owner + " is not connected to the administration server");
    }
    // A leaving unit takes no new attachments or opens, but closes and releases must still reach
    // it, or its farewell could not come.
    bool opening = request.operation() == pb::ATTACH || request.operation() == pb::OPEN;
    if (session->leaving && opening) {
      return Status(StatusCode::FAILED_PRECONDITION, "RIP unit " + owner + " is leaving");
    }
    // The number is drawn and the promise stored before the write, so even the fastest answer
    // finds its entry. A null promise marks a request nobody waits for.
    request.set_request_id(session->nextRequest++);
    session->pending[request.request_id()] = promise;
  }
  pb::AdminMessage message;
  *message.mutable_request() = request;
  bool written;
  {
    std::lock_guard<std::mutex> writing(session->writeMutex);
    // ended is checked under writeMutex, and endSession() sets it under the same mutex. The stream
    // belongs to the Session() handler, so it must not be touched once that handler has gone past
    // endSession().
    written = !session->ended && session->stream->Write(message);
  }
  auto forget = [&] {
    std::lock_guard<std::mutex> lock(mutex_);
    session->pending.erase(request.request_id());
  };
  if (!written) {
    forget();
    return Status(StatusCode::UNAVAILABLE, "RIP unit " + owner + " went away before the " + what);
  }
  if (!await) return Status::OK;
  if (future.wait_for(kOwnerAnswerDeadline) != std::future_status::ready) {
    // Removes the entry, so an answer that comes later finds nothing and is dropped by handle().
    forget();
    return Status(StatusCode::DEADLINE_EXCEEDED,
                  "RIP unit " + owner + " did not answer the " + what + " within " +
                      std::to_string(kOwnerAnswerDeadline.count()) + " s");
  }
  answer = future.get();
  // A missing bitmap keeps its own code, NOT_FOUND. Other failures, among them the one
  // endSession() makes up when the unit goes away, become ABORTED.
  switch (answer.status()) {
    case pb::ANSWER_OK:
      return Status::OK;
    case pb::ANSWER_NO_SUCH_BITMAP:
      return Status(StatusCode::NOT_FOUND, answer.error());
    default:
      return Status(StatusCode::ABORTED, "RIP unit " + owner + ": " + answer.error());
  }
}

// Lives as long as the unit's connection. The first message must be a hello; after that messages
// are handled one by one in order of arrival, until the stream ends or handle() returns an error.
// Once registered, the session has to pass through endSession(), which ends the use of the stream.
Status AdminService::Session(grpc::ServerContext* context, Stream* stream) {
  pb::UnitMessage message;
  if (!stream->Read(&message)) return Status(StatusCode::CANCELLED, "no hello");
  if (!message.has_hello()) {
    return Status(StatusCode::INVALID_ARGUMENT, "a session begins with a hello");
  }
  std::shared_ptr<UnitSession> session;
  std::vector<Undo> undo;
  Status status = registerSession(context, stream, message.hello(), session, undo);
  if (!status.ok()) return status;
  log("RIP unit " + session->unit + " registered (session " + std::to_string(session->id) + ")");
  // Done here and not in registerSession(), because forward() takes mutex_ and the stream must
  // have its welcome first.
  undoOnBehalf(session->unit, undo);
  while (status.ok() && stream->Read(&message)) status = handle(session, message);
  endSession(session);
  return status;
}

// Makes the new session the unit's current one and settles what happens to attachments. A failure
// returns before the session is published. The undo steps are handed back for the caller to carry
// out when the locks are free.
Status AdminService::registerSession(grpc::ServerContext* context, Stream* stream,
                                     const pb::Hello& hello, std::shared_ptr<UnitSession>& out,
                                     std::vector<Undo>& undo) {
  Status status;
  std::optional<std::string> caller = principal(context, status);
  if (!caller) return status;
  try {
    CheckUnitId(hello.rip_unit_id(), "RIP unit id");
  } catch (const std::exception& e) {
    return Invalid(e);
  }
  if (!ValidIncarnation(hello.incarnation())) {
    return Status(StatusCode::INVALID_ARGUMENT, "malformed incarnation");
  }
  const std::string& name = hello.rip_unit_id();
  if (options_.tokens && *caller != name) {
    return Status(StatusCode::PERMISSION_DENIED,
                  "the token of " + *caller + " cannot register RIP unit " + name);
  }
  auto session = std::make_shared<UnitSession>();
  session->unit = name;
  session->incarnation = hello.incarnation();
  session->context = context;
  session->stream = stream;
  std::shared_ptr<UnitSession> replaced;
  // The welcome goes out before any request: forwarders wait for the write lock.
  std::lock_guard<std::mutex> writing(session->writeMutex);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return Status(StatusCode::UNAVAILABLE, "the administration server is stopping");
    session->id = nextSession_++;
    Unit& unit = units_[name];
    // From here on other calls can find the session and write to it, but they wait for writeMutex
    // until the welcome is out.
    replaced = std::exchange(unit.session, session);
    if (unit.incarnation != session->incarnation) {
      // A new process of the unit: nothing of the old one is attached any more, and what the
      // old one held on others is released on its behalf.
      for (auto entry = attachments_.begin(); entry != attachments_.end();) {
        if (entry->first.first == name) {
          for (const auto& [requester, holder] : entry->second) {
            // Counts of 0 record the end of the attachment in the store; the requester's
            // incarnation goes with the row.
            queueAttachment({name, entry->first.second, requester, holder.incarnation, 0, 0});
          }
          entry = attachments_.erase(entry);
        } else {
          ++entry;
        }
      }
      // The opposite direction: here the unit is the requester, and the owning units still have to
      // be told.
      undo = takeHolders(name, [](const Holder&) { return true; });
      unit.incarnation = session->incarnation;
      store_.saveUnit(name, unit.incarnation);
    } else {
      for (auto& [key, holders] : attachments_) {
        // The same process has come back, so what it held before the server restarted is still in
        // use and the reaper must leave it alone.
        auto held = holders.find(name);
        if (held != holders.end()) held->second.orphan = false;
      }
    }
  }
  // Makes the old stream's read fail, so its handler goes on to endSession(), which sees that the
  // session is no longer current and leaves the new one's attachments untouched.
  if (replaced) replaced->context->TryCancel();
  pb::AdminMessage welcome;
  welcome.mutable_welcome()->set_session(session->id);
  stream->Write(welcome);  // a failed write ends the session at its next read
  out = session;
  return Status::OK;
}

// Runs on the session's reading thread, so it must not wait for an answer from this same unit:
// that answer would not be read meanwhile. A returned error ends the session.
Status AdminService::handle(const std::shared_ptr<UnitSession>& session,
                            const pb::UnitMessage& message) {
  const std::string& name = session->unit;
  try {
    switch (message.kind_case()) {
      case pb::UnitMessage::kAnswer: {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = session->pending.find(message.answer().request_id());
        // No entry means that forward() gave up waiting. Erasing the entry below also keeps a
        // promise from being set twice, which would throw.
        if (found == session->pending.end()) return Status::OK;
        if (found->second) {
          found->second->set_value(message.answer());
        } else if (message.answer().status() != pb::ANSWER_OK) {
          log("RIP unit " + name + ": " + message.answer().error());
        }
        session->pending.erase(found);
        return Status::OK;
      }
      case pb::UnitMessage::kBitmapCreated: {
        std::lock_guard<std::mutex> lock(mutex_);
        units_[name].mirror.created(message.bitmap_created());
        store_.addBitmap(name, message.bitmap_created());
        return Status::OK;
      }
      case pb::UnitMessage::kBitmapList: {
        const pb::BitmapList& list = message.bitmap_list();
        CheckBatch(list.bitmap_ids_size(), "bitmap list batch");
        std::lock_guard<std::mutex> lock(mutex_);
        Unit& unit = units_[name];
        unit.mirror.listBatch({list.bitmap_ids().begin(), list.bitmap_ids().end()}, list.last());
        // Earlier batches just go to the mirror. The store and the persistent marks follow when
        // the list is complete; otherwise bitmaps due in a later batch would be taken for gone.
        if (list.last()) {
          store_.replaceBitmaps(name, unit.mirror.bitmaps());
          std::erase_if(unit.persistent, [&](int id) { return !unit.mirror.bitmaps().count(id); });
          log("RIP unit " + name + " sent its bitmap list: " +
              std::to_string(unit.mirror.bitmaps().size()) + " bitmap(s)");
        }
        return Status::OK;
      }
      case pb::UnitMessage::kDecrements: {
        const pb::BitmapIds& ids = message.decrements();
        CheckBatch(ids.bitmap_ids_size(), "decrement batch");
        std::vector<int> removed(ids.bitmap_ids().begin(), ids.bitmap_ids().end());
        std::lock_guard<std::mutex> lock(mutex_);
        Unit& unit = units_[name];
        unit.mirror.decremented(removed);
        // A bitmap that is gone loses its persistent mark too, so a later one with the same id
        // does not inherit it.
        for (int id : removed) unit.persistent.erase(id);
        store_.removeBitmaps(name, removed);
        return Status::OK;
      }
      case pb::UnitMessage::kLeaving: {
        std::vector<Undo> undo;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // The session stays open: others may still hold this unit's bitmaps, and their closes
          // and releases go through it until the farewell.
          session->leaving = true;
          undo = takeHolders(name, [](const Holder&) { return true; });
        }
        log("RIP unit " + name + " is leaving");
        undoOnBehalf(name, undo);
        // Covers a unit whose bitmaps nobody holds. Otherwise the farewell follows from
        // ReleaseRemote() or undoOnBehalf() when the last holder has gone.
        farewellIfDone(name);
        return Status::OK;
      }
      default:
        return Status(StatusCode::INVALID_ARGUMENT,
                      "unexpected message on the session of RIP unit " + name);
    }
  } catch (const std::invalid_argument& e) {
    return Invalid(e);
  } catch (const std::exception& e) {
    return Status(StatusCode::INTERNAL, e.what());
  }
}

void AdminService::endSession(const std::shared_ptr<UnitSession>& session) {
  std::vector<Undo> undo;
  bool current = false;
  {
    // Waiting for writeMutex lets a write in progress finish before the handler returns and its
    // stream ceases to exist.
    std::lock_guard<std::mutex> writing(session->writeMutex);
    std::lock_guard<std::mutex> lock(mutex_);
    session->ended = true;
    for (auto& [id, promise] : session->pending) {
      // Waiting callers get an answer at once and need not sit out their deadline. Entries without
      // a promise have nobody to wake.
      if (!promise) continue;
      pb::Answer gone;
      gone.set_request_id(id);
      gone.set_status(pb::ANSWER_FAILED);
      gone.set_error("the unit went away before it answered");
      promise->set_value(gone);
    }
    session->pending.clear();
    Unit& unit = units_[session->unit];
    // A session replaced by a newer one must not clear it or end the attachments that now belong
    // to it.
    if (unit.session == session) {
      current = true;
      unit.session.reset();
      // A stopping administration server keeps the attachments for its next run.
      if (!stopping_) undo = takeHolders(session->unit, [](const Holder&) { return true; });
    }
  }
  if (!current) return;
  log("RIP unit " + session->unit + " disconnected" +
      (undo.empty()
           ? ""
           : "; ending " + std::to_string(undo.size()) + " attachment(s) it held on other units"));
  undoOnBehalf(session->unit, undo);
}

// Takes away the requester's holdings that which accepts and returns what the owning units must be
// told. The caller holds mutex_ and passes the result to undoOnBehalf() after releasing it.
std::vector<AdminService::Undo> AdminService::takeHolders(
    const std::string& requester, const std::function<bool(const Holder&)>& which) {
  std::vector<Undo> undo;
  // The keys are collected first, because removeHolder() can erase entries of the map being
  // walked.
  std::vector<Key> keys;
  for (const auto& [key, holders] : attachments_) {
    auto held = holders.find(requester);
    if (held != holders.end() && which(held->second)) keys.push_back(key);
  }
  for (const Key& key : keys) {
    Undo step;
    removeHolder(key, requester, attachments_[key][requester].opens, step);
    undo.push_back(step);
  }
  return undo;
}

// Removes one holder from the table and the store and describes in undo what remains to be sent.
// The caller holds mutex_. False means there was no such holder, and undo is then untouched.
bool AdminService::removeHolder(const Key& key, const std::string& requester, int opens,
                                Undo& undo) {
  auto entry = attachments_.find(key);
  if (entry == attachments_.end()) return false;
  auto held = entry->second.find(requester);
  if (held == entry->second.end()) return false;
  undo.key = key;
  // No more closes than the holder has opens: asked for 5 with 2 recorded gives 2.
  undo.opens = std::min(opens, held->second.opens);
  held->second.count = 0;
  queueAttachment({key.first, key.second, requester, held->second.incarnation, 0, 0});
  entry->second.erase(held);
  // The owning unit keeps one attachment per bitmap for all requesters: it ends with the last.
  undo.release = entry->second.empty();
  if (undo.release) attachments_.erase(entry);
  return true;
}

// Sends the owners the closes and releases of steps already removed from the table. The caller
// must hold neither mutex_ nor a stripe. Nothing waits for an answer, because callers include the
// threads that read sessions. A failure is logged and the next step still runs.
void AdminService::undoOnBehalf(const std::string& requester, const std::vector<Undo>& undo) {
  for (const Undo& step : undo) {
    std::lock_guard<std::mutex> keyLock(stripe(step.key));
    pb::UnitRequest request;
    request.set_bitmap_id(step.key.second);
    pb::Answer answer;
    for (int i = 0; i < step.opens; ++i) {
      request.set_operation(pb::CLOSE);
      Status status = forward(step.key.first, request, answer, false);
      if (!status.ok())
        log("cannot close " + BitmapName(step.key.second, step.key.first) + " for RIP unit " +
            requester + ": " + Describe(status));
    }
    // False while another unit still holds the bitmap; the owner then gets the closes but keeps
    // the attachment.
    if (step.release) {
      request.set_operation(pb::RELEASE);
      Status status = forward(step.key.first, request, answer, false);
      if (!status.ok())
        log("cannot release " + BitmapName(step.key.second, step.key.first) + " for RIP unit " +
            requester + ": " + Describe(status));
    }
  }
  // The set makes an owner with several steps be checked once, after its last step.
  std::set<std::string> owners;
  for (const Undo& step : undo) owners.insert(step.key.first);
  for (const std::string& owner : owners) farewellIfDone(owner);
}

// Tells a leaving owner that nobody holds its bitmaps any more. It may be called at any time
// without mutex_ held and does nothing while the unit is not leaving or a holder remains.
void AdminService::farewellIfDone(const std::string& owner) {
  std::shared_ptr<UnitSession> session;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = units_.find(owner);
    if (found == units_.end() || !found->second.session || !found->second.session->leaving) return;
    for (const auto& [key, holders] : attachments_) {
      if (key.first == owner) return;
    }
    session = found->second.session;
  }
  pb::AdminMessage farewell;
  farewell.set_farewell(true);
  std::lock_guard<std::mutex> writing(session->writeMutex);
  // Two releases can both find the table empty of holders; farewellSent, tested and set under
  // writeMutex, lets one of them send.
  if (session->ended || session->farewellSent) return;
  session->farewellSent = true;
  session->stream->Write(farewell);
}

void AdminService::saveHolder(const Key& key, const std::string& requester, const Holder& holder) {
  // REQUIRES: mutex_ held.
  queueAttachment(
      {key.first, key.second, requester, holder.incarnation, holder.count, holder.opens});
}

// Asks the owning unit first and records the holder after its answer, so a refused attach leaves
// no trace in the table. The count is of handles: two attaches by one unit make 2 and need two
// releases.
Status AdminService::AttachRemote(grpc::ServerContext* context, const pb::RemoteRequest* request,
                                  pb::BitmapDescription* reply) {
  std::shared_ptr<UnitSession> session;
  Status status = remoteCaller(context, *request, session);
  if (!status.ok()) return status;
  const std::string& owner = request->rip_unit_id();
  if (owner == session->unit) {
    return Status(StatusCode::INVALID_ARGUMENT, "RIP unit " + owner + " attaches its own bitmaps");
  }
  Key key{owner, request->bitmap_id()};
  // Held to the end of the call, so firstHolder below cannot be made wrong by another attach or
  // release of the same bitmap.
  std::lock_guard<std::mutex> keyLock(stripe(key));
  pb::UnitRequest forwarded;
  forwarded.set_operation(pb::ATTACH);
  forwarded.set_bitmap_id(request->bitmap_id());
  pb::Answer answer;
  status = forward(owner, forwarded, answer);
  if (!status.ok()) return status;
  std::string problem;
  try {
    quoni::BitmapInfo info = FromMessage(answer.info());
    // The description must be of the bitmap asked for; passing on another's would leave the caller
    // with data that does not match its key.
    if (info.getBitmapId() != key.second || info.getRipUnitId() != owner) {
      problem =
          "RIP unit " + owner + " described " + BitmapName(info.getBitmapId(), info.getRipUnitId());
    }
  } catch (const std::exception& e) {
    problem = std::string("RIP unit ") + owner + " sent a bad description: " + e.what();
  }
  bool gone;
  bool firstHolder;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The requester may have ended or begun to leave during the wait, and its holders were then
    // taken away already. A holder added now would be missed by that clean-up.
    gone = session->ended || session->leaving;
    auto entry = attachments_.find(key);
    firstHolder = entry == attachments_.end() || entry->second.empty();
    if (problem.empty() && !gone) {
      Holder& holder = attachments_[key][session->unit];
      holder.incarnation = session->incarnation;
      holder.orphan = false;
      ++holder.count;
      saveHolder(key, session->unit, holder);
    }
  }
  if (!problem.empty() || gone) {
    // Nobody will release what the owning unit now holds unless it is undone here.
    if (firstHolder) {
      forwarded.set_operation(pb::RELEASE);
      forward(owner, forwarded, answer, false);
    }
    if (gone) return Status(StatusCode::ABORTED, "RIP unit " + session->unit + " went away");
    return Status(StatusCode::DATA_LOSS, problem);
  }
  *reply = answer.info();
  return Status::OK;
}

// Requires that the calling unit already holds the bitmap. The owner is asked before the open is
// counted, so failed opens do not add closes to a later undo.
Status AdminService::OpenRemote(grpc::ServerContext* context, const pb::RemoteRequest* request,
                                pb::FileDescription* reply) {
  std::shared_ptr<UnitSession> session;
  Status status = remoteCaller(context, *request, session);
  if (!status.ok()) return status;
  try {
    CheckedMode(request->mode());
  } catch (const std::exception& e) {
    return Invalid(e);
  }
  Key key{request->rip_unit_id(), request->bitmap_id()};
  std::lock_guard<std::mutex> keyLock(stripe(key));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto entry = attachments_.find(key);
    if (entry == attachments_.end() || !entry->second.count(session->unit)) {
      return Status(
          StatusCode::FAILED_PRECONDITION,
          BitmapName(key.second, key.first) + " is not attached by RIP unit " + session->unit);
    }
  }
  pb::UnitRequest forwarded;
  forwarded.set_operation(pb::OPEN);
  forwarded.set_bitmap_id(key.second);
  forwarded.set_mode(request->mode());
  pb::Answer answer;
  status = forward(key.first, forwarded, answer);
  if (!status.ok()) return status;
  try {
    // The result is not used; the call is there to throw on a malformed description. The owner has
    // opened the file by then, so it is told to close it.
    FromMessage(answer.file());
  } catch (const std::exception& e) {
    forwarded.set_operation(pb::CLOSE);
    forward(key.first, forwarded, answer, false);
    return Status(StatusCode::DATA_LOSS,
                  "RIP unit " + key.first + " sent a bad file description: " + e.what());
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Looked up afresh, since mutex_ was free during the forward and the entry found earlier may
    // have been erased.
    auto entry = attachments_.find(key);
    if (entry != attachments_.end()) {
      auto held = entry->second.find(session->unit);
      if (held != entry->second.end()) {
        ++held->second.opens;
        saveHolder(key, session->unit, held->second);
      }
    }
  }
  *reply = answer.file();
  return Status::OK;
}

// Lowers the count before it tells the owner, and does not wait for the owner's answer: OK means
// that the close was sent.
Status AdminService::CloseRemote(grpc::ServerContext* context, const pb::RemoteRequest* request,
                                 pb::Ack*) {
  std::shared_ptr<UnitSession> session;
  Status status = remoteCaller(context, *request, session);
  if (!status.ok()) return status;
  Key key{request->rip_unit_id(), request->bitmap_id()};
  std::lock_guard<std::mutex> keyLock(stripe(key));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Holder* holder = nullptr;
    auto entry = attachments_.find(key);
    if (entry != attachments_.end()) {
      auto held = entry->second.find(session->unit);
      if (held != entry->second.end()) holder = &held->second;
    }
    if (!holder) {
      return Status(
          StatusCode::FAILED_PRECONDITION,
          BitmapName(key.second, key.first) + " is not attached by RIP unit " + session->unit);
    }
    // Keeps the count from going below zero, as undo uses it as the number of closes to send.
    if (holder->opens > 0) {
      --holder->opens;
      saveHolder(key, session->unit, *holder);
    }
  }
  pb::UnitRequest forwarded;
  forwarded.set_operation(pb::CLOSE);
  forwarded.set_bitmap_id(key.second);
  pb::Answer answer;
  return forward(key.first, forwarded, answer, false);
}

// Gives back one handle. With a count of 2 just the count changes; at 1 the holder goes, its open
// files are closed, and the owner gets a release if no other unit holds the bitmap. Releasing what
// is not held is OK, so a release that comes after a clean-up does no harm.
Status AdminService::ReleaseRemote(grpc::ServerContext* context, const pb::RemoteRequest* request,
                                   pb::Ack*) {
  std::shared_ptr<UnitSession> session;
  Status status = remoteCaller(context, *request, session);
  if (!status.ok()) return status;
  Key key{request->rip_unit_id(), request->bitmap_id()};
  std::lock_guard<std::mutex> keyLock(stripe(key));
  Undo undo;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto entry = attachments_.find(key);
    if (entry == attachments_.end()) return Status::OK;  // already ended on the unit's behalf
    auto held = entry->second.find(session->unit);
    if (held == entry->second.end()) return Status::OK;
    if (--held->second.count > 0) {
      saveHolder(key, session->unit, held->second);
    } else {
      // The unit's last handle: what it left open is closed for it.
      removeHolder(key, session->unit, held->second.opens, undo);
    }
  }
  pb::UnitRequest forwarded;
  forwarded.set_bitmap_id(key.second);
  pb::Answer answer;
  // Closes go before the release, and the first failure ends the sending.
  for (int i = 0; i < undo.opens && status.ok(); ++i) {
    forwarded.set_operation(pb::CLOSE);
    status = forward(key.first, forwarded, answer, false);
  }
  if (undo.release && status.ok()) {
    forwarded.set_operation(pb::RELEASE);
    status = forward(key.first, forwarded, answer, false);
  }
  // This may have been the last holder that a leaving owner was waiting for. It runs also after a
  // failed send, since the table has changed either way.
  farewellIfDone(key.first);
  return status;
}

Status AdminService::GetRemoteRoot(grpc::ServerContext* context, const pb::RootRequest* request,
                                   pb::RootReply* reply) {
  std::shared_ptr<UnitSession> session;
  Status status = unitSession(context, request->session(), session);
  if (!status.ok()) return status;
  try {
    CheckUnitId(request->rip_unit_id(), "RIP unit id");
  } catch (const std::exception& e) {
    return Invalid(e);
  }
  const std::string& owner = request->rip_unit_id();
  // The entry for this pair wins over the one for the owner alone: when unit a asks about b, "a:b"
  // is tried, then "b".
  auto found = options_.roots.find(session->unit + ":" + owner);
  if (found == options_.roots.end()) found = options_.roots.find(owner);
  // Units on one machine see the same paths: the identity root.
  reply->set_root(found != options_.roots.end() ? found->second : "/");
  return Status::OK;
}

Status AdminService::List(grpc::ServerContext* context, const pb::ListRequest*,
                          pb::ListReply* reply) {
  Status status;
  // With tokens in use a known one of whatever name will do here; changing persistency asks for
  // the administration token.
  if (!principal(context, status)) return status;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [name, unit] : units_) {
    pb::UnitState* state = reply->add_units();
    state->set_rip_unit_id(name);
    state->set_connected(unit.session && !unit.session->ended);
    state->set_leaving(unit.session && unit.session->leaving);
    for (int id : unit.mirror.bitmaps()) {
      pb::UnitBitmap* bitmap = state->add_bitmaps();
      bitmap->set_bitmap_id(id);
      bitmap->set_persistent(unit.persistent.count(id) > 0);
    }
    int attached = 0;
    for (const auto& [key, holders] : attachments_) {
      if (key.first != name) continue;
      // Adds up handles, not units: one holder with 2 and another with 1 give 3.
      for (const auto& [requester, holder] : holders) attached += holder.count;
    }
    state->set_attached_by_others(attached);
  }
  return Status::OK;
}

Status AdminService::Persist(grpc::ServerContext* context, const pb::PersistencyRequest* request,
                             pb::Ack*) {
  return changePersistency(context, *request, true);
}

Status AdminService::Clear(grpc::ServerContext* context, const pb::PersistencyRequest* request,
                           pb::Ack*) {
  return changePersistency(context, *request, false);
}

// Checks the whole request, asks the owning unit, and changes the marks and the store after its
// OK, so a refusal leaves the server's state as it was.
Status AdminService::changePersistency(grpc::ServerContext* context,
                                       const pb::PersistencyRequest& request, bool persist) {
  Status status;
  std::optional<std::string> caller = principal(context, status);
  if (!caller) return status;
  if (options_.tokens && *caller != kAdminPrincipal) {
    return Status(StatusCode::PERMISSION_DENIED,
                  "only the administration commands change persistency, not " + *caller);
  }
  std::vector<int> ids(request.bitmap_ids().begin(), request.bitmap_ids().end());
  try {
    CheckUnitId(request.rip_unit_id(), "RIP unit id");
    CheckBatch(static_cast<int>(ids.size()), "persistency request");
    if (ids.empty()) throw std::invalid_argument("no bitmap ids given");
  } catch (const std::exception& e) {
    return Invalid(e);
  }
  const std::string& name = request.rip_unit_id();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = units_.find(name);
    if (found == units_.end()) {
      return Status(StatusCode::NOT_FOUND, "RIP unit " + name + " is not known");
    }
    // One unknown id fails the request before something is sent, so it is not carried out for half
    // of the ids.
    for (int id : ids) {
      if (!found->second.mirror.bitmaps().count(id)) {
        return Status(StatusCode::NOT_FOUND,
                      "RIP unit " + name + " has no bitmap " + std::to_string(id));
      }
    }
  }
  pb::UnitRequest forwarded;
  forwarded.set_operation(persist ? pb::SET_LIST_PERSISTENCY : pb::CLEAR_LIST_PERSISTENCY);
  forwarded.mutable_bitmap_ids()->Add(ids.begin(), ids.end());
  pb::Answer answer;
  // Called with mutex_ released, because the owner's answer is delivered by handle(), which needs
  // it.
  status = forward(name, forwarded, answer);
  if (!status.ok()) return status;
  std::lock_guard<std::mutex> lock(mutex_);
  Unit& unit = units_[name];
  for (int id : ids) {
    if (persist)
      unit.persistent.insert(id);
    else
      unit.persistent.erase(id);
  }
  store_.setPersistent(name, ids, persist);
  log(std::string(persist ? "made persistent: " : "cleared persistency: ") +
      std::to_string(ids.size()) + " bitmap(s) of RIP unit " + name);
  return Status::OK;
}

// Looks for orphans every 250 ms until stop() makes the wait return true. The lock is held
// throughout, apart from the waits and the sending.
void AdminService::reap() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!changed_.wait_for(lock, std::chrono::milliseconds(250), [&] { return stopping_; })) {
    // The grace time runs from the start of the server and gives units time to reconnect and claim
    // what they held.
    if (std::chrono::steady_clock::now() - started_ < options_.grace) continue;
    // Attachments of the earlier run whose unit has not come back: released on its behalf, as
    // soon as the owning unit is there to be told.
    std::map<std::string, std::vector<Undo>> undo;
    std::vector<std::pair<Key, std::string>> orphans;
    for (const auto& [key, holders] : attachments_) {
      auto owner = units_.find(key.first);
      // While the owner is away its orphans stay in the table and are looked at again in the next
      // round.
      bool ownerThere = owner != units_.end() && owner->second.session;
      for (const auto& [requester, holder] : holders) {
        if (holder.orphan && ownerThere) orphans.emplace_back(key, requester);
      }
    }
    // A separate pass, because removeHolder() erases from the maps walked above. The lock was not
    // released in between, so the lookup finds the holder that was collected.
    for (const auto& [key, requester] : orphans) {
      Undo step;
      int opens = attachments_[key][requester].opens;
      if (removeHolder(key, requester, opens, step)) undo[requester].push_back(step);
    }
    if (undo.empty()) continue;
    // undoOnBehalf() goes through forward(), which locks mutex_ itself and would block for ever if
    // this thread still held it.
    lock.unlock();
    for (const auto& [requester, steps] : undo) {
      log("RIP unit " + requester + " did not come back; ending " + std::to_string(steps.size()) +
          " attachment(s) it held");
      undoOnBehalf(requester, steps);
    }
    // wait_for needs the lock held again at the top of the loop.
    lock.lock();
  }
}

}  // namespace kestrin::iface::tolmi::grpcadmin
