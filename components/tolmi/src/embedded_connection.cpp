/*
 * Carries a unit's calls to the embedded server's administration or, for remote requests, straight
 * to the face of the owning unit, which owner looks up anew for each call. Attachments are counted
 * per unit and bitmap: attachRemote raises the count, releaseRemote lowers it, and disconnect
 * releases what is left. The mutex covers only the count and the connected flag, not the calls to
 * other units.
 */
#include "embedded_connection.h"

#include <stdexcept>

namespace kestrin::iface::tolmi {

using dovrel::quon::Locked;

EmbeddedConnection::EmbeddedConnection(std::shared_ptr<EmbeddedAdminServer> server,
                                       std::string ripUnitId)
    : server_(std::move(server)), ripUnitId_(std::move(ripUnitId)) {}

EmbeddedConnection::~EmbeddedConnection() {
  try {
    disconnect();
  } catch (const std::exception&) {
    // The owning units are told on a best-effort basis; nothing else is left to do.
  }
}

void EmbeddedConnection::disconnect() {
  {
    Locked lock(mutex_);
    if (!connected_) return;
    // Cleared under the lock, so that a second call, such as the destructor's after an explicit
    // disconnect, returns at once and releases nothing twice.
    connected_ = false;
  }
  // Comes before disconnected, after which the server no longer hands out this unit's face and an
  // attachment on the unit's own bitmap could not be released.
  releaseAll();
  server_->disconnected(ripUnitId_, this);
}

void EmbeddedConnection::releaseAll() {
  std::map<EmbeddedAdminServer::Attachment, int> held;
  {
    Locked lock(mutex_);
    // Takes the counts out under the lock, so the faces can be called without it.
    held.swap(attachments_);
  }
  for (const auto& [attachment, count] : held) {
    std::shared_ptr<ITolmiClient> client = server_->client(attachment.ripUnitId);
    // One release for each attach, so a count of 2 gives two calls. An owner that has left gives a
    // null client and is skipped.
    for (int i = 0; client && i < count; ++i) {
      client->releaseBitmap(attachment.bitmapId, attachment.ripUnitId);
    }
  }
}

std::shared_ptr<ITolmiClient> EmbeddedConnection::owner(const std::string& ripUnitId) {
  std::shared_ptr<ITolmiClient> client = server_->client(ripUnitId);
  if (!client) {
    throw std::runtime_error("RIP unit " + ripUnitId +
                             " is not connected to the administration server");
  }
  return client;
}

bool EmbeddedConnection::bitmapCreated(int bitmapId, const std::string& ripUnitId) {
  server_->bitmapCreated(ripUnitId, bitmapId);
  return true;
}

bool EmbeddedConnection::sendBitmapList(const std::vector<BitmapIdData>& bitmapList, bool last) {
  server_->bitmapList(ripUnitId_, bitmapList, last);
  return true;
}

bool EmbeddedConnection::sendDecrements(const std::vector<BitmapIdData>& bitmapList) {
  server_->decrements(ripUnitId_, bitmapList);
  return true;
}

quoni::BitmapInfo EmbeddedConnection::attachRemote(int bitmapId, const std::string& ripUnitId) {
  // Counted only after the owner has answered; an attach that throws leaves nothing to release.
  quoni::BitmapInfo info = owner(ripUnitId)->attachBitmap(bitmapId, ripUnitId);
  Locked lock(mutex_);
  ++attachments_[{ripUnitId, bitmapId}];
  return info;
}

quoni::FileInfo EmbeddedConnection::openRemote(int bitmapId, const std::string& ripUnitId,
                                               quoni::OpenMode mode) {
  return owner(ripUnitId)->openBitmap(bitmapId, ripUnitId, mode);
}

bool EmbeddedConnection::closeRemote(int bitmapId, const std::string& ripUnitId) {
  owner(ripUnitId)->closeBitmap(bitmapId, ripUnitId);
  return true;
}

bool EmbeddedConnection::releaseRemote(int bitmapId, const std::string& ripUnitId) {
  {
    Locked lock(mutex_);
    auto found = attachments_.find({ripUnitId, bitmapId});
    // The entry goes when its count reaches 0. The count drops before the owner is called, so
    // disconnect does not repeat this release even if the call throws.
    if (found != attachments_.end() && --found->second == 0) attachments_.erase(found);
  }
  owner(ripUnitId)->releaseBitmap(bitmapId, ripUnitId);
  return true;
}

std::string EmbeddedConnection::getRemoteRoot(const std::string& ripUnitId) {
  return server_->remoteRoot(ripUnitId);
}

}  // namespace kestrin::iface::tolmi
