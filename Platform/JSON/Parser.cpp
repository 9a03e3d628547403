/*
 * Parses strict JSON into a Value by running RapidJSON's SAX reader over the bytes and forwarding
 * each event through Handler to detail::Builder, which owns the tree being built. parse picks one
 * of four reader flag sets from ParseOptions. It then turns a reader failure, the depth limit or
 * trailing content into a ParseError whose offset indexes the caller's text. readFile and
 * FileBytes supply the bytes; FileBytes maps regular files and otherwise falls back to readFile.
 */
#include "Platform/JSON/Parser.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

// SSE2 is part of x86-64: RapidJSON skips indentation 16 bytes at a time.
#if defined(__SSE2__) && !defined(RAPIDJSON_SSE2)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "Platform/JSON/Detail/Builder.h"

namespace platform::json {

// what() carries the message, code and offset together, while message() keeps the bare reader
// text.
ParseError::ParseError(std::uint32_t code, std::string message, std::size_t offset)
    : std::runtime_error(message + " (code " + std::to_string(code) + " at offset " + std::to_string(offset) + ")"),
      code_(code),
      message_(std::move(message)),
      offset_(offset) {}

namespace {

// SAX events straight into the builder; no RapidJSON DOM is made.
struct Handler {
  detail::Builder& b;
  // Any handler returning false makes RapidJSON stop with its termination error; this flag lets
  // parse tell a depth-limit stop from other failures.
  bool tooDeep = false;

  bool Null() { return b.null(), true; }
  bool Bool(bool v) { return b.boolean(v), true; }
  bool Int(int v) { return b.integer(v), true; }
  bool Uint(unsigned v) { return b.integer(v), true; }
  bool Int64(std::int64_t v) { return b.integer(v), true; }
  // RapidJSON reports non-negative numbers above the 32-bit range here even when they fit int64,
  // so the builder gets the whole unsigned value and decides its kind.
  bool Uint64(std::uint64_t v) { return b.unsignedInteger(v), true; }
  bool Double(double v) { return b.floating(v), true; }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }
  bool String(const char* s, rapidjson::SizeType n, bool) { return b.string({s, n}), true; }
  // Keys go onto the builder stack like strings, so an object's members sit there as key, value
  // pairs.
  bool Key(const char* s, rapidjson::SizeType n, bool) { return b.string({s, n}), true; }
  bool StartObject() { return open(); }
  bool EndObject(rapidjson::SizeType n) { return b.endObject(n), true; }
  bool StartArray() { return open(); }
  bool EndArray(rapidjson::SizeType n) { return b.endArray(n), true; }

  bool open() {
    if (!b.startContainer()) {
      tooDeep = true;
      return false;
    }
    return true;
  }
};

// Iterative parsing keeps nesting off the call stack, and encoding validation rejects invalid
// UTF-8.
constexpr unsigned kBase = rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag |
                           rapidjson::kParseFullPrecisionFlag;

// Flags is a compile-time argument of Reader::Parse, so each option combination needs its own
// instantiation. end records where the reader stopped, which parse compares with the input size.
template <unsigned Flags>
rapidjson::ParseResult run(rapidjson::MemoryStream& stream, Handler& handler, std::size_t& end) {
  rapidjson::Reader reader;
  rapidjson::ParseResult result = reader.Parse<Flags>(stream, handler);
  end = stream.Tell();
  return result;
}

}  // namespace

Value parse(std::string_view text, const ParseOptions& options) {
  std::size_t skipped = 0;
  // When the mark is skipped, skipped is added back to every reported offset.
  if (options.byteOrderMark && text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") skipped = 3;
  const std::string_view body = text.substr(skipped);
  // RapidJSON's SizeType carries lengths and offsets in 32 bits, so larger input is rejected
  // before reading.
  if (body.size() >= UINT32_MAX) throw ParseError(rapidjson::kParseErrorTermination, "Input larger than 4 GiB.", 0);

  detail::Builder builder(body.size());
  Handler handler{builder};
  rapidjson::MemoryStream stream(body.data(), body.size());
  std::size_t end = 0;
  rapidjson::ParseResult result;
  // Bit 0 is trailingCommas and bit 1 is nanAndInfinity; with both set the value is 3, which takes
  // the default case.
  const unsigned mode = (options.trailingCommas ? 1u : 0u) | (options.nanAndInfinity ? 2u : 0u);
  switch (mode) {
    case 0: result = run<kBase>(stream, handler, end); break;
    case 1: result = run<kBase | rapidjson::kParseTrailingCommasFlag>(stream, handler, end); break;
    case 2: result = run<kBase | rapidjson::kParseNanAndInfFlag>(stream, handler, end); break;
    default:
      result = run<kBase | rapidjson::kParseTrailingCommasFlag | rapidjson::kParseNanAndInfFlag>(stream, handler, end);
      break;
  }
  if (result.IsError()) {
    if (handler.tooDeep) {
      // Replaces RapidJSON's generic termination text; a depth error at body offset 600 after a
      // byte-order mark reports offset 603.
      throw ParseError(kNestingTooDeep, "Nesting deeper than 512 levels.", result.Offset() + skipped);
    }
    throw ParseError(result.Code(), rapidjson::GetParseError_En(result.Code()), result.Offset() + skipped);
  }
  // RapidJSON treats a NUL byte as the end of input; anything after the root
  // value, a NUL included, is trailing content.
  if (end < body.size()) {
    // The five bytes [1], NUL, x leave end at 3, the NUL, so the error points there.
    throw ParseError(rapidjson::kParseErrorDocumentRootNotSingular,
                     rapidjson::GetParseError_En(rapidjson::kParseErrorDocumentRootNotSingular), end + skipped);
  }
  return builder.finish();
}

// A regular file gets a buffer one byte larger than its size, so the final zero-byte read needs no
// resize: a 100-byte file reads 100 bytes into 101, then gets 0 and trims to 100. Other files, or
// files that grew, double from 4096.
std::string readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
  struct stat st {};
  std::string data;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.resize(static_cast<std::size_t>(st.st_size) + 1);
  }
  std::size_t used = 0;
  for (;;) {
    if (used == data.size()) data.resize(data.size() < 4096 ? 4096 : data.size() * 2);
    const ssize_t got = ::read(fd, data.data() + used, data.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      const int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), path);
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  ::close(fd);
  data.resize(used);
  return data;
}

// Only regular, non-empty files are mapped; an empty file, a pipe or a failed mmap falls back to
// readFile, which opens the path again.
FileBytes::FileBytes(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (p != MAP_FAILED) {
      ::close(fd);
      data_ = static_cast<const char*>(p);
      size_ = static_cast<std::size_t>(st.st_size);
      mapped_ = true;
      return;
    }
  }
  ::close(fd);
  buffer_ = readFile(path);
  data_ = buffer_.data();
  size_ = buffer_.size();
}

FileBytes::~FileBytes() {
  if (mapped_) ::munmap(const_cast<char*>(data_), size_);
}

// data_ is re-pointed at this object's own buffer because moving a std::string need not keep its
// character address, as with short strings stored inline.
FileBytes::FileBytes(FileBytes&& o) noexcept
    : data_(o.data_), size_(o.size_), mapped_(o.mapped_), buffer_(std::move(o.buffer_)) {
  if (!mapped_) data_ = buffer_.data();
  o.data_ = nullptr;
  o.size_ = 0;
  o.mapped_ = false;
}

FileBytes& FileBytes::operator=(FileBytes&& o) noexcept {
  if (this != &o) {
    if (mapped_) ::munmap(const_cast<char*>(data_), size_);
    size_ = o.size_;
    mapped_ = o.mapped_;
    buffer_ = std::move(o.buffer_);
    data_ = mapped_ ? o.data_ : buffer_.data();
    o.data_ = nullptr;
    o.size_ = 0;
    o.mapped_ = false;
  }
  return *this;
}

}  // namespace platform::json
