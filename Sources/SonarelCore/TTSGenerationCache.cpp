/*
 * Implements the cancellable first-come, first-served gate and the cache holder that runs under
 * it. A contended acquire queues a Waiter and sleeps on its condition variable until release hands
 * the gate over or cancel withdraws it. TTSGenerationCache keeps the caches, the model binding and
 * the gate in one shared Storage. enter takes the gate and leave evaluates the caches and releases
 * it, so each enter that returns needs exactly one leave.
 */
#include "Sources/SonarelCore/TTSGenerationCache.h"

#include <condition_variable>

#include "Sources/SonarelCore/Cancellation.h"

namespace sonarel {

// Held by shared_ptr so the sleeping acquirer keeps it alive after release or cancel removes it
// from the queue.
struct GenerationGate::Waiter {
  std::uint64_t id = 0;
  bool granted = false;
  bool cancelled = false;
  std::condition_variable resumed;
};

GenerationGate::GenerationGate() = default;
GenerationGate::~GenerationGate() = default;

void GenerationGate::acquire(const platform::CancellationToken& token) {
  checkCancellation(token);
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lock(mutex_);
    if (!locked_) {
      locked_ = true;
      return;
    }
    waiter->id = nextId_++;
    waiters_.push_back(waiter);
  }
  // Registered outside the lock: a token already cancelled runs it at once.
  auto registration = token.onCancel([this, id = waiter->id] { cancel(id); });
  std::unique_lock lock(mutex_);
  // The predicate absorbs spurious wakeups; release and cancel set its flags only while holding
  // mutex_.
  waiter->resumed.wait(lock, [&] { return waiter->granted || waiter->cancelled; });
  if (waiter->cancelled) throw CancellationError();
}

void GenerationGate::release() {
  std::lock_guard lock(mutex_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  next->granted = true;  // the gate stays locked and now belongs to it
  next->resumed.notify_one();
}

void GenerationGate::cancel(std::uint64_t waiterId) {
  std::lock_guard lock(mutex_);
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if ((*it)->id == waiterId) {
      (*it)->cancelled = true;
      (*it)->resumed.notify_one();
      waiters_.erase(it);
      return;
    }
  }
}

bool GenerationGate::isLocked() const {
  std::lock_guard lock(mutex_);
  return locked_;
}

std::size_t GenerationGate::waiterCount() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

TTSGenerationCache::TTSGenerationCache() : storage_(std::make_shared<Storage>()) {}

TTSGenerationCache::TTSGenerationCache(KVCacheList caches) : storage_(std::make_shared<Storage>()) {
  for (const auto& c : caches)
    if (c) mx::eval(*c);
  storage_->cache = std::move(caches);
}

void TTSGenerationCache::reset(const platform::CancellationToken& token) {
  storage_->gate.acquire(token);
  // The gate can be granted even if the token fires during the wait, so cancellation is checked
  // again and the gate passed on before throwing.
  if (token.isCancelled()) {
    storage_->gate.release();
    throw CancellationError();
  }
  storage_->cache.reset();
  storage_->gate.release();
}

KVCacheList& TTSGenerationCache::enter(const std::shared_ptr<const void>& model,
                                       const std::function<KVCacheList()>& makeCache,
                                       const platform::CancellationToken& token) {
  Storage& s = *storage_;
  s.gate.acquire(token);
  try {
    checkCancellation(token);
    // Models are compared by address; on this error too the catch releases the gate.
    if (s.model && s.model.get() != model.get()) throw CacheError();
    s.model = model;
    if (!s.cache) s.cache = makeCache();
  } catch (...) {
    s.gate.release();
    throw;
  }
  return *s.cache;
}

void TTSGenerationCache::leave() {
  Storage& s = *storage_;
  // mx::eval forces the caches' pending computation before the gate passes to the next holder.
  if (s.cache)
    for (const auto& c : *s.cache)
      if (c) mx::eval(*c);
  s.gate.release();
}

}  // namespace sonarel
