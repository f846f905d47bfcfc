/*
 * Talks to a served unit over gRPC on a Unix socket in its runtime directory. ServedUnitOf
 * connects, asks the unit which store it serves and hands out the client only if that is the
 * settings' store. A submission streams the options, then for each input its label and its bytes
 * in chunks; wait then follows the job through a series of short Watch calls. Check turns a failed
 * status into an exception in every call. The protocol's states are judged by the rules of
 * job_record.h, through their shared numbers.
 */
#include "jobs/jobs_client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "cli/exit_status.h"
#include "jobs/job_record.h"
#include "jobs/jobs_server.h"

namespace kestrin::dovrel::quon::tool {
namespace {

namespace pb = ::quon::jobs::v1;

// 1 MiB, which has to stay below the message size the server accepts (4 MiB and a little).
constexpr std::size_t kChunk = 1 << 20;

// The unit's own message is thrown as it is, since it already names the cause; only an unreachable
// unit needs `what` to tell which call was lost.
void Check(const grpc::Status& status, const std::string& what) {
  if (status.ok()) return;
  if (status.error_code() == grpc::UNAVAILABLE) {
    throw std::runtime_error("the served unit did not answer (" + what +
                             "): " + status.error_message());
  }
  throw std::runtime_error(status.error_message());
}

// An input of a submission, opened before anything is sent, so that one that cannot be opened
// sends nothing.
class OpenedInput {
 public:
  explicit OpenedInput(const std::string& path)
      : path_(path), fd_(path == "-" ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  }
  ~OpenedInput() {
    // Standard input belongs to the process and stays open.
    if (fd_ != STDIN_FILENO) ::close(fd_);
  }
  OpenedInput(const OpenedInput&) = delete;
  OpenedInput& operator=(const OpenedInput&) = delete;

  // Reads the whole input, chunk by chunk, into `send` until it returns false. Throws
  // std::runtime_error naming the input.
  void readInto(const std::function<bool(std::string)>& send) {
    for (;;) {
      // A new buffer each round, because the last one was moved into `send`.
      std::string chunk(kChunk, '\0');
      const ssize_t n = ::read(fd_, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error("cannot read " + path_ + ": " + std::strerror(errno));
      if (n == 0) return;
      // A read may bring less than a full chunk, as pipes often do; without the cut the zero bytes
      // behind it would be sent as data.
      chunk.resize(static_cast<std::size_t>(n));
      if (!send(std::move(chunk))) return;
    }
  }

 private:
  std::string path_;
  int fd_;
};

// Whether something listens on the Unix socket: a socket left by a unit that was killed refuses
// at once, where gRPC would try again until its deadline.
bool Listening(const std::string& path) {
  sockaddr_un address{};
  // Leaves room for the ending null, which the copy below includes: where sun_path has 108 bytes,
  // as on Linux, a path of 107 characters still fits.
  if (path.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

}  // namespace

JobsClient::JobsClient(std::shared_ptr<grpc::Channel> channel)
    : stub_(pb::Jobs::NewStub(std::move(channel))) {}

std::unique_ptr<JobsClient> JobsClient::Connect(const std::string& runtimeDirectory) {
  const std::string path = JobsSocketPath(runtimeDirectory);
  struct stat status {};
  // The cheap local checks come first, so that the usual case of no unit costs no wait for gRPC.
  if (::stat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode) || !Listening(path)) {
    return nullptr;
  }
  grpc::ChannelArguments arguments;
  // 64 MiB, equal to the server's send limit (16 times 4 MiB). gRPC's default of 4 MiB could be
  // too small for a list of jobs with all their pages.
  arguments.SetMaxReceiveMessageSize(64 << 20);
  auto channel =
      grpc::CreateCustomChannel("unix:" + path, grpc::InsecureChannelCredentials(), arguments);
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(5))) {
    return nullptr;
  }
  return std::unique_ptr<JobsClient>(new JobsClient(std::move(channel)));
}

pb::UnitDescription JobsClient::describe() {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  pb::UnitDescription reply;
  Check(stub_->Describe(&context, pb::DescribeRequest{}, &reply), "describe");
  return reply;
}

std::int64_t JobsClient::submit(const pb::JobOptions& options,
                                const std::vector<std::string>& inputs) {
  std::vector<std::unique_ptr<OpenedInput>> opened;
  // Opened in the order of `inputs`, so that opened[i] and inputs[i] below are the same input.
  for (const std::string& input : inputs) opened.push_back(std::make_unique<OpenedInput>(input));
  // No deadline here, unlike in the other calls: a FIFO or standard input may take any time to
  // deliver its bytes.
  grpc::ClientContext context;
  pb::SubmitReply reply;
  auto writer = stub_->Submit(&context, &reply);
  pb::SubmitRequest request;
  *request.mutable_options() = options;
  // False once the call has ended on the unit's side, for example because it refused the options.
  // Nothing more is sent then, and Finish below brings the reason.
  bool open = writer->Write(request);
  try {
    for (std::size_t i = 0; i < inputs.size() && open; ++i) {
      request.Clear();
      request.set_input(inputs[i] == "-" ? "standard input" : inputs[i]);
      open = writer->Write(request);
      opened[i]->readInto([&](std::string data) {
        request.Clear();
        request.set_data(std::move(data));
        // Sets `open` as well as returning it: the result stops readInto, the variable stops the
        // loop over the inputs.
        return open = open && writer->Write(request);
      });
    }
  } catch (...) {
    context.TryCancel();  // the unit drops what it spooled
    writer->Finish();
    throw;
  }
  // Ends the stream, which is the unit's sign that the inputs are complete and the job can be
  // queued.
  writer->WritesDone();
  Check(writer->Finish(), "submit");
  return reply.job_id();
}

std::vector<pb::Job> JobsClient::list() {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  pb::ListReply reply;
  Check(stub_->List(&context, pb::ListRequest{}, &reply), "list");
  return {reply.jobs().begin(), reply.jobs().end()};
}

pb::Job JobsClient::cancel(std::int64_t id) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(3));
  pb::CancelRequest request;
  request.set_job_id(id);
  pb::CancelReply reply;
  Check(stub_->Cancel(&context, request, &reply), "cancel");
  return reply.job();
}

pb::Job JobsClient::wait(std::int64_t id, const std::atomic<bool>& interrupted,
                         const std::function<void(const pb::Job&)>& changed) {
  // Kept across the Watch calls, so that a state sent again by the next call is not told to
  // `changed` twice.
  pb::JobState last = pb::JOB_STATE_UNSPECIFIED;
  for (;;) {
    if (interrupted) {
      // If the unit refuses the cancel, that error is thrown in place of InterruptedError.
      cancel(id);
      throw InterruptedError("interrupted; job " + std::to_string(id) +
                             " was cancelled and none of its pages were kept");
    }
    // Short calls, so that an interruption is seen between them.
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
    pb::WatchRequest request;
    request.set_job_id(id);
    auto reader = stub_->Watch(&context, request);
    pb::Job job;
    while (reader->Read(&job)) {
      if (job.state() != last && changed) changed(job);
      last = job.state();
      // Returns on the message itself and cancels the call, without waiting for the unit to close
      // the stream.
      if (HasEnded(job.state())) {
        context.TryCancel();
        reader->Finish();
        return job;
      }
    }
    const grpc::Status status = reader->Finish();
    if (status.error_code() == grpc::UNAVAILABLE) {
      throw std::runtime_error("the unit stopped before job " + std::to_string(id) +
                               " ended; once it serves again, quon jobs tells whether the job is "
                               "queued again (an orderly stop) or failed (a kill)");
    }
    // Running into the deadline is the normal end of a round while the job goes on, so the loop
    // starts another; an unknown job id, for one, throws here.
    if (status.error_code() != grpc::DEADLINE_EXCEEDED) Check(status, "watch");
  }
}

std::unique_ptr<JobsClient> ServedUnitOf(const Settings& settings) {
  std::unique_ptr<JobsClient> client = JobsClient::Connect(settings.runtimeDirectory);
  if (!client) return nullptr;
  std::error_code error;
  // Resolves links and dots, and accepts a path that does not exist yet. The comparison below is
  // by text, so the unit has to report its directory in the same form.
  const std::filesystem::path store =
      std::filesystem::weakly_canonical(settings.storeDirectory, error);
  try {
    if (client->describe().store_directory() != store.string()) return nullptr;
  } catch (const std::runtime_error&) {
    // A unit that cannot describe itself counts as none, so callers see one outcome, an empty
    // pointer.
    return nullptr;
  }
  return client;
}

std::string StateName(pb::JobState state) {
  const std::optional<JobState> known = JobStateOf(static_cast<int>(state));
  return known ? ToString(*known) : "unknown";
}

// A number outside 1 to 7 does not count as ended, so wait keeps watching such a job.
bool HasEnded(pb::JobState state) {
  const std::optional<JobState> known = JobStateOf(static_cast<int>(state));
  return known && HasEnded(*known);
}

}  // namespace kestrin::dovrel::quon::tool
