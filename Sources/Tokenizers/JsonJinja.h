#pragma once
// JSON values (chat messages, tool definitions, template context) as
// chat-template values: objects keep their key order, numbers keep their
// integer or floating kind, null is none.

namespace platform::json {
class Value;
}
namespace platform::jinja {
class Value;
}

namespace tokenizers {

platform::jinja::Value jinjaValue(const platform::json::Value& json);

}  // namespace tokenizers
