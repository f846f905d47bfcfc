#pragma once

#include <memory>
#include <vector>

#include "tolmi/i_tolmi_server.h"

namespace kestrin::dovrel::quon {

// The decrement limiter's way to the administration server. It holds the administration
// connection and ends it (disconnect) when it is destroyed together with the limiter, that is
// after the limiter's final flush and after any batch that the limiter's timer is still handing
// over at that moment. So no batched decrement is lost and none is sent on an ended connection.
// Thread-safe: the connection is.
class DecrementSender {
 public:
  explicit DecrementSender(std::shared_ptr<iface::tolmi::ITolmiConnection> connection)
      : connection_(std::move(connection)) {}
  ~DecrementSender() { connection_->disconnect(); }
  DecrementSender(const DecrementSender&) = delete;
  DecrementSender& operator=(const DecrementSender&) = delete;

  void send(const std::vector<iface::tolmi::BitmapIdData>& batch) const {
    connection_->sendDecrements(batch);
  }

 private:
  const std::shared_ptr<iface::tolmi::ITolmiConnection> connection_;
};

}  // namespace kestrin::dovrel::quon
