#pragma once
// Op recording. Every op holds a detail::OpGuard while it runs and reports its
// name, inputs and result through `record` (ops called inside another op are
// not reported); while a Recorder is active on the calling thread (a transform such
// as a gradient is running) it keeps them, otherwise nothing is kept and the
// cost is one thread-local load.

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "Platform/Array/array.h"

namespace mx {

class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual void record(const char* op, const array* const* inputs, size_t count, const array& output) = 0;
  // Ops whose result does not tell everything a transform needs (reduced axes,
  // slice bounds, a permutation) also hand over those integers.
  virtual void record_with_params(const char* op, const array* const* inputs, size_t count, const array& output,
                                  const int64_t* /*params*/, size_t /*param_count*/) {
    record(op, inputs, count, output);
  }
};

namespace detail {
extern thread_local constinit Recorder* active_recorder;
extern thread_local constinit int op_depth;

// Marks the running op, so that ops it calls internally are not recorded.
struct OpGuard {
  OpGuard() { ++op_depth; }
  ~OpGuard() { --op_depth; }
  OpGuard(const OpGuard&) = delete;
  OpGuard& operator=(const OpGuard&) = delete;
};
}  // namespace detail

inline void record(const char* op, std::initializer_list<const array*> inputs, const array& output) {
  if (detail::active_recorder && detail::op_depth <= 1) [[unlikely]] {
    detail::active_recorder->record(op, inputs.begin(), inputs.size(), output);
  }
}

// True when the running op would be kept (lets an op skip building its params otherwise).
inline bool recording() { return detail::active_recorder && detail::op_depth <= 1; }

inline void record(const char* op, std::initializer_list<const array*> inputs, const array& output,
                   const std::vector<int64_t>& params) {
  if (recording()) [[unlikely]] {
    detail::active_recorder->record_with_params(op, inputs.begin(), inputs.size(), output, params.data(),
                                                params.size());
  }
}

// Makes `recorder` the calling thread's recorder for the scope (nests).
class RecordingScope {
 public:
  explicit RecordingScope(Recorder* recorder) : previous_(detail::active_recorder) {
    detail::active_recorder = recorder;
  }
  ~RecordingScope() { detail::active_recorder = previous_; }
  RecordingScope(const RecordingScope&) = delete;
  RecordingScope& operator=(const RecordingScope&) = delete;

 private:
  Recorder* previous_;
};

}  // namespace mx
