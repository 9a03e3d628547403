/*
 * Loads and saves arrays in the safetensors and .npy formats. Loading maps the whole file
 * copy-on-write through MappedFile, parses its header, and returns arrays that point into the
 * mapping and keep it alive through a shared pointer; only misaligned tensors are copied out.
 * MappedFileAccounting counts each mapped file's bytes once per device and inode, however many
 * loads share it. Saving serialises a header, streams the elements through writeElements into an
 * AtomicFileWriter, and must end in commit(), or the temporary file is deleted. page_in faults
 * mapped pages in ahead of use.
 */
#include "Platform/Array/io.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "Platform/Array/Detail/NpyHeader.h"
#include "Platform/Array/Detail/SafetensorsHeader.h"

namespace mx {

namespace {

// Builds "[op] action 'file': " followed by the strerror text for `error`; callers pass a saved
// errno because close() may overwrite it.
std::string systemError(const char* op, std::string_view action, const std::string& file, int error) {
  std::string message = "[";
  message += op;
  message += "] ";
  message.append(action);
  message += " '";
  message += file;
  message += "': ";
  message += std::strerror(error);
  return message;
}

// Active-memory accounting of mapped files, once per file: loads of one file
// share its page-cache pages, so a second mapping adds no memory.
class MappedFileAccounting {
 public:
  // Keyed by device and inode, so two paths to one file share an entry. Bytes only grow to the
  // largest size seen: mapping 100 bytes, then 150 after the file grew, adds 100 and then 50.
  static void acquire(dev_t device, ino_t inode, uint64_t size) {
    std::lock_guard lock(mutex());
    Entry& entry = entries()[{device, inode}];
    ++entry.mappings;
    if (size > entry.bytes) {
      allocator::add_external_memory(size_t(size - entry.bytes));
      entry.bytes = size;
    }
  }
  // An unknown key is ignored. The recorded bytes are removed once, when the last mapping goes.
  static void release(dev_t device, ino_t inode) {
    std::lock_guard lock(mutex());
    auto it = entries().find({device, inode});
    if (it == entries().end()) return;
    if (--it->second.mappings == 0) {
      allocator::remove_external_memory(size_t(it->second.bytes));
      entries().erase(it);
    }
  }

 private:
  struct Entry {
    size_t mappings = 0;
    uint64_t bytes = 0;
  };
  // Function-local statics are built on first use, so accounting works even from other static
  // initialisers.
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::map<std::pair<dev_t, ino_t>, Entry>& entries() {
    static std::map<std::pair<dev_t, ino_t>, Entry> e;
    return e;
  }
};

// A whole file mapped private and copy-on-write: arrays may be handed to ops
// that write in place, and such writes never reach the file or another load
// of it. MAP_NORESERVE keeps a large checkpoint from being charged against
// the commit limit.
class MappedFile {
 public:
  // The descriptor is closed on every path, since the mapping stays valid without it. A
  // zero-length file gets no mapping and no accounting, which leaves data_ null. PROT_WRITE on a
  // read-only descriptor is allowed because the mapping is private.
  static std::shared_ptr<MappedFile> open(const std::string& path, const char* op) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(systemError(op, "Cannot open", path, errno));
    struct stat st{};
    if (fstat(fd, &st) != 0) {
      int error = errno;
      ::close(fd);
      throw std::runtime_error(systemError(op, "Cannot read", path, error));
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      throw std::runtime_error(std::string("[") + op + "] '" + path + "' is not a regular file");
    }
    // The constructor is private, so make_shared cannot reach it.
    auto file = std::shared_ptr<MappedFile>(new MappedFile());
    file->size_ = uint64_t(st.st_size);
    if (file->size_ > 0) {
      void* p = mmap(nullptr, file->size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_NORESERVE, fd, 0);
      if (p == MAP_FAILED) {
        int error = errno;
        ::close(fd);
        throw std::runtime_error(systemError(op, "Cannot map", path, error));
      }
      file->data_ = static_cast<unsigned char*>(p);
      file->device_ = st.st_dev;
      file->inode_ = st.st_ino;
      // Accounting starts only after mmap succeeds, matching the destructor, which releases only
      // when data_ is set.
      MappedFileAccounting::acquire(st.st_dev, st.st_ino, file->size_);
    }
    ::close(fd);
    return file;
  }

  ~MappedFile() {
    if (data_) {
      munmap(data_, size_);
      MappedFileAccounting::release(device_, inode_);
    }
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  unsigned char* data() const { return data_; }
  uint64_t size() const { return size_; }

 private:
  MappedFile() = default;
  unsigned char* data_ = nullptr;
  uint64_t size_ = 0;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

struct DtypeName {
  std::string_view name;
  Dtype dtype;
};

// The two 8-bit float formats have no array type: they load as their raw bytes.
constexpr DtypeName kSafetensorsTypes[] = {
    {"BOOL", bool_},   {"U8", uint8},     {"I8", int8},           {"U16", uint16},
    {"I16", int16},    {"U32", uint32},   {"I32", int32},         {"U64", uint64},
    {"I64", int64},    {"F16", float16},  {"BF16", bfloat16},     {"F32", float32},
    {"F64", float64},  {"C64", complex64}, {"F8_E4M3", uint8},    {"F8_E5M2", uint8},
};

Dtype safetensorsDtype(std::string_view name) {
  // The first entry with a matching name wins.
  for (const auto& entry : kSafetensorsTypes)
    if (entry.name == name) return entry.dtype;
  // The header parser has already refused unknown names.
  throw std::invalid_argument("[load_safetensors] Unknown dtype " + std::string(name));
}

// Reverse lookup returns the first name for a dtype, so uint8 saves as "U8", never as an 8-bit
// float name; a dtype missing from the table gives an empty view.
std::string_view safetensorsName(Dtype dtype) {
  for (const auto& entry : kSafetensorsTypes)
    if (entry.dtype == dtype) return entry.name;
  return {};
}

Shape toShape(const std::vector<int64_t>& dims) {
  Shape shape;
  shape.reserve(dims.size());
  // Each dimension is narrowed from int64 to ShapeElem.
  for (int64_t d : dims) shape.push_back(ShapeElem(d));
  return shape;
}

// An array over `bytes` of the mapping; copied only when the bytes are not
// aligned to the element size, which typed kernels require.
array mappedArray(const std::shared_ptr<MappedFile>& file, uint64_t offset, const Shape& shape,
                  Dtype dtype, uint64_t bytes) {
  unsigned char* p = file->data() + offset;
  // Zero bytes return an empty array before the pointer is used.
  if (bytes == 0) return array::empty(shape, dtype);
  // For example a float32 tensor at an address ending in 6 gives 6 % 4 = 2, so it is copied into a
  // fresh array.
  if (reinterpret_cast<uintptr_t>(p) % dtype.size() != 0) {
    array out = array::empty(shape, dtype);
    std::memcpy(out.data<unsigned char>(), p, bytes);
    return out;
  }
  // The array holds the MappedFile as its owner, so the mapping outlives every array loaded from
  // it.
  return array(static_cast<void*>(p), shape, dtype, std::shared_ptr<const void>(file));
}

// Writes to a temporary file beside the target and renames it into place.
class AtomicFileWriter {
 public:
  // The directory is "." for "a.bin", "/" for "/a.bin" and "d" for "d/a.bin"; a path ending in '/'
  // has an empty base and is refused. The temporary file sits in the target's directory so the
  // rename stays within one filesystem.
  AtomicFileWriter(const std::string& path, const char* op) : path_(path), op_(op) {
    size_t slash = path.rfind('/');
    dir_ = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty()) throw std::runtime_error(std::string("[") + op + "] '" + path + "' names no file");
    // Shared by all writers in the process, so concurrent saves get distinct names; O_EXCL retries
    // with the next counter only on EEXIST, up to 100 times, and any other error stops at once.
    static std::atomic<uint64_t> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
      temp_ = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "." + base +
              ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter.fetch_add(1));
      fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ >= 0 || errno != EEXIST) break;
    }
    if (fd_ < 0) throw std::runtime_error(systemError(op, "Cannot create a file beside", path, errno));
  }

  ~AtomicFileWriter() {
    if (fd_ >= 0) ::close(fd_);
    // Unless commit succeeded, the temporary file is removed, so an exception before commit leaves
    // the target untouched.
    if (!committed_) ::unlink(temp_.c_str());
  }

  void write(const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      // At most 1 GiB per call; a short write advances by what was written, and EINTR retries.
      ssize_t n = ::write(fd_, p, std::min<size_t>(size, size_t(1) << 30));
      if (n < 0) {
        if (errno == EINTR) continue;
        fail("Cannot write", errno);
      }
      p += n;
      size -= size_t(n);
    }
  }

  void commit() {
    // Order matters: flush the data, close, then rename, so the target never names a partly
    // written file.
    if (fsync(fd_) != 0) fail("Cannot flush", errno);
    int fd = fd_;
    // Cleared before close so the destructor never closes the descriptor twice, even if close
    // fails.
    fd_ = -1;
    if (::close(fd) != 0) fail("Cannot write", errno);
    if (::rename(temp_.c_str(), path_.c_str()) != 0) fail("Cannot replace", errno);
    // Set only after the rename; any earlier failure leaves committed_ false and the destructor
    // unlinks the temporary file.
    committed_ = true;
    // Make the rename itself durable.
    int dirFd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
      // A failure to flush the directory is ignored; the file is already in place.
      fsync(dirFd);
      ::close(dirFd);
    }
  }

 private:
  [[noreturn]] void fail(std::string_view action, int error) {
    throw std::runtime_error(systemError(op_, action, path_, error));
  }

  std::string path_;
  std::string dir_;
  std::string temp_;
  const char* op_;
  int fd_ = -1;
  bool committed_ = false;
};

// Writes the elements of `a` in row-major order; strided arrays go through a
// bounded staging buffer, never a whole copy.
void writeElements(AtomicFileWriter& out, const array& a) {
  // Nothing is written for an empty array.
  if (a.size() == 0) return;
  // A scalar or row-contiguous array is one block.
  if (a.flags().row_contiguous || a.ndim() == 0) {
    out.write(a.data<char>(), a.nbytes());
    return;
  }
  const size_t item = a.itemsize();
  const int ndim = a.ndim();
  const auto& shape = a.shape();
  const auto& strides = a.strides();
  // Rows run along the last axis; strides are in elements and scaled by the item size when a
  // pointer is formed.
  const size_t inner = size_t(shape[ndim - 1]);
  const int64_t innerStride = strides[ndim - 1];
  const char* base = a.data<char>();

  // At least one full row, so a row always fits after a flush.
  std::vector<char> staging(std::max<size_t>(size_t(1) << 20, inner * item));
  size_t used = 0;
  std::vector<int64_t> index(size_t(ndim), 0);
  // For shape [2, 3] with strides [1, 2] (a transpose): inner 3, inner stride 2, two rows; row 0
  // reads elements 0, 2, 4 and row 1 starts at index 1 and reads 1, 3, 5.
  const size_t rows = a.size() / inner;
  for (size_t row = 0; row < rows; ++row) {
    int64_t offset = 0;
    for (int d = 0; d + 1 < ndim; ++d) offset += index[size_t(d)] * strides[d];
    // Flush before a row would overflow the buffer.
    if (used + inner * item > staging.size()) {
      out.write(staging.data(), used);
      used = 0;
    }
    const char* src = base + offset * int64_t(item);
    if (innerStride == 1) {
      std::memcpy(staging.data() + used, src, inner * item);
    } else {
      for (size_t i = 0; i < inner; ++i)
        std::memcpy(staging.data() + used + i * item, src + int64_t(i) * innerStride * int64_t(item), item);
    }
    used += inner * item;
    // Odometer step over the outer axes, the last outer axis changing fastest.
    for (int d = ndim - 2; d >= 0; --d) {
      if (++index[size_t(d)] < shape[d]) break;
      index[size_t(d)] = 0;
    }
  }
  // Writes what remains of the final rows.
  out.write(staging.data(), used);
}

}  // namespace

SafetensorsLoad load_safetensors(const std::string& file, StreamOrDevice) {
  auto mapped = MappedFile::open(file, "load_safetensors");
  auto header = detail::parseSafetensorsHeader(mapped->data(), mapped->size(), file);
  SafetensorsLoad result;
  result.first.reserve(header.tensors.size());
  for (const auto& entry : header.tensors) {
    Dtype dtype = safetensorsDtype(entry.dtype);
    // Tensor bytes start after the header, at dataOffset + begin; emplace keeps the first array
    // under a repeated name.
    result.first.emplace(entry.name, mappedArray(mapped, header.dataOffset + entry.begin,
                                                 toShape(entry.shape), dtype, entry.end - entry.begin));
  }
  for (auto& [key, value] : header.metadata) result.second[key] = std::move(value);
  return result;
}

std::pair<std::vector<SafetensorsTensorInfo>, std::unordered_map<std::string, std::string>>
safetensors_info(const std::string& file) {
  // Maps the file only to read the header; the header is discarded afterwards, so its names and
  // types are moved out. Errors are reported under "load_safetensors".
  auto mapped = MappedFile::open(file, "load_safetensors");
  auto header = detail::parseSafetensorsHeader(mapped->data(), mapped->size(), file);
  std::pair<std::vector<SafetensorsTensorInfo>, std::unordered_map<std::string, std::string>> info;
  info.first.reserve(header.tensors.size());
  for (auto& entry : header.tensors)
    info.first.push_back({std::move(entry.name), std::move(entry.dtype), toShape(entry.shape),
                          header.dataOffset + entry.begin, entry.end - entry.begin});
  for (auto& [key, value] : header.metadata) info.second[key] = std::move(value);
  return info;
}

void save_safetensors(const std::string& file, const std::vector<std::pair<std::string, array>>& arrays,
                      const std::vector<std::pair<std::string, std::string>>& metadata, StreamOrDevice) {
  std::vector<detail::SafetensorsEntry> entries;
  entries.reserve(arrays.size());
  uint64_t offset = 0;
  // Offsets are laid out back to back in the given order: float32 [2, 3] then int8 [5] take [0,
  // 24) and [24, 29). The data is later written in the same order.
  for (const auto& [name, a] : arrays) {
    // The name is the safetensors header key for metadata.
    if (name == "__metadata__")
      throw std::invalid_argument("[save_safetensors] '__metadata__' cannot name a tensor");
    if (!a.valid())
      throw std::invalid_argument("[save_safetensors] Tensor '" + name + "' is an empty array handle");
    detail::SafetensorsEntry entry;
    entry.name = name;
    entry.dtype = std::string(safetensorsName(a.dtype()));
    entry.shape.assign(a.shape().begin(), a.shape().end());
    entry.begin = offset;
    offset += a.nbytes();
    entry.end = offset;
    entries.push_back(std::move(entry));
  }
  {
    // The views point into `entries`, which no longer grows, so they stay valid while duplicates
    // are found by sorting.
    std::vector<std::string_view> names;
    names.reserve(entries.size());
    for (const auto& e : entries) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    auto dup = std::adjacent_find(names.begin(), names.end());
    if (dup != names.end())
      throw std::invalid_argument("[save_safetensors] Tensor '" + std::string(*dup) + "' is given twice");
  }
  const std::string header = detail::serializeSafetensorsHeader(entries, metadata);
  // Created only after every check and the header succeed, so invalid input leaves no temporary
  // file.
  AtomicFileWriter out(file, "save_safetensors");
  out.write(header.data(), header.size());
  for (const auto& item : arrays) writeElements(out, item.second);
  out.commit();
}

void save_safetensors(const std::string& file, const std::unordered_map<std::string, array>& arrays,
                      const std::unordered_map<std::string, std::string>& metadata, StreamOrDevice s) {
  // Sorting keys and metadata makes the file contents independent of hash-map order.
  std::vector<std::pair<std::string, array>> ordered(arrays.begin(), arrays.end());
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string, std::string>> meta(metadata.begin(), metadata.end());
  std::sort(meta.begin(), meta.end());
  save_safetensors(file, ordered, meta, s);
}

void page_in(const std::vector<array>& arrays) {
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  for (const auto& a : arrays) {
    if (!a.valid() || a.size() == 0) continue;
    const auto& data = a.data_shared_ptr();
    // Only arrays whose data has an owner, such as a mapping, are touched.
    if (!data || !data->owner) continue;  // heap memory is resident already
    uintptr_t begin = reinterpret_cast<uintptr_t>(a.data<unsigned char>());
    uintptr_t end = begin + a.nbytes();
    // A strided view may reach beyond its own nbytes, so the whole underlying buffer is taken.
    if (!a.flags().row_contiguous) {
      begin = reinterpret_cast<uintptr_t>(a.buffer_ptr());
      end = begin + a.buffer_size();
    }
    // Rounds down to a page: with 4096-byte pages, 0x10010 becomes 0x10000.
    begin &= ~(page - 1);
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_WILLNEED);
    unsigned char sink = 0;
    // The hint alone may not fault pages in, so one byte per page is read through a volatile
    // pointer; the empty asm keeps `sink` from being optimised away.
    for (uintptr_t p = begin; p < end; p += page) sink ^= *reinterpret_cast<volatile const unsigned char*>(p);
    asm volatile("" : : "r"(sink));
  }
}

namespace {

// The item size picks the width; any unmatched size falls to the widest type of its kind, and 'c'
// always gives complex64. An unknown kind gives nullopt.
std::optional<Dtype> npyDtype(char kind, size_t size) {
  switch (kind) {
    case 'b': return bool_;
    case 'u': return size == 1 ? uint8 : size == 2 ? uint16 : size == 4 ? uint32 : uint64;
    case 'i': return size == 1 ? int8 : size == 2 ? int16 : size == 4 ? int32 : int64;
    case 'f': return size == 2 ? float16 : size == 4 ? float32 : float64;
    case 'c': return complex64;
    default: return std::nullopt;
  }
}

// '<' marks little-endian and '|' one-byte types; an empty string means no .npy type, which save
// refuses.
std::string npyDescr(Dtype dtype) {
  switch (dtype) {
    case Dtype::Val::bool_: return "|b1";
    case Dtype::Val::uint8: return "|u1";
    case Dtype::Val::int8: return "|i1";
    case Dtype::Val::uint16: return "<u2";
    case Dtype::Val::uint32: return "<u4";
    case Dtype::Val::uint64: return "<u8";
    case Dtype::Val::int16: return "<i2";
    case Dtype::Val::int32: return "<i4";
    case Dtype::Val::int64: return "<i8";
    case Dtype::Val::float16: return "<f2";
    case Dtype::Val::float32: return "<f4";
    case Dtype::Val::float64: return "<f8";
    case Dtype::Val::complex64: return "<c8";
    default: return {};
  }
}

}  // namespace

array load(const std::string& file, StreamOrDevice) {
  auto mapped = MappedFile::open(file, "load");
  auto header = detail::parseNpyHeader(mapped->data(), mapped->size(), file);
  Dtype dtype = *npyDtype(header.kind, header.itemSize);
  if (!header.fortranOrder)
    return mappedArray(mapped, header.dataOffset, toShape(header.shape), dtype, header.dataBytes);
  // Fortran order: the bytes are the C-order array of the reversed shape;
  // present them through column-major strides.
  Shape shape = toShape(header.shape);
  Shape reversed(shape.rbegin(), shape.rend());
  array flat = mappedArray(mapped, header.dataOffset, reversed, dtype, header.dataBytes);
  Strides strides(size_t(shape.size()), 1);
  for (size_t d = 1; d < shape.size(); ++d) strides[d] = strides[d - 1] * shape[d - 1];
  return array::view(flat, shape, strides, 0);
}

void save(const std::string& file, const array& a) {
  if (!a.valid()) throw std::invalid_argument("[save] The array is an empty handle");
  std::string descr = npyDescr(a.dtype());
  if (descr.empty())
    throw std::invalid_argument("[save] " + std::string(dtype_to_string(a.dtype())) +
                                " has no .npy element type");
  std::vector<int64_t> shape(a.shape().begin(), a.shape().end());
  const std::string header = detail::serializeNpyHeader(descr, shape);
  // Opened only after the header is built, so a failing dtype or shape leaves no temporary file.
  AtomicFileWriter out(file, "save");
  out.write(header.data(), header.size());
  writeElements(out, a);
  out.commit();
}

}  // namespace mx
