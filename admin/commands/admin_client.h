#pragma once

#include <memory>
#include <string>
#include <vector>

#include "admin_protocol/transport.h"
#include "quon_admin.grpc.pb.h"

namespace kestrin::dovrel::quon {
struct Settings;
}  // namespace kestrin::dovrel::quon

namespace kestrin::admin {

// How a call of the administration commands ended, for a caller that acts on it.
enum class AdminCallStatus {
  DONE,
  // The unit, or the server for it, has no bitmap of the request. A bitmap the unit just made
  // may not have reached the server yet: asking again a little later can succeed.
  NO_SUCH_BITMAP,
  REFUSED,      // any other answer of the server (an unknown unit, no access, a bad request)
  UNREACHABLE,  // no server answered in time
};

// What a persistency change did.
struct PersistencyAnswer {
  AdminCallStatus status = AdminCallStatus::DONE;
  std::vector<int> unchanged;  // DONE: the bitmaps that already were as asked
  std::string error;           // otherwise: what failed, naming the address and the cause
};

// The administration commands' side of the administration server: list the units, change
// persistency. Each call has a deadline and throws std::runtime_error naming the address and the
// cause. One caller at a time.
class AdminClient {
 public:
  AdminClient(const std::string& address, std::string token, const TlsFiles& tls);
  // The client of the settings' administration server (adminAddress, else 127.0.0.1:7420), with
  // the "@admin" token of their adminTokenFile and TLS from the environment. Throws
  // std::runtime_error for a token file that cannot be read.
  static std::unique_ptr<AdminClient> FromSettings(const dovrel::quon::Settings& settings);
  AdminClient(const AdminClient&) = delete;
  AdminClient& operator=(const AdminClient&) = delete;

  quon::admin::v1::ListReply list();
  // Return the bitmaps that already were as asked; the others were changed.
  std::vector<int> persist(const std::string& ripUnitId, const std::vector<int>& bitmapIds);
  std::vector<int> clear(const std::string& ripUnitId, const std::vector<int>& bitmapIds);
  // persist (persistent) or clear, answering how it ended instead of throwing.
  PersistencyAnswer changePersistency(const std::string& ripUnitId,
                                      const std::vector<int>& bitmapIds, bool persistent);
  // Which server answered the last call and under which leadership ("ADDRESS pid N, leadership
  // L"; empty when no answer came).
  std::string answeredBy() const;

 private:
  void prepare(grpc::ClientContext& context) const;
  void noteServer(const grpc::ClientContext& context);
  std::string failure(const std::string& what, const grpc::Status& status) const;
  [[noreturn]] void fail(const std::string& what, const grpc::Status& status) const;

  const std::string address_;
  const std::string token_;
  std::string answeredBy_;
  std::unique_ptr<quon::admin::v1::Administration::Stub> stub_;
};

}  // namespace kestrin::admin
