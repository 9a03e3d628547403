#pragma once
// Turns chat messages into the dictionaries given to a chat template.
// Configurations compare generators only by their concrete type.

namespace orvane {

class MessageGenerator {
 public:
  virtual ~MessageGenerator() = default;
};

}  // namespace orvane
