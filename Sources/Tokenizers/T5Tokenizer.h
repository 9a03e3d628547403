#pragma once
// The unigram model under the "T5Tokenizer" class name; nothing of its own.

#include "Sources/Tokenizers/UnigramTokenizer.h"

namespace tokenizers {

class T5Tokenizer final : public UnigramTokenizer {
 public:
  using UnigramTokenizer::UnigramTokenizer;
};

}  // namespace tokenizers
