#pragma once
// The speech text front-end contract: prepare() fetches or loads what the
// processor needs (the default does nothing); process() turns one utterance
// into the phoneme string the speech model tokenizes.

#include <optional>
#include <string>

namespace sonarel {

class TextProcessor {
 public:
  virtual ~TextProcessor() = default;
  virtual void prepare() {}
  virtual std::string process(const std::string& text, const std::optional<std::string>& language) = 0;
};

}  // namespace sonarel
