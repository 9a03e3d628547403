/*
 * Encodes and decodes the length-prefixed frames of a connection, and checks value lists against
 * both the wire rules and a declared signature. Writing goes from appendXPCFrame through
 * appendValue down to appendBytes and appendLE, reserving the length prefix first and patching it
 * once the body size is known. Reading goes the other way: xpcFrameLength gives the body size from
 * the 4-byte header, then decodeXPCFrame walks the body with a BodyReader whose bounds check runs
 * before every read, so a short or inconsistent body throws XPCDecodingError instead of reading
 * past the end. isValidUTF8 is shared by the decoder and by checkXPCEncodable, so text that passes
 * the send-side check also passes the receiver's.
 */
#include "Platform/XPC/XPCFrame.h"

#include <bit>
#include <cstring>
#include <limits>
#include <utility>

namespace platform {

namespace {

// Writes the value in little-endian order whatever the host order: on a big-endian host the copied
// bytes are reversed before appending, so a uint32 of 1 is always 01 00 00 00.
template <class T>
void appendLE(std::string& out, T value) {
  unsigned char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  if constexpr (std::endian::native == std::endian::big)
    for (size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(bytes[i], bytes[sizeof(T) - 1 - i]);
  out.append(reinterpret_cast<const char*>(bytes), sizeof(T));
}

void appendBytes(std::string& out, std::string_view bytes) {
  // Length prefixes are u32, so a payload that a u32 cannot describe is refused here, before any
  // of it is appended.
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max())
    throw XPCDecodingError("a value is larger than a frame can carry");
  appendLE<std::uint32_t>(out, static_cast<std::uint32_t>(bytes.size()));
  out.append(bytes);
}

void appendValue(std::string& out, const XPCValue& value) {
  // The type tag comes first so readValue can choose the payload layout; null carries no payload
  // after it.
  out.push_back(static_cast<char>(xpcTypeOf(value)));
  switch (xpcTypeOf(value)) {
    case XPCType::null: break;
    case XPCType::string: appendBytes(out, std::get<std::string>(value)); break;
    case XPCType::url: appendBytes(out, std::get<XPCURL>(value).path); break;
    case XPCType::stringArray: {
      const auto& items = std::get<std::vector<std::string>>(value);
      appendLE<std::uint32_t>(out, static_cast<std::uint32_t>(items.size()));
      for (const std::string& item : items) appendBytes(out, item);
      break;
    }
    case XPCType::int64: appendLE<std::int64_t>(out, std::get<std::int64_t>(value)); break;
    case XPCType::uint64: appendLE<std::uint64_t>(out, std::get<std::uint64_t>(value)); break;
    case XPCType::float64: appendLE<double>(out, std::get<double>(value)); break;
    case XPCType::data: appendBytes(out, std::get<XPCData>(value).bytes); break;
  }
}

// Cursor over one frame body. Every read calls need() first, so the position never passes the end
// and a truncated value throws rather than reading further.
class BodyReader {
 public:
  explicit BodyReader(std::string_view body) : body_(body) {}

  template <class T>
  T read() {
    need(sizeof(T));
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, body_.data() + pos_, sizeof(T));
    if constexpr (std::endian::native == std::endian::big)
      for (size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(bytes[i], bytes[sizeof(T) - 1 - i]);
    pos_ += sizeof(T);
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    return value;
  }

  std::string_view bytes(size_t count) {
    need(count);
    std::string_view out = body_.substr(pos_, count);
    pos_ += count;
    return out;
  }

  // The length comes from the body itself, but bytes() checks it against what is left, so a
  // claimed length of 0xFFFFFFFF in a 20-byte body throws before anything is copied.
  std::string_view lengthPrefixed() { return bytes(read<std::uint32_t>()); }

  std::string text(const char* what) {
    std::string_view raw = lengthPrefixed();
    // Only strings, URLs and array elements go through this check; data payloads are taken as raw
    // bytes.
    if (!isValidUTF8(raw)) throw XPCDecodingError(std::string(what) + " is not valid UTF-8");
    return std::string(raw);
  }

  size_t remaining() const { return body_.size() - pos_; }

  void need(size_t count) const {
    if (count > remaining()) throw XPCDecodingError("frame ends inside a value");
  }

 private:
  std::string_view body_;
  size_t pos_ = 0;
};

XPCValue readValue(BodyReader& in) {
  auto tag = in.read<std::uint8_t>();
  switch (static_cast<XPCType>(tag)) {
    case XPCType::null: return XPCNull{};
    case XPCType::string: return in.text("a string");
    case XPCType::url: {
      std::string path = in.text("a URL");
      // A URL must be non-empty, start with '/' and hold no NUL, the same rule checkXPCEncodable
      // applies before sending.
      if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos)
        throw XPCDecodingError("a URL is not an absolute file path");
      return XPCURL{std::move(path)};
    }
    case XPCType::stringArray: {
      // With 10 bytes left, a count of 3 fails because 10 / 4 = 2, so a large claimed count cannot
      // force a large reserve.
      auto count = in.read<std::uint32_t>();
      // Every element takes at least its 4-byte length: bounds the reservation.
      if (count > in.remaining() / 4) throw XPCDecodingError("array count past the frame");
      std::vector<std::string> items;
      items.reserve(count);
      for (std::uint32_t i = 0; i < count; ++i) items.push_back(in.text("an array element"));
      return items;
    }
    case XPCType::int64: return in.read<std::int64_t>();
    case XPCType::uint64: return in.read<std::uint64_t>();
    case XPCType::float64: return in.read<double>();
    case XPCType::data: return XPCData{std::string(in.lengthPrefixed())};
  }
  // Tags outside the enum match no case and reach this throw.
  throw XPCDecodingError("unknown value type " + std::to_string(tag));
}

std::vector<XPCValue> readValues(BodyReader& in) {
  // A u8 count caps a value list at 255, the same limit appendXPCFrame enforces when writing.
  auto count = in.read<std::uint8_t>();
  std::vector<XPCValue> values;
  values.reserve(count);
  for (unsigned i = 0; i < count; ++i) values.push_back(readValue(in));
  return values;
}

}  // namespace

bool isValidUTF8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t extra;
    std::uint32_t cp;
    // Lead bytes C0, C1 and F5 to FF are rejected outright: C0 and C1 could only start overlong
    // two-byte forms, and F5 and above would exceed U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence needs extra + 1 bytes from p; with extra = 2 and only two bytes left it is cut
    // short and fails.
    if (static_cast<size_t>(end - p) <= extra) return false;
    for (size_t i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Rejects overlong three- and four-byte forms, code points past U+10FFFF and UTF-16
    // surrogates. Example: E2 82 AC builds 0x2, then 0x82, then 0x20AC, which is at least 0x800
    // and so accepted.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    p += extra + 1;
  }
  return true;
}

std::string makeValidUTF8(std::string text) {
  // Valid input is returned as it is, skipping the byte-by-byte rebuild.
  if (isValidUTF8(text)) return text;
  std::string out;
  out.reserve(text.size() + 16);
  size_t i = 0;
  while (i < text.size()) {
    // Take the longest valid sequence starting here (at most 4 bytes).
    size_t taken = 0;
    // Lengths are tried from 1 upward; a proper prefix of a multi-byte sequence never validates,
    // so the first length that does is the whole sequence (1 for ASCII).
    for (size_t len = 1; len <= 4 && i + len <= text.size(); ++len) {
      if (isValidUTF8(std::string_view(text).substr(i, len))) {
        taken = len;
        break;
      }
    }
    if (taken == 0) {
      // A byte that starts no valid sequence becomes the three-byte U+FFFD and the scan moves on
      // by one byte, so a lone FF grows from 1 byte to 3.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text, i, taken);
      i += taken;
    }
  }
  return out;
}

void appendXPCFrame(std::string& out, const XPCFrame& frame) {
  // Remembers where this frame starts, so the header can be patched and an oversized frame cut off
  // without touching earlier bytes of out.
  size_t start = out.size();
  // Placeholder for the length, overwritten at the end once the body size is known.
  appendLE<std::uint32_t>(out, 0);
  out.push_back(static_cast<char>(frame.kind));
  appendLE<std::uint64_t>(out, frame.callId);
  switch (frame.kind) {
    case XPCFrameKind::call:
      if (frame.selector.size() > std::numeric_limits<std::uint16_t>::max())
        throw XPCDecodingError("selector too long");
      appendLE<std::uint16_t>(out, static_cast<std::uint16_t>(frame.selector.size()));
      out.append(frame.selector);
      out.push_back(frame.wantsReply ? 1 : 0);
      // A call body is the call fields followed by exactly the reply layout, so both kinds share
      // one value-list writer.
      [[fallthrough]];
    case XPCFrameKind::reply:
      if (frame.values.size() > std::numeric_limits<std::uint8_t>::max())
        throw XPCDecodingError("too many values");
      out.push_back(static_cast<char>(frame.values.size()));
      for (const XPCValue& value : frame.values) appendValue(out, value);
      break;
    case XPCFrameKind::abandoned: out.push_back(static_cast<char>(frame.reason)); break;
  }
  size_t body = out.size() - start - kXPCFrameHeaderSize;
  // The limit applies to the body alone, excluding the 4-byte prefix, matching the check in
  // decodeXPCFrame.
  if (body > kXPCMaxFrameSize) {
    // Drops this frame's partial bytes so that out holds only what it held before the call.
    out.resize(start);
    throw XPCDecodingError("frame larger than the transport carries");
  }
  auto length = static_cast<std::uint32_t>(body);
  std::string header;
  appendLE<std::uint32_t>(header, length);
  out.replace(start, kXPCFrameHeaderSize, header);
}

std::uint32_t xpcFrameLength(const unsigned char header[kXPCFrameHeaderSize]) {
  // Assembled by shifts so the result does not depend on host byte order; bytes 10 00 00 00 give
  // 16.
  return static_cast<std::uint32_t>(header[0]) | (static_cast<std::uint32_t>(header[1]) << 8) |
         (static_cast<std::uint32_t>(header[2]) << 16) | (static_cast<std::uint32_t>(header[3]) << 24);
}

XPCFrame decodeXPCFrame(std::string_view body) {
  // Checked before any parsing, mirroring the writer's limit on body size.
  if (body.size() > kXPCMaxFrameSize) throw XPCDecodingError("frame larger than the transport carries");
  BodyReader in(body);
  XPCFrame frame;
  auto kind = in.read<std::uint8_t>();
  frame.callId = in.read<std::uint64_t>();
  // Kind and call id are read before the switch, so a body shorter than 9 bytes fails as truncated
  // before its kind is examined.
  switch (static_cast<XPCFrameKind>(kind)) {
    case XPCFrameKind::call: {
      frame.kind = XPCFrameKind::call;
      std::string_view selector = in.bytes(in.read<std::uint16_t>());
      // The selector must be non-empty UTF-8; it is copied out of the body view into the frame so
      // it outlives the buffer.
      if (selector.empty() || !isValidUTF8(selector)) throw XPCDecodingError("invalid selector");
      frame.selector = selector;
      auto wants = in.read<std::uint8_t>();
      // Only 0 and 1 are accepted, so each flag byte has exactly one meaning.
      if (wants > 1) throw XPCDecodingError("invalid reply flag");
      frame.wantsReply = wants == 1;
      frame.values = readValues(in);
      break;
    }
    case XPCFrameKind::reply:
      frame.kind = XPCFrameKind::reply;
      frame.values = readValues(in);
      break;
    case XPCFrameKind::abandoned: {
      frame.kind = XPCFrameKind::abandoned;
      auto reason = in.read<std::uint8_t>();
      // Reasons are numbered from 0 up to tooLarge, so one upper bound rejects every unknown
      // reason.
      if (reason > static_cast<std::uint8_t>(XPCAbandonReason::tooLarge))
        throw XPCDecodingError("invalid abandon reason");
      frame.reason = static_cast<XPCAbandonReason>(reason);
      break;
    }
    default: throw XPCDecodingError("unknown frame kind " + std::to_string(kind));
  }
  // Every byte must be consumed; bytes after the last value fail the frame instead of being
  // ignored.
  if (in.remaining() != 0) throw XPCDecodingError("trailing bytes after the frame");
  return frame;
}

// Applies on the sending side the same text and URL rules that readValue applies on receipt, so
// values that pass here are not refused by the peer's decoder for those reasons. Data, numbers and
// null are not inspected.
void checkXPCEncodable(const std::vector<XPCValue>& values) {
  for (const XPCValue& value : values) {
    if (const auto* text = std::get_if<std::string>(&value)) {
      if (!isValidUTF8(*text)) throw XPCDecodingError("a string is not valid UTF-8");
    } else if (const auto* url = std::get_if<XPCURL>(&value)) {
      if (url->path.empty() || url->path.front() != '/' || url->path.find('\0') != std::string::npos ||
          !isValidUTF8(url->path))
        throw XPCDecodingError("a URL is not an absolute file path: " + url->path);
    } else if (const auto* items = std::get_if<std::vector<std::string>>(&value)) {
      for (const std::string& item : *items)
        if (!isValidUTF8(item)) throw XPCDecodingError("an array element is not valid UTF-8");
    }
  }
}

void checkXPCValues(const std::vector<XPCValue>& values, const std::vector<XPCArgument>& declared,
                    std::string_view selector) {
  if (values.size() != declared.size())
    throw XPCDecodingError(std::string(selector) + ": " + std::to_string(values.size()) +
                           " values where " + std::to_string(declared.size()) + " are declared");
  for (size_t i = 0; i < values.size(); ++i) {
    XPCType got = xpcTypeOf(values[i]);
    // Matches position by position, and null passes only where the argument is nullable. Example:
    // a non-nullable string declared and null received throws "sel: value 0 is null, declared
    // string".
    if (got == declared[i].type || (got == XPCType::null && declared[i].nullable)) continue;
    throw XPCDecodingError(std::string(selector) + ": value " + std::to_string(i) + " is " +
                           std::string(xpcTypeName(got)) + ", declared " +
                           std::string(xpcTypeName(declared[i].type)));
  }
}

}  // namespace platform
