#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quon_admin.grpc.pb.h"
#include "transport.h"

namespace kestrin::iface::tolmi::grpcadmin {

// The administration commands' side of the administration server: list the units, change
// persistency. Each call has a deadline and throws std::runtime_error naming the address and the
// cause. One caller at a time.
class AdminClient {
 public:
  AdminClient(const std::string& address, std::string token, const TlsFiles& tls);
  AdminClient(const AdminClient&) = delete;
  AdminClient& operator=(const AdminClient&) = delete;

  quon::admin::v1::ListReply list();
  // Return the bitmaps that already were as asked; the others were changed.
  std::vector<int> persist(const std::string& ripUnitId, const std::vector<int>& bitmapIds);
  std::vector<int> clear(const std::string& ripUnitId, const std::vector<int>& bitmapIds);
  // Which server answered the last call and under which leadership ("ADDRESS pid N, leadership
  // L"; empty when no answer came).
  std::string answeredBy() const;

 private:
  void prepare(grpc::ClientContext& context) const;
  void noteServer(const grpc::ClientContext& context);
  std::vector<int> changePersistency(const std::string& ripUnitId,
                                     const std::vector<int>& bitmapIds, bool persistent);
  [[noreturn]] void fail(const std::string& what, const grpc::Status& status) const;

  const std::string address_;
  const std::string token_;
  std::string answeredBy_;
  std::unique_ptr<quon::admin::v1::Administration::Stub> stub_;
};

}  // namespace kestrin::iface::tolmi::grpcadmin
