/*
 * Compiles a source once into a shared, immutable program and renders it through a fresh
 * interpreter on every call.
 */
#include "Platform/Jinja/Template.h"

#include "Platform/Jinja/Detail/Interpreter.h"
#include "Platform/Jinja/Detail/Parser.h"

namespace platform::jinja {

Template::Template(std::shared_ptr<const detail::Program> program) : program_(std::move(program)) {}

Template Template::compile(std::string_view source, const CompileOptions& options) {
  return Template(detail::parse(source, options));
}

std::string Template::render(const Context& context, const RenderOptions& options) const {
  // Each render builds its own interpreter, so no render state lives in the shared program that
  // concurrent renders read.
  detail::Interpreter interpreter(context, options);
  return interpreter.render(*program_);
}

}  // namespace platform::jinja
