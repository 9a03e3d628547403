/*
 * Reads and writes the text header of .npy files. parseNpyHeader checks the magic string and
 * version, then bounds the header length by both a fixed limit and the file size. It walks the
 * dict literal with LiteralReader, a cursor that skips whitespace before each token and calls fail
 * on any mismatch. It then decodes the dtype descriptor and checks that the bytes the shape needs
 * fit in the file before filling NpyHeader. serializeNpyHeader produces the version 1.0 form for a
 * C-order array, and every error in this file surfaces as std::invalid_argument from fail.
 */
#include "Platform/Array/Detail/NpyHeader.h"

#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>

namespace mx::detail {

namespace {

// All parse errors share this prefix, naming the file, and this exception type.
[[noreturn]] void fail(std::string_view fileName, const std::string& what) {
  std::string message = "[load] Invalid .npy file '";
  message.append(fileName);
  message += "': ";
  message += what;
  throw std::invalid_argument(message);
}

// Reads the small Python literal subset that .npy headers use.
class LiteralReader {
 public:
  LiteralReader(std::string_view text, std::string_view fileName)
      : text_(text), fileName_(fileName) {}

  void skipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }
  bool consume(char c) {
    skipSpace();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  void expect(char c) {
    if (!consume(c)) fail(fileName_, std::string("the header lacks '") + c + "'");
  }
  bool peek(char c) {
    skipSpace();
    return pos_ < text_.size() && text_[pos_] == c;
  }
  // The string ends at the next occurrence of the opening quote character, and no escape sequences
  // are interpreted. The cursor is left just past the closing quote.
  std::string string() {
    skipSpace();
    if (pos_ >= text_.size() || (text_[pos_] != '\'' && text_[pos_] != '"'))
      fail(fileName_, "the header holds a value that is not a quoted string");
    char quote = text_[pos_++];
    size_t end = text_.find(quote, pos_);
    if (end == std::string_view::npos) fail(fileName_, "the header holds an unterminated string");
    std::string out(text_.substr(pos_, end - pos_));
    pos_ = end + 1;
    return out;
  }
  // Matches only the exact words True and False. Its message names fortran_order because that key
  // is its only caller.
  bool boolean() {
    skipSpace();
    if (text_.substr(pos_, 4) == "True") {
      pos_ += 4;
      return true;
    }
    if (text_.substr(pos_, 5) == "False") {
      pos_ += 5;
      return false;
    }
    fail(fileName_, "'fortran_order' is neither True nor False");
  }
  // Accepts (), (3,), (2, 3) and a trailing comma as in (2, 3,). Trace of (3,): 3 is read, the
  // comma is consumed, and the next loop test consumes ')'. Without a comma, a ')' must follow.
  // Checking the limit after every digit keeps value far from uint64_t overflow, and at most 64
  // entries are kept.
  std::vector<int64_t> shape() {
    expect('(');
    std::vector<int64_t> dims;
    while (!consume(')')) {
      skipSpace();
      uint64_t value = 0;
      size_t start = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
        value = value * 10 + uint64_t(text_[pos_] - '0');
        if (value > uint64_t(std::numeric_limits<int32_t>::max()))
          fail(fileName_, "a shape entry exceeds 2^31 - 1");
        ++pos_;
      }
      if (pos_ == start) fail(fileName_, "'shape' is not a tuple of non-negative integers");
      dims.push_back(int64_t(value));
      if (dims.size() > 64) fail(fileName_, "'shape' has more than 64 dimensions");
      if (!consume(',')) {
        expect(')');
        break;
      }
    }
    return dims;
  }
  bool atEnd() {
    skipSpace();
    return pos_ == text_.size();
  }

 private:
  std::string_view text_;
  std::string_view fileName_;
  size_t pos_ = 0;
};

}  // namespace

NpyHeader parseNpyHeader(const unsigned char* file, uint64_t fileSize, std::string_view fileName) {
  static const unsigned char kMagic[6] = {0x93, 'N', 'U', 'M', 'P', 'Y'};
  if (fileSize < 10 || std::memcmp(file, kMagic, 6) != 0)
    fail(fileName, "the file does not start with the .npy magic string");
  // The minor version byte at file[7] is not examined.
  const unsigned major = file[6];
  uint64_t headerSize = 0;
  uint64_t prefix = 0;
  if (major == 1) {
    // The header length is little-endian: bytes 8 and 9 for version 1, bytes 8 to 11 for versions
    // 2 and 3. prefix is the offset where the dict text starts.
    headerSize = uint64_t(file[8]) | uint64_t(file[9]) << 8;
    prefix = 10;
  } else if (major == 2 || major == 3) {
    if (fileSize < 12) fail(fileName, "the file ends inside the header length");
    headerSize = uint64_t(file[8]) | uint64_t(file[9]) << 8 | uint64_t(file[10]) << 16 |
                 uint64_t(file[11]) << 24;
    prefix = 12;
  } else {
    fail(fileName, "format version " + std::to_string(major) + " is not supported");
  }
  if (headerSize > kMaxNpyHeaderBytes)
    fail(fileName, "the header length " + std::to_string(headerSize) + " exceeds the limit");
  // fileSize >= prefix holds here, so the subtraction cannot wrap.
  if (headerSize > fileSize - prefix)
    fail(fileName, "the header length " + std::to_string(headerSize) +
                       " runs past the end of the file");

  NpyHeader header;
  header.dataOffset = prefix + headerSize;
  LiteralReader reader(
      std::string_view(reinterpret_cast<const char*>(file + prefix), size_t(headerSize)),
      fileName);
  std::optional<std::string> descr;
  std::optional<bool> fortran;
  std::optional<std::vector<int64_t>> shape;
  reader.expect('{');
  // A repeated key overwrites its earlier value. Unknown keys fail, and all three known keys must
  // have appeared by the end.
  while (!reader.consume('}')) {
    std::string key = reader.string();
    reader.expect(':');
    if (key == "descr") {
      if (reader.peek('[')) fail(fileName, "structured dtypes are not supported");
      descr = reader.string();
    } else if (key == "fortran_order") {
      fortran = reader.boolean();
    } else if (key == "shape") {
      shape = reader.shape();
    } else {
      fail(fileName, "the header holds the unknown key '" + key + "'");
    }
    if (!reader.consume(',')) {
      reader.expect('}');
      break;
    }
  }
  if (!reader.atEnd()) fail(fileName, "the header has text after its closing brace");
  if (!descr || !fortran || !shape)
    fail(fileName, "the header lacks one of 'descr', 'fortran_order' and 'shape'");

  // A descriptor is a byte-order character, a kind letter and a decimal size: '<f4' gives order
  // '<', kind 'f' and size 4. The size > 1000 test before each multiply keeps size bounded.
  const std::string& d = *descr;
  if (d.size() < 3) fail(fileName, "unsupported dtype '" + d + "'");
  const char order = d[0];
  header.kind = d[1];
  size_t size = 0;
  for (size_t i = 2; i < d.size(); ++i) {
    if (d[i] < '0' || d[i] > '9' || size > 1000) fail(fileName, "unsupported dtype '" + d + "'");
    size = size * 10 + size_t(d[i] - '0');
  }
  header.itemSize = size;
  bool known = false;
  switch (header.kind) {
    case 'b': known = size == 1; break;
    case 'u':
    case 'i': known = size == 1 || size == 2 || size == 4 || size == 8; break;
    case 'f': known = size == 2 || size == 4 || size == 8; break;
    case 'c': known = size == 8; break;
    default: break;
  }
  if (!known) fail(fileName, "unsupported dtype '" + d + "'");
  // A '>' order is accepted only for one-byte items, where byte order has no effect.
  if (order == '>' && size > 1) fail(fileName, "big-endian data ('" + d + "') is not supported");
  if (order != '<' && order != '|' && order != '=' && order != '>')
    fail(fileName, "unsupported dtype '" + d + "'");

  header.fortranOrder = *fortran;
  header.shape = std::move(*shape);
  uint64_t bytes = size;
  bool overflow = false;
  bool empty = false;
  // The byte count is the item size times every dimension: (2, 3) of '<f4' gives 24, and () gives
  // one item. A zero dimension makes the total 0 and discards any overflow from the other
  // dimensions.
  for (int64_t dim : header.shape) {
    empty = empty || dim == 0;
    overflow = overflow || __builtin_mul_overflow(bytes, uint64_t(dim), &bytes);
  }
  if (empty) bytes = 0;
  if (overflow || bytes > fileSize - header.dataOffset)
    fail(fileName, "the data section holds " + std::to_string(fileSize - header.dataOffset) +
                       " bytes, fewer than its shape needs");
  header.dataBytes = bytes;
  return header;
}

std::string serializeNpyHeader(std::string_view descr, const std::vector<int64_t>& shape) {
  std::string dict = "{'descr': '";
  dict.append(descr);
  dict += "', 'fortran_order': False, 'shape': (";
  for (size_t i = 0; i < shape.size(); ++i) {
    dict += std::to_string(shape[i]);
    // A one-entry shape gets a trailing comma, (3,), so it reads as a tuple. Longer shapes are
    // joined with ', '.
    dict += shape.size() == 1 ? "," : (i + 1 < shape.size() ? ", " : "");
  }
  dict += "), }";
  // Magic (6) + version (2) + length (2) + dict + padding + '\n' to a multiple of 64.
  size_t total = (10 + dict.size() + 1 + 63) / 64 * 64;
  // Example: a 50-character dict gives total (10 + 50 + 1 + 63) / 64 * 64 = 64, so 3 spaces are
  // appended before the newline.
  dict.append(total - 10 - dict.size() - 1, ' ');
  dict += '\n';
  std::string out = "\x93NUMPY";
  out += char(1);
  out += char(0);
  // The 2-byte little-endian length counts the padded dict, including its final newline.
  out += char(dict.size() & 0xff);
  out += char((dict.size() >> 8) & 0xff);
  out += dict;
  return out;
}

}  // namespace mx::detail
