#pragma once
// The worker on which one generation's token loop does its model work: a
// serial queue of its own, so that work runs one job at a time in order.

#include <type_traits>
#include <utility>

#include "Platform/Concurrency/SerialExecutor.h"

namespace orvane {

class GenerationWorker {
 public:
  static constexpr const char* queueLabel = "tensorgrove.orvane-lm.generation";

  GenerationWorker();
  GenerationWorker(const GenerationWorker&) = delete;
  GenerationWorker& operator=(const GenerationWorker&) = delete;

  // Runs body on the worker's queue and returns its result (or rethrows).
  template <class F>
  auto run(F body) -> std::invoke_result_t<F&> {
    return queue_.perform(std::move(body));
  }

  bool isCurrent() const { return queue_.isCurrent(); }

 private:
  platform::SerialExecutor queue_;
};

}  // namespace orvane
