// One call at a time on a Reader or PushDecoder: the lock their calls take, the position their
// getters read, and the runner that takes the lock and releases the interpreter lock around a call.
#pragma once

#include <Python.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "bulk/bulk_decoder.hpp"
#include "bulk/push_decoder.hpp"
#include "python/io_errors.hpp"
#include "python/python_error.hpp"
#include "tarnkit_module/call_values.hpp"

namespace tarn::bulk {

/// Where a Reader or PushDecoder stands after its last call, for the getters: another thread (a
/// progress display) may read them while a call runs without the interpreter lock, so they never
/// read the core object, which that call is moving on; they tell the position between calls.
struct Position {
  std::atomic<std::uint64_t> offset{0};
  std::atomic<std::uint64_t> event_index{0};
  std::atomic<int> channel_count{0};  // 0 until known: a WD2 stream before its probe settles it

  void publish(const BulkReader& reader) noexcept {
    publish(reader.offset(), reader.event_index(), reader.layout().channel_count);
  }
  void publish(const PushDecoder& decoder) noexcept {
    const auto& layout = decoder.layout();
    publish(decoder.offset(), decoder.event_index(), layout ? layout->channel_count : 0);
  }

 private:
  void publish(std::uint64_t at, std::uint64_t index, int channels) noexcept {
    offset.store(at, std::memory_order_relaxed);
    event_index.store(index, std::memory_order_relaxed);
    channel_count.store(channels, std::memory_order_relaxed);
  }
};

/// The lock of one object's calls, as EventReader's steps have theirs: threads sharing the object
/// take its calls in turn, a second one waiting (without the interpreter lock) while the first
/// runs; only a call from inside the running one (a signal handler run during its read) is refused.
struct CallLock {
  std::timed_mutex mutex;
  /// The thread running a call, 0 when none.
  std::atomic<unsigned long> owner{0};
};

/// How often a thread waiting for another's call checks for signals: Ctrl-C ends the wait as it
/// ends a blocked read.
inline constexpr std::chrono::milliseconds kCallWaitCheck{10};

/// The object type that a pointer to one of its members belongs to.
template <auto member>
struct MemberOwner;
template <class Object, class Value, Value Object::*member>
struct MemberOwner<member> {
  using type = Object;
};

/// Runs `work` (Core& -> Result<T, IoError>) on the core object `member` of `self` (a Reader's
/// BulkReader, a PushDecoder's decoder) holding the object's call lock, with the interpreter lock
/// released, and publishes where the core stopped, also after a failure.
template <auto member, class Work>
auto run_on(PyObject* self, Work&& work) {
  using Object = typename MemberOwner<member>::type;
  auto* object = reinterpret_cast<Object*>(self);
  CallLock& lock = object->calls;
  const unsigned long thread = PyThread_get_thread_ident();
  auto call = [&]() -> decltype(work(*(object->*member))) {
    // Free, as it nearly always is: taken without reading the clock.
    if (!lock.mutex.try_lock()) {
      while (!lock.mutex.try_lock_for(kCallWaitCheck)) {
        if (!python::run_signal_handlers_taking_lock()) return interrupted_error();
      }
    }
    lock.owner.store(thread);
    struct Release {
      Object* object;
      CallLock& lock;
      ~Release() {
        object->position.publish(*(object->*member));
        lock.owner.store(0);
        lock.mutex.unlock();
      }
    } release{object, lock};
    return work(*(object->*member));
  };
  using Done = decltype(without_interpreter_lock(object->path, call));
  if (lock.owner.load() == thread) {
    return Done(python::PythonError::deferred(PyExc_RuntimeError,
                                              "this tarnkit reader is already in use by a call in this thread"));
  }
  return without_interpreter_lock(object->path, call);
}

}  // namespace tarn::bulk
