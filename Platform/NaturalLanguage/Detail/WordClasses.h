#pragma once
// The tagger's word-class table: chunks of "word CLASSES" lines, ended by nullptr.

namespace platform::detail {
extern const char* const kWordClassTable[];
}
