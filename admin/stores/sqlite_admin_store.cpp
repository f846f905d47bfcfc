/*
 * Keeps units, their bitmaps and the attachments between them in three SQLite tables over one
 * connection. load() reads the tables into a snapshot. apply() runs a batch of changes in one
 * transaction, handing each change to the write() overload for its type. SQLite errors become
 * exceptions through fail(), so a change that cannot be written unwinds the batch and the
 * transaction's destructor rolls it back. apply() calls on one store must not overlap, because
 * SQLite refuses a BEGIN inside an open transaction.
 */
#include "stores/sqlite_admin_store.h"

#include <sqlite3.h>

#include <set>
#include <stdexcept>

namespace kestrin::admin {

// One prepared statement; bind, step, reset.
class SqliteAdminStore::Statement {
 public:
  Statement(SqliteAdminStore& store, const char* sql) : store_(store) {
    // On an error SQLite leaves statement_ null, so the throw, which skips the destructor, leaks
    // nothing.
    if (sqlite3_prepare_v2(store_.db_, sql, -1, &statement_, nullptr) != SQLITE_OK) {
      store_.fail(std::string("cannot prepare ") + sql);
    }
  }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's string may go away before
    // step().
    check(sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                            SQLITE_TRANSIENT));
    return *this;
  }
  Statement& bind(int index, int value) {
    check(sqlite3_bind_int(statement_, index, value));
    return *this;
  }
  // True while a row is there.
  bool step() {
    int result = sqlite3_step(statement_);
    if (result == SQLITE_ROW) return true;
    if (result != SQLITE_DONE) store_.fail("cannot run a statement");
    return false;
  }
  // For statements without result rows, so that one can serve a whole loop. A reset alone keeps
  // the old bindings; clearing them makes a parameter left unbound NULL rather than the previous
  // row's value.
  void run() {
    step();
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  std::string text(int column) {
    const unsigned char* value = sqlite3_column_text(statement_, column);
    // The byte count is asked for after the text, since fetching the text may convert the value
    // and change its length. NULL reads as an empty string.
    return value ? std::string(reinterpret_cast<const char*>(value),
                               static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)))
                 : std::string();
  }
  int integer(int column) { return sqlite3_column_int(statement_, column); }

 private:
  void check(int result) {
    if (result != SQLITE_OK) store_.fail("cannot bind a value");
  }
  SqliteAdminStore& store_;
  sqlite3_stmt* statement_ = nullptr;
};

// Commits when committed, rolls back otherwise.
class SqliteAdminStore::Transaction {
 public:
  explicit Transaction(SqliteAdminStore& store) : store_(store) {
    // IMMEDIATE takes the write lock here, so waiting for another writer happens before the first
    // change and not halfway through the batch.
    store_.execute("BEGIN IMMEDIATE");
  }
  ~Transaction() {
    // Calls SQLite directly because execute() throws on failure, which a destructor must not do.
    if (!done_) sqlite3_exec(store_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit() {
    store_.execute("COMMIT");
    // Set only after COMMIT succeeded: if it throws, the destructor still rolls back.
    done_ = true;
  }

 private:
  SqliteAdminStore& store_;
  bool done_ = false;
};

SqliteAdminStore::SqliteAdminStore(const std::string& path) : path_(path) {
  int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    // A failed open usually still yields a handle. It holds the message, which is copied before
    // the handle is closed.
    std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw std::runtime_error("cannot open the administration database " + path + ": " + message);
  }
  sqlite3_busy_timeout(db_, 5000);
  try {
    execute("PRAGMA journal_mode=WAL");
    execute("PRAGMA synchronous=NORMAL");
    execute(
        "CREATE TABLE IF NOT EXISTS units (unit TEXT PRIMARY KEY, incarnation TEXT NOT NULL);"
        "CREATE TABLE IF NOT EXISTS bitmaps (unit TEXT NOT NULL, bitmap_id INTEGER NOT NULL,"
        " persistent INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (unit, bitmap_id));"
        "CREATE TABLE IF NOT EXISTS attachments (owner TEXT NOT NULL, bitmap_id INTEGER NOT NULL,"
        " requester TEXT NOT NULL, requester_incarnation TEXT NOT NULL, count INTEGER NOT NULL,"
        " opens INTEGER NOT NULL, PRIMARY KEY (owner, bitmap_id, requester));");
  } catch (...) {
    // A constructor that throws gets no destructor call, so the connection is closed here.
    sqlite3_close(db_);
    throw;
  }
}

SqliteAdminStore::~SqliteAdminStore() { sqlite3_close(db_); }

// Reads the connection's latest error, so it must run before any further SQLite call on db_.
void SqliteAdminStore::fail(const std::string& what) {
  throw std::runtime_error("administration database " + path_ + ": " + what + ": " +
                           sqlite3_errmsg(db_));
}

void SqliteAdminStore::execute(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    fail(std::string("cannot run ") + sql);
  }
}

AdminSnapshot SqliteAdminStore::load() {
  AdminSnapshot snapshot;
  Statement units(*this, "SELECT unit, incarnation FROM units");
  while (units.step()) snapshot.units[units.text(0)].incarnation = units.text(1);
  Statement bitmaps(*this, "SELECT unit, bitmap_id, persistent FROM bitmaps");
  while (bitmaps.step()) {
    // operator[] creates the unit if the first query did not return it, so a bitmap row without a
    // units row still shows up in the snapshot.
    snapshot.units[bitmaps.text(0)].bitmaps[bitmaps.integer(1)] = bitmaps.integer(2) != 0;
  }
  Statement attachments(*this,
                        "SELECT owner, bitmap_id, requester, requester_incarnation, count, opens"
                        " FROM attachments");
  while (attachments.step()) {
    snapshot.attachments.push_back({attachments.text(0), attachments.integer(1),
                                    attachments.text(2), attachments.text(3),
                                    attachments.integer(4), attachments.integer(5)});
  }
  return snapshot;
}

void SqliteAdminStore::apply(const StoreChanges& changes) {
  // An empty batch returns before BEGIN and so never waits for the write lock.
  if (changes.empty()) return;
  Transaction transaction(*this);
  for (const StoreChange& change : changes) {
    // Changes run in the order given, so a later one sees and may override an earlier one.
    std::visit([this](const auto& one) { write(one); }, change);
  }
  transaction.commit();
}

void SqliteAdminStore::write(const change::SaveUnit& change) {
  Statement(*this,
            "INSERT INTO units (unit, incarnation) VALUES (?1, ?2)"
            " ON CONFLICT (unit) DO UPDATE SET incarnation = excluded.incarnation")
      .bind(1, change.unit)
      .bind(2, change.incarnation)
      .run();
}

// Adding a bitmap that is already stored sets its persistent flag back to 0.
void SqliteAdminStore::write(const change::AddBitmap& change) {
  Statement(*this,
            "INSERT INTO bitmaps (unit, bitmap_id, persistent) VALUES (?1, ?2, 0)"
            " ON CONFLICT (unit, bitmap_id) DO UPDATE SET persistent = 0")
      .bind(1, change.unit)
      .bind(2, change.bitmapId)
      .run();
}

// Makes the unit's rows match the given map. With 1, 2 and 3 stored and {2: true, 4: false} given,
// 1 and 3 are deleted, 2 becomes persistent and 4 is inserted with 0.
void SqliteAdminStore::write(const change::ReplaceBitmaps& change) {
  std::set<int> stored;
  {
    // The ids are collected and the query finalized first, so that no rows are deleted from a
    // table still being read.
    Statement select(*this, "SELECT bitmap_id FROM bitmaps WHERE unit = ?1");
    select.bind(1, change.unit);
    while (select.step()) stored.insert(select.integer(0));
  }
  Statement remove(*this, "DELETE FROM bitmaps WHERE unit = ?1 AND bitmap_id = ?2");
  for (int id : stored) {
    if (!change.bitmaps.count(id)) remove.bind(1, change.unit).bind(2, id).run();
  }
  Statement upsert(*this,
                   "INSERT INTO bitmaps (unit, bitmap_id, persistent) VALUES (?1, ?2, ?3)"
                   " ON CONFLICT (unit, bitmap_id) DO UPDATE SET persistent = excluded.persistent");
  for (const auto& [id, persistent] : change.bitmaps) {
    upsert.bind(1, change.unit).bind(2, id).bind(3, persistent ? 1 : 0).run();
  }
}

// An id that is not stored matches no row and is no error. Attachments to the bitmap stay until
// their own rows are written.
void SqliteAdminStore::write(const change::RemoveBitmaps& change) {
  Statement remove(*this, "DELETE FROM bitmaps WHERE unit = ?1 AND bitmap_id = ?2");
  for (int id : change.bitmapIds) remove.bind(1, change.unit).bind(2, id).run();
}

void SqliteAdminStore::write(const change::SetPersistent& change) {
  // Only an UPDATE: an id that is not stored is skipped, not created.
  Statement update(*this, "UPDATE bitmaps SET persistent = ?3 WHERE unit = ?1 AND bitmap_id = ?2");
  for (int id : change.bitmapIds) {
    update.bind(1, change.unit).bind(2, id).bind(3, change.persistent ? 1 : 0).run();
  }
}

void SqliteAdminStore::write(const AttachmentRow& row) {
  // A count of zero or less means the attachment is gone, so no such row is ever stored.
  if (row.count <= 0) {
    Statement(*this,
              "DELETE FROM attachments WHERE owner = ?1 AND bitmap_id = ?2 AND requester = ?3")
        .bind(1, row.owner)
        .bind(2, row.bitmapId)
        .bind(3, row.requester)
        .run();
    return;
  }
  // Counts are absolute, not added: a stored 2 and a given 3 leave 3. The requester's incarnation
  // is outside the key, so a new incarnation overwrites the old one's row.
  Statement(*this,
            "INSERT INTO attachments (owner, bitmap_id, requester, requester_incarnation, count,"
            " opens) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (owner, bitmap_id, requester)"
            " DO UPDATE SET requester_incarnation = excluded.requester_incarnation,"
            " count = excluded.count, opens = excluded.opens")
      .bind(1, row.owner)
      .bind(2, row.bitmapId)
      .bind(3, row.requester)
      .bind(4, row.requesterIncarnation)
      .bind(5, row.count)
      .bind(6, row.opens)
      .run();
}

}  // namespace kestrin::admin
