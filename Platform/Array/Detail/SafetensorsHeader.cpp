/*
 * Parses and writes safetensors headers. parseSafetensorsHeader reads and bounds the 8-byte
 * length, parses the JSON with rapidjson, and keeps the __metadata__ strings. Every other member
 * goes to parseEntry, which checks dtype, shape and data_offsets against the data section size and
 * the bytes the shape needs. A final pass orders entries by start offset to refuse overlapping
 * byte ranges. serializeSafetensorsHeader writes the same layout, padding the JSON with spaces,
 * and all failures throw std::invalid_argument through fail or failTensor.
 */
#include "Platform/Array/Detail/SafetensorsHeader.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <unordered_set>

namespace mx::detail {

namespace {

struct ItemSize {
  std::string_view name;
  size_t size;
};

// Bytes per element for each accepted dtype name. safetensorsItemSize searches this table
// linearly, so any name not listed is unsupported.
constexpr ItemSize kItemSizes[] = {
    {"BOOL", 1}, {"U8", 1},  {"I8", 1},       {"F8_E4M3", 1}, {"F8_E5M2", 1},
    {"U16", 2},  {"I16", 2}, {"F16", 2},      {"BF16", 2},    {"U32", 4},
    {"I32", 4},  {"F32", 4}, {"U64", 8},      {"I64", 8},     {"F64", 8},
    {"C64", 8},
};

[[noreturn]] void fail(std::string_view fileName, const std::string& what) {
  std::string message = "[load_safetensors] Invalid safetensors file '";
  message.append(fileName);
  message += "': ";
  message += what;
  throw std::invalid_argument(message);
}

// Puts the tensor name ahead of the reason, then adds the file prefix through fail.
[[noreturn]] void failTensor(std::string_view fileName, std::string_view tensor,
                             const std::string& what) {
  std::string message = "tensor '";
  message.append(tensor);
  message += "' ";
  message += what;
  fail(fileName, message);
}

std::string shapeText(const std::vector<int64_t>& shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

// Byte 0 is least significant: the loop starts at byte 7 and shifts each earlier byte in below it.
uint64_t readLittleEndian64(const unsigned char* p) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

using Value = rapidjson::Value;

// Checks one tensor object in the order dtype, shape, data_offsets, and fails at the first
// problem. Example: F32 with shape [2, 3] needs 2 * 3 * 4 = 24 bytes, so its data_offsets must
// span exactly 24 bytes, such as [0, 24].
SafetensorsEntry parseEntry(std::string_view fileName, std::string name, const Value& value,
                            uint64_t dataSize) {
  if (!value.IsObject()) failTensor(fileName, name, "is not a JSON object");
  SafetensorsEntry entry;
  entry.name = std::move(name);

  auto dtype = value.FindMember("dtype");
  if (dtype == value.MemberEnd() || !dtype->value.IsString())
    failTensor(fileName, entry.name, "has no string \"dtype\"");
  entry.dtype.assign(dtype->value.GetString(), dtype->value.GetStringLength());
  auto itemSize = safetensorsItemSize(entry.dtype);
  if (!itemSize) failTensor(fileName, entry.name, "has unsupported dtype '" + entry.dtype + "'");

  auto shape = value.FindMember("shape");
  if (shape == value.MemberEnd() || !shape->value.IsArray())
    failTensor(fileName, entry.name, "has no \"shape\" array");
  entry.shape.reserve(shape->value.Size());
  uint64_t elements = 1;
  bool overflow = false;
  for (const auto& dim : shape->value.GetArray()) {
    // Dimensions are stored as 32-bit signed integers by the array type.
    if (!dim.IsUint64() || dim.GetUint64() > uint64_t(std::numeric_limits<int32_t>::max()))
      failTensor(fileName, entry.name, "has a shape entry that is not an integer in [0, 2^31)");
    entry.shape.push_back(int64_t(dim.GetUint64()));
    // A product past 2^64 is only flagged, not thrown, because a zero dimension found later can
    // still make the total 0.
    overflow = overflow || __builtin_mul_overflow(elements, dim.GetUint64(), &elements);
  }
  uint64_t bytes = 0;
  overflow = overflow || __builtin_mul_overflow(elements, uint64_t(*itemSize), &bytes);
  // A zero dimension makes the product 0 whatever the others are.
  if (std::find(entry.shape.begin(), entry.shape.end(), 0) != entry.shape.end()) {
    overflow = false;
    bytes = 0;
  }

  auto offsets = value.FindMember("data_offsets");
  if (offsets == value.MemberEnd() || !offsets->value.IsArray() || offsets->value.Size() != 2 ||
      !offsets->value[0].IsUint64() || !offsets->value[1].IsUint64())
    failTensor(fileName, entry.name, "has no \"data_offsets\" pair of non-negative integers");
  // Offsets are relative to the data section, so end is compared with dataSize rather than
  // fileSize.
  entry.begin = offsets->value[0].GetUint64();
  entry.end = offsets->value[1].GetUint64();
  if (entry.begin > entry.end)
    failTensor(fileName, entry.name,
               "has data_offsets [" + std::to_string(entry.begin) + ", " +
                   std::to_string(entry.end) + "] that end before they begin");
  if (entry.end > dataSize)
    failTensor(fileName, entry.name,
               "has data_offsets [" + std::to_string(entry.begin) + ", " +
                   std::to_string(entry.end) + "] past the data section of " +
                   std::to_string(dataSize) + " bytes");
  // The range must equal the size the shape needs; a shorter or a longer range both fail.
  if (overflow || bytes != entry.end - entry.begin)
    failTensor(fileName, entry.name,
               "holds " + std::to_string(entry.end - entry.begin) + " bytes but shape " +
                   shapeText(entry.shape) + " of " + entry.dtype + " needs " +
                   (overflow ? std::string("more than 2^64") : std::to_string(bytes)));
  return entry;
}

}  // namespace

std::optional<size_t> safetensorsItemSize(std::string_view dtype) {
  for (const auto& item : kItemSizes)
    if (item.name == dtype) return item.size;
  return std::nullopt;
}

SafetensorsHeader parseSafetensorsHeader(const unsigned char* file, uint64_t fileSize,
                                         std::string_view fileName) {
  if (fileSize < 8)
    fail(fileName, "the file holds " + std::to_string(fileSize) +
                       " bytes, fewer than the 8-byte header length");
  const uint64_t headerSize = readLittleEndian64(file);
  if (headerSize == 0) fail(fileName, "the header length is 0");
  if (headerSize > kMaxSafetensorsHeaderBytes)
    fail(fileName, "the header length " + std::to_string(headerSize) +
                       " exceeds the limit of " + std::to_string(kMaxSafetensorsHeaderBytes) +
                       " bytes");
  // fileSize >= 8 here, so fileSize - 8 cannot wrap. Passing this check also keeps dataOffset <=
  // fileSize, so dataSize below cannot wrap.
  if (headerSize > fileSize - 8)
    fail(fileName, "the header length " + std::to_string(headerSize) + " runs past the end of the " +
                       std::to_string(fileSize) + "-byte file");

  SafetensorsHeader header;
  header.dataOffset = 8 + headerSize;
  const uint64_t dataSize = fileSize - header.dataOffset;

  // Iterative parsing: a hostile header of nested brackets cannot exhaust the stack.
  rapidjson::Document document;
  // Parses exactly headerSize bytes, so the text needs no terminating zero, and its encoding is
  // validated.
  document.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(
      reinterpret_cast<const char*>(file + 8), size_t(headerSize));
  if (document.HasParseError())
    fail(fileName, std::string("the header is not valid JSON (") +
                       rapidjson::GetParseError_En(document.GetParseError()) + " at byte " +
                       std::to_string(document.GetErrorOffset()) + ")");
  if (!document.IsObject()) fail(fileName, "the header is not a JSON object");

  // The set holds views into the document's strings, which live until this function returns. A
  // tensor name seen twice fails.
  std::unordered_set<std::string_view> names;
  names.reserve(document.MemberCount());
  bool sawMetadata = false;
  header.tensors.reserve(document.MemberCount());
  for (const auto& member : document.GetObject()) {
    std::string_view name(member.name.GetString(), member.name.GetStringLength());
    // __metadata__ may appear only once and must map names to strings. Its pairs are kept in
    // header order.
    if (name == "__metadata__") {
      if (sawMetadata) fail(fileName, "the header holds \"__metadata__\" twice");
      sawMetadata = true;
      if (!member.value.IsObject()) fail(fileName, "\"__metadata__\" is not a JSON object");
      for (const auto& item : member.value.GetObject()) {
        std::string key(item.name.GetString(), item.name.GetStringLength());
        if (!item.value.IsString())
          fail(fileName, "metadata entry '" + key + "' is not a string");
        header.metadata.emplace_back(std::move(key), std::string(item.value.GetString(),
                                                                 item.value.GetStringLength()));
      }
      continue;
    }
    if (!names.insert(name).second) failTensor(fileName, name, "appears twice in the header");
    header.tensors.push_back(parseEntry(fileName, std::string(name), member.value, dataSize));
  }

  // Non-empty byte ranges must not share bytes: each tensor owns its range.
  std::vector<size_t> order(header.tensors.size());
  std::iota(order.begin(), order.end(), size_t(0));
  // After sorting by start, each non-empty range only needs checking against the last non-empty
  // one. That one's end is the largest seen so far, because every earlier check passed. Touching
  // ranges such as [0, 8) and [8, 16) pass, since 8 < 8 is false, and empty ranges are skipped.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return header.tensors[a].begin < header.tensors[b].begin;
  });
  const SafetensorsEntry* previous = nullptr;
  for (size_t index : order) {
    const auto& entry = header.tensors[index];
    if (entry.begin == entry.end) continue;
    if (previous && entry.begin < previous->end)
      failTensor(fileName, entry.name,
                 "overlaps tensor '" + previous->name + "' in the data section");
    previous = &entry;
  }
  return header;
}

// Writes __metadata__ first, and only when it is non-empty. Each tensor follows, with dtype, shape
// and data_offsets in that order.
std::string serializeSafetensorsHeader(
    const std::vector<SafetensorsEntry>& tensors,
    const std::vector<std::pair<std::string, std::string>>& metadata) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  if (!metadata.empty()) {
    writer.Key("__metadata__");
    writer.StartObject();
    for (const auto& [key, value] : metadata) {
      writer.Key(key.data(), rapidjson::SizeType(key.size()));
      writer.String(value.data(), rapidjson::SizeType(value.size()));
    }
    writer.EndObject();
  }
  for (const auto& entry : tensors) {
    writer.Key(entry.name.data(), rapidjson::SizeType(entry.name.size()));
    writer.StartObject();
    writer.Key("dtype");
    writer.String(entry.dtype.data(), rapidjson::SizeType(entry.dtype.size()));
    writer.Key("shape");
    writer.StartArray();
    for (int64_t dim : entry.shape) writer.Int64(dim);
    writer.EndArray();
    writer.Key("data_offsets");
    writer.StartArray();
    writer.Uint64(entry.begin);
    writer.Uint64(entry.end);
    writer.EndArray();
    writer.EndObject();
  }
  writer.EndObject();

  size_t jsonSize = buffer.GetSize();
  // The JSON is rounded up to a multiple of 8. For example, 13 bytes give padded 16 and an output
  // of 24 bytes. The space-filled string supplies the 3 trailing spaces, and the length field
  // stores 16.
  size_t padded = (jsonSize + 7) / 8 * 8;
  std::string out(8 + padded, ' ');
  uint64_t length = padded;
  for (int i = 0; i < 8; ++i) out[i] = char((length >> (8 * i)) & 0xff);
  std::memcpy(out.data() + 8, buffer.GetString(), jsonSize);
  return out;
}

}  // namespace mx::detail
