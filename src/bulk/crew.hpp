// The threads of one threaded call, and the calling thread's wait for them, during which it keeps
// answering interrupts (Ctrl-C) instead of blocking in a join until the work is done.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "file_layer/file_layer.hpp"

namespace tarn::bulk {

/// How often a thread waiting for others asks its interrupt check. A decode moves several GB/s, so
/// every millisecond it goes on after Ctrl-C is memory filled for nothing; a hundred questions a
/// second, from a thread that has nothing else to do, cost nothing.
inline constexpr std::chrono::milliseconds kInterruptPoll{10};

/// How often a thread that works itself asks: the check takes the interpreter lock, which another
/// Python thread may hold for a few milliseconds, and the work waits meanwhile.
inline constexpr std::chrono::milliseconds kWorkingInterruptPoll{50};

/// Asks an interrupt check no more often than kWorkingInterruptPoll, for a thread that works
/// through many small steps itself and may ask between any two.
class InterruptPoll {
 public:
  explicit InterruptPoll(InterruptCheck check) noexcept : check_(check), last_(std::chrono::steady_clock::now()) {}

  /// False once the check has said to give up (and from then on); true without asking while the
  /// last question is recent.
  bool keep_going() {
    if (check_ == nullptr || given_up_) return !given_up_;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < kWorkingInterruptPoll) return true;
    last_ = now;
    given_up_ = !check_();
    return !given_up_;
  }

 private:
  InterruptCheck check_;
  std::chrono::steady_clock::time_point last_;
  bool given_up_ = false;
};

/// Threads started for one call. Tasks must not throw (they keep their own failures), and should
/// look at a stop flag of their own often (per block), which `wait` sets through its `stop`.
/// Every thread is joined before the crew is gone, so none outlives the call.
class Crew {
 public:
  Crew() = default;
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;
  ~Crew() { join(); }

  /// Starts `task` on a thread of its own; false when the system gives no more threads.
  template <class Task>
  bool start(Task&& task) {
    {
      const std::lock_guard lock(mutex_);
      ++running_;
    }
    try {
      threads_.emplace_back([this, task = std::forward<Task>(task)]() mutable {
        task();
        const std::lock_guard lock(mutex_);
        --running_;
        finished_.notify_all();
      });
      return true;
    } catch (const std::system_error&) {
      undo_start();
      return false;
    } catch (...) {
      undo_start();
      throw;
    }
  }

  std::size_t size() const noexcept { return threads_.size(); }

  /// Waits until every task has finished, and joins the threads. Meanwhile `on_interrupt` is asked
  /// every kInterruptPoll; when it says to give up, `stop()` is called once, the tasks are waited
  /// for without asking again (they stop at their next look at the flag), and the result is false.
  template <class Stop>
  bool wait(InterruptCheck on_interrupt, Stop&& stop) {
    bool interrupted = false;
    std::unique_lock lock(mutex_);
    while (running_ != 0) {
      if (on_interrupt == nullptr || interrupted) {
        finished_.wait(lock, [this] { return running_ == 0; });
        break;
      }
      if (finished_.wait_for(lock, kInterruptPoll, [this] { return running_ == 0; })) break;
      // Asked without the lock: the check may take a while (the interpreter lock, a handler).
      lock.unlock();
      if (!on_interrupt()) {
        interrupted = true;
        stop();
      }
      lock.lock();
    }
    lock.unlock();
    join();
    return !interrupted;
  }

 private:
  void undo_start() noexcept {
    const std::lock_guard lock(mutex_);
    --running_;
  }

  void join() noexcept {
    for (std::jthread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    threads_.clear();
  }

  std::mutex mutex_;
  std::condition_variable finished_;
  std::size_t running_ = 0;
  std::vector<std::jthread> threads_;
};

}  // namespace tarn::bulk
