#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ao/i_active_object.h"
#include "interfaces/active_object.h"
#include "timeservice/message_timer.h"
#include "wem/report.h"

namespace kestrin::limiter {

// Collects outgoing messages of one kind and hands them on in batches: when the message timer
// fires after the first message of a batch, as soon as a batch is full, and once more in the
// final flush (sendMessagesNow), which stops the limiter for good.
//
// Thread-safe: all state is guarded by the lock of the limiter's own active object, which
// addMessage, sendMessagesNow and the timer callback each hold for their whole work except while
// the send function runs; the send function is always called without that lock, so it may take
// other locks (lock order: the caller's locks before the limiter's). Callers may hold their own
// locks while they call in, provided the send function can take them again on the same thread.
//
// Made only with std::make_shared of a derived class (shared_from_this is needed, and the
// destructor is protected and not virtual, so only the handle that made the object destroys it).
// The timer callback holds only a weak reference: a firing after the destruction does nothing.
template <typename T>
class MessageLimiter : public std::enable_shared_from_this<MessageLimiter<T>> {
 public:
  using scoped_lock = iface::ao::IActiveObject::scoped_lock;

  struct OuterData {
    std::shared_ptr<MessageTimer> timer;  // made with the first accepted message
    bool stoppedSending = false;          // set by sendMessagesNow
  };

  MessageLimiter(const MessageLimiter&) = delete;
  MessageLimiter& operator=(const MessageLimiter&) = delete;

  // Accepts one message; dropped with a trace once the limiter has stopped.
  void addMessage(T&& message) {
    scoped_lock lock(activeObject);  // on a copy of the handle
    OuterData& data = outer.get();
    if (data.stoppedSending) {
      WEM_TRACE_IN("QUON", "kestrin::limiter::MessageLimiter::addMessage", 2,
                   "%s: message received but already stopped sending", name.c_str());
      return;
    }
    if (!data.timer) {
      std::weak_ptr<MessageLimiter> self = this->shared_from_this();
      data.timer = std::make_shared<MessageTimer>(
          std::string(name), std::shared_ptr<iface::ao::IActiveObject>(activeObject), timerInterval,
          [self, this, outerData = &data](bool) {
            if (std::shared_ptr<MessageLimiter> alive = self.lock()) timerFired(*outerData);
          });
    }
    data.timer->messageArrived();
    storeMessage(message, lock);
  }

  // The final flush: cancels the timer, stops the limiter and hands over what is stored.
  void sendMessagesNow() {
    scoped_lock lock(activeObject);  // on a copy of the handle
    OuterData& data = outer.get();
    if (data.stoppedSending) {
      WEM_TRACE_IN("QUON", "kestrin::limiter::MessageLimiter::sendMessagesNow", 2,
                   "%s: messages not sent, already stopped sending", name.c_str());
      return;
    }
    if (data.timer) data.timer->cancelTimer(true);
    data.stoppedSending = true;
    sendMessages(lock);
  }

 protected:
  MessageLimiter(std::string limiterName, int interval)
      : name(std::move(limiterName)),
        activeObject(iface::ao::IObjectFactory::GetObjectFactory()->createActiveObject(name)),
        outer(activeObject),
        timerInterval(interval) {}
  ~MessageLimiter() = default;

  // REQUIRES: lock holds activeObject's lock.
  virtual void storeMessage(T& message, scoped_lock& lock) = 0;
  // REQUIRES: lock holds activeObject's lock; it is released while the send function runs.
  virtual void sendMessages(scoped_lock& lock) = 0;

  const std::string name;
  const std::shared_ptr<iface::ao::IActiveObject> activeObject;
  // Guarded by activeObject's lock, which Outer checks at run time (see
  // IActiveObject::scoped_lock).
  iface::ao::Outer<OuterData> outer;
  const int timerInterval;

 private:
  // Runs on the timer's thread while a strong reference keeps the limiter alive.
  void timerFired(OuterData& data) {
    scoped_lock lock(activeObject);  // on a copy of the handle
    if (data.stoppedSending) {
      WEM_TRACE_IN("QUON", "kestrin::limiter::MessageLimiter::timerFired", 2,
                   "%s: messages not sent on timer, already stopped sending", name.c_str());
      return;
    }
    sendMessages(lock);
  }
};

// The limiter that sends its messages as one vector per batch of at most maxMessages (1000).
// The batch is moved, not copied, to the send function; an exception from the send function
// propagates to whoever triggered the send (addMessage, sendMessagesNow or the timer thread,
// which reports it), and that batch is lost. Final, so that the non-virtual destructor of the
// base is always reached through this type's.
template <typename T>
class LimiterSendingList final : public MessageLimiter<T> {
 public:
  using typename MessageLimiter<T>::scoped_lock;
  using SendFunction = std::function<void(const std::vector<T>&)>;

  LimiterSendingList(std::string limiterName, int interval, SendFunction send)
      : MessageLimiter<T>(std::move(limiterName), interval), sendFunction(std::move(send)) {
    if (messages.capacity() < maxMessages) messages.reserve(maxMessages);
  }
  ~LimiterSendingList() = default;

 private:
  void storeMessage(T& message, scoped_lock& lock) override {
    messages.push_back(std::move(message));
    if (messages.size() == maxMessages) sendMessages(lock);
  }

  void sendMessages(scoped_lock& lock) override {
    if (messages.empty()) return;
    std::vector<T> batch = std::move(messages);
    messages = std::vector<T>();
    messages.reserve(maxMessages);
    // Declared after batch: the lock is taken again before the batch is destroyed, also when
    // the send function throws.
    struct Relock {
      scoped_lock& lock;
      ~Relock() { lock.lock(); }
    } relock{lock};
    lock.unlock();
    sendFunction(batch);
  }

  const std::size_t maxMessages = 1000;
  std::vector<T> messages;  // guarded by the active object's lock (not a capability: recursive)
  SendFunction sendFunction;
};

}  // namespace kestrin::limiter
