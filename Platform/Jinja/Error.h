#pragma once

#include <stdexcept>
#include <string>

namespace platform::jinja {

// Every template failure. message() is the bare text, line() the template
// line it happened on (0 when unknown); what() states both.
class TemplateError : public std::runtime_error {
 public:
  const std::string& message() const { return message_; }
  int line() const { return line_; }

 protected:
  TemplateError(const std::string& what, const std::string& message, int line)
      : std::runtime_error(what), message_(message), line_(line) {}

 private:
  std::string message_;
  int line_;
};

// A template text that does not parse.
class TemplateSyntaxError : public TemplateError {
 public:
  TemplateSyntaxError(const std::string& message, int line);
};

// A failure while rendering: an undefined value used, a wrong type, ...
class TemplateRenderError : public TemplateError {
 public:
  TemplateRenderError(const std::string& message, int line);

 protected:
  struct Verbatim {};
  TemplateRenderError(Verbatim, const std::string& message, int line) : TemplateError(message, message, line) {}
};

// A render that passed one of its limits (output size, loop iterations, depth).
class TemplateLimitError : public TemplateRenderError {
 public:
  using TemplateRenderError::TemplateRenderError;
};

// The template called raise_exception(message); what() is the message as given.
class TemplateRaisedError : public TemplateRenderError {
 public:
  TemplateRaisedError(const std::string& message, int line) : TemplateRenderError(Verbatim{}, message, line) {}
};

}  // namespace platform::jinja
