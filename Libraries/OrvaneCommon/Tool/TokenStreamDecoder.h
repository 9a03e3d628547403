#pragma once
// The events of a decoded generation and the per-generation decoder that turns
// sampled token ids into them. A decoder belongs to the one task running its
// generation; it is neither shared nor locked.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "Libraries/OrvaneCommon/Tool/RejectedToolCall.h"
#include "Libraries/OrvaneCommon/Tool/Tool.h"
#include "Libraries/OrvaneCommon/Tool/ToolCall.h"
#include "Libraries/OrvaneCommon/Tool/ToolCallFormat.h"
#include "Libraries/OrvaneCommon/Tool/ToolCallPolicy.h"

namespace orvane {

struct TokenStreamEvent {
  struct Reasoning {
    std::string text;
    friend bool operator==(const Reasoning&, const Reasoning&) = default;
  };
  struct Response {
    std::string text;
    friend bool operator==(const Response&, const Response&) = default;
  };
  struct ProtocolError {
    std::string message;
    friend bool operator==(const ProtocolError&, const ProtocolError&) = default;
  };
  struct Stop {
    friend bool operator==(const Stop&, const Stop&) = default;
  };
  // Cases in order: reasoning, response, toolCall, protocolError, rejectedToolCall, stop.
  std::variant<Reasoning, Response, ToolCall, ProtocolError, RejectedToolCall, Stop> value;

  friend bool operator==(const TokenStreamEvent&, const TokenStreamEvent&) = default;
};

// Answers false when the consumer takes no more events.
using TokenStreamEventSink = std::function<bool(const TokenStreamEvent&)>;

class TokenStreamDecoder {
 public:
  virtual ~TokenStreamDecoder() = default;

  // Token ids that end generation besides the model's own end tokens.
  virtual std::set<std::int64_t> additionalStopTokenIDs() const { return {}; }
  // Whether the token that ends generation is itself pushed.
  virtual bool receivesStopTokens() const { return false; }
  virtual bool isInsideReasoning() const { return false; }
  virtual std::int64_t rejectedToolCallCount() const { return 0; }
  virtual std::int64_t recoveredToolCallCount() const { return 0; }

  // Returns false when generation must stop.
  virtual bool push(std::int64_t token, const TokenStreamEventSink& emit) = 0;
  // Delivers what is still held back; false when the sink refused an event.
  virtual bool finish(const TokenStreamEventSink& emit) = 0;
};

class Tokenizer;

// The decoder of one generation for format `format`: the channel decoder when
// the format has one and the tokenizer holds its control tokens, else the
// standard decoder (detokenizer, stop-string filter, tool-call processor).
std::unique_ptr<TokenStreamDecoder> makeTokenStreamDecoder(ToolCallFormat format,
                                                           std::shared_ptr<const Tokenizer> tokenizer,
                                                           std::optional<std::vector<ToolSpec>> tools,
                                                           const std::set<std::string>& stopStrings,
                                                           ToolCallPolicy policy = ToolCallPolicy::standard());
// The channel decoder alone; none for the text formats. The channel adapters
// of atem and gpt_oss are not part of this build yet, so it is none for them too.
std::unique_ptr<TokenStreamDecoder> makeProtocolTokenStreamDecoder(ToolCallFormat format,
                                                                   const std::shared_ptr<const Tokenizer>& tokenizer,
                                                                   const std::optional<std::vector<ToolSpec>>& tools,
                                                                   const std::set<std::string>& stopStrings,
                                                                   ToolCallPolicy policy = ToolCallPolicy::standard());

}  // namespace orvane
