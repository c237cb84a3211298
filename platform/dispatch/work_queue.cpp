/*
 * Runs queued functions on a fixed set of threads that share one locked deque. async() appends at
 * the back and wakes a sleeper; serve() takes from the front and runs the item unlocked, so that
 * several can run at once. Destruction raises `ending`, wakes the threads and joins them.
 */
#include "platform/dispatch/work_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace platform::dispatch {

struct WorkQueue::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> work;
  bool ending = false;
  std::vector<std::thread> threads;

  void serve() {
    for (;;) {
      std::function<void()> next;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return ending || !work.empty(); });
        // Ending alone does not stop a thread: it leaves once the deque is empty too, so work
        // queued before destruction still runs.
        if (work.empty()) return;
        next = std::move(work.front());
        work.pop_front();
      }
      next();
    }
  }
};

std::shared_ptr<WorkQueue> WorkQueue::create(size_t threads) {
  auto state = std::make_shared<State>();
  for (size_t i = 0; i < threads; ++i) {
    try {
      // The bare pointer stays valid because the destructor joins the threads before it releases
      // the state.
      state->threads.emplace_back([raw = state.get()] { raw->serve(); });
    } catch (const std::system_error&) {
      break;
    }
  }
  if (state->threads.empty()) return nullptr;
  return std::shared_ptr<WorkQueue>(new WorkQueue(std::move(state)));
}

WorkQueue::~WorkQueue() {
  {
    std::lock_guard lock(state_->mutex);
    state_->ending = true;
  }
  state_->wake.notify_all();
  for (std::thread& thread : state_->threads) thread.join();
}

size_t WorkQueue::threads() const { return state_->threads.size(); }

void WorkQueue::async(std::function<void()> work) {
  {
    std::lock_guard lock(state_->mutex);
    state_->work.push_back(std::move(work));
  }
  state_->wake.notify_one();
}

}  // namespace platform::dispatch
