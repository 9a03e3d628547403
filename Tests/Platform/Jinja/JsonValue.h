#pragma once

// Test helper: JSON text to template values, through RapidJSON.

#include <string>
#include <string_view>

#include "Platform/Jinja/Value.h"

namespace platform::jinja::testing {

Value parseJson(std::string_view text);
std::string readFile(const std::string& path);
// Root of the real tokenizer files; empty when absent.
std::string testDataRoot();

}  // namespace platform::jinja::testing
