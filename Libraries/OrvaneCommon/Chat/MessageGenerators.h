#pragma once
// The two general message generators: the default one, and one for chat
// templates that have no place for a system turn.

#include "Libraries/OrvaneCommon/MessageGenerator.h"

namespace orvane {

class DefaultMessageGenerator : public MessageGenerator {};

// Drops system messages before the template sees the conversation.
class NoSystemMessageGenerator : public MessageGenerator {};

}  // namespace orvane
