/*
 * Builds the what() text shared by syntax and render errors from a kind label, the template line
 * when it is known, and the bare message.
 */
#include "Platform/Jinja/Error.h"

namespace platform::jinja {

namespace {

std::string located(const char* kind, const std::string& message, int line) {
  std::string s = kind;
  if (line > 0) s += " at line " + std::to_string(line);
  return s + ": " + message;
}

}  // namespace

TemplateSyntaxError::TemplateSyntaxError(const std::string& message, int line)
    : TemplateError(located("template syntax error", message, line), message, line) {}

TemplateRenderError::TemplateRenderError(const std::string& message, int line)
    : TemplateError(located("template error", message, line), message, line) {}

}  // namespace platform::jinja
