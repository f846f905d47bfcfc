#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "jobs/job_queue.h"

namespace kestrin::dovrel::quon::tool {

// What a served unit tells of itself (Describe).
struct ServedUnit {
  std::string ripUnitId;
  std::string storeDirectory;  // resolved
};

// The job protocol of a served unit (quon_jobs.proto) on a Unix-domain socket: `path`, made
// afresh (a leftover of an earlier run is removed: the caller holds the runtime directory) with
// mode 0660, so that only its owner and its group reach it, and no further than the runtime
// directory (0700) lets them. No TCP.
//
// A sender's bytes are spooled into a directory of the queue's, bounded in size and count
// (kMaxJobBytes, kMaxJobInputs); the options are checked before the job is queued. The sender
// never names a path of the unit's.
//
// Thread-safe; the destructor stops the server (open calls are cancelled) before the queue may
// stop. REQUIRES: `queue` outlives the object.
class JobsServer {
 public:
  static constexpr std::int64_t kMaxJobBytes = std::int64_t{8} << 30;
  static constexpr int kMaxJobInputs = 10000;

  JobsServer(const std::string& path, JobQueue& queue, ServedUnit unit);
  ~JobsServer();
  JobsServer(const JobsServer&) = delete;
  JobsServer& operator=(const JobsServer&) = delete;

  const std::string& path() const { return path_; }

 private:
  class Service;

  std::string path_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
};

// The socket of the job protocol in a runtime directory.
std::string JobsSocketPath(const std::string& runtimeDirectory);

}  // namespace kestrin::dovrel::quon::tool
