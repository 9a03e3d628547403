/*
 * Implements byte-pair encoding from a vocabulary and a merge list in the tokenizer data. The
 * constructor gives every vocabulary text, added token, merge operand and merge result a symbol
 * number, and maps symbols to ids and back. It records each merge as (left, right) -> (rank,
 * result) and precomputes lookups for one-byte ASCII, two-byte UTF-8, and the "<0xHH>" byte
 * tokens. merge splits a word into scalars and keeps applying the lowest-ranked available merge
 * using a heap over a linked list of pieces. tokenize and appendIds turn the pieces into strings
 * or ids, falling back to byte tokens or the unknown id. appendIds caches short words in a
 * sharded, bounded cache shared by threads.
 */
#include "Sources/Tokenizers/BPETokenizer.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <mutex>

#include "Platform/JSON/Value.h"
#include "Sources/Tokenizers/Config.h"
#include "Sources/Tokenizers/TokenizerError.h"

namespace tokenizers {

namespace {

// Built once on first use. Entry b is "<0x" followed by two upper-case hex digits and ">".
const std::array<std::string, 256>& hexaEncoderTable() {
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> t;
    char buffer[8];
    for (int b = 0; b < 256; ++b) {
      std::snprintf(buffer, sizeof buffer, "<0x%02X>", b);
      t[b] = buffer;
    }
    return t;
  }();
  return table;
}

// Bytes of the UTF-8 sequence starting with `lead`; ill-formed leads count as one.
inline std::uint32_t scalarLength(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  // 0xF0 and above means four bytes, 0xE0 three, 0xC0 two; ASCII and stray continuation bytes mean
  // one. Truncated or malformed sequences fall back to 1, so every byte is eventually consumed.
  std::uint32_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (i + n > s.size()) return 1;
  for (std::uint32_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  return n;
}

// Splits at every single space: "a b" gives ["a", "b"], and "a  b" gives ["a", "", "b"]. Only the
// first two parts are used.
void splitMerge(std::string_view text, std::vector<std::string_view>& parts) {
  parts.clear();
  std::size_t start = 0;
  for (;;) {
    auto space = text.find(' ', start);
    if (space == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return;
    }
    parts.push_back(text.substr(start, space - start));
    start = space + 1;
  }
}

struct Candidate {
  // Lower rank merges first; at equal rank, the leftmost pair wins.
  std::uint32_t rank, left;
  // std heap is a max-heap: "greater" puts the smallest (rank, left) on top.
  bool operator<(const Candidate& o) const { return rank != o.rank ? rank > o.rank : left > o.left; }
};

}  // namespace

// Word -> ids of merged words, in shards each under its own lock; a full
// shard starts over, which bounds the memory.
class BPETokenizer::WordCache {
 public:
  // At most 16 × 8192 cached words. appendIds never caches words longer than 48 bytes.
  static constexpr std::size_t shards = 16, perShard = 8192, maxWordBytes = 48;

  bool find(std::string_view word, std::size_t hash, std::vector<TokenId>& out) {
    // The shard comes from the hash the caller supplies, so find and insert must be given the same
    // hash for the same word.
    Shard& s = shards_[hash % shards];
    std::lock_guard lock(s.mutex);
    auto it = s.map.find(word);
    if (it == s.map.end()) return false;
    // Cached ids are appended to out, not written over it.
    out.insert(out.end(), it->second.begin(), it->second.end());
    return true;
  }
  void insert(std::string_view word, std::size_t hash, const TokenId* ids, std::size_t n) {
    Shard& s = shards_[hash % shards];
    std::lock_guard lock(s.mutex);
    // A full shard is emptied completely before the new word goes in. emplace leaves an existing
    // entry for the word unchanged.
    if (s.map.size() >= perShard) s.map.clear();
    s.map.emplace(std::string(word), std::vector<TokenId>(ids, ids + n));
  }

 private:
  struct Shard {
    std::mutex mutex;
    detail::StringMap<std::vector<TokenId>> map;
  };
  std::array<Shard, shards> shards_;
};

// Open addressing over symbol numbers; the texts are views into the parsed
// file, or into `owned` for texts no file holds (merge results, added tokens).
class BPETokenizer::SymbolTable {
 public:
  explicit SymbolTable(std::size_t expected) {
    // Capacity is a power of two, at least 1024 and at least twice `expected`, so mask() works and
    // the table is at most half full. For example, 3000 expected gives 8192 slots.
    std::size_t capacity = 1024;
    while (capacity < expected * 2) capacity <<= 1;
    slots_.assign(capacity, Slot{0, 0});
    texts.reserve(expected);
  }
  std::uint32_t find(std::string_view text) const {
    const std::size_t h = hash(text);
    // The 32-bit tag is compared before the string, so most non-matching slots skip the string
    // comparison.
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    // Linear probing ends because the load is kept at or below half, so an empty slot always
    // exists.
    for (std::size_t i = h & mask();; i = (i + 1) & mask()) {
      const Slot& s = slots_[i];
      if (s.symbol == 0) return noSymbol;
      if (s.tag == tag && texts[s.symbol - 1] == text) return s.symbol - 1;
    }
  }
  // The symbol of `text`, added when new; a new text must outlive the table
  // unless `copy` is set.
  std::uint32_t insert(std::string_view text, bool copy) {
    // The table grows before a new entry could push the load past half.
    if ((texts.size() + 1) * 2 > slots_.size()) grow();
    const std::size_t h = hash(text);
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    std::size_t i = h & mask();
    for (;; i = (i + 1) & mask()) {
      const Slot& s = slots_[i];
      if (s.symbol == 0) break;
      if (s.tag == tag && texts[s.symbol - 1] == text) return s.symbol - 1;
    }
    // A copied text lives in owned_, a deque, so views of earlier copies stay valid as more are
    // added.
    if (copy) text = owned_.emplace_back(text);
    texts.push_back(text);
    // The slot stores symbol + 1 so that 0 can mean empty.
    slots_[i] = {static_cast<std::uint32_t>(texts.size()), tag};
    return static_cast<std::uint32_t>(texts.size() - 1);
  }

  // Holds the parsed tokenizer data so that uncopied views of vocabulary keys stay valid.
  platform::json::Value document;  // keeps the file's texts alive
  std::vector<std::string_view> texts;

 private:
  static std::size_t hash(std::string_view s) { return std::hash<std::string_view>{}(s); }
  std::size_t mask() const { return slots_.size() - 1; }
  struct Slot {
    std::uint32_t symbol;  // symbol + 1; 0 for an empty slot
    std::uint32_t tag;     // high hash bits
  };
  void grow() {
    // Doubles the slot count and reinserts every text; symbol numbers do not change.
    slots_.assign(slots_.size() * 2, Slot{0, 0});
    for (std::uint32_t s = 0; s < texts.size(); ++s) {
      const std::size_t h = hash(texts[s]);
      std::size_t i = h & mask();
      while (slots_[i].symbol != 0) i = (i + 1) & mask();
      slots_[i] = {s + 1, static_cast<std::uint32_t>(h >> 32)};
    }
  }
  std::vector<Slot> slots_;
  std::deque<std::string> owned_;
};

// Open addressing keyed by (left << 32 | right); the all-ones key marks an empty slot.
class BPETokenizer::MergeTable {
 public:
  explicit MergeTable(std::size_t expected) {
    std::size_t capacity = 1024;
    while (capacity < expected * 2) capacity <<= 1;
    slots_.assign(capacity, Slot{empty, {}});
  }
  const Merge* find(std::uint64_t key) const {
    for (std::size_t i = index(key);; i = (i + 1) & (slots_.size() - 1)) {
      const Slot& s = slots_[i];
      // The key is compared before the empty marker, so probing stops at the first match or the
      // first empty slot.
      if (s.key == key) return &s.merge;
      if (s.key == empty) return nullptr;
    }
  }
  void assign(std::uint64_t key, Merge merge) {
    // Uses the same half-load rule as SymbolTable.
    if ((size_ + 1) * 2 > slots_.size()) grow();
    for (std::size_t i = index(key);; i = (i + 1) & (slots_.size() - 1)) {
      Slot& s = slots_[i];
      if (s.key == key) {
        // A repeated pair overwrites the earlier entry: a later duplicate merge line replaces that
        // pair's rank and result.
        s.merge = merge;
        return;
      }
      if (s.key == empty) {
        s = {key, merge};
        ++size_;
        return;
      }
    }
  }

 private:
  static constexpr std::uint64_t empty = ~std::uint64_t{0};
  struct Slot {
    std::uint64_t key;
    Merge merge;
  };
  std::size_t index(std::uint64_t key) const {
    // Scrambles the key by multiplication and keeps the bits above the low 20, masked to the table
    // size.
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 20) & (slots_.size() - 1);
  }
  void grow() {
    // Swaps in a doubled, empty table and reinserts the old entries. size_ restarts at 0 because
    // assign recounts.
    std::vector<Slot> old(slots_.size() * 2, Slot{empty, {}});
    old.swap(slots_);
    size_ = 0;
    for (const Slot& s : old)
      if (s.key != empty) assign(s.key, s.merge);
  }
  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

BPETokenizer::~BPETokenizer() = default;

std::uint32_t BPETokenizer::symbolOf(std::string_view text) const {
  // `text` must be non-empty, since its first byte is read unconditionally.
  const auto b0 = static_cast<unsigned char>(text[0]);
  // For a two-byte sequence, the decoded code point minus 0x80 is the index. For example, bytes C3
  // A9 give (0x03 << 6 | 0x29) = 0xE9, so the index is 0x69.
  if (text.size() == 1 && b0 < 0x80) return asciiSymbols_[b0];
  if (text.size() == 2 && b0 >= 0xC2 && b0 < 0xE0)
    return twoByteSymbols_[((b0 & 0x1Fu) << 6 | (static_cast<unsigned char>(text[1]) & 0x3Fu)) - 0x80];
  return symbols_->find(text);
}

std::optional<TokenId> BPETokenizer::lookup(std::string_view token) const {
  const std::uint32_t s = symbols_->find(token);
  // Symbols without an id, such as merge results missing from the vocabulary, give no id.
  if (s == noSymbol || symbolIds_[s] < 0) return std::nullopt;
  return symbolIds_[s];
}

BPETokenizer::BPETokenizer(const Config& tokenizerConfig, const Config& tokenizerData,
                           const AddedTokenIds& addedTokens)
    : cache_(std::make_unique<WordCache>()) {
  const Config model = tokenizerData["model"];
  // If "model" is not a dictionary, merges becomes a null value and fails with the same error as a
  // missing list.
  const platform::json::Value mergesJson = model.kind() == Config::Kind::dictionary ? model["merges"].json()
                                                                                    : platform::json::Value();
  if (!mergesJson.isArray()) throw TokenizerConfigurationError("BPETokenizer requires merges");
  const platform::json::Value vocab = model["vocab"].json();
  if (!vocab.isObject()) throw TokenizerError::missingVocab();

  // The size estimate adds an eighth of the merge count for merge results that are not in the
  // vocabulary.
  symbols_ = std::make_unique<SymbolTable>(vocab.size() + addedTokens.size() + mergesJson.size() / 8);
  symbols_->document = tokenizerData.json();
  symbolIds_.reserve(vocab.size() + addedTokens.size());
  auto setId = [&](std::uint32_t s, TokenId id) {
    // Symbols without an id are padded with -1.
    if (s >= symbolIds_.size()) symbolIds_.resize(s + 1, -1);
    symbolIds_[s] = id;
  };
  vocab.forEachMember([&](std::string_view key, const platform::json::Value& v) {
    // Non-integer vocabulary values are skipped; keys are viewed in place, not copied.
    if (v.isInteger()) setId(symbols_->insert(key, false), v.integerValue());
  });
  // Added-token texts are copied. If an added token's text is also in the vocabulary, the added id
  // replaces the vocabulary id.
  for (const auto& [text, id] : addedTokens) setId(symbols_->insert(text, true), id);

  merges_ = std::make_unique<MergeTable>(mergesJson.size());
  std::vector<std::string_view> parts;
  std::string joined;
  std::uint32_t rank = 0;
  // A merge is either one "left right" string or an array of strings. Any other value is skipped
  // and takes no rank.
  mergesJson.forEachElement([&](const platform::json::Value& m) {
    parts.clear();
    if (m.isString()) {
      splitMerge(m.stringValue(), parts);
    } else if (m.isArray()) {
      m.forEachElement([&](const platform::json::Value& p) {
        if (p.isString()) parts.push_back(p.stringValue());
      });
    } else {
      return;
    }
    // The rank is taken before the part-count check, so an entry with too few parts still uses up
    // a rank.
    const std::uint32_t position = rank++;
    if (parts.size() < 2) return;  // cannot name a pair
    joined.assign(parts[0]).append(parts[1]);
    // Operands get symbols even when absent from the vocabulary, so later merges can build on
    // them.
    const std::uint32_t a = symbols_->insert(parts[0], false), b = symbols_->insert(parts[1], false);
    // The result's text is the two operands joined; an existing symbol for that text is reused.
    std::uint32_t result = symbols_->find(joined);
    if (result == noSymbol) result = symbols_->insert(joined, true);
    merges_->assign((std::uint64_t{a} << 32) | b, Merge{position, result});
  });
  // Extends the id table over symbols created by merges, which have no id.
  symbolIds_.resize(symbols_->texts.size(), -1);

  // Ids back to symbols; any one text remains for an id several texts share.
  TokenId maxId = -1;
  for (TokenId id : symbolIds_) {
    if (id >= 0) ++vocabCount_;
    maxId = std::max(maxId, id);
  }
  // Dense if the largest id is below 2 × count + 1024. For example, ids 0 to 31999 use a vector,
  // while 100 ids spread up to 1,000,000 use the map.
  const bool dense = maxId < static_cast<TokenId>(2 * vocabCount_ + 1024);
  if (dense) idSymbols_.assign(static_cast<std::size_t>(maxId + 1), noSymbol);
  for (std::uint32_t s = 0; s < symbolIds_.size(); ++s) {
    const TokenId id = symbolIds_[s];
    if (id < 0) continue;
    if (dense)
      idSymbols_[static_cast<std::size_t>(id)] = s;
    else
      sparseIdSymbols_[id] = s;
  }

  for (int c = 0; c < 128; ++c) {
    const char ch = static_cast<char>(c);
    // Each ASCII byte's symbol, or noSymbol when that byte has no symbol.
    asciiSymbols_[c] = symbols_->find(std::string_view(&ch, 1));
  }
  twoByteSymbols_.resize(0x800 - 0x80);
  for (char32_t c = 0x80; c < 0x800; ++c) {
    // Writes code point c as its two UTF-8 bytes, matching the index symbolOf computes.
    const char two[2] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    twoByteSymbols_[c - 0x80] = symbols_->find(std::string_view(two, 2));
  }
  // -1 marks a byte whose "<0xHH>" token is not in the vocabulary.
  for (int b = 0; b < 256; ++b) byteTokenIds_[b] = lookup(hexaEncoderTable()[b]).value_or(-1);

  unknownToken_ = detail::tokenText(tokenizerConfig["unk_token"]);
  // A special token gets an id only if its text is in the vocabulary or among the added tokens.
  if (unknownToken_) unknownTokenId_ = lookup(*unknownToken_);
  eosToken_ = detail::tokenText(tokenizerConfig["eos_token"]);
  if (eosToken_) eosTokenId_ = lookup(*eosToken_);
  bosToken_ = detail::tokenText(tokenizerConfig["bos_token"]);
  if (bosToken_) bosTokenId_ = lookup(*bosToken_);
  fuseUnknownTokens_ = tokenizerConfig["fuse_unk"].boolean(false);
  ignoreMerges_ = model["ignore_merges"].boolean(false);
}

void BPETokenizer::merge(std::string_view word, std::vector<Piece>& pieces) const {
  pieces.clear();
  // Each initial piece is one UTF-8 scalar, or one stray byte, covering [begin, end) in `word`.
  for (std::size_t i = 0; i < word.size();) {
    const std::uint32_t n = scalarLength(word, i);
    pieces.push_back({symbolOf(word.substr(i, n)), static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i + n)});
    i += n;
  }
  const std::size_t count = pieces.size();
  if (count < 2) return;

  auto rankOf = [&](std::uint32_t a, std::uint32_t b) -> const Merge* {
    if (a == noSymbol || b == noSymbol) return nullptr;
    return merges_->find((std::uint64_t{a} << 32) | b);
  };

  // These buffers are reused between calls on the same thread to avoid reallocating.
  thread_local std::vector<std::int32_t> next, prev;
  thread_local std::vector<Candidate> heap;
  next.resize(count);
  prev.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    next[i] = i + 1 < count ? static_cast<std::int32_t>(i + 1) : -1;
    prev[i] = static_cast<std::int32_t>(i) - 1;
  }
  heap.clear();
  // Seeds the heap with every adjacent pair that has a merge.
  for (std::size_t i = 0; i + 1 < count; ++i)
    if (const Merge* m = rankOf(pieces[i].symbol, pieces[i + 1].symbol))
      heap.push_back({m->rank, static_cast<std::uint32_t>(i)});
  std::make_heap(heap.begin(), heap.end());

  // A piece is dead when its `end` was taken by its left neighbour (begin == end).
  while (!heap.empty()) {
    // For example, "abc" with merges (a,b) rank 0 and (ab,c) rank 1: popping rank 0 gives "ab" and
    // "c" and pushes (ab,c); popping that gives "abc".
    std::pop_heap(heap.begin(), heap.end());
    const Candidate c = heap.back();
    heap.pop_back();
    Piece& left = pieces[c.left];
    // A stale entry: this left piece was already absorbed into its own left neighbour.
    if (left.begin == left.end) continue;
    const std::int32_t r = next[c.left];
    if (r < 0) continue;
    Piece& right = pieces[r];
    const Merge* m = rankOf(left.symbol, right.symbol);
    // A stale entry: the pair changed after it was pushed, so there is no merge or a different
    // rank.
    if (m == nullptr || m->rank != c.rank) continue;
    // The left piece takes over the merged symbol and span. The right piece becomes dead and is
    // unlinked from the list.
    left.symbol = m->result;
    left.end = right.end;
    right.begin = right.end;
    next[c.left] = next[r];
    if (next[r] >= 0) prev[next[r]] = static_cast<std::int32_t>(c.left);
    // Only the pairs next to the new piece can have new merges, so only those are pushed.
    if (prev[c.left] >= 0) {
      const std::int32_t p = prev[c.left];
      if (const Merge* pm = rankOf(pieces[p].symbol, left.symbol)) {
        heap.push_back({pm->rank, static_cast<std::uint32_t>(p)});
        std::push_heap(heap.begin(), heap.end());
      }
    }
    if (next[c.left] >= 0) {
      if (const Merge* nm = rankOf(left.symbol, pieces[next[c.left]].symbol)) {
        heap.push_back({nm->rank, c.left});
        std::push_heap(heap.begin(), heap.end());
      }
    }
  }
  // Compact the live pieces in order.
  std::size_t w = 0;
  // The walk starts at piece 0, which never dies because only right-hand pieces are absorbed.
  for (std::int32_t i = 0; i >= 0; i = next[i]) pieces[w++] = pieces[i];
  pieces.resize(w);
}

std::optional<TokenId> BPETokenizer::keptId(const Piece& p) const {
  if (p.symbol == noSymbol) return std::nullopt;
  // The unknown id counts as not kept, so that piece falls back to byte tokens.
  const TokenId id = symbolIds_[p.symbol];
  if (id < 0 || (unknownTokenId_ && id == *unknownTokenId_)) return std::nullopt;
  return id;
}

// Returns the merged piece texts without checking them against the vocabulary.
std::vector<std::string> BPETokenizer::bpe(std::string_view word) const {
  std::vector<Piece> pieces;
  merge(word, pieces);
  std::vector<std::string> out;
  out.reserve(pieces.size());
  for (const Piece& p : pieces) out.emplace_back(word.substr(p.begin, p.end - p.begin));
  return out;
}

std::vector<std::string> BPETokenizer::hexaEncode(std::string_view text) {
  std::vector<std::string> out;
  out.reserve(text.size());
  for (unsigned char b : text) out.push_back(hexaEncoderTable()[b]);
  return out;
}

std::vector<std::string> BPETokenizer::tokenize(std::string_view word) const {
  std::vector<std::string> out;
  if (word.empty()) return out;
  // With ignore_merges, a whole word found in the vocabulary, other than the unknown token, is
  // returned as is.
  if (ignoreMerges_) {
    auto id = lookup(word);
    if (id && !(unknownTokenId_ && *id == *unknownTokenId_)) {
      out.emplace_back(word);
      return out;
    }
  }
  std::vector<Piece> pieces;
  merge(word, pieces);
  for (const Piece& p : pieces) {
    const std::string_view text = word.substr(p.begin, p.end - p.begin);
    if (keptId(p)) {
      out.emplace_back(text);
    } else {
      // Pieces that are not kept are spelled as "<0xHH>" strings, whether or not those strings are
      // in the vocabulary.
      for (unsigned char b : text) out.push_back(hexaEncoderTable()[b]);
    }
  }
  return out;
}

void BPETokenizer::appendMergedIds(std::string_view word, std::vector<TokenId>& out) const {
  thread_local std::vector<Piece> pieces;
  merge(word, pieces);
  for (const Piece& p : pieces) {
    if (auto id = keptId(p)) {
      out.push_back(*id);
      continue;
    }
    for (std::uint32_t i = p.begin; i < p.end; ++i) {
      // Each byte uses its byte-token id, else the unknown id; with neither, the byte produces
      // nothing.
      const TokenId b = byteTokenIds_[static_cast<unsigned char>(word[i])];
      if (b >= 0)
        out.push_back(b);
      else if (unknownTokenId_)
        out.push_back(*unknownTokenId_);
    }
  }
}

void BPETokenizer::appendIds(std::string_view word, std::vector<TokenId>& out) const {
  if (word.empty()) return;
  // Single-byte words are also looked up directly, before merging.
  if (ignoreMerges_ || word.size() <= 1) {
    auto id = lookup(word);
    if (id && !(unknownTokenId_ && *id == *unknownTokenId_)) {
      out.push_back(*id);
      return;
    }
  }
  // Long words bypass the cache entirely.
  if (word.size() > WordCache::maxWordBytes) return appendMergedIds(word, out);
  const std::size_t hash = detail::StringHash{}(word);
  if (cache_->find(word, hash, out)) return;
  const std::size_t start = out.size();
  appendMergedIds(word, out);
  // Caches exactly the ids this call appended.
  cache_->insert(word, hash, out.data() + start, out.size() - start);
}

std::optional<TokenId> BPETokenizer::convertTokenToId(std::string_view token) const {
  if (auto id = lookup(token)) return id;
  // Unknown text maps to the unknown id, which may itself be absent.
  return unknownTokenId_;
}

std::optional<std::string> BPETokenizer::convertIdToToken(TokenId id) const {
  std::uint32_t s = noSymbol;
  // The dense table is used when it was built, and also when both tables are empty.
  if (!idSymbols_.empty() || sparseIdSymbols_.empty()) {
    if (id >= 0 && static_cast<std::size_t>(id) < idSymbols_.size()) s = idSymbols_[static_cast<std::size_t>(id)];
  } else if (auto it = sparseIdSymbols_.find(id); it != sparseIdSymbols_.end()) {
    s = it->second;
  }
  if (s == noSymbol) return std::nullopt;
  // When several texts share an id, the one recorded last in the constructor's pass is returned.
  return std::string(symbols_->texts[s]);
}

}  // namespace tokenizers
