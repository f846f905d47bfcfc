/*
 * Puts the job protocol on a Unix socket in front of a JobQueue. Submit checks the options, spools
 * the inputs into a directory of their own and only then queues a record that points there; the
 * other handlers pass the queue's records on as messages. Exceptions of the queue and the spool
 * become gRPC statuses, whose text the client shows to the user. gRPC may run handlers on several
 * threads at once: they share the queue and a constant description of the unit, while record and
 * spool belong to one call.
 */
#include "jobs/jobs_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "cli/arguments.h"
#include "cli/common_options.h"
#include "jobs/job_messages.h"
#include "process/page_list.h"
#include "quon_jobs.grpc.pb.h"

namespace kestrin::dovrel::quon::tool {
namespace {

namespace pb = ::quon::jobs::v1;

constexpr std::size_t kMaxLabel = 4096;
// 4 MiB. Both limits set on the server builder derive from it, and the client's chunk and receive
// sizes have to fit them.
constexpr int kMaxMessage = 4 << 20;

// A job's options as the sender gave them, checked: throws std::invalid_argument naming the
// option.
JobRecord RecordOf(const pb::JobOptions& options) {
  JobRecord job;
  if (options.kind() != pb::PRINT && options.kind() != pb::IMPORT) {
    throw std::invalid_argument("the job's kind is neither PRINT nor IMPORT");
  }
  job.kind = options.kind() == pb::PRINT ? JobKind::PRINT : JobKind::IMPORT;
  if (options.name().size() > kMaxLabel) throw std::invalid_argument("the job's name is too long");
  job.name = options.name();
  const int low = job.kind == JobKind::PRINT ? 10 : 1;
  const int high = job.kind == JobKind::PRINT ? 4800 : 100000;
  // 0 passes as "not given" for both kinds: a print is refused at 5 and accepted at 0 or 10.
  if (options.resolution() != 0 && (options.resolution() < low || options.resolution() > high)) {
    throw std::invalid_argument("resolution " + std::to_string(options.resolution()) +
                                " is not within " + std::to_string(low) + " to " +
                                std::to_string(high));
  }
  job.resolution = options.resolution();
  if (options.bits() != 0 && options.bits() != 1 && options.bits() != 8) {
    throw std::invalid_argument("bits " + std::to_string(options.bits()) + " is not 8 or 1");
  }
  job.bits = options.bits();
  if (!options.pages().empty()) {
    if (job.kind != JobKind::PRINT) throw std::invalid_argument("only a print job takes pages");
    // Parsed only as a check, and the record keeps the text as sent. Any error is rethrown as
    // std::invalid_argument, so that Submit answers INVALID_ARGUMENT.
    try {
      PageList::Parse(options.pages());
    } catch (const std::exception& e) {
      throw std::invalid_argument(std::string("pages: ") + e.what());
    }
  }
  job.pages = options.pages();
  if (!options.type().empty()) {
    // Wrapped as a command line flag, so that the type goes through the same check as --type does
    // in the commands.
    Arguments args;
    args.set("--type", options.type());
    TypeFrom(args);  // throws UsageError, an std::invalid_argument
  }
  job.type = options.type();
  if (options.threads() < 0 || options.threads() > 64) {
    throw std::invalid_argument("threads " + std::to_string(options.threads()) +
                                " is not within 0 to 64");
  }
  job.threads = options.threads();
  return job;
}

grpc::Status Refused(grpc::StatusCode code, const std::string& message) {
  return grpc::Status(code, message);
}

// The spooled inputs of one submission; removed unless the job was queued.
class Spool {
 public:
  explicit Spool(std::string directory) : directory_(std::move(directory)) {}
  // Runs on each way out of Submit, so no return there has to clean up. Removal takes an error
  // code because a destructor must not throw.
  ~Spool() {
    closeFile();
    if (!kept_) {
      std::error_code ignored;
      std::filesystem::remove_all(directory_, ignored);
    }
  }
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  const std::string& directory() const { return directory_; }
  // Starts the file of the next input and closes the one before. The name has to match
  // JobRecord::inputPath, by which the file is found later.
  void open(std::size_t index) {
    closeFile();
    const std::string path = directory_ + "/input-" + std::to_string(index);
    // O_EXCL makes a file that is already there an error instead of mixing two submissions; mode
    // 0600 leaves the input readable to the unit's user only.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0)
      throw std::runtime_error("cannot spool into " + path + ": " + std::strerror(errno));
  }
  void write(const std::string& data) {
    std::size_t done = 0;
    // One write may take only part of the data, so it goes on from `done` until nothing is left.
    while (done < data.size()) {
      const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        throw std::runtime_error("cannot spool into " + directory_ + ": " + std::strerror(errno));
      done += static_cast<std::size_t>(n);
    }
  }
  // Some file systems report a failed write only at close, so the last file is closed with a check
  // before the job is queued.
  void finish() {
    if (fd_ >= 0 && ::close(fd_) != 0) {
      // Cleared before the throw, or the destructor would close the same number again, which
      // another thread may have been given by then.
      fd_ = -1;
      throw std::runtime_error("cannot spool into " + directory_ + ": " + std::strerror(errno));
    }
    fd_ = -1;
  }
  // To be called only once the queue has the job; from then on the directory outlives this object.
  void keep() { kept_ = true; }

 private:
  void closeFile() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string directory_;
  int fd_ = -1;
  bool kept_ = false;
};

}  // namespace

// Server and client both take the path from here, which is how they meet.
std::string JobsSocketPath(const std::string& runtimeDirectory) {
  return runtimeDirectory + "/jobs.sock";
}

class JobsServer::Service final : public pb::Jobs::Service {
 public:
  Service(JobQueue& queue, ServedUnit unit) : queue_(queue), unit_(std::move(unit)) {}

  grpc::Status Submit(grpc::ServerContext* context, grpc::ServerReader<pb::SubmitRequest>* reader,
                      pb::SubmitReply* reply) override {
    pb::SubmitRequest request;
    if (!reader->Read(&request) || !request.has_options()) {
      return Refused(grpc::INVALID_ARGUMENT, "a submission starts with the job's options");
    }
    JobRecord job;
    try {
      job = RecordOf(request.options());
      // Asked before the inputs are read, so that a full queue refuses at once rather than after
      // gigabytes were spooled. Other submissions may fill it meanwhile, so submit below can still
      // throw QueueFullError.
      queue_.checkRoom();
    } catch (const QueueFullError& e) {
      return Refused(grpc::RESOURCE_EXHAUSTED, e.what());
    } catch (const std::invalid_argument& e) {
      return Refused(grpc::INVALID_ARGUMENT, e.what());
    }
    try {
      // Lives inside the try block: a return or an exception before keep() removes the directory
      // with all that was spooled.
      Spool spool(queue_.newSpool());
      std::int64_t bytes = 0;
      while (reader->Read(&request)) {
        if (request.has_input()) {
          if (job.inputs.size() >= static_cast<std::size_t>(kMaxJobInputs)) {
            return Refused(grpc::INVALID_ARGUMENT,
                           "a job has at most " + std::to_string(kMaxJobInputs) + " inputs");
          }
          if (request.input().size() > kMaxLabel) {
            return Refused(grpc::INVALID_ARGUMENT, "an input's label is too long");
          }
          // The number of labels so far is the index of this one, so the first input goes to
          // input-0; it has to be read before the push_back.
          spool.open(job.inputs.size());
          job.inputs.push_back(request.input());
        } else if (request.part_case() == pb::SubmitRequest::kData) {
          // Without a label no file is open yet for the data to go to.
          if (job.inputs.empty()) {
            return Refused(grpc::INVALID_ARGUMENT, "data came before an input's label");
          }
          // Counts over all inputs of the job, and before the write, so that the spool never grows
          // past the limit.
          bytes += static_cast<std::int64_t>(request.data().size());
          if (bytes > kMaxJobBytes) {
            return Refused(
                grpc::RESOURCE_EXHAUSTED,
                "a job's inputs hold at most " + std::to_string(kMaxJobBytes >> 30) + " GiB");
          }
          spool.write(request.data());
        } else {
          return Refused(grpc::INVALID_ARGUMENT, "the options came twice");
        }
      }
      // A sender that gave up (its read failed, it was interrupted) cancelled the call: its
      // stream ended early, and nothing is queued.
      if (context->IsCancelled()) return Refused(grpc::CANCELLED, "the sender cancelled");
      // Comes after the check for a cancelled call, since a broken stream ends the loop above just
      // as a complete one does.
      spool.finish();
      if (job.inputs.empty()) return Refused(grpc::INVALID_ARGUMENT, "the job has no input");
      if (job.kind == JobKind::PRINT && job.inputs.size() != 1) {
        return Refused(grpc::INVALID_ARGUMENT, "a print job takes one document");
      }
      if (job.name.empty()) job.name = job.inputs[0];
      job.spool = spool.directory();
      // The order matters: the record needs its spool path before it is queued, and keep() follows
      // submit so that a refused job leaves no files behind.
      reply->set_job_id(queue_.submit(job));
      spool.keep();
    } catch (const QueueFullError& e) {
      return Refused(grpc::RESOURCE_EXHAUSTED, e.what());
    } catch (const std::exception& e) {
      return Refused(grpc::INTERNAL, e.what());
    }
    return grpc::Status::OK;
  }

  grpc::Status List(grpc::ServerContext*, const pb::ListRequest*, pb::ListReply* reply) override {
    // Taken once, so that the rates of all jobs in the reply refer to the same moment.
    const double now = UnixNow();
    for (const JobRecord& job : queue_.list()) *reply->add_jobs() = ToMessage(job, now);
    return grpc::Status::OK;
  }

  grpc::Status Watch(grpc::ServerContext* context, const pb::WatchRequest* request,
                     grpc::ServerWriter<pb::Job>* writer) override {
    std::uint64_t version = 0;
    for (;;) {
      // Limits each wait to half a second, so that a call its client gave up is noticed and its
      // thread set free even when the job does not change.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
      const std::optional<JobRecord> job =
          queue_.waitForChange(request->job_id(), version, deadline);
      if (!job) return Refused(grpc::NOT_FOUND, "no job " + std::to_string(request->job_id()));
      if (context->IsCancelled()) return grpc::Status::CANCELLED;
      if (!writer->Write(ToMessage(*job, UnixNow()))) return grpc::Status::CANCELLED;
      // Tested after the write, so that the client receives the ended job before the stream
      // closes.
      if (HasEnded(job->state)) return grpc::Status::OK;
    }
  }

  grpc::Status Cancel(grpc::ServerContext*, const pb::CancelRequest* request,
                      pb::CancelReply* reply) override {
    // The specific errors are caught before std::exception, so that the client can tell an unknown
    // job and an ended one from a failure in the unit.
    try {
      *reply->mutable_job() = ToMessage(queue_.cancel(request->job_id()), UnixNow());
    } catch (const JobNotFoundError& e) {
      return Refused(grpc::NOT_FOUND, e.what());
    } catch (const JobEndedError& e) {
      return Refused(grpc::FAILED_PRECONDITION, e.what());
    } catch (const std::exception& e) {
      return Refused(grpc::INTERNAL, e.what());
    }
    return grpc::Status::OK;
  }

  grpc::Status Describe(grpc::ServerContext*, const pb::DescribeRequest*,
                        pb::UnitDescription* reply) override {
    reply->set_rip_unit_id(unit_.ripUnitId);
    reply->set_store_directory(unit_.storeDirectory);
    reply->set_queue_limit(queue_.limit());
    return grpc::Status::OK;
  }

 private:
  // Not owned: the queue has to outlive the server.
  JobQueue& queue_;
  const ServedUnit unit_;
};

JobsServer::JobsServer(const std::string& path, JobQueue& queue, ServedUnit unit)
    : path_(path), service_(std::make_unique<Service>(queue, std::move(unit))) {
  // A unit that was killed leaves its socket file behind, as only the destructor removes it;
  // ENOENT is the normal case after an orderly stop. The caller has to make sure that no live unit
  // uses this path.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    throw std::runtime_error("cannot remove the old job socket " + path + ": " +
                             std::strerror(errno));
  }
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + path, grpc::InsecureServerCredentials());
  // The extra 1024 bytes leave room for the fields around a payload of the full 4 MiB.
  builder.SetMaxReceiveMessageSize(kMaxMessage + 1024);
  builder.SetMaxSendMessageSize(kMaxMessage * 16);
  // The builder takes a plain pointer, so the service has to live until the server is shut down.
  builder.RegisterService(service_.get());
  server_ = builder.BuildAndStart();
  if (!server_) throw std::runtime_error("cannot listen for jobs on " + path);
  // Possible only now, as the socket file appears when the server starts. 0660 lets the owner and
  // the group connect and keeps others out.
  if (::chmod(path.c_str(), 0660) != 0) {
    // Saved first, because Shutdown may change errno.
    const std::string cause = std::strerror(errno);
    server_->Shutdown();
    throw std::runtime_error("cannot set the mode of the job socket " + path + ": " + cause);
  }
}

JobsServer::~JobsServer() {
  // Calls still running get five seconds and are then cancelled, which Watch notices within its
  // half-second rounds. This comes first, while the service and the queue its handlers use still
  // exist.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  ::unlink(path_.c_str());
}

}  // namespace kestrin::dovrel::quon::tool
