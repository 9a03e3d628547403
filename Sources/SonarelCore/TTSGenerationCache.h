#pragma once
// Key/value caches kept by a speech model from one request to the next,
// bound to the model object they were made for and used by one generation at
// a time, in arrival order.

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "Platform/Concurrency/Task.h"
#include "Sources/SonarelCore/LM/Cache/KVCache.h"

namespace sonarel {

// A first-come, first-served lock whose waits can be cancelled. A release
// hands the gate straight to the oldest waiter.
class GenerationGate {
 public:
  GenerationGate();
  ~GenerationGate();
  GenerationGate(const GenerationGate&) = delete;
  GenerationGate& operator=(const GenerationGate&) = delete;

  // Returns holding the gate; throws CancellationError when `token` is
  // cancelled before or while waiting.
  void acquire(const platform::CancellationToken& token);
  void release();
  // Withdraws the waiter with this id; does nothing once it was served.
  void cancel(std::uint64_t waiterId);

  bool isLocked() const;
  std::size_t waiterCount() const;

 private:
  struct Waiter;
  mutable std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
  std::uint64_t nextId_ = 1;
};

class TTSGenerationCache {
 public:
  // Thrown by withCache when the caches belong to another model object.
  class CacheError : public std::exception {
   public:
    enum class Kind { differentModel };
    Kind kind() const { return Kind::differentModel; }
    const char* what() const noexcept override { return "differentModel"; }
  };

  TTSGenerationCache();
  // Evaluates each cache, in order, and keeps the list.
  explicit TTSGenerationCache(KVCacheList caches);

  // Drops the stored caches under the gate; the model binding stays.
  void reset(const platform::CancellationToken& token = {});

  // Runs body(caches) holding the gate; makes the caches with makeCache on
  // first use. The caches are evaluated and the gate released whether the
  // body returns or throws.
  template <class R>
  R withCache(const std::shared_ptr<const void>& model, const std::function<KVCacheList()>& makeCache,
              const std::function<R(KVCacheList&)>& body, const platform::CancellationToken& token = {}) {
    KVCacheList& caches = enter(model, makeCache, token);
    try {
      if constexpr (std::is_void_v<R>) {
        body(caches);
        leave();
      } else {
        R result = body(caches);
        leave();
        return result;
      }
    } catch (...) {
      leave();
      throw;
    }
  }

  GenerationGate& gate() { return storage_->gate; }

 private:
  struct Storage {
    std::optional<KVCacheList> cache;
    std::shared_ptr<const void> model;
    GenerationGate gate;
  };
  KVCacheList& enter(const std::shared_ptr<const void>& model, const std::function<KVCacheList()>& makeCache,
                     const platform::CancellationToken& token);
  void leave();
  std::shared_ptr<Storage> storage_;
};

}  // namespace sonarel
