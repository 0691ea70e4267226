/*
 * A one-receiver notification channel: make_shutdown_channel hands out a ShutdownSender and a
 * ShutdownReceiver that share one ShutdownQueue guarded by its mutex. Each sender counts itself in
 * `senders` for its lifetime, and each send adds to `messages`. receive blocks until a message is
 * queued or no sender is left, so dropping the last sender also wakes it. Once the receiver is
 * destroyed, sends return false.
 */
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

namespace agente {

// An unbounded queue of data-less messages with any number of senders and one receiver.
struct ShutdownQueue {
    std::mutex mutex;
    std::condition_variable arrived;
    // Sends not yet received; each successful receive takes one.
    std::size_t messages = 0;
    std::size_t senders = 0;
    bool receiver_alive = true;
};

class ShutdownSender {
  public:
    explicit ShutdownSender(std::shared_ptr<ShutdownQueue> queue) : queue_(std::move(queue)) {
        std::lock_guard lock(queue_->mutex);
        ++queue_->senders;
    }
    // Delegates to the main constructor so the copy is counted in `senders`.
    ShutdownSender(const ShutdownSender& other) : ShutdownSender(other.queue_) {}
    ShutdownSender& operator=(const ShutdownSender&) = delete;
    ~ShutdownSender() {
        std::lock_guard lock(queue_->mutex);
        // The last sender wakes every waiter so a blocked receive sees `senders == 0` and returns.
        if (--queue_->senders == 0) queue_->arrived.notify_all();
    }

    // False when the receiver is gone.
    bool send() {
        std::lock_guard lock(queue_->mutex);
        if (!queue_->receiver_alive) return false;
        ++queue_->messages;
        queue_->arrived.notify_one();
        return true;
    }

  private:
    std::shared_ptr<ShutdownQueue> queue_;
};

class ShutdownReceiver {
  public:
    explicit ShutdownReceiver(std::shared_ptr<ShutdownQueue> queue) : queue_(std::move(queue)) {}
    ShutdownReceiver(ShutdownReceiver&&) = default;
    ~ShutdownReceiver() {
        // A moved-from receiver holds no queue.
        if (!queue_) return;
        std::lock_guard lock(queue_->mutex);
        queue_->receiver_alive = false;
    }

    // Blocks for one message; false when no sender is left and none is queued.
    bool receive() {
        std::unique_lock lock(queue_->mutex);
        queue_->arrived.wait(lock, [&] { return queue_->messages > 0 || queue_->senders == 0; });
        // Queued messages are still delivered after every sender is gone; false only when none
        // remain.
        if (queue_->messages == 0) return false;
        --queue_->messages;
        return true;
    }

  private:
    std::shared_ptr<ShutdownQueue> queue_;
};

inline std::pair<ShutdownSender, ShutdownReceiver> make_shutdown_channel() {
    auto queue = std::make_shared<ShutdownQueue>();
    return {ShutdownSender(queue), ShutdownReceiver(queue)};
}

}  // namespace agente
