#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

struct sqlite3;

namespace kestrin::iface::tolmi::grpcadmin {

// The administration's durable state in one SQLite database: the units with the incarnation of
// their last registration, their bitmaps with the persistency flag, and the remote attachments
// (which unit holds which bitmap of which other unit, how often, with how many opens).
//
// Every change is one transaction in write-ahead-log mode, so a killed administration server
// finds every change that returned. Prepared statements only. Not thread-safe: the caller
// serialises all calls.
class AdminStore {
 public:
  struct UnitRow {
    std::string incarnation;
    std::map<int, bool> bitmaps;  // bitmap id -> persistent
  };
  struct AttachmentRow {
    std::string owner;
    int bitmapId = 0;
    std::string requester;
    std::string requesterIncarnation;
    int count = 0;
    int opens = 0;
  };
  struct Snapshot {
    std::map<std::string, UnitRow> units;
    std::vector<AttachmentRow> attachments;
  };

  // Opens or creates the database. Throws std::runtime_error naming the path and SQLite's message.
  explicit AdminStore(const std::string& path);
  ~AdminStore();
  AdminStore(const AdminStore&) = delete;
  AdminStore& operator=(const AdminStore&) = delete;

  Snapshot load();
  void saveUnit(const std::string& unit, const std::string& incarnation);
  void addBitmap(const std::string& unit, int bitmapId);
  // The unit's bitmaps become exactly `bitmapIds`; kept bitmaps keep their flag.
  void replaceBitmaps(const std::string& unit, const std::set<int>& bitmapIds);
  void removeBitmaps(const std::string& unit, const std::vector<int>& bitmapIds);
  void setPersistent(const std::string& unit, const std::vector<int>& bitmapIds, bool persistent);
  // Writes the row; a count of 0 removes it.
  void saveAttachment(const AttachmentRow& row);
  // Writes the rows in order, in one transaction.
  void saveAttachments(const std::vector<AttachmentRow>& rows);

 private:
  class Statement;
  class Transaction;
  void execute(const char* sql);
  [[noreturn]] void fail(const std::string& what);

  std::string path_;
  sqlite3* db_ = nullptr;
};

}  // namespace kestrin::iface::tolmi::grpcadmin
