#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quon_jobs.grpc.pb.h"
#include "settings/settings.h"

namespace kestrin::dovrel::quon::tool {

// A client of a served unit's job protocol on its socket (jobs_server.h). Each call throws
// std::runtime_error with the unit's message when the unit refuses it or cannot be reached.
// One thread at a time.
class JobsClient {
 public:
  // The unit listening on the runtime directory's job socket, or nothing when there is no socket
  // or nothing answers on it.
  static std::unique_ptr<JobsClient> Connect(const std::string& runtimeDirectory);

  ::quon::jobs::v1::UnitDescription describe();
  // Sends the inputs (files, FIFOs, or - for standard input) with the options; returns the id.
  std::int64_t submit(const ::quon::jobs::v1::JobOptions& options,
                      const std::vector<std::string>& inputs);
  std::vector<::quon::jobs::v1::Job> list();
  ::quon::jobs::v1::Job cancel(std::int64_t id);
  // Follows the job until it ends (stored, done, failed or cancelled), telling `changed` of each
  // state it passes; returns it as it ended. Once `interrupted` is set the job is cancelled and
  // InterruptedError thrown.
  ::quon::jobs::v1::Job wait(std::int64_t id, const std::atomic<bool>& interrupted,
                             const std::function<void(const ::quon::jobs::v1::Job&)>& changed);

 private:
  explicit JobsClient(std::shared_ptr<grpc::Channel> channel);
  std::unique_ptr<::quon::jobs::v1::Jobs::Stub> stub_;
};

// The unit that serves the settings' store, or nothing when none does (the command then runs on
// the store itself).
std::unique_ptr<JobsClient> ServedUnitOf(const Settings& settings);

// "queued", "rendering", ... of the protocol's states.
std::string StateName(::quon::jobs::v1::JobState state);
bool HasEnded(::quon::jobs::v1::JobState state);

}  // namespace kestrin::dovrel::quon::tool
