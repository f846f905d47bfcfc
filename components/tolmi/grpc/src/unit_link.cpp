/*
 * Holds one RIP unit's session with the administration server and opens it again when it breaks. A
 * reader thread says hello, tells the unit's bitmaps again from the mirror and serves what the
 * server asks, handing opens to workers. Notifications go through an outbox to a sender thread;
 * closes and releases of other units' bitmaps go through endings_ and a completion queue with its
 * own thread. mutex_ guards the shared state and writeMutex_ the writes to the stream; where both
 * are held, writeMutex_ is taken first. The threads share ownership of the link, so it lives until
 * shutdown() ends them.
 */
#include "unit_link.h"

#include <unistd.h>

#include <chrono>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>

#include "admin_protocol/token_file.h"
#include "admin_protocol/wire.h"
#include "tolmi/errors.h"
#include "wem/report.h"

namespace kestrin::iface::tolmi::grpcadmin {

namespace pb = quon::admin::v1;
using admin::BitmapListMirror;
using admin::CheckBatch;
using admin::CheckedMode;
using admin::CheckRoot;
using admin::DeadlineIn;
using admin::Describe;
using admin::FromMessage;
using admin::kForwardDeadline;
using admin::kMaxBatch;
using admin::kRegisterDeadline;
using admin::kTokenHeader;
using admin::MakeChannel;
using admin::ToMessage;
using dovrel::quon::Locked;

namespace {

// Four opens can run at once; a fifth stays in jobs_ until a worker is free.
constexpr int kWorkers = 4;
constexpr wem::ReportTag kReport{"TOLMI", 2, 0};
constexpr std::chrono::milliseconds kFirstRetry{100};
constexpr std::chrono::milliseconds kLastRetry{1000};

// Gives 32 hexadecimal digits, 128 random bits. The link draws it once, so the hellos of all its
// sessions carry the same value, while a new link of the same unit has another.
std::string NewIncarnation() {
  std::random_device random;
  std::string text;
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) text += kHex[random() % 16];
  return text;
}

std::string BitmapName(int bitmapId, const std::string& ripUnitId) {
  return "bitmap " + std::to_string(bitmapId) + " of RIP unit " + ripUnitId;
}

// A refusal of the registration that trying again cannot change: a wrong token, a malformed
// hello, another live process of the same unit.
bool IsRefusal(grpc::StatusCode code) {
  return code == grpc::StatusCode::UNAUTHENTICATED || code == grpc::StatusCode::PERMISSION_DENIED ||
         code == grpc::StatusCode::INVALID_ARGUMENT || code == grpc::StatusCode::ALREADY_EXISTS;
}

std::string ProcessDescription() {
  char host[256] = {};
  // One byte is held back because gethostname may leave a cut-off name without its terminating
  // zero; the zeroed array then supplies it.
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return std::string("host ") + (host[0] ? host : "?") + " pid " + std::to_string(getpid());
}

// A failed ending that never reached the administration server's logic may be sent again.
bool NothingDone(const grpc::Status& status) {
  // Both the code and the words must match. A failed precondition with another text counts as
  // final, so this text has to stay in step with the one the administration server sends.
  return status.error_code() == grpc::StatusCode::FAILED_PRECONDITION &&
         status.error_message().find("is not registered") != std::string::npos;
}

std::vector<BitmapIdData> Records(const pb::UnitRequest& request, const std::string& ripUnitId) {
  std::vector<BitmapIdData> records;
  for (int id : request.bitmap_ids()) records.emplace_back(id, ripUnitId);
  return records;
}

}  // namespace

UnitLink::UnitLink(Options options, std::weak_ptr<ITolmiClient> client)
    : options_(std::move(options)),
      client_(std::move(client)),
      incarnation_(NewIncarnation()),
      process_(ProcessDescription()),
      channel_(MakeChannel(options_.address, options_.tls)),
      stub_(pb::Administration::NewStub(channel_)),
      endings_(
          [this](const RemoteEndings::Ending& ending,
                 std::function<void(RemoteEndings::Outcome, const grpc::Status&)> done) {
            // Runs on the endings' thread with no lock of endings_ held, so sendEnding() can take
            // mutex_ and may report an outcome before it returns.
            sendEnding(ending, std::move(done));
          },
          [this](const RemoteEndings::Ending& ending, const grpc::Status& status) {
            WEM_REPORT(kReport, "cannot %s bitmap %d of RIP unit %s for RIP unit %s: %s",
                       ending.release ? "release" : "close", ending.bitmapId,
                       ending.ripUnitId.c_str(), options_.ripUnitId.c_str(),
                       Describe(status).c_str());
          }) {}

UnitLink::~UnitLink() {
  for (std::thread& thread : threads_) {
    // Destroying a std::thread that is still joinable would terminate the process. Joining is no
    // choice here, since the last reference to the link may be dropped by one of these very
    // threads.
    if (thread.joinable()) thread.detach();
  }
}

// Makes the link, starts its threads and waits until the unit is welcomed or refused for good, or
// until kRegisterDeadline has passed. Each thread's lambda holds a reference to the link, so
// dropping the returned pointer alone does not end it.
std::shared_ptr<UnitLink> UnitLink::Start(Options options, std::weak_ptr<ITolmiClient> client) {
  std::shared_ptr<UnitLink> link(new UnitLink(std::move(options), std::move(client)));
  std::string failure;
  {
    Locked lock(link->mutex_);
    link->threads_.emplace_back([link] { link->readLoop(); });
    link->threads_.emplace_back([link] { link->sendLoop(); });
    for (int i = 0; i < kWorkers; ++i) link->threads_.emplace_back([link] { link->workLoop(); });
    link->threads_.emplace_back([link] { link->reapEndings(); });
    // A failed attempt does not end this wait: the reader tries again in the background, and
    // failure_ keeps the cause of the latest attempt for the message. It is still empty when a
    // server took the call but gave no answer, which is the timeout text's case.
    bool decided = link->changed_.waitFor(
        link->mutex_, kRegisterDeadline,
        [&]() REQUIRES(link->mutex_) { return link->welcomed_ || link->refused_; });
    if (!link->welcomed_) {
      failure =
          link->failure_.empty() ? (decided ? "refused" : "no answer within 10 s") : link->failure_;
    }
  }
  if (!failure.empty()) {
    // The threads would go on trying to register, and keep the link alive, if it were not shut
    // down before the throw.
    link->shutdown();
    throw std::runtime_error("cannot register RIP unit " + link->options_.ripUnitId +
                             " with the administration server at " + link->options_.address + ": " +
                             failure);
  }
  return link;
}

// Runs one session after another until runSession() says that no more should follow or a shutdown
// cuts the pause. The pauses grow as 100, 200, 400 and 800 ms and then stay at 1000 ms. finished_
// tells the keeper of leaving links that this link can be shut down.
void UnitLink::readLoop() {
  std::chrono::milliseconds retry = kFirstRetry;
  while (!runSession()) {
    if (waitForChannel(retry)) break;
    retry = std::min(retry * 2, kLastRetry);
  }
  Locked lock(mutex_);
  finished_ = true;
  changed_.notifyAll();
}

// Returns true when a shutdown was asked for and the reader must end, false when the next session
// should be tried, which is before the pause is over if the channel connects.
bool UnitLink::waitForChannel(std::chrono::milliseconds pause) {
  // While the channel is in TRANSIENT_FAILURE a call fails at once, without polling, so the
  // connection that gRPC attempts in the background would only be noticed at its backup poll,
  // seconds later. Waiting for the channel here polls it: a restarted administration server is
  // found as soon as it accepts. In slices, so that a shutdown ends the wait soon. A session
  // that failed on a connected channel (a refusal) waits the whole pause.
  constexpr std::chrono::milliseconds kSlice{100};
  const auto until = std::chrono::steady_clock::now() + pause;
  const bool connected = channel_->GetState(false) == GRPC_CHANNEL_READY;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // The last slice waits on changed_, which a shutdown wakes at once. A pause of 250 ms on a
    // broken channel polls for 100 ms twice and spends about 50 ms here; a pause of 100 ms comes
    // straight here.
    if (connected || left <= kSlice) {
      Locked lock(mutex_);
      return changed_.waitFor(mutex_, std::max(left, std::chrono::milliseconds(0)),
                              [&]() REQUIRES(mutex_) { return stopping_; });
    }
    {
      Locked lock(mutex_);
      if (stopping_) return true;
    }
    if (channel_->WaitForConnected(DeadlineIn(kSlice))) return false;
  }
}

// Runs one session from hello to final status. Returns true when the reader must not open another:
// after a farewell, on a shutdown, or after a refusal that came before the first welcome. A lost
// connection gives false.
bool UnitLink::runSession() {
  grpc::ClientContext context;
  if (!options_.token.empty()) context.AddMetadata(kTokenHeader, options_.token);
  {
    Locked lock(mutex_);
    if (stopping_) return true;
    // Published in the same hold of the lock that checks stopping_, so a shutdown is either seen
    // here or finds the context and cancels the call. It must be cleared before the context goes
    // out of scope.
    context_ = &context;
  }
  std::unique_ptr<Stream> stream = stub_->Session(&context);
  pb::UnitMessage hello;
  hello.mutable_hello()->set_rip_unit_id(options_.ripUnitId);
  hello.mutable_hello()->set_incarnation(incarnation_);
  hello.mutable_hello()->set_protocol(kProtocol);
  hello.mutable_hello()->set_process(process_);
  {
    Locked lock(mutex_);
    // Too many holdings for one batch are left out altogether, and holdings_complete then stays
    // unset. So the server can tell a unit that holds nothing, complete with no entries, from one
    // whose holdings were not told.
    if (heldOnOthers_.size() <= kMaxBatch) {
      for (const auto& [key, count] : heldOnOthers_) {
        pb::Holding* holding = hello.mutable_hello()->add_holdings();
        holding->set_rip_unit_id(key.first);
        holding->set_bitmap_id(key.second);
        holding->set_count(count);
      }
      hello.mutable_hello()->set_holdings_complete(true);
    }
  }
  pb::AdminMessage message;
  // A failed write, a closed stream and a first message other than a welcome all leave the unit
  // unwelcomed; the status from Finish() then gives the cause where there is one.
  bool welcomed = stream->Write(hello) && stream->Read(&message) && message.has_welcome();
  std::string deposed = welcomed ? fenced(message.welcome().fencing_token()) : "";
  if (!deposed.empty()) {
    // A server that still believes it is active after its successor was seen: not this unit's.
    welcomed = false;
    context.TryCancel();
  }
  if (welcomed) {
    // Held from before stream_ is published until the replay is written. The sender and the
    // workers see the new stream earlier but cannot write to it, so no notification or answer gets
    // ahead of the list.
    Locked writing(writeMutex_);
    std::vector<BitmapListMirror::Batch> replay;
    bool leaving;
    {
      Locked lock(mutex_);
      session_ = message.welcome().session();
      stream_ = stream.get();
      // Answers to requests of an earlier session carry an older generation, and workLoop() drops
      // them.
      ++generation_;
      roots_.clear();
      // The snapshot and the clearing of the outbox belong in one hold of mutex_. A notification
      // enters the mirror and the outbox together under that lock, so it is either part of this
      // replay or queued after it, and is neither lost nor told twice.
      replay = mirror_.replay(kMaxBatch);
      outbox_.clear();  // the replay tells all of it
      // The leave message may have been in the outbox just cleared or lost with the last session,
      // so it is told again after the list.
      leaving = leaving_;
      welcomed_ = true;
      failure_.clear();
      changed_.notifyAll();
      outboxReady_.notifyOne();
    }
    for (const BitmapListMirror::Batch& batch : replay) {
      pb::UnitMessage list;
      list.mutable_bitmap_list()->mutable_bitmap_ids()->Add(batch.bitmapIds.begin(),
                                                            batch.bitmapIds.end());
      list.mutable_bitmap_list()->set_last(batch.last);
      list.mutable_bitmap_list()->mutable_persistent_ids()->Add(batch.persistentIds.begin(),
                                                                batch.persistentIds.end());
      list.mutable_bitmap_list()->set_persistency_complete(true);
      stream->Write(list);
    }
    if (leaving) {
      pb::UnitMessage leave;
      leave.set_leaving(true);
      stream->Write(leave);
    }
  }
  bool farewell = false;
  while (welcomed && stream->Read(&message)) {
    if (message.has_farewell()) {
      farewell = true;
      break;
    }
    if (message.has_held()) {
      settleHeld(message.held());
      continue;
    }
    if (!message.has_request()) continue;
    const pb::UnitRequest& request = message.request();
    // Each request is checked, not just the welcome: another server may have taken over since this
    // session began, and its newer token may have been seen.
    if (std::string refusal = fenced(request.fencing_token()); !refusal.empty()) {
      pb::UnitMessage answer;
      answer.mutable_answer()->set_request_id(request.request_id());
      answer.mutable_answer()->set_status(pb::ANSWER_FENCED);
      answer.mutable_answer()->set_error(refusal);
      Locked writing(writeMutex_);
      stream->Write(answer);
      continue;
    }
    if (request.operation() != pb::OPEN) {
      // These never wait for another request of this session, so they run here, in order and
      // one hop shorter. An open may wait for another unit's close (a writer waits for the
      // readers), so opens go to the workers.
      pb::UnitMessage answer;
      *answer.mutable_answer() = execute(request);
      Locked writing(writeMutex_);
      stream->Write(answer);
      continue;
    }
    Locked lock(mutex_);
    // The request is copied, because the next Read() overwrites message.
    jobs_.push_back({request, generation_});
    jobsReady_.notifyOne();
  }
  {
    // Taking writeMutex_ waits for a write in progress. Once stream_ is null, no other thread uses
    // the stream, which is destroyed when this method returns.
    Locked writing(writeMutex_);
    Locked lock(mutex_);
    stream_ = nullptr;
    session_ = 0;
  }
  if (farewell) stream->WritesDone();
  grpc::Status status = stream->Finish();
  Locked lock(mutex_);
  context_ = nullptr;
  // The cancel above makes the status say that the call was cancelled; the text about the old
  // leadership is the real cause and is kept instead.
  if (!deposed.empty()) {
    failure_ = deposed;
  } else if (!status.ok() || !welcomed) {
    failure_ = status.ok() ? "the session ended before the unit was welcomed" : Describe(status);
    // A refusal is final only before the first welcome: later it may be a restarted
    // administration server that does not know the unit yet.
    if (IsRefusal(status.error_code()) && !welcomed_) refused_ = true;
    changed_.notifyAll();
  }
  return farewell || stopping_ || refused_;
}

// Writes the queued notifications one at a time, in the order they were queued. Without a session
// they stay in the outbox.
void UnitLink::sendLoop() {
  for (;;) {
    {
      Locked lock(mutex_);
      outboxReady_.wait(
          mutex_, [&]() REQUIRES(mutex_) { return stopping_ || (stream_ && !outbox_.empty()); });
      if (stopping_) return;
    }
    // Taken before the message is popped, so that a new session cannot begin its replay between
    // the pop and the write. It also keeps stream alive during the write, as runSession() needs
    // this lock to withdraw it.
    Locked writing(writeMutex_);
    pb::UnitMessage message;
    Stream* stream;
    {
      Locked lock(mutex_);
      // Looked at again because the session may have ended, or its replay cleared the outbox,
      // while this thread waited for writeMutex_.
      if (!stream_ || outbox_.empty()) continue;
      message = std::move(outbox_.front());
      outbox_.pop_front();
      stream = stream_;
    }
    // A failed write means a broken stream; the next session's replay tells it again.
    stream->Write(message);
  }
}

// Runs the opens handed over by the reader. The open itself runs with no lock held, so one that
// waits long for its bitmap holds up neither the stream nor the other workers.
void UnitLink::workLoop() {
  for (;;) {
    Job job;
    {
      Locked lock(mutex_);
      jobsReady_.wait(mutex_, [&]() REQUIRES(mutex_) { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    pb::UnitMessage answer;
    *answer.mutable_answer() = execute(job.request);
    Locked writing(writeMutex_);
    Stream* stream;
    {
      Locked lock(mutex_);
      // An answer belongs to the session that asked; a new session has other requests.
      if (!stream_ || generation_ != job.generation) continue;
      stream = stream_;
    }
    stream->Write(answer);
  }
}

// Carries out one request on the unit's client and always gives an answer with the request's id.
// Standard exceptions become a status and a text, so a failing client does not end the reader or
// worker thread that called.
pb::Answer UnitLink::execute(const pb::UnitRequest& request) {
  pb::Answer answer;
  answer.set_request_id(request.request_id());
  // This reference keeps the client alive until the request is done, even if its owner lets go
  // meanwhile.
  std::shared_ptr<ITolmiClient> client = client_.lock();
  if (!client) {
    answer.set_status(pb::ANSWER_FAILED);
    answer.set_error("the bitmap manager of RIP unit " + options_.ripUnitId + " has ended");
    return answer;
  }
  const std::string& unit = options_.ripUnitId;
  try {
    switch (request.operation()) {
      case pb::SET_LIST_PERSISTENCY:
      case pb::CLEAR_LIST_PERSISTENCY:
        changePersistency(*client, request, answer);
        break;
      case pb::ATTACH:
        ToMessage(client->attachBitmap(request.bitmap_id(), unit), *answer.mutable_info());
        // The asking unit can have the bitmap attached and opened for reading in one round trip.
        // Without a file, opened stays unset and its later open comes as a request of its own.
        if (request.open_for_read()) {
          if (std::optional<quoni::FileInfo> file =
                  client->openBitmapForReadingNow(request.bitmap_id(), unit)) {
            ToMessage(*file, *answer.mutable_file());
            answer.set_opened(true);
          }
        }
        break;
      case pb::OPEN:
        ToMessage(client->openBitmap(request.bitmap_id(), unit, CheckedMode(request.mode())),
                  *answer.mutable_file());
        break;
      case pb::CLOSE:
        client->closeBitmap(request.bitmap_id(), unit);
        break;
      case pb::RELEASE:
        client->releaseBitmap(request.bitmap_id(), unit);
        break;
      default:
        throw std::invalid_argument("unknown request " + std::to_string(request.operation()));
    }
    answer.set_status(pb::ANSWER_OK);
    // Reached only when the client did not throw, so a failed attach or open is not counted as
    // held.
    noteHeld(request, answer);
  } catch (const NoSuchBitmap& e) {
    answer.set_status(pb::ANSWER_NO_SUCH_BITMAP);
    answer.set_error(e.what());
  } catch (const std::exception& e) {
    answer.set_status(pb::ANSWER_FAILED);
    answer.set_error(e.what());
  }
  return answer;
}

void UnitLink::changePersistency(ITolmiClient& client, const pb::UnitRequest& request,
                                 pb::Answer& answer) {
  CheckBatch(request.bitmap_ids_size(), "persistency request");
  const bool persist = request.operation() == pb::SET_LIST_PERSISTENCY;
  const std::vector<BitmapIdData> records = Records(request, options_.ripUnitId);
  std::vector<PersistencyOutcome> outcomes = client.changeBitmapListPersistency(records, persist);
  // Outcomes are matched to bitmaps by position, so a different number could mark the wrong bitmap
  // as persistent.
  if (outcomes.size() != records.size()) {
    throw std::logic_error("the bitmap manager of RIP unit " + options_.ripUnitId + " answered " +
                           std::to_string(outcomes.size()) + " of " +
                           std::to_string(records.size()) + " persistency changes");
  }
  // A bitmap that was already as asked counts as asked too. If ids 4, 5 and 6 come back as
  // changed, UNCHANGED and NO_SUCH_BITMAP, then 4 and 5 go to asAsked, 5 is also answered as
  // unchanged, and 6 is missing and loses its persistent mark in the mirror.
  std::vector<int> asAsked, missing;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const int id = records[i].getBitmapId();
    if (outcomes[i] == PersistencyOutcome::NO_SUCH_BITMAP) {
      missing.push_back(id);
      answer.add_missing_ids(id);
    } else {
      asAsked.push_back(id);
      if (outcomes[i] == PersistencyOutcome::UNCHANGED) answer.add_unchanged_ids(id);
    }
  }
  // Told again, with the list, to an administration server that lost it.
  Locked lock(mutex_);
  mirror_.setPersistent(asAsked, persist);
  mirror_.setPersistent(missing, false);
}

// Counts what other units hold of this unit's bitmaps, for settleHeld() to compare. An entry means
// attached and its number is the opens: an attach with a read gives 1, a further open 2, a close 1
// again, and a release removes the entry whatever its number.
void UnitLink::noteHeld(const pb::UnitRequest& request, const pb::Answer& answer) {
  Locked lock(mutex_);
  const int id = request.bitmap_id();
  switch (request.operation()) {
    case pb::ATTACH:
      // Adding 0 still creates the entry, so a bitmap that is attached but not open is known and
      // can be released later.
      heldForOthers_[id] += answer.opened() ? 1 : 0;
      break;
    case pb::OPEN:
      ++heldForOthers_[id];
      break;
    case pb::CLOSE:
      if (auto found = heldForOthers_.find(id);
          found != heldForOthers_.end() && found->second > 0) {
        --found->second;
      }
      break;
    case pb::RELEASE:
      heldForOthers_.erase(id);
      break;
    default:
      break;
  }
}

// Ends what this unit still holds for others beyond what the administration server lists. With 3
// opens here and 1 listed, two closes follow and 1 stays; a bitmap with 2 opens that is not listed
// gets two closes and a release. Bitmaps named as busy are left as they are.
void UnitLink::settleHeld(const pb::Held& held) {
  std::map<int, int> known;  // id -> opens the administration knows of
  for (const pb::HeldBitmap& bitmap : held.held()) known[bitmap.bitmap_id()] = bitmap.opens();
  const std::set<int> busy(held.busy_ids().begin(), held.busy_ids().end());
  std::vector<std::pair<int, int>> closes;  // id, how many
  std::vector<int> releases;
  {
    Locked lock(mutex_);
    for (auto it = heldForOthers_.begin(); it != heldForOthers_.end();) {
      const int id = it->first;
      auto kept = known.find(id);
      if (busy.count(id)) {
        ++it;
        continue;
      }
      const int excess = kept == known.end() ? it->second : it->second - kept->second;
      if (excess > 0) closes.emplace_back(id, excess);
      if (kept == known.end()) {
        releases.push_back(id);
        it = heldForOthers_.erase(it);
      } else {
        // With fewer opens here than listed, the excess is negative and the count stays unchanged
        // rather than growing.
        it->second -= std::max(excess, 0);
        ++it;
      }
    }
  }
  if (closes.empty() && releases.empty()) return;
  std::shared_ptr<ITolmiClient> client = client_.lock();
  if (!client) return;
  WEM_TRACE("TOLMI", 2,
            "RIP unit %s ends what it held for other units that the administration server does "
            "not know of: %zu bitmap(s) closed, %zu released",
            options_.ripUnitId.c_str(), closes.size(), releases.size());
  for (const auto& [id, count] : closes) {
    // Each open needs its own close, and the closes of a bitmap come before its release below. The
    // client is called without mutex_, so a slow close does not block the other threads of the
    // link.
    for (int i = 0; i < count; ++i) {
      try {
        client->closeBitmap(id, options_.ripUnitId);
      } catch (const std::exception&) {
        // The face reported it; the next one goes on.
      }
    }
  }
  for (int id : releases) {
    try {
      client->releaseBitmap(id, options_.ripUnitId);
    } catch (const std::exception&) {
    }
  }
}

// Returns the reason for a refusal, or no text when the token is accepted. The newest token seen
// is kept across sessions: after 5, a 4 is refused and another 5 accepted; after a 7, the 5 is
// refused as well.
std::string UnitLink::fenced(std::int64_t token) {
  Locked lock(mutex_);
  if (token < newestLeadership_) {
    return "RIP unit " + options_.ripUnitId + " refuses the administration server's leadership " +
           std::to_string(token) + ": it has seen the newer leadership " +
           std::to_string(newestLeadership_) + ", so the sender is not the active server any more";
  }
  newestLeadership_ = token;
  return "";
}

std::int64_t UnitLink::newestLeadership() {
  Locked lock(mutex_);
  return newestLeadership_;
}

// The caller holds mutex_ and has already changed the mirror in the same hold, which the replay
// relies on. Messages queued without a session are dropped at the next welcome, since the mirror
// tells their content.
void UnitLink::queue(pb::UnitMessage message) {
  outbox_.push_back(std::move(message));
  outboxReady_.notifyOne();
}

void UnitLink::bitmapCreated(int bitmapId) {
  Locked lock(mutex_);
  mirror_.created(bitmapId);
  pb::UnitMessage message;
  message.set_bitmap_created(bitmapId);
  queue(std::move(message));
}

void UnitLink::bitmapList(const std::vector<int>& bitmapIds, bool last) {
  Locked lock(mutex_);
  // The unit lists its bitmaps after its file recovery, which makes the recovered ones persistent.
  std::vector<int> persistent = mirror_.recoveredListBatch(bitmapIds, last);
  pb::UnitMessage message;
  message.mutable_bitmap_list()->mutable_bitmap_ids()->Add(bitmapIds.begin(), bitmapIds.end());
  message.mutable_bitmap_list()->set_last(last);
  message.mutable_bitmap_list()->mutable_persistent_ids()->Add(persistent.begin(),
                                                               persistent.end());
  message.mutable_bitmap_list()->set_persistency_complete(true);
  queue(std::move(message));
}

void UnitLink::decrements(const std::vector<int>& bitmapIds) {
  Locked lock(mutex_);
  mirror_.decremented(bitmapIds);
  pb::UnitMessage message;
  message.mutable_decrements()->mutable_bitmap_ids()->Add(bitmapIds.begin(), bitmapIds.end());
  queue(std::move(message));
}

void UnitLink::leave() {
  // The closes and releases of this unit go out first: the administration server ends what is
  // left on the unit's behalf when it leaves.
  endings_.drain(std::chrono::seconds(5));
  Locked lock(mutex_);
  // A second leave() sends nothing. The leave goes out even if drain() ran out of its 5 s with
  // endings left, and leaving_ makes later sessions repeat it.
  if (leaving_) return;
  leaving_ = true;
  pb::UnitMessage message;
  message.set_leaving(true);
  queue(std::move(message));
}

// The number is 0 while there is no welcomed session.
std::uint64_t UnitLink::session() {
  Locked lock(mutex_);
  return session_;
}

bool UnitLink::finished() {
  Locked lock(mutex_);
  return finished_;
}

// Ends the link in a fixed order: the calls of the endings, the endings' thread, the completion
// queue, then the session and the remaining threads. It can be called again, and also from one of
// the link's own threads.
void UnitLink::shutdown() {
  {
    Locked lock(mutex_);
    // sendEnding() checks this under the same lock, so no call is started after the ones cancelled
    // here. Without the cancel, endings_.stop() could wait until the calls' deadlines.
    stopping_ = true;
    for (grpc::ClientContext* context : endingCalls_) context->TryCancel();
  }
  // The reaper must still be running here, because stop() waits for the completions that it
  // delivers.
  endings_.stop();
  {
    Locked lock(mutex_);
    // Every ending has completed: the reaper ends.
    if (!endingQueueShut_) endingQueue_.Shutdown();
    endingQueueShut_ = true;
  }
  {
    Locked lock(mutex_);
    stopping_ = true;
    // Breaks off a blocked read or write of the session; between two sessions the pointer is null
    // and the notification below wakes the reader.
    if (context_) context_->TryCancel();
    changed_.notifyAll();
    outboxReady_.notifyAll();
    jobsReady_.notifyAll();
  }
  std::vector<std::thread> threads;
  {
    Locked lock(mutex_);
    // Taken out under the lock and joined without it, because the threads need mutex_ to end. A
    // second caller finds the list empty and does not join the same threads.
    threads.swap(threads_);
  }
  for (std::thread& thread : threads) {
    // A thread cannot join itself; it ends on its own after it returns from here.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else if (thread.joinable()) {
      thread.join();
    }
  }
}

// Gives the number that remote calls must carry, or throws when the unit has no session. The other
// arguments serve the message only, which adds the cause of the last failure when one is known.
std::uint64_t UnitLink::currentSession(const char* what, int bitmapId,
                                       const std::string& ripUnitId) {
  Locked lock(mutex_);
  if (session_ == 0) {
    throw std::runtime_error(std::string("cannot ") + what + " " + BitmapName(bitmapId, ripUnitId) +
                             ": RIP unit " + options_.ripUnitId +
                             " is not connected to the administration server at " +
                             options_.address + (failure_.empty() ? "" : " (" + failure_ + ")"));
  }
  return session_;
}

// Makes one blocking remote call with the session, the deadline and the token filled in; method
// adds what is special to the call and picks the stub's function. It returns only when the call
// succeeded, and any other status becomes an exception.
grpc::Status UnitLink::call(
    const char* what, int bitmapId, const std::string& ripUnitId,
    const std::function<grpc::Status(grpc::ClientContext*, pb::RemoteRequest&)>& method) {
  pb::RemoteRequest request;
  request.set_session(currentSession(what, bitmapId, ripUnitId));
  request.set_bitmap_id(bitmapId);
  request.set_rip_unit_id(ripUnitId);
  grpc::ClientContext context;
  context.set_deadline(DeadlineIn(kForwardDeadline));
  if (!options_.token.empty()) context.AddMetadata(kTokenHeader, options_.token);
  grpc::Status status = method(&context, request);
  if (status.ok()) return status;
  std::string text = std::string("cannot ") + what + " " + BitmapName(bitmapId, ripUnitId) +
                     " for RIP unit " + options_.ripUnitId + ": " + Describe(status);
  // Callers can tell a bitmap that its owner does not have from a failure of the connection or the
  // server.
  if (status.error_code() == grpc::StatusCode::NOT_FOUND) throw NoSuchBitmap(text);
  throw std::runtime_error(text);
}

quoni::BitmapInfo UnitLink::attachRemote(int bitmapId, const std::string& ripUnitId) {
  const Key key{ripUnitId, bitmapId};
  {
    // Held from now on: a hello sent while the attach is on its way must not end it.
    Locked lock(mutex_);
    // Counted, as a bitmap may be attached several times: after two attaches the hello tells 2,
    // and the first release leaves 1.
    ++heldOnOthers_[key];
  }
  try {
    return attachHeld(bitmapId, ripUnitId);
  } catch (...) {
    Locked lock(mutex_);
    dropHolding(key);
    throw;
  }
}

// The caller holds mutex_. An unknown key is ignored, and an entry goes when its count reaches 0,
// so the hello lists only bitmaps still held.
void UnitLink::dropHolding(const Key& key) {
  auto found = heldOnOthers_.find(key);
  if (found != heldOnOthers_.end() && --found->second <= 0) heldOnOthers_.erase(found);
}

// Attaches and, if the server can do it, opens the bitmap for reading in the same call; that file
// waits in openedAhead_ for openRemote(). A server without the combined call answers
// UNIMPLEMENTED, after which this link uses the plain attach for good.
quoni::BitmapInfo UnitLink::attachHeld(int bitmapId, const std::string& ripUnitId) {
  pb::BitmapDescription description;
  std::optional<quoni::FileInfo> opened;
  if (!attachOnly_) {
    pb::AttachedBitmap reply;
    try {
      call("attach", bitmapId, ripUnitId,
           [&](grpc::ClientContext* context, pb::RemoteRequest& request) {
             grpc::Status status = stub_->AttachOpenRemote(context, request, &reply);
             if (status.error_code() == grpc::StatusCode::UNIMPLEMENTED) attachOnly_ = true;
             return status;
           });
      description = reply.info();
      if (reply.opened()) opened = FromMessage(reply.file());
    } catch (const NoSuchBitmap&) {
      throw;
    } catch (const std::exception&) {
      // An error is swallowed only when the combined call turned out to be unknown; the plain
      // attach below then does the work.
      if (!attachOnly_) throw;
    }
  }
  if (attachOnly_) {
    call("attach", bitmapId, ripUnitId,
         [&](grpc::ClientContext* context, pb::RemoteRequest& request) {
           return stub_->AttachRemote(context, request, &description);
         });
  }
  quoni::BitmapInfo info = FromMessage(description);
  // The reply must describe the bitmap that was asked for, or the caller would go on with the data
  // of another one.
  if (info.getBitmapId() != bitmapId || info.getRipUnitId() != ripUnitId) {
    throw std::runtime_error("the administration server described " +
                             BitmapName(info.getBitmapId(), info.getRipUnitId()) + " for " +
                             BitmapName(bitmapId, ripUnitId));
  }
  if (opened) {
    Locked lock(mutex_);
    // A list, since each attach of the same bitmap can bring an open of its own.
    openedAhead_[{ripUnitId, bitmapId}].push_back(std::move(*opened));
  }
  return info;
}

// After an attach that opened ahead, the first read gets that file without a remote call and a
// second read asks the server. A writer in place of the first read has the file closed, waits for
// that close and then asks.
quoni::FileInfo UnitLink::openRemote(int bitmapId, const std::string& ripUnitId,
                                     quoni::OpenMode mode) {
  const Key key{ripUnitId, bitmapId};
  bool closeAhead = false;
  {
    Locked lock(mutex_);
    auto ahead = openedAhead_.find(key);
    if (ahead != openedAhead_.end()) {
      quoni::FileInfo file = std::move(ahead->second.back());
      ahead->second.pop_back();
      if (ahead->second.empty()) openedAhead_.erase(ahead);
      // A read takes the open made ahead; a writer needs it closed first.
      if (mode == quoni::OpenMode::READ || mode == quoni::OpenMode::READ_COMPRESSED) return file;
      closeAhead = true;
    }
  }
  if (closeAhead) endings_.add({bitmapId, ripUnitId, false});
  // The owning unit sees this open after the closes before it: a writer's open waits for them
  // there, and the administration server runs a bitmap's requests one after the other.
  endings_.flush(bitmapId, ripUnitId);
  pb::FileDescription reply;
  call("open", bitmapId, ripUnitId, [&](grpc::ClientContext* context, pb::RemoteRequest& request) {
    request.set_mode(static_cast<int>(mode));
    return stub_->OpenRemote(context, request, &reply);
  });
  return FromMessage(reply);
}

// Returns once the close is queued, though it can wait while the queue of endings is full. A close
// that fails is reported by the callback given to endings_, not to the caller.
void UnitLink::closeRemote(int bitmapId, const std::string& ripUnitId) {
  endings_.add({bitmapId, ripUnitId, false});
}

void UnitLink::releaseRemote(int bitmapId, const std::string& ripUnitId) {
  bool closeAhead = false;
  {
    Locked lock(mutex_);
    // Dropped at once, though the release is still to be sent: a hello from now on no longer
    // claims this hold.
    dropHolding({ripUnitId, bitmapId});
    auto ahead = openedAhead_.find({ripUnitId, bitmapId});
    if (ahead != openedAhead_.end()) {
      // An open made ahead that nobody took: closed with the release.
      ahead->second.pop_back();
      if (ahead->second.empty()) openedAhead_.erase(ahead);
      closeAhead = true;
    }
  }
  if (closeAhead) endings_.add({bitmapId, ripUnitId, false});
  // Queued behind the close for the same bitmap, and endings of one bitmap keep their order, so
  // the owner sees the close first.
  endings_.add({bitmapId, ripUnitId, true});
}

// A close or a release on its way: started on the endings' thread, completed on the reaper's,
// which deletes it once gRPC has handed it back.
struct UnitLink::EndingCall {
  // gRPC uses the context and writes the reply and the status until the completion queue returns
  // the tag, so they live together in one heap object that is not freed before then.
  grpc::ClientContext context;
  pb::RemoteRequest request;
  pb::Ack reply;
  grpc::Status status;
  std::unique_ptr<grpc::ClientAsyncResponseReader<pb::Ack>> reader;
  std::function<void(RemoteEndings::Outcome, const grpc::Status&)> done;
};

// Starts one close or release without waiting for its answer. With no session it reports RETRY, so
// that the ending is tried again once the unit is back; during a shutdown it reports FAILED.
void UnitLink::sendEnding(const RemoteEndings::Ending& ending,
                          std::function<void(RemoteEndings::Outcome, const grpc::Status&)> done) {
  auto call = std::make_unique<EndingCall>();
  // Made and started under mutex_, which the reaper takes before it touches the call: what this
  // thread wrote is then seen there (the completion queue hands the call over inside gRPC).
  Locked lock(mutex_);
  if (session_ == 0 || stopping_) {
    // Copied before the unlock, as stopping_ may be read only under mutex_.
    const bool stopping = stopping_;
    lock.unlock();
    return done(
        stopping ? RemoteEndings::Outcome::FAILED : RemoteEndings::Outcome::RETRY,
        grpc::Status(grpc::StatusCode::UNAVAILABLE,
                     "RIP unit " + options_.ripUnitId +
                         " is not connected to the administration server at " + options_.address));
  }
  call->request.set_session(session_);
  call->request.set_bitmap_id(ending.bitmapId);
  call->request.set_rip_unit_id(ending.ripUnitId);
  call->context.set_deadline(DeadlineIn(kForwardDeadline));
  if (!options_.token.empty()) call->context.AddMetadata(kTokenHeader, options_.token);
  call->done = std::move(done);
  call->reader =
      ending.release
          ? stub_->PrepareAsyncReleaseRemote(&call->context, call->request, &endingQueue_)
          : stub_->PrepareAsyncCloseRemote(&call->context, call->request, &endingQueue_);
  call->reader->StartCall();
  // The reaper may receive the tag as soon as Finish() is called, but it waits for mutex_, so the
  // insert below comes before its erase.
  EndingCall* tag = call.release();  // the reaper's now
  tag->reader->Finish(&tag->reply, &tag->status, tag);
  endingCalls_.insert(&tag->context);
}

// Takes finished calls from the queue and hands their outcomes to endings_. Next() returns false
// only when the queue is shut down and empty, so calls cancelled by shutdown() still come through
// here.
void UnitLink::reapEndings() {
  void* tag = nullptr;
  bool ok = false;
  while (endingQueue_.Next(&tag, &ok)) {
    std::unique_ptr<EndingCall> call;
    {
      Locked lock(mutex_);
      call.reset(static_cast<EndingCall*>(tag));
      // Removed before the call is deleted, so that shutdown() cannot cancel a context that is
      // gone.
      endingCalls_.erase(&call->context);
    }
    const grpc::Status& status = call->status;
    // Called without mutex_, while the call object still lives: status refers into it until the
    // end of this round.
    call->done(status.ok()           ? RemoteEndings::Outcome::DONE
               : NothingDone(status) ? RemoteEndings::Outcome::RETRY
                                     : RemoteEndings::Outcome::FAILED,
               status);
  }
}

// Finds where a unit's files are, asking the administration server once per session and unit and
// then answering from roots_. The remote call runs without the lock, so two threads may both ask
// for the same root.
std::string UnitLink::remoteRoot(const std::string& ripUnitId) {
  std::uint64_t session;
  {
    Locked lock(mutex_);
    auto found = roots_.find(ripUnitId);
    if (found != roots_.end()) return found->second;
    session = session_;
  }
  if (session == 0) currentSession("find the files of", 0, ripUnitId);
  pb::RootRequest request;
  request.set_session(session);
  request.set_rip_unit_id(ripUnitId);
  pb::RootReply reply;
  grpc::ClientContext context;
  context.set_deadline(DeadlineIn(kForwardDeadline));
  if (!options_.token.empty()) context.AddMetadata(kTokenHeader, options_.token);
  grpc::Status status = stub_->GetRemoteRoot(&context, request, &reply);
  if (!status.ok()) {
    throw std::runtime_error("cannot find the root of RIP unit " + ripUnitId +
                             "'s files: " + Describe(status));
  }
  CheckRoot(reply.root(), "root of RIP unit " + ripUnitId);
  Locked lock(mutex_);
  // Kept only if the session is still the one that was asked: a welcome in the meantime cleared
  // roots_, and an answer from before it must not get in. The caller gets the root in either case.
  if (session_ == session) roots_[ripUnitId] = reply.root();
  return reply.root();
}

}  // namespace kestrin::iface::tolmi::grpcadmin
