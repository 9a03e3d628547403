#pragma once
// The tool-call syntax of a model. The load path only carries and compares it;
// the tool-call layer defines its cases (same underlying type).

#include <cstdint>

namespace orvane {

enum class ToolCallFormat : std::uint8_t;

}  // namespace orvane
