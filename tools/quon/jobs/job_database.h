#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

#include "jobs/job_record.h"

namespace kestrin::dovrel::quon::tool {

// The jobs of a served unit on disk: one SQLite database (jobs.db in the job directory), a row
// per job holding its whole record. Each call is one transaction, on the disk when it returns
// (synchronous FULL): a unit killed at any moment finds every job as its last completed call left
// it. Throws std::runtime_error naming the database and SQLite's message.
//
// Not synchronised: the caller (JobQueue) serialises every call.
class JobDatabase {
 public:
  explicit JobDatabase(const std::string& path);
  ~JobDatabase();
  JobDatabase(const JobDatabase&) = delete;
  JobDatabase& operator=(const JobDatabase&) = delete;

  // Adds a job and returns its id (record.id is ignored).
  std::int64_t insert(const JobRecord& record);
  void update(const JobRecord& record);
  // Every job, by id.
  std::vector<JobRecord> all();

 private:
  void execute(const std::string& sql);
  [[noreturn]] void fail(const std::string& what) const;

  std::string path_;
  sqlite3* db_ = nullptr;
};

}  // namespace kestrin::dovrel::quon::tool
