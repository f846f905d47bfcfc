#pragma once

#include <memory>
#include <vector>

#include "common/report.h"
#include "tolmi/i_tolmi_server.h"

namespace kestrin::dovrel::quon {

// Ends the administration connection. A disconnect() that throws is reported and the end goes on:
// it runs in destructors and in the scheduled disconnect, which must complete in order.
inline void DisconnectReporting(iface::tolmi::ITolmiConnection& connection) noexcept {
  try {
    connection.disconnect();
  } catch (const std::exception& e) {
    QUON_REPORT("Disconnect from the administration server failed: %s", e.what());
  } catch (...) {
    QUON_REPORT("Disconnect from the administration server failed: an unknown exception");
  }
}

// The decrement limiter's way to the administration server. It holds the administration
// connection and ends it (disconnect) when it is destroyed together with the limiter, that is
// after the limiter's final flush and after any batch that the limiter's timer is still handing
// over at that moment. So no batched decrement is lost and none is sent on an ended connection.
// A disconnect that throws is reported, never let out of the destructor. Thread-safe: the
// connection is.
class DecrementSender {
 public:
  explicit DecrementSender(std::shared_ptr<iface::tolmi::ITolmiConnection> connection)
      : connection_(std::move(connection)) {}
  ~DecrementSender() { DisconnectReporting(*connection_); }
  DecrementSender(const DecrementSender&) = delete;
  DecrementSender& operator=(const DecrementSender&) = delete;

  void send(const std::vector<iface::tolmi::BitmapIdData>& batch) const {
    connection_->sendDecrements(batch);
  }

 private:
  const std::shared_ptr<iface::tolmi::ITolmiConnection> connection_;
};

}  // namespace kestrin::dovrel::quon
