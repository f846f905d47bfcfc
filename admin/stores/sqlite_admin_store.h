#pragma once

#include <string>

#include "stores/admin_store.h"

struct sqlite3;

namespace kestrin::admin {

// The administration in one SQLite database in write-ahead-log mode. Each apply() is one
// transaction, so a killed administration server finds every batch of changes that was applied.
// Prepared statements only: names are data, never SQL. Not thread-safe.
class SqliteAdminStore final : public IAdminStore {
 public:
  // Opens or creates the database. Throws std::runtime_error naming the path and SQLite's message.
  explicit SqliteAdminStore(const std::string& path);
  ~SqliteAdminStore() override;
  SqliteAdminStore(const SqliteAdminStore&) = delete;
  SqliteAdminStore& operator=(const SqliteAdminStore&) = delete;

  AdminSnapshot load() override;
  void apply(const StoreChanges& changes) override;

 private:
  class Statement;
  class Transaction;
  void execute(const char* sql);
  [[noreturn]] void fail(const std::string& what);

  void write(const change::SaveUnit& change);
  void write(const change::AddBitmap& change);
  void write(const change::ReplaceBitmaps& change);
  void write(const change::RemoveBitmaps& change);
  void write(const change::SetPersistent& change);
  void write(const AttachmentRow& row);

  std::string path_;
  sqlite3* db_ = nullptr;
};

}  // namespace kestrin::admin
