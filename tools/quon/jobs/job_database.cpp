/*
 * Keeps job records in an SQLite table, one row per job, with the id and state in columns of their
 * own and the other fields as JSON text. Writing goes from the record through ToJson into a
 * prepared statement; reading takes the rows in id order and rebuilds each record with FromJson.
 * The constructor has to succeed in opening the file and creating the table before the other calls
 * can work, and they all share that one connection.
 */
#include "jobs/job_database.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace kestrin::dovrel::quon::tool {
namespace {

using nlohmann::json;

// The keys are the stored format and must match those PageFromJson looks up: a key renamed on one
// side reads back as its default, without an error.
json PageToJson(const JobPage& p) {
  return {{"source", p.source},
          {"number", p.number},
          {"bitmap_id", p.bitmapId},
          {"width", p.width},
          {"height", p.height},
          {"separations", p.separations},
          {"bits_per_sample", p.bitsPerSample},
          {"resolution", p.resolution},
          {"type", p.type},
          {"size", p.size},
          {"size_compressed", p.sizeCompressed},
          {"model", p.model}};
}

// A missing key takes the default given here, so records written without a field still load. A key
// that is present with an unsuitable type throws a json exception, which all() turns into its own
// error.
JobPage PageFromJson(const json& j) {
  JobPage p;
  p.source = j.value("source", "");
  p.number = j.value("number", 0);
  p.bitmapId = j.value("bitmap_id", 0);
  p.width = j.value("width", 0);
  p.height = j.value("height", 0);
  p.separations = j.value("separations", 0);
  p.bitsPerSample = j.value("bits_per_sample", 0);
  p.resolution = j.value("resolution", 0);
  p.type = j.value("type", "");
  p.size = j.value("size", std::int64_t{0});
  p.sizeCompressed = j.value("size_compressed", std::int64_t{0});
  p.model = j.value("model", "");
  return p;
}

// Leaves out the id and the state, which live in their columns and come back to FromJson as
// separate arguments. The kind is stored as its number, so renumbering JobKind would change what
// existing rows mean.
std::string ToJson(const JobRecord& r) {
  json pages = json::array();
  for (const JobPage& page : r.stored) pages.push_back(PageToJson(page));
  return json{{"name", r.name},
              {"kind", static_cast<int>(r.kind)},
              {"resolution", r.resolution},
              {"bits", r.bits},
              {"pages", r.pages},
              {"type", r.type},
              {"threads", r.threads},
              {"spool", r.spool},
              {"inputs", r.inputs},
              {"pages_done", r.pagesDone},
              {"pages_total", r.pagesTotal},
              {"bitmap_ids", r.bitmapIds},
              {"stored", pages},
              {"reason", r.reason},
              {"submitted", r.submitted},
              {"started", r.started},
              {"ended", r.ended}}
      .dump();
}

JobRecord FromJson(std::int64_t id, int state, const std::string& text) {
  const json j = json::parse(text);
  JobRecord r;
  r.id = id;
  // A state number that JobStateOf does not know loads as FAILED instead of stopping the read.
  r.state = JobStateOf(state).value_or(JobState::FAILED);
  r.name = j.value("name", "");
  // Just the number 1 reads as PRINT; a missing kind or another number becomes IMPORT.
  r.kind = j.value("kind", 2) == 1 ? JobKind::PRINT : JobKind::IMPORT;
  r.resolution = j.value("resolution", 0);
  r.bits = j.value("bits", 0);
  r.pages = j.value("pages", "");
  r.type = j.value("type", "");
  r.threads = j.value("threads", 0);
  r.spool = j.value("spool", "");
  r.inputs = j.value("inputs", std::vector<std::string>{});
  r.pagesDone = j.value("pages_done", 0);
  // A missing total becomes -1, which stays distinct from a stored total of 0.
  r.pagesTotal = j.value("pages_total", -1);
  r.bitmapIds = j.value("bitmap_ids", std::vector<int>{});
  for (const json& page : j.value("stored", json::array())) r.stored.push_back(PageFromJson(page));
  r.reason = j.value("reason", "");
  r.submitted = j.value("submitted", 0.0);
  r.started = j.value("started", 0.0);
  r.ended = j.value("ended", 0.0);
  return r;
}

// One prepared statement, finalised with the object.
class Statement {
 public:
  // A failed prepare leaves get() null rather than throwing, so callers test it first and then
  // report through fail(), while SQLite still holds the message. Finalising null does nothing.
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) statement_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return statement_; }

 private:
  sqlite3_stmt* statement_ = nullptr;
};

}  // namespace

JobDatabase::JobDatabase(const std::string& path) : path_(path) {
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    // SQLite usually hands back a handle even when the open fails, and it must still be closed,
    // since the destructor does not run after a throwing constructor. The message belongs to the
    // handle, so it is copied before the close.
    const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw std::runtime_error("cannot open the job database " + path + ": " + message);
  }
  // A call that meets a lock held by another connection retries for up to 5 seconds before it
  // fails as busy.
  sqlite3_busy_timeout(db_, 5000);
  // This setting belongs to the connection and is not kept in the file, so it is made at each
  // open.
  execute("PRAGMA synchronous = FULL");
  // AUTOINCREMENT keeps the id of a deleted row from being given out again.
  execute(
      "CREATE TABLE IF NOT EXISTS jobs (id INTEGER PRIMARY KEY AUTOINCREMENT, "
      "state INTEGER NOT NULL, record TEXT NOT NULL)");
}

JobDatabase::~JobDatabase() { sqlite3_close(db_); }

void JobDatabase::execute(const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    // SQLite allocated the message, so it is copied into a string before it is freed.
    const std::string text = message ? message : "unknown error";
    sqlite3_free(message);
    throw std::runtime_error("the job database " + path_ + ": " + text);
  }
}

// Reports the connection's most recent error, so it has to be called before another SQLite call
// replaces that.
void JobDatabase::fail(const std::string& what) const {
  throw std::runtime_error("the job database " + path_ + ": cannot " + what + ": " +
                           sqlite3_errmsg(db_));
}

std::int64_t JobDatabase::insert(const JobRecord& record) {
  Statement statement(db_, "INSERT INTO jobs (state, record) VALUES (?, ?)");
  const std::string text = ToJson(record);
  sqlite3_stmt* s = statement.get();
  // Parameters count from 1, and the chain stops at the first call that fails. Outside an explicit
  // transaction, the step that returns SQLITE_DONE has also committed the row.
  if (!s || sqlite3_bind_int(s, 1, static_cast<int>(record.state)) != SQLITE_OK ||
      sqlite3_bind_text(s, 2, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) !=
          SQLITE_OK ||
      sqlite3_step(s) != SQLITE_DONE) {
    fail("add a job");
  }
  return sqlite3_last_insert_rowid(db_);
}

// Replaces the whole record, so the caller passes it complete. An id with no row still ends in
// SQLITE_DONE: nothing changes and no error is raised.
void JobDatabase::update(const JobRecord& record) {
  Statement statement(db_, "UPDATE jobs SET state = ?, record = ? WHERE id = ?");
  const std::string text = ToJson(record);
  sqlite3_stmt* s = statement.get();
  if (!s || sqlite3_bind_int(s, 1, static_cast<int>(record.state)) != SQLITE_OK ||
      sqlite3_bind_text(s, 2, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) !=
          SQLITE_OK ||
      sqlite3_bind_int64(s, 3, record.id) != SQLITE_OK || sqlite3_step(s) != SQLITE_DONE) {
    fail("update job " + std::to_string(record.id));
  }
}

std::vector<JobRecord> JobDatabase::all() {
  Statement statement(db_, "SELECT id, state, record FROM jobs ORDER BY id");
  sqlite3_stmt* s = statement.get();
  if (!s) fail("read the jobs");
  std::vector<JobRecord> jobs;
  for (;;) {
    const int step = sqlite3_step(s);
    if (step == SQLITE_DONE) break;
    if (step != SQLITE_ROW) fail("read the jobs");
    // The text pointer holds until the next step, so it is copied with its byte length. A null
    // text is read as an empty object, which gives a record of defaults.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, 2));
    try {
      jobs.push_back(
          FromJson(sqlite3_column_int64(s, 0), sqlite3_column_int(s, 1),
                   text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(s, 2)))
                        : std::string("{}")));
    } catch (const nlohmann::json::exception& e) {
      // One unreadable record ends the whole read instead of being skipped. The statement still
      // stands on that row, so its id can be named.
      throw std::runtime_error("the job database " + path_ + ": job " +
                               std::to_string(sqlite3_column_int64(s, 0)) +
                               " does not read: " + e.what());
    }
  }
  return jobs;
}

}  // namespace kestrin::dovrel::quon::tool
