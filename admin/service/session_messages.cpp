// A unit's Session stream: the limits on streams before their hello, the registration, one
// function per kind of message the unit sends, and the end of the session.

#include <algorithm>
#include <map>
#include <stdexcept>

#include "admin_protocol/wire.h"
#include "service/admin_service.h"

namespace kestrin::admin {

namespace pb = quon::admin::v1;
using dovrel::quon::Locked;
using dovrel::quon::Mutex;
using grpc::Status;
using grpc::StatusCode;

namespace {

// "host NAME pid N" of a unit: at most 256 printable bytes.
bool ValidProcess(const std::string& text) {
  // An empty text passes too; livenessWaitOver has its own wording for a process that gave none.
  return text.size() <= 256 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= ' ' && c <= '~'; });
}

// Accepts 1 to 64 lower-case hexadecimal digits: "1f" passes, "1F" and an empty text do not.
bool ValidIncarnation(const std::string& text) {
  if (text.empty() || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Whole seconds are written without a fraction: 30000 ms gives "30 s", 1500 ms gives "1.5 s".
std::string Seconds(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(duration.count()) / 1000.0);
  return text;
}

// Throws std::invalid_argument for holdings that no unit can have.
void CheckHoldings(const pb::Hello& hello) {
  CheckBatch(hello.holdings_size(), "list of holdings");
  for (const pb::Holding& holding : hello.holdings()) {
    CheckUnitId(holding.rip_unit_id(), "RIP unit id of a holding");
    // UnheldHandles subtracts these counts, so a zero or negative one would distort what is left
    // to end.
    if (holding.count() < 1) throw std::invalid_argument("a holding of no handle");
  }
}

// The handles the table records for the unit beyond those its hello names, by key.
std::vector<std::pair<AttachmentTable::Key, int>> UnheldHandles(const AttachmentTable& table,
                                                                const std::string& unit,
                                                                const pb::Hello& hello) {
  // Counts are added up, as a hello may name the same bitmap more than once.
  std::map<AttachmentTable::Key, long> has;
  for (const pb::Holding& holding : hello.holdings()) {
    has[{holding.rip_unit_id(), holding.bitmap_id()}] += holding.count();
  }
  std::vector<std::pair<AttachmentTable::Key, int>> unheld;
  for (const AttachmentTable::Key& key : table.heldBy(unit)) {
    const AttachmentTable::Holder* holder = table.find(key, unit);
    // has[key] is 0 for a bitmap the hello does not name, so all its recorded handles are beyond.
    // With three recorded and one named, beyond is 2; if the hello names more than are recorded it
    // is negative and the key is skipped.
    const long beyond = (holder ? holder->count : 0) - has[key];
    if (beyond > 0) unheld.emplace_back(key, static_cast<int>(beyond));
  }
  return unheld;
}

}  // namespace

// The reactor goes back to gRPC at once; the token and the limits are checked on one of the
// service's threads, and openStream asks for the first read only after that.
grpc::ServerBidiReactor<pb::UnitMessage, pb::AdminMessage>* AdminService::Session(
    grpc::CallbackServerContext* context) {
  auto [stream, reactor] = UnitStream::Open(nextStream_++, context, *this);
  threads_.post([this, stream = stream, context] { openStream(stream, context); });
  return reactor;
}

// The message is copied into the task, which outlives this call. Several threads take tasks, yet
// one stream's messages are taken up in order, because the next is read only when the handling of
// the last one asks for it.
void AdminService::onMessage(std::uint64_t stream, const pb::UnitMessage& message) {
  threads_.post([this, stream, message] { handleMessage(stream, message); });
}

void AdminService::onReadEnd(std::uint64_t stream) {
  threads_.post([this, stream] { endStream(stream, Status::OK); });
}

void AdminService::onStreamDone(std::uint64_t stream) {
  threads_.post([this, stream] { streamDone(stream); });
}

// Enters the stream in streams_ before judging it, so that a refused one also has an entry for
// streamDone to remove. The first check that fails decides the status.
void AdminService::openStream(const std::shared_ptr<UnitStream>& stream,
                              grpc::CallbackServerContext* context) {
  Status status;
  std::optional<std::string> caller = principal(context, status);
  Locked<Mutex> lock(mutex_);
  const std::uint64_t id = stream->id();
  Stream& entry = streams_[id];
  entry.stream = stream;
  entry.waitingForHello = false;
  // A stream is refused at once when it has no valid token or would pass a limit: it costs no
  // thread and nothing waits for it.
  if (caller && stopping_) {
    status = Status(StatusCode::UNAVAILABLE, "the administration server is stopping");
  }
  if (caller && status.ok() && !proven()) status = notActive();
  // With a limit of 2, two waiting streams are accepted and a third is refused.
  if (caller && status.ok() && waitingForHello_ >= options_.maxWaitingStreams) {
    status = Status(StatusCode::RESOURCE_EXHAUSTED,
                    std::to_string(waitingForHello_) + " streams wait for their hello already");
  }
  // streamsOf_ is filled only when tokens are in use, so without them this limit does not come
  // into play.
  auto open = caller ? streamsOf_.find(*caller) : streamsOf_.end();
  if (caller && status.ok() && open != streamsOf_.end() &&
      open->second >= options_.maxStreamsPerUnit) {
    status = Status(StatusCode::RESOURCE_EXHAUSTED, "the token of " + *caller + " has " +
                                                        std::to_string(open->second) +
                                                        " streams open already");
  }
  if (!caller || !status.ok()) return stream->finish(status);
  entry.principal = *caller;
  entry.peer = context->peer();
  if (options_.tokens) {
    ++streamsOf_[*caller];
    // Tells streamDone to take this stream off the count again; a refused stream was never added
    // to it.
    entry.counted = true;
  }
  entry.waitingForHello = true;
  ++waitingForHello_;
  // The timer keeps the id and not the entry, which may be gone when it fires; helloMissed looks
  // it up again.
  entry.helloTimer = timer_.at(DeadlineTimer::Clock::now() + options_.helloDeadline,
                               [this, id] { helloMissed(id); });
  stream->readNext();
}

// Ends a stream whose time for a hello is up. The flag waitingForHello decides between this and
// the hello: whichever clears it first under the mutex lowers the count, so that happens once.
void AdminService::helloMissed(std::uint64_t id) {
  Locked<Mutex> lock(mutex_);
  auto found = streams_.find(id);
  if (found == streams_.end() || !found->second.waitingForHello) return;
  found->second.waitingForHello = false;
  --waitingForHello_;
  found->second.stream->finish(
      Status(StatusCode::DEADLINE_EXCEEDED, "no hello within " + Seconds(options_.helloDeadline)));
}

// Passes a message to its handler and turns a failure into the end of the stream. The state is
// copied under the mutex, which is let go before the handlers run since they take it themselves.
// Messages of a stream that has ended or is gone are dropped.
void AdminService::handleMessage(std::uint64_t stream, const pb::UnitMessage& message) {
  bool registered;
  std::string unit;
  {
    Locked<Mutex> lock(mutex_);
    auto found = streams_.find(stream);
    if (found == streams_.end() || found->second.ended) return;
    registered = found->second.registered;
    unit = found->second.unit;
  }
  Status status;
  try {
    // Before the registration a hello is the only message allowed. After it, a second hello falls
    // into the default branch and ends the session.
    if (!registered) {
      status = message.has_hello()
                   ? onHello(stream, message.hello())
                   : Status(StatusCode::INVALID_ARGUMENT, "a session begins with a hello");
    } else {
      switch (message.kind_case()) {
        case pb::UnitMessage::kAnswer:
          onAnswer(stream, message.answer());
          break;
        case pb::UnitMessage::kBitmapCreated:
          onBitmapCreated(stream, message.bitmap_created());
          break;
        case pb::UnitMessage::kBitmapList:
          onBitmapList(stream, message.bitmap_list());
          break;
        case pb::UnitMessage::kDecrements:
          onDecrements(stream, message.decrements());
          break;
        case pb::UnitMessage::kLeaving:
          onLeaving(stream);
          break;
        default:
          status = Status(StatusCode::INVALID_ARGUMENT,
                          "unexpected message on the session of RIP unit " + unit);
      }
    }
  } catch (const std::invalid_argument& e) {
    // The checks on the unit's input throw this, so the unit is told what was wrong with its
    // message; other exceptions are reported as errors of the server.
    status = Status(StatusCode::INVALID_ARGUMENT, e.what());
  } catch (const std::exception& e) {
    status = Status(StatusCode::INTERNAL, e.what());
  }
  if (!status.ok()) endStream(stream, status);
}

// Registers the stream, or keeps its hello back while another process of the unit has a live
// session. The content is checked first, without the mutex. Logging and endings are collected and
// run once the mutex is released.
Status AdminService::onHello(std::uint64_t id, const pb::Hello& hello) {
  const std::string& name = hello.rip_unit_id();
  CheckUnitId(name, "RIP unit id");
  if (!ValidIncarnation(hello.incarnation())) {
    return Status(StatusCode::INVALID_ARGUMENT, "malformed incarnation");
  }
  if (!ValidProcess(hello.process())) {
    return Status(StatusCode::INVALID_ARGUMENT, "malformed process description");
  }
  CheckHoldings(hello);
  std::vector<std::function<void()>> after;
  {
    Locked<Mutex> lock(mutex_);
    auto found = streams_.find(id);
    if (found == streams_.end() || !found->second.waitingForHello) return Status::OK;  // too late
    Stream& entry = found->second;
    // From here on the stream no longer counts as waiting, even if it is refused below; endStream
    // looks at the flag and does not lower the count twice.
    entry.waitingForHello = false;
    --waitingForHello_;
    timer_.cancel(entry.helloTimer);
    // With tokens in use, a unit can register only under the name its token stands for.
    if (options_.tokens && entry.principal != name) {
      return Status(StatusCode::PERMISSION_DENIED,
                    "the token of " + entry.principal + " cannot register RIP unit " + name);
    }
    if (stopping_) return Status(StatusCode::UNAVAILABLE, "the administration server is stopping");
    if (!proven()) return notActive();
    auto current = sessionOf_.find(name);
    const Stream* live = current != sessionOf_.end() ? session(current->second) : nullptr;
    if (live && live->incarnation != hello.incarnation()) {
      // Another process of the unit, or this one back after a crash of its host whose session
      // the keepalive has not ended yet: it waits until that session ends.
      entry.heldHello = hello;
      // The stream asks for no further message until it is registered. It leaves this queue when
      // the old session ends, when livenessWaitOver decides, or when the stream itself ends.
      heldHellos_[name].push_back(id);
      entry.livenessTimer = timer_.at(DeadlineTimer::Clock::now() + options_.livenessWait,
                                      [this, id] { livenessWaitOver(id); });
      // The process and the session number are copied, as the entry behind live may be gone by the
      // time this runs.
      after.push_back([this, name, other = live->process, session = current->second] {
        log("RIP unit " + name + " registers from another process while its session " +
            std::to_string(session) + " (" + other + ") is open: waiting for that to end");
      });
    } else {
      registerSession(entry, hello, after);
    }
  }
  for (const auto& action : after) action();
  return Status::OK;
}

// Makes the stream the unit's current session. The caller holds the mutex and passes a hello that
// was checked; work that must run without the mutex is added to the list, which the caller goes
// through once it has let go.
void AdminService::registerSession(Stream& entry, const pb::Hello& hello,
                                   std::vector<std::function<void()>>& after) {
  const std::string name = hello.rip_unit_id();
  const std::uint64_t id = entry.stream->id();
  auto current = sessionOf_.find(name);
  if (current != sessionOf_.end()) {
    if (Stream* old = session(current->second)) {
      // The same process again (its connection broke and it came back before the keepalive
      // ended the old stream): the new session replaces the old one.
      std::vector<Pending> pending = endSession(*old);
      // Failing the requests runs their handlers, which take the mutex, so it has to wait. The
      // shared pointer lets the closure move the requests out although its own captures are const.
      after.push_back([this, name, replaced = old->stream,
                       pending = std::make_shared<std::vector<Pending>>(std::move(pending))] {
        replaced->cancel();
        failPending(name, std::move(*pending));
      });
    }
  }
  // The replaced entry is marked ended and no longer named here, so when its stream finishes,
  // endStream neither takes down this session nor ends the unit's attachments.
  sessionOf_[name] = id;
  entry.registered = true;
  entry.unit = name;
  entry.incarnation = hello.incarnation();
  entry.protocol = hello.protocol();
  entry.process = hello.process();
  StoreChanges changes;
  std::vector<Key> heldByOldProcess;
  std::vector<std::pair<Key, int>> unheld;  // handles recorded for the unit that it does not have
  if (units_.registered(name, entry.incarnation, changes)) {
    // A new process of the unit: nothing of the old one is attached any more, and what the old
    // one held on others is released on its behalf.
    attachments_.forgetOwner(name, changes);
    heldByOldProcess = attachments_.heldBy(name);
  } else {
    // The incarnation is the one already known, so the recorded attachments still belong to this
    // process.
    attachments_.adopt(name);
    // A partial list would make handles that the unit does have look unheld, and they would be
    // released.
    if (entry.protocol >= 2 && hello.holdings_complete()) {
      unheld = UnheldHandles(attachments_, name, hello);
    }
  }
  // The welcome goes out before any request, and once the unit's incarnation is stored.
  pb::AdminMessage welcome;
  welcome.mutable_welcome()->set_session(id);
  welcome.mutable_welcome()->set_fencing_token(fencingToken());
  entry.stream->send(std::move(welcome));
  if (entry.protocol >= 1) {
    // What the unit holds for others beyond this is left over from answers that a former
    // leadership did not record; the bitmaps with a request on its way are left as they are.
    pb::AdminMessage held;
    held.mutable_held();  // sent also when empty
    for (const auto& [bitmapId, opens] : attachments_.heldOn(name)) {
      pb::HeldBitmap* bitmap = held.mutable_held()->add_held();
      bitmap->set_bitmap_id(bitmapId);
      bitmap->set_opens(opens);
    }
    for (int bitmapId : bitmapTurns_.busyKeys(name)) held.mutable_held()->add_busy_ids(bitmapId);
    entry.stream->send(std::move(held));
  }
  std::shared_ptr<UnitStream> stream = entry.stream;
  // Nothing more is read from the unit until its registration is stored; if that fails, the
  // session ends with the error. The closure holds the stream itself, which therefore outlives its
  // entry if need be.
  writer_.submit(std::move(changes), [this, stream, id](const std::string& error) {
    if (!error.empty()) return endStream(id, Status(StatusCode::INTERNAL, error));
    stream->release();
    stream->readNext();
  });
  // At most one of the two lists is filled: the first belongs to a new process, the second to one
  // already known.
  after.push_back([this, name, id, held = std::move(heldByOldProcess), unheld = std::move(unheld)] {
    log("RIP unit " + name + " registered (session " + std::to_string(id) + ")");
    endOnBehalf(name, held);
    if (!unheld.empty()) {
      log("RIP unit " + name + " does not hold " + std::to_string(unheld.size()) +
          " attachment(s) recorded for it; ending them on its behalf");
      endUnheld(name, unheld);
    }
  });
}

// Registers a stream whose hello was kept back. The caller holds the mutex and has made sure that
// heldHello is set and that the unit has no live session.
void AdminService::registerHeld(Stream& entry, std::vector<std::function<void()>>& after) {
  timer_.cancel(entry.livenessTimer);
  pb::Hello hello = std::move(*entry.heldHello);
  entry.heldHello.reset();
  std::erase(heldHellos_[hello.rip_unit_id()], entry.stream->id());
  // Empty queues are removed from the map, because endStream takes the front of a queue it finds
  // without asking whether there is one.
  if (heldHellos_[hello.rip_unit_id()].empty()) heldHellos_.erase(hello.rip_unit_id());
  // Both may have changed while the hello waited, so they are asked again.
  if (stopping_ || !proven()) {
    entry.stream->finish(
        stopping_ ? Status(StatusCode::UNAVAILABLE, "the administration server is stopping")
                  : notActive());
    return;
  }
  registerSession(entry, hello, after);
}

// Ends the wait of a hello that was kept back. If the unit's other session is gone, the newcomer
// registers; if it is still live, the newcomer is refused and the open session is left as it is.
void AdminService::livenessWaitOver(std::uint64_t id) {
  std::vector<std::function<void()>> after;
  {
    Locked<Mutex> lock(mutex_);
    auto found = streams_.find(id);
    // The hello was dealt with in the meantime, or the stream is gone.
    if (found == streams_.end() || !found->second.heldHello) return;
    Stream& entry = found->second;
    const std::string name = entry.heldHello->rip_unit_id();
    auto current = sessionOf_.find(name);
    const Stream* live = current != sessionOf_.end() ? session(current->second) : nullptr;
    if (!live) {
      registerHeld(entry, after);
    } else {
      // Put together while the mutex is held, as live and current point into tables it guards;
      // only the logging waits until it is released.
      const std::string refusal =
          "RIP unit " + name + " is registered already by a live process (" +
          (live->process.empty() ? "of an older version" : live->process) + ", from " + live->peer +
          ", session " + std::to_string(current->second) + "); " +
          (entry.heldHello->process().empty() ? std::string("this one")
                                              : entry.heldHello->process()) +
          " is refused";
      std::erase(heldHellos_[name], id);
      if (heldHellos_[name].empty()) heldHellos_.erase(name);
      entry.heldHello.reset();
      entry.stream->finish(Status(StatusCode::ALREADY_EXISTS, refusal));
      after.push_back([this, refusal] { log(refusal); });
    }
  }
  for (const auto& action : after) action();
}

// Finds the request an answer belongs to and runs its handler without the mutex, which the
// handlers take themselves. The request is removed first, so a second answer with the same id
// finds nothing and is ignored.
void AdminService::onAnswer(std::uint64_t stream, const pb::Answer& answer) {
  Pending pending;
  std::string unit;
  {
    Locked<Mutex> lock(mutex_);
    Stream* entry = session(stream);
    if (!entry) return;
    // The next read is asked for before the handler runs, so a further message of the unit may be
    // handled meanwhile on another thread.
    entry->stream->readNext();
    auto found = entry->pending.find(answer.request_id());
    if (found == entry->pending.end()) return;
    pending = std::move(found->second);
    entry->pending.erase(found);
    unit = entry->unit;
  }
  // A request without a handler, such as the one from closeStep, can only have its failure logged.
  // A fenced answer goes on even then, because it concerns the leadership.
  if (!pending.handler && answer.status() != pb::ANSWER_FENCED) {
    if (answer.status() != pb::ANSWER_OK) log("RIP unit " + unit + ": " + answer.error());
    return;
  }
  if (answer.status() == pb::ANSWER_FENCED) {
    log("RIP unit " + unit + ": " + answer.error());
    if (options_.leadership) options_.leadership->deposed(answer.error());
  }
  switch (answer.status()) {
    case pb::ANSWER_OK:
      return pending.handler(Status::OK, answer);
    case pb::ANSWER_FENCED:
      // Fenced answers without a handler come this far, and calling an empty std::function would
      // throw.
      if (!pending.handler) return;
      return pending.handler(Status(StatusCode::FAILED_PRECONDITION, answer.error()), answer);
    case pb::ANSWER_NO_SUCH_BITMAP:
      return pending.handler(Status(StatusCode::NOT_FOUND, answer.error()), answer);
    default:
      return pending.handler(
          Status(StatusCode::ABORTED, "RIP unit " + unit + ": " + answer.error()), answer);
  }
}

void AdminService::onBitmapCreated(std::uint64_t stream, int bitmapId) {
  Locked<Mutex> lock(mutex_);
  Stream* entry = session(stream);
  if (!entry) return;
  // Read before created(), so that the limit is logged when it is first met and not again for each
  // later bitmap.
  bool atLimit = units_.find(entry->unit) && units_.find(entry->unit)->atLimit;
  StoreChanges changes;
  if (!units_.created(entry->unit, bitmapId, changes) && !atLimit) {
    log("RIP unit " + entry->unit + " has " + std::to_string(units_.maxBitmaps()) +
        " bitmaps, as many as one unit may register: bitmap " + std::to_string(bitmapId) +
        " and later ones are not recorded (serve --max-bitmaps-per-unit)");
  }
  readAfter(*entry, std::move(changes));
}

// Takes one batch of the unit's list. The size checks throw before the mutex is taken, and
// handleMessage then ends the session.
void AdminService::onBitmapList(std::uint64_t stream, const pb::BitmapList& list) {
  CheckBatch(list.bitmap_ids_size(), "bitmap list batch");
  CheckBatch(list.persistent_ids_size(), "persistent bitmaps of a bitmap list batch");
  Locked<Mutex> lock(mutex_);
  Stream* entry = session(stream);
  if (!entry) return;
  const std::string& unit = entry->unit;
  bool atLimit = units_.find(unit) && units_.find(unit)->atLimit;
  StoreChanges changes;
  bool complete = units_.listBatch(unit, {list.bitmap_ids().begin(), list.bitmap_ids().end()},
                                   {list.persistent_ids().begin(), list.persistent_ids().end()},
                                   list.persistency_complete(), list.last(), changes);
  if (!complete && !atLimit) {
    log("RIP unit " + unit + " lists more than " + std::to_string(units_.maxBitmaps()) +
        " bitmaps, as many as one unit may register: the others are not recorded (serve "
        "--max-bitmaps-per-unit)");
  }
  // The totals are logged once, when no more batches follow.
  if (list.last()) {
    const BitmapListMirror& bitmaps = units_.find(unit)->bitmaps;
    std::size_t persistent = std::count_if(bitmaps.bitmaps().begin(), bitmaps.bitmaps().end(),
                                           [&](int id) { return bitmaps.isPersistent(id); });
    log("RIP unit " + unit + " sent its bitmap list: " + std::to_string(bitmaps.bitmaps().size()) +
        " bitmap(s), " + std::to_string(persistent) + " persistent");
  }
  readAfter(*entry, std::move(changes));
}

void AdminService::onDecrements(std::uint64_t stream, const pb::BitmapIds& ids) {
  CheckBatch(ids.bitmap_ids_size(), "decrement batch");
  Locked<Mutex> lock(mutex_);
  Stream* entry = session(stream);
  if (!entry) return;
  StoreChanges changes;
  // persistencyAnswered makes the same call for bitmaps the unit says it does not have, so a
  // change to it affects both.
  units_.decremented(entry->unit, {ids.bitmap_ids().begin(), ids.bitmap_ids().end()}, changes);
  readAfter(*entry, std::move(changes));
}

// Begins the unit's departure while its session stays open: the flag makes attachAnswered refuse
// new attachments, and what the unit holds is ended on its behalf. Reading goes on, because the
// unit may still have requests to answer.
void AdminService::onLeaving(std::uint64_t stream) {
  std::string unit;
  std::vector<Key> held;
  {
    Locked<Mutex> lock(mutex_);
    Stream* entry = session(stream);
    if (!entry) return;
    entry->leaving = true;
    unit = entry->unit;
    held = attachments_.heldBy(unit);
    entry->stream->readNext();
  }
  log("RIP unit " + unit + " is leaving");
  endOnBehalf(unit, held);
  // Needed for a unit with no turn under way on its own bitmaps: the calls at the end of such
  // turns would not come.
  farewellIfDone(unit);
}

// Asks for the unit's next message only when the changes of this one are stored, so that a unit
// cannot run ahead of the store. With nothing to store, the read is asked for at once.
void AdminService::readAfter(Stream& entry, StoreChanges changes) {
  if (changes.empty()) {
    entry.stream->readNext();
    return;
  }
  std::shared_ptr<UnitStream> stream = entry.stream;
  std::uint64_t id = stream->id();
  writer_.submit(std::move(changes), [this, stream, id](const std::string& error) {
    if (error.empty()) {
      stream->readNext();
    } else {
      endStream(id, Status(StatusCode::INTERNAL, error));
    }
  });
}

// Marks the session ended and hands its unanswered requests to the caller, who passes them to
// failPending after letting go of the mutex. The mark stays, which makes handleMessage drop later
// messages and endStream skip the part for a registered session.
std::vector<AdminService::Pending> AdminService::endSession(Stream& entry) {
  entry.ended = true;
  std::vector<Pending> pending;
  for (auto& [id, request] : entry.pending) pending.push_back(std::move(request));
  entry.pending.clear();
  return pending;
}

// Answers the requests that a lost unit left open. The handlers from forwardInTurn also end the
// bitmap's turn, so without this, later requests for these bitmaps would go on waiting.
void AdminService::failPending(const std::string& unit, std::vector<Pending> pending) {
  for (Pending& request : pending) {
    if (!request.handler) continue;
    request.handler(
        Status(StatusCode::UNAVAILABLE,
               "RIP unit " + unit + " went away before it answered the " + request.what),
        pb::Answer());
  }
}

// Ends a stream in whatever state it is: waiting for its hello, kept back, registered or already
// ended. It may run twice for one stream, from onReadEnd and then streamDone; each part clears or
// checks its mark, so the bookkeeping is done once.
void AdminService::endStream(std::uint64_t id, const Status& status) {
  std::shared_ptr<UnitStream> stream;
  std::vector<Pending> pending;
  std::vector<Key> held;
  std::string unit;
  bool current = false;
  std::vector<std::function<void()>> after;
  {
    Locked<Mutex> lock(mutex_);
    auto found = streams_.find(id);
    if (found == streams_.end()) return;
    Stream& entry = found->second;
    stream = entry.stream;
    if (entry.waitingForHello) {
      entry.waitingForHello = false;
      --waitingForHello_;
      timer_.cancel(entry.helloTimer);
    }
    // The stream leaves the queue, so that the end of another session does not pick it for
    // registration.
    if (entry.heldHello) {
      timer_.cancel(entry.livenessTimer);
      const std::string name = entry.heldHello->rip_unit_id();
      std::erase(heldHellos_[name], id);
      if (heldHellos_[name].empty()) heldHellos_.erase(name);
      entry.heldHello.reset();
    }
    if (entry.registered && !entry.ended) {
      pending = endSession(entry);
      unit = entry.unit;
      auto session = sessionOf_.find(unit);
      // The unit counts as disconnected, and its attachments are ended, only if this is the
      // session that sessionOf_ names for it.
      if (session != sessionOf_.end() && session->second == id) {
        current = true;
        sessionOf_.erase(session);
        // A stopping administration server keeps the attachments for its next run.
        if (!stopping_) held = attachments_.heldBy(unit);
      }
    }
  }
  stream->finish(status);
  if (!unit.empty()) failPending(unit, std::move(pending));
  // Streams that never registered or were replaced stop here.
  if (!current) return;
  log("RIP unit " + unit + " disconnected" +
      (held.empty()
           ? ""
           : "; ending " + std::to_string(held.size()) + " attachment(s) it held on other units"));
  // Queued before the waiting process registers below, so these endings come ahead of what that
  // process asks of the same bitmaps.
  endOnBehalf(unit, held);
  {
    // A process of the unit that waits for this session to end registers now.
    Locked<Mutex> lock(mutex_);
    // The mutex was free in between and the unit may have registered anew, so sessionOf_ is asked
    // again. Only the first in the queue registers; the others wait for that session to end or for
    // their own timer.
    auto waiting = heldHellos_.find(unit);
    if (waiting != heldHellos_.end() && !sessionOf_.count(unit)) {
      auto next = streams_.find(waiting->second.front());
      if (next != streams_.end() && next->second.heldHello) registerHeld(next->second, after);
    }
  }
  for (const auto& action : after) action();
}

// Last step of a stream's life, which removes its entry. endStream comes first, before the mutex
// is taken, for a stream that was not ended by then.
void AdminService::streamDone(std::uint64_t id) {
  endStream(id, Status::OK);
  Locked<Mutex> lock(mutex_);
  auto found = streams_.find(id);
  if (found == streams_.end()) return;
  if (found->second.counted) {
    auto count = streamsOf_.find(found->second.principal);
    // With two streams open, the first end leaves a count of 1 and the second removes the
    // principal from the map.
    if (count != streamsOf_.end() && --count->second == 0) streamsOf_.erase(count);
  }
  streams_.erase(found);
}

}  // namespace kestrin::admin
