#pragma once
// The wire form of a connection: length-prefixed frames on a stream socket.
//
//   frame     := u32 body length (little-endian), body
//   body      := u8 kind, u64 call id, then by kind:
//     call      u16 selector length, selector, u8 wants reply (0 or 1), u8 count, values
//     reply     u8 count, values
//     abandoned u8 reason (the peer's reply block went away unanswered)
//   value     := u8 type (XPCType), payload
//     string, url, data  u32 length, bytes (strings and URLs valid UTF-8; a URL an
//                        absolute path without NUL)
//     stringArray        u32 count, count x (u32 length, bytes)
//     int64, uint64, float64  8 bytes little-endian; null: nothing
//
// Decoding is strict: unknown kinds or types, lengths past the body, trailing
// bytes and invalid text all fail. Bodies above kXPCMaxFrameSize are refused
// before anything is allocated for them.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/XPC/XPCValue.h"

namespace platform {

inline constexpr std::size_t kXPCMaxFrameSize = std::size_t{64} << 20;
inline constexpr std::size_t kXPCFrameHeaderSize = 4;

enum class XPCFrameKind : std::uint8_t { call = 1, reply = 2, abandoned = 3 };

enum class XPCAbandonReason : std::uint8_t { dropped = 0, tooLarge = 1 };

struct XPCFrame {
  XPCFrameKind kind = XPCFrameKind::call;
  std::uint64_t callId = 0;
  std::string selector;        // call
  bool wantsReply = false;     // call
  std::vector<XPCValue> values;  // call arguments or reply values
  XPCAbandonReason reason = XPCAbandonReason::dropped;  // abandoned
};

// A frame that does not follow the wire form, or values that do not match a
// declared signature.
class XPCDecodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Appends the length prefix and body to `out`. Throws XPCDecodingError when the
// body would exceed kXPCMaxFrameSize.
void appendXPCFrame(std::string& out, const XPCFrame& frame);

// Decodes one body (without its length prefix).
XPCFrame decodeXPCFrame(std::string_view body);

// Reads the body length of a 4-byte header.
std::uint32_t xpcFrameLength(const unsigned char header[kXPCFrameHeaderSize]);

// Checks values against a declared signature: same count, each value of its
// declared type, or null where the argument is nullable.
void checkXPCValues(const std::vector<XPCValue>& values, const std::vector<XPCArgument>& declared,
                    std::string_view selector);

// Checks that values can be sent: strings and URLs valid UTF-8, URLs absolute
// paths without NUL. Throws XPCDecodingError naming the first fault.
void checkXPCEncodable(const std::vector<XPCValue>& values);

bool isValidUTF8(std::string_view text);
// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string makeValidUTF8(std::string text);

}  // namespace platform
