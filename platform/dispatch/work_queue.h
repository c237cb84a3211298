#pragma once
// A concurrent queue: work handed to it runs on a fixed set of threads of its own, several items
// at once, each started in the order it was given. Waiting for an item is the caller's business
// (a semaphore the work releases, say): the queue tells no one when work ends.

#include <cstddef>
#include <functional>
#include <memory>

namespace platform::dispatch {

class WorkQueue {
 public:
  // A queue with up to `threads` threads, all made now; fewer where the system makes fewer.
  // Null when not one can be made.
  static std::shared_ptr<WorkQueue> create(size_t threads);
  // Waits for the work already given to end, then ends the threads.
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  size_t threads() const;

  // Queues `work` to run on the first thread that is free and returns at once; from any thread.
  // `work` must not throw.
  void async(std::function<void()> work);

  struct State;

 private:
  explicit WorkQueue(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

using WorkQueueRef = std::shared_ptr<WorkQueue>;

}  // namespace platform::dispatch
