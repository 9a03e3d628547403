#pragma once
// The two general message generators: the default one, and one for chat
// templates that have no place for a system turn.

#include "Libraries/OrvaneCommon/MessageGenerator.h"

namespace orvane {

class DefaultMessageGenerator : public MessageGenerator {};

// Drops system messages before the template sees the conversation; ready
// message dictionaries still pass unchanged.
class NoSystemMessageGenerator : public MessageGenerator {
 public:
  using MessageGenerator::generate;
  std::vector<MessageDictionary> generate(const std::vector<Chat::Message>& messages) const override;
};

}  // namespace orvane
