#pragma once

// A Jinja template compiled once and rendered many times, possibly from
// several threads at once: a compiled template is immutable.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Jinja/Error.h"
#include "Platform/Jinja/Value.h"

namespace platform::jinja {

namespace detail {
struct Program;
}

struct CompileOptions {
  // Chat templates are written for both of these on.
  bool trimBlocks = true;    // drop the first newline after a block tag
  bool lstripBlocks = true;  // drop spaces and tabs before a block tag at the start of a line
  bool keepTrailingNewline = false;
};

// Templates are outside input: every render is bounded.
struct RenderLimits {
  std::size_t maxOutputBytes = std::size_t{16} << 20;  // also bounds every string and list built
  std::uint64_t maxLoopIterations = 1'000'000;         // over the whole render
  std::size_t maxWorkBytes = std::size_t{256} << 20;   // strings and lists built or scanned over the render
  int maxDepth = 100;                                  // nested blocks and macro calls
};

struct RenderOptions {
  RenderLimits limits;
  // The time strftime_now() formats; the current time when absent.
  std::optional<std::time_t> now;
  // Whether strftime_now() formats in UTC rather than local time.
  bool utc = false;
};

// The variables a template is rendered with; later writes replace earlier ones.
using Context = Dict;

class Template {
 public:
  // Throws TemplateSyntaxError with the line of the fault.
  static Template compile(std::string_view source, const CompileOptions& options = {});

  // Throws TemplateRenderError (or one of its kinds) with the line of the fault.
  std::string render(const Context& context, const RenderOptions& options = {}) const;

 private:
  explicit Template(std::shared_ptr<const detail::Program> program);
  std::shared_ptr<const detail::Program> program_;
};

}  // namespace platform::jinja
