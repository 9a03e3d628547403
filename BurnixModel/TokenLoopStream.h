#pragma once
// The engine's view of one runtime generation: the runtime's event stream,
// with a failing token loop reported as its error once the stream ends
// instead of as a quiet, partial answer.

#include <cstdint>
#include <memory>

#include "BurnixModel/Engine.h"

namespace orvane {
class TokenIteratorProtocol;
class Tokenizer;
struct ModelConfiguration;
struct ToolCallPolicy;
}  // namespace orvane

namespace burnix {

// Starts the text token loop over `iterator` (already past its prompt) on a
// worker of its own. The stream throws the iterator's error after the last
// event when a step failed.
std::unique_ptr<GenerationStream> startTokenLoop(std::int64_t promptTokenCount,
                                                 const orvane::ModelConfiguration& configuration,
                                                 std::shared_ptr<const orvane::Tokenizer> tokenizer,
                                                 std::unique_ptr<orvane::TokenIteratorProtocol> iterator,
                                                 const orvane::ToolCallPolicy& toolCallPolicy);

}  // namespace burnix
