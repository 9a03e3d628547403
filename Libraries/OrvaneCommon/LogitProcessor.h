#pragma once
// Changes the last position's logits before sampling and follows the tokens
// of the generation.

#include <memory>
#include <vector>

namespace mx {
class array;
}

namespace orvane {

class LogitProcessor {
 public:
  virtual ~LogitProcessor() = default;
  // The prompt's tokens, once, before the first token.
  virtual void prompt(const mx::array& tokens) = 0;
  // logits: [B, V] -> [B, V]
  virtual mx::array process(const mx::array& logits) const = 0;
  // token: [B], after the sampler chose it.
  virtual void didSample(const mx::array& token) = 0;
  // An independent processor of the same configuration: later prompt and
  // didSample calls on one do not reach the other.
  virtual std::unique_ptr<LogitProcessor> copy() const = 0;
};

// Several processors applied in list order, each on the previous one's output.
class ChainedLogitProcessor final : public LogitProcessor {
 public:
  explicit ChainedLogitProcessor(std::vector<std::unique_ptr<LogitProcessor>> processors);

  void prompt(const mx::array& tokens) override;
  mx::array process(const mx::array& logits) const override;
  void didSample(const mx::array& token) override;
  std::unique_ptr<LogitProcessor> copy() const override;

  const std::vector<std::unique_ptr<LogitProcessor>>& processors() const { return processors_; }

 private:
  std::vector<std::unique_ptr<LogitProcessor>> processors_;
};

}  // namespace orvane
