#pragma once

#include <memory>
#include <string_view>

#include "Platform/Jinja/Detail/Ast.h"

namespace platform::jinja {
struct CompileOptions;
}

namespace platform::jinja::detail {

// Parses a template into a program. Throws TemplateSyntaxError.
std::unique_ptr<Program> parse(std::string_view source, const CompileOptions& options);

// Built-in filters and tests by name; null when there is none.
FilterFn findFilter(std::string_view name);
TestFn findTest(std::string_view name);

}  // namespace platform::jinja::detail
