#pragma once
// Conversion of tagger classes to Penn Treebank tags, and two class questions.

#include <optional>
#include <string>
#include <string_view>

#include "Platform/NaturalLanguage/NLTagger.h"

namespace sonarel {

std::string pennTag(platform::NLTag tag, std::optional<std::string_view> token);
bool isPersonalPronoun(platform::NLTag tag, std::string_view token);
bool isProperNoun(platform::NLTag tag);

}  // namespace sonarel
