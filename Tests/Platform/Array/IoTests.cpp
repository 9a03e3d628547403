/*
 * Exercises the safetensors and .npy readers and writers inside a scratch directory. Helpers build
 * arrays from a fixed byte pattern and assemble files byte by byte, so tests can compare loaded
 * data bit for bit, feed hand-made or corrupted headers, and expect std::invalid_argument messages
 * that name the file. The safetensors tests also check how loaded arrays hold memory: one load's
 * arrays share an owner, a file's bytes are counted in active memory once, and the data lives as
 * long as any array uses it. For .npy, dtypes round-trip and Fortran-ordered input must read
 * correctly through strides.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Array/array.h"
#include "Platform/Array/io.h"
#include "Platform/Array/memory.h"

namespace {

using namespace mx;

// Owns a fresh directory made by mkdtemp, which replaces the XXXXXX in the pattern in place. The
// path is copied into path_ before the pattern buffer goes away, and the destructor removes the
// whole tree with rm -rf.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/burnix-io-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Lists every name except . and .. so tests can check that no extra file stayed behind.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    if (DIR* dir = opendir(path_.c_str())) {
      while (dirent* e = readdir(dir))
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
      closedir(dir);
    }
    return names;
  }

 private:
  std::string path_;
};

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

// Encodes v as 8 bytes, lowest byte first; 258 becomes 02 01 followed by six zero bytes.
std::string le64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[size_t(i)] = char((v >> (8 * i)) & 0xff);
  return s;
}

// A safetensors file: the given JSON header, then `data` as the data section.
std::string safetensorsBytes(const std::string& json, const std::string& data) {
  // The length prefix counts only the JSON, not the data section.
  return le64(json.size()) + json + data;
}

// Copies nbytes() bytes starting at the data pointer, so the result follows storage order rather
// than a strided view's logical order.
std::vector<unsigned char> bytesOf(const array& a) {
  const auto* p = a.data<unsigned char>();
  return {p, p + a.nbytes()};
}

// An array of `dtype` whose bytes follow a fixed pattern (bool: 0 and 1).
array patterned(const Shape& shape, Dtype dtype, unsigned seed) {
  array a = array::empty(shape, dtype);
  auto* p = a.data<unsigned char>();
  // A linear congruential step per byte makes the same seed always give the same bytes. bool keeps
  // only the top bit so each byte is 0 or 1, while other dtypes take the top byte, which can form
  // NaN or other odd float patterns, so checks compare bytes rather than values.
  uint32_t state = seed * 2654435761u + 1;
  for (size_t i = 0; i < a.nbytes(); ++i) {
    state = state * 1664525u + 1013904223u;
    p[i] = dtype == bool_ ? (state >> 31) : uint8_t(state >> 24);
  }
  return a;
}

TEST(Safetensors, RoundTripsEveryDtypeBitExact) {
  TempDir dir;
  const Dtype dtypes[] = {bool_, uint8,   uint16,  uint32,   uint64,   int8,     int16,
                          int32, int64,   float16, bfloat16, float32,  float64,  complex64};
  std::vector<std::pair<std::string, array>> tensors;
  unsigned seed = 0;
  // ++seed gives each dtype its own seed, starting at 1.
  for (Dtype t : dtypes) tensors.emplace_back("t." + std::string(dtype_to_string(t)), patterned({3, 5}, t, ++seed));
  tensors.emplace_back("scalar", patterned({}, float32, 99));
  tensors.emplace_back("empty", array::empty({0, 4}, bfloat16));
  // A transposed view is written in row-major order of its own shape.
  array base = patterned({2, 3}, int32, 7);
  // Strides [1, 3] over base's six ints make element (i, j) read base[j][i], a [3, 2] transpose.
  tensors.emplace_back("transposed", array::view(base, {3, 2}, {1, 3}, 0));
  const std::vector<std::pair<std::string, std::string>> metadata = {{"format", "mlx"},
                                                                     {"note", "quotes \" and \\ survive"}};
  const std::string path = dir.file("model.safetensors");
  save_safetensors(path, tensors, metadata);

  auto [arrays, meta] = load_safetensors(path);
  ASSERT_EQ(arrays.size(), tensors.size());
  for (const auto& [name, original] : tensors) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(arrays.count(name));
    const array& loaded = arrays.at(name);
    EXPECT_EQ(loaded.dtype(), original.dtype());
    EXPECT_EQ(std::vector<int>(loaded.shape().begin(), loaded.shape().end()),
              std::vector<int>(original.shape().begin(), original.shape().end()));
    // The loaded transposed array is row-major while the view's storage is not, so it is compared
    // element by element below instead.
    if (name != "transposed") {
      EXPECT_EQ(bytesOf(loaded), bytesOf(original));
    }
  }
  const int32_t* t = arrays.at("transposed").data<int32_t>();
  const int32_t* b = base.data<int32_t>();
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 2; ++j) EXPECT_EQ(t[i * 2 + j], b[j * 3 + i]);
  EXPECT_EQ(meta.size(), 2u);
  EXPECT_EQ(meta.at("format"), "mlx");
  EXPECT_EQ(meta.at("note"), "quotes \" and \\ survive");

  // Tensors keep the given order, the header is space-padded to 8 bytes.
  auto [info, infoMeta] = safetensors_info(path);
  ASSERT_EQ(info.size(), tensors.size());
  for (size_t i = 0; i < info.size(); ++i) EXPECT_EQ(info[i].name, tensors[i].first);
  EXPECT_EQ(info[0].offset % 8, 0u);
  // Each tensor starts where the previous one ends, with no gap between them.
  for (size_t i = 1; i < info.size(); ++i) EXPECT_EQ(info[i].offset, info[i - 1].offset + info[i - 1].nbytes);
}

TEST(Safetensors, MapFormIsDeterministic) {
  TempDir dir;
  std::unordered_map<std::string, array> tensors;
  // The map's iteration order is unspecified; each seed is the name's character code.
  for (const char* name : {"b", "a", "d", "c"}) tensors.emplace(name, patterned({2}, float32, unsigned(name[0])));
  save_safetensors(dir.file("x.safetensors"), tensors, {{"z", "1"}, {"y", "2"}});
  auto [info, meta] = safetensors_info(dir.file("x.safetensors"));
  ASSERT_EQ(info.size(), 4u);
  // Names come out sorted whatever order the map yields.
  EXPECT_EQ(info[0].name + info[1].name + info[2].name + info[3].name, "abcd");
  std::ifstream in(dir.file("x.safetensors"), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // The metadata was given with z first but must be written with y first.
  EXPECT_LT(bytes.find("\"y\""), bytes.find("\"z\""));
  EXPECT_EQ(meta.at("y"), "2");
}

TEST(Safetensors, ReadsHandAssembledFile) {
  TempDir dir;
  // I16 [3] at 0..6, then F32 [2, 2] at 6..22 (not 4-byte aligned: copied on
  // load), then F8_E4M3 [2] at 22..24, loaded as its raw bytes.
  std::string json =
      R"({"__metadata__":{"format":"pt"},"h":{"dtype":"I16","shape":[3],"data_offsets":[0,6]},)"
      R"("w":{"dtype":"F32","shape":[2,2],"data_offsets":[6,22]},)"
      R"("q":{"dtype":"F8_E4M3","shape":[2],"data_offsets":[22,24]}})";
  // Pads the JSON with spaces to a multiple of 8; the outer % 8 adds nothing when the size already
  // is one, and a size of 229 gets 3 spaces.
  json.append((8 - json.size() % 8) % 8, ' ');
  std::string data;
  // Values are appended in host byte order.
  for (int16_t v : {int16_t(-2), int16_t(7), int16_t(300)}) data.append(reinterpret_cast<char*>(&v), 2);
  for (float v : {1.5f, -2.25f, 0.0f, 1e30f}) data.append(reinterpret_cast<char*>(&v), 4);
  // Two raw bytes for the F8_E4M3 tensor, expected back unchanged as uint8.
  data += '\x38';
  data += '\xC0';
  const std::string path = dir.file("hand.safetensors");
  writeBytes(path, safetensorsBytes(json, data));

  auto [arrays, meta] = load_safetensors(path);
  EXPECT_EQ(meta.at("format"), "pt");
  const array& h = arrays.at("h");
  ASSERT_EQ(h.dtype(), int16);
  EXPECT_EQ(h.data<int16_t>()[0], -2);
  EXPECT_EQ(h.data<int16_t>()[2], 300);
  const array& w = arrays.at("w");
  ASSERT_EQ(w.dtype(), float32);
  ASSERT_EQ(w.shape(), Shape({2, 2}));
  // The data section starts at a multiple of 8 here (8-byte prefix plus padded header), so w sits
  // at a file offset of 8k + 6 and is not float-aligned in place. An aligned pointer shows the
  // values were moved.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(w.data<float>()) % alignof(float), 0u);
  const float want[] = {1.5f, -2.25f, 0.0f, 1e30f};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(w.data<float>()[i], want[i]);
  const array& q = arrays.at("q");
  ASSERT_EQ(q.dtype(), uint8);
  EXPECT_EQ(q.data<uint8_t>()[0], 0x38);
  EXPECT_EQ(q.data<uint8_t>()[1], 0xC0);
}

TEST(Safetensors, TensorsAliasOneMappingCountedOnce) {
  TempDir dir;
  const std::string path = dir.file("big.safetensors");
  // 1 << 18 float32 elements make 1 MiB per tensor.
  std::vector<std::pair<std::string, array>> tensors = {{"a", patterned({1 << 18}, float32, 1)},
                                                        {"b", patterned({1 << 18}, float32, 2)}};
  save_safetensors(path, tensors);
  const size_t before = get_active_memory();
  array kept;
  {
    auto [arrays, meta] = load_safetensors(path);
    const size_t during = get_active_memory();
    // Two 1 MiB tensors: the mapping (about 2 MiB) is counted once, nothing is copied.
    EXPECT_GE(during - before, size_t(2) << 20);
    // The 4096 bytes of slack leave room for the header and any rounding of the mapped size.
    EXPECT_LT(during - before, (size_t(2) << 20) + 4096);
    // Both arrays hold the same owner, so one load backs them both.
    EXPECT_EQ(arrays.at("a").data_shared_ptr()->owner, arrays.at("b").data_shared_ptr()->owner);
    // Copying b out of the scope keeps its data alive after the map is destroyed.
    kept = arrays.at("b");
  }
  // The mapping outlives the map while an array uses it.
  EXPECT_EQ(bytesOf(kept), bytesOf(tensors[1].second));
  kept = array();
  // Dropping the last array that uses the load returns active memory to its starting value.
  EXPECT_EQ(get_active_memory(), before);

  // Threads paging in and reading disjoint tensors of one load see the file's bytes.
  auto [arrays, meta] = load_safetensors(path);
  std::vector<unsigned char> seenA, seenB;
  std::thread ta([&] {
    page_in({arrays.at("a")});
    seenA = bytesOf(arrays.at("a"));
  });
  std::thread tb([&] {
    // This thread also pages in an array that is not backed by the file, mixing both kinds in one
    // call.
    page_in({arrays.at("b"), tensors[0].second});
    seenB = bytesOf(arrays.at("b"));
  });
  ta.join();
  tb.join();
  EXPECT_EQ(seenA, bytesOf(tensors[0].second));
  EXPECT_EQ(seenB, bytesOf(tensors[1].second));

  // A second load of the same file adds no memory, and a write into one
  // load's array (an op working in place) reaches neither the other load nor the file.
  const size_t once = get_active_memory();
  auto second = load_safetensors(path).first;
  EXPECT_EQ(get_active_memory(), once);
  // Flips the first byte of a's data in the second load only.
  second.at("a").data<unsigned char>()[0] ^= 0xff;
  EXPECT_EQ(bytesOf(arrays.at("a")), bytesOf(tensors[0].second));
  EXPECT_EQ(bytesOf(load_safetensors(path).first.at("a")), bytesOf(tensors[0].second));
}

TEST(Safetensors, SaveReplacesAtomically) {
  TempDir dir;
  const std::string path = dir.file("cache.safetensors");
  std::vector<std::pair<std::string, array>> first = {{"x", patterned({64}, uint8, 1)}};
  std::vector<std::pair<std::string, array>> second = {{"x", patterned({64}, uint8, 2)}};
  save_safetensors(path, first);
  auto [old, oldMeta] = load_safetensors(path);
  // Overwrites the file while old still holds its data.
  save_safetensors(path, second);
  // The earlier load keeps reading the replaced file's bytes; a new load sees the new ones.
  EXPECT_EQ(bytesOf(old.at("x")), bytesOf(first[0].second));
  EXPECT_EQ(bytesOf(load_safetensors(path).first.at("x")), bytesOf(second[0].second));
  // Only the final file may remain, so the save leaves no temporary file behind.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"cache.safetensors"});

  // A write that cannot happen leaves nothing behind and names the file.
  try {
    // The missing parent directory makes the write impossible; the error is std::runtime_error and
    // must name the path.
    save_safetensors(dir.file("missing/out.safetensors"), second);
    FAIL() << "expected an error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("missing/out.safetensors"), std::string::npos) << e.what();
  }
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"cache.safetensors"});
  std::vector<std::pair<std::string, array>> twice = {{"x", second[0].second}, {"x", second[0].second}};
  // A name given twice is refused even though both arrays are the same.
  EXPECT_THROW(save_safetensors(path, twice), std::invalid_argument);
}

TEST(Safetensors, CorruptHeadersFailNamingFileAndTensor) {
  // Each case gives bytes that must fail to load with std::invalid_argument, and the message must
  // hold both the file's path and the mentions text.
  struct Case {
    const char* label;
    std::string bytes;
    const char* mentions;  // besides the file name
  };
  // Eight zero bytes, the data of an F32 tensor of shape [2].
  const std::string f32x2(8, '\0');
  auto entry = [](const std::string& body) { return "{\"t\":{" + body + "}}"; };
  const std::string okEntry = R"("dtype":"F32","shape":[2],"data_offsets":[0,8])";
  std::string deep(10000, '[');
  // Worked numbers for the cases: a header length of 1000 passes a 10-byte file, and 200 << 20 is
  // a 200 MiB header length. (2^31 - 1)^3 * 8 elements of 8 bytes exceed 2^64. Shape [3] of F32
  // needs 12 bytes but its range holds 8, and u's range 4..8 lies inside t's 0..8.
  const Case cases[] = {
      {"short file", "abc", "fewer than the 8-byte"},
      {"length 0", le64(0) + f32x2, "length is 0"},
      {"length past the file", le64(1000) + "{}", "past the end"},
      {"length over the limit", le64(uint64_t(200) << 20) + "{}", "exceeds the limit"},
      {"bad JSON", safetensorsBytes("{\"t\": {", f32x2), "not valid JSON"},
      {"deeply nested", safetensorsBytes(deep, ""), "not valid JSON"},
      {"not an object", safetensorsBytes("[1, 2]", ""), "not a JSON object"},
      {"offsets past the data", safetensorsBytes(entry(R"("dtype":"F32","shape":[2],"data_offsets":[0,16])"), f32x2),
       "tensor 't'"},
      {"offsets reversed", safetensorsBytes(entry(R"("dtype":"F32","shape":[0],"data_offsets":[8,0])"), f32x2),
       "tensor 't'"},
      {"shape and size differ", safetensorsBytes(entry(R"("dtype":"F32","shape":[3],"data_offsets":[0,8])"), f32x2),
       "shape [3]"},
      {"shape product overflows",
       safetensorsBytes(entry(R"("dtype":"F64","shape":[2147483647,2147483647,2147483647,8],"data_offsets":[0,8])"),
                        f32x2),
       "more than 2^64"},
      {"negative dimension", safetensorsBytes(entry(R"("dtype":"F32","shape":[-2],"data_offsets":[0,8])"), f32x2),
       "tensor 't'"},
      {"unknown dtype", safetensorsBytes(entry(R"("dtype":"F128","shape":[2],"data_offsets":[0,8])"), f32x2),
       "F128"},
      {"no offsets", safetensorsBytes(entry(R"("dtype":"F32","shape":[2])"), f32x2), "data_offsets"},
      {"duplicate names", safetensorsBytes("{\"t\":{" + okEntry + "},\"t\":{" + okEntry + "}}", f32x2),
       "appears twice"},
      {"overlapping ranges",
       safetensorsBytes("{\"t\":{" + okEntry + R"(},"u":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})", f32x2),
       "overlaps"},
      {"metadata not strings", safetensorsBytes(R"({"__metadata__":{"n":3}})", ""), "metadata entry 'n'"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir.file(std::string(c.label) + ".safetensors");
    writeBytes(path, c.bytes);
    try {
      load_safetensors(path);
      ADD_FAILURE() << "loaded";
    } catch (const std::invalid_argument& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(path), std::string::npos) << what;
      EXPECT_NE(what.find(c.mentions), std::string::npos) << what;
    }
  }
  // A missing file raises std::runtime_error rather than std::invalid_argument, still naming the
  // file.
  try {
    load_safetensors(dir.file("absent.safetensors"));
    ADD_FAILURE() << "loaded";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("absent.safetensors"), std::string::npos);
  }
  // file("") yields the directory's own path with a trailing slash.
  EXPECT_THROW(load_safetensors(dir.file("")), std::runtime_error);  // a directory
}

TEST(Safetensors, MangledHeadersNeverCrash) {
  // Every single-byte change and every truncation of a valid file either
  // loads or fails with a clear error; none may crash or read out of bounds.
  TempDir dir;
  const std::string good = dir.file("good.safetensors");
  std::vector<std::pair<std::string, array>> tensors = {{"a", patterned({2, 3}, float16, 1)},
                                                        {"b", patterned({4}, int64, 2)}};
  save_safetensors(good, tensors, {{"k", "v"}});
  std::ifstream in(good, std::ios::binary);
  const std::string original((std::istreambuf_iterator<char>(in)), {});
  const std::string path = dir.file("mangled.safetensors");
  // Zero, quote, digit and brace bytes break strings, numbers and nesting in the JSON header.
  const char replacements[] = {'\0', '"', '9', '}'};
  size_t failures = 0;
  auto attempt = [&](const std::string& bytes) {
    writeBytes(path, bytes);
    try {
      auto loaded = load_safetensors(path);
      // Reading every byte of each loaded array makes any accepted range outside the file touch
      // memory during the test.
      for (const auto& [name, a] : loaded.first) bytesOf(a);
    } catch (const std::invalid_argument& e) {
      ++failures;
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
  };
  uint64_t headerSize = 0;
  // Decodes the little-endian header length from the first 8 bytes, shifting in the highest byte
  // first.
  for (int i = 7; i >= 0; --i) headerSize = (headerSize << 8) | uint8_t(original[size_t(i)]);
  // The mutations cover the prefix, the header and the first 16 data bytes.
  const size_t headerEnd = 8 + size_t(headerSize) + 16;
  for (size_t i = 0; i < std::min(original.size(), headerEnd); ++i)
    for (char c : replacements) {
      std::string bytes = original;
      bytes[i] = c;
      attempt(bytes);
    }
  // Truncations go in steps of 5 bytes, starting with the empty file.
  for (size_t n = 0; n < original.size(); n += 5) attempt(original.substr(0, n));
  // More than 100 refusals shows that the mutations actually reach the header checks.
  EXPECT_GT(failures, 100u);
}

// Builds a .npy file in this order: magic, version major.0, and the header length in 2 bytes for
// version 1 or 4 bytes otherwise. Then comes the dict, padded with spaces and ended by a newline
// so that prefix plus header fills a multiple of 64 bytes.
std::string npyBytes(const std::string& dict, const std::string& data, int major = 1) {
  std::string header = dict;
  const size_t prefix = major == 1 ? 10 : 12;
  // With version 1 and a 60-character dict, (10 + 60 + 1) % 64 = 7, so 57 spaces are added, giving
  // 10 + 118 = 128 bytes before the data.
  header.append((64 - (prefix + header.size() + 1) % 64) % 64, ' ');
  header += '\n';
  std::string out = "\x93NUMPY";
  out += char(major);
  out += '\0';
  // prefix - 8 gives 2 or 4 length bytes, lowest first.
  for (size_t i = 0; i < prefix - 8; ++i) out += char((header.size() >> (8 * i)) & 0xff);
  return out + header + data;
}

// Concatenates the host-order bytes of each value.
template <class T>
std::string raw(std::initializer_list<T> values) {
  std::string s;
  for (T v : values) s.append(reinterpret_cast<const char*>(&v), sizeof(T));
  return s;
}

TEST(Npy, LoadsHandWrittenFiles) {
  TempDir dir;
  struct Case {
    const char* label;
    std::string bytes;
    Dtype dtype;
    Shape shape;
    std::string elements;  // C-order bytes expected
  };
  // The Fortran case stores [[1, 2, 3], [4, 5, 6]] column by column as 1, 4, 2, 5, 3, 6 and
  // expects C order back. The f2 case uses version 2 with a double-quoted dict and no trailing
  // comma.
  const Case cases[] = {
      {"f4", npyBytes("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }", raw({1.f, 2.f, 3.f, 4.f, 5.f, 6.f})),
       float32, {2, 3}, raw({1.f, 2.f, 3.f, 4.f, 5.f, 6.f})},
      {"u1", npyBytes("{'descr': '|u1', 'fortran_order': False, 'shape': (4,), }", std::string("\x01\x02\xff\x00", 4)),
       uint8, {4}, std::string("\x01\x02\xff\x00", 4)},
      {"i8 scalar", npyBytes("{'descr': '<i8', 'fortran_order': False, 'shape': (), }", raw({int64_t(-5)})), int64, {},
       raw({int64_t(-5)})},
      {"b1", npyBytes("{'descr': '|b1', 'fortran_order': False, 'shape': (2, 2), }", std::string("\x01\x00\x00\x01", 4)),
       bool_, {2, 2}, std::string("\x01\x00\x00\x01", 4)},
      {"f2 v2", npyBytes("{\"descr\": \"<f2\", \"fortran_order\": False, \"shape\": (2,)}", raw({uint16_t(0x3c00), uint16_t(0xc000)}), 2),
       float16, {2}, raw({uint16_t(0x3c00), uint16_t(0xc000)})},
      {"c8", npyBytes("{'descr': '<c8', 'fortran_order': False, 'shape': (1,), }", raw({1.f, -1.f})), complex64, {1},
       raw({1.f, -1.f})},
      {"fortran i4", npyBytes("{'descr': '<i4', 'fortran_order': True, 'shape': (2, 3), }", raw({1, 4, 2, 5, 3, 6})), int32,
       {2, 3}, raw({1, 2, 3, 4, 5, 6})},
      {"empty", npyBytes("{'descr': '<f8', 'fortran_order': False, 'shape': (0, 3), }", ""), float64, {0, 3}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir.file(std::string(c.label) + ".npy");
    writeBytes(path, c.bytes);
    array a = load(path);
    EXPECT_EQ(a.dtype(), c.dtype);
    EXPECT_EQ(a.shape(), c.shape);
    std::string got;
    // Read in row-major order through the strides (Fortran files load as views).
    const size_t item = a.itemsize();
    // Turns flat index i into per-axis positions, last axis first, and sums position times stride.
    // For a column-major [2, 3] view with element strides (1, 2) and i = 4, axis 1 gives 1 * 2 and
    // axis 0 gives 1 * 1. The offset is 3, which holds the stored 5 at row 1, column 1.
    for (size_t i = 0; i < a.size(); ++i) {
      int64_t offset = 0;
      size_t rest = i;
      for (int d = a.ndim() - 1; d >= 0; --d) {
        offset += int64_t(rest % size_t(a.shape(d))) * a.strides(d);
        rest /= size_t(a.shape(d));
      }
      // Strides count elements, so the offset is scaled by the item size to reach bytes.
      got.append(a.data<char>() + offset * int64_t(item), item);
    }
    EXPECT_EQ(got, c.elements);
  }
}

TEST(Npy, RefusesBadFilesAndRoundTrips) {
  TempDir dir;
  // Cases in order: the magic lacks its leading byte, and '>f4' is big-endian. Shape (4,) has one
  // float of data, and three dims of 2^31 - 1 eight-byte elements overflow. Then come a field list
  // instead of a type string, a missing fortran_order key, and a header length of 255 in a 14-byte
  // file.
  const std::pair<const char*, std::string> bad[] = {
      {"magic", "NUMPY\x01\x00\x10\x00{}"},
      {"big-endian", npyBytes("{'descr': '>f4', 'fortran_order': False, 'shape': (1,), }", raw({1.f}))},
      {"truncated data", npyBytes("{'descr': '<f4', 'fortran_order': False, 'shape': (4,), }", raw({1.f}))},
      {"huge shape", npyBytes("{'descr': '<f8', 'fortran_order': False, 'shape': (2147483647, 2147483647, 2147483647), }", "")},
      {"structured", npyBytes("{'descr': [('a', '<f4')], 'fortran_order': False, 'shape': (1,), }", raw({1.f}))},
      {"missing key", npyBytes("{'descr': '<f4', 'shape': (1,), }", raw({1.f}))},
      {"header past the file", std::string("\x93NUMPY\x01\x00\xff\x00{'de", 14)},
  };
  for (const auto& [label, bytes] : bad) {
    SCOPED_TRACE(label);
    const std::string path = dir.file(std::string(label) + ".npy");
    writeBytes(path, bytes);
    try {
      load(path);
      ADD_FAILURE() << "loaded";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
  }
  // Each dtype must be saved and reloaded bit for bit.
  for (Dtype t : {bool_, uint16, int32, float16, float64, complex64}) {
    SCOPED_TRACE(dtype_to_string(t));
    array a = patterned({3, 2}, t, 5);
    save(dir.file("rt.npy"), a);
    array b = load(dir.file("rt.npy"));
    EXPECT_EQ(b.dtype(), t);
    EXPECT_EQ(b.shape(), a.shape());
    EXPECT_EQ(bytesOf(b), bytesOf(a));
  }
  // bfloat16 cannot be saved as .npy and is refused.
  EXPECT_THROW(save(dir.file("bf.npy"), patterned({2}, bfloat16, 1)), std::invalid_argument);
}

}  // namespace
