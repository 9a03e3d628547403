#include "Sources/Tokenizers/BPETokenizer.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "Platform/JSON/Value.h"
#include "Sources/Tokenizers/Config.h"
#include "Sources/Tokenizers/TokenizerError.h"

namespace tokenizers {

namespace {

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
  std::uint32_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (i + n > s.size()) return 1;
  for (std::uint32_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  return n;
}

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
  std::uint32_t rank, left;
  // std heap is a max-heap: "greater" puts the smallest (rank, left) on top.
  bool operator<(const Candidate& o) const { return rank != o.rank ? rank > o.rank : left > o.left; }
};

}  // namespace

// Word -> ids of merged words, in shards each under its own lock; a full
// shard starts over, which bounds the memory.
class BPETokenizer::WordCache {
 public:
  static constexpr std::size_t shards = 16, perShard = 8192, maxWordBytes = 48;

  bool find(std::string_view word, std::size_t hash, std::vector<TokenId>& out) {
    Shard& s = shards_[hash % shards];
    std::lock_guard lock(s.mutex);
    auto it = s.map.find(word);
    if (it == s.map.end()) return false;
    out.insert(out.end(), it->second.begin(), it->second.end());
    return true;
  }
  void insert(std::string_view word, std::size_t hash, const TokenId* ids, std::size_t n) {
    Shard& s = shards_[hash % shards];
    std::lock_guard lock(s.mutex);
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

BPETokenizer::~BPETokenizer() = default;

std::uint32_t BPETokenizer::intern(std::string_view text) {
  auto it = symbols_.find(text);
  if (it != symbols_.end()) return it->second;
  auto symbol = static_cast<std::uint32_t>(symbolIds_.size());
  symbols_.emplace(std::string(text), symbol);
  auto id = tokensToIds_.find(text);
  symbolIds_.push_back(id == tokensToIds_.end() ? -1 : id->second);
  return symbol;
}

std::uint32_t BPETokenizer::symbolOf(std::string_view text) const {
  if (text.size() == 1 && static_cast<unsigned char>(text[0]) < 0x80)
    return asciiSymbols_[static_cast<unsigned char>(text[0])];
  auto it = symbols_.find(text);
  return it == symbols_.end() ? noSymbol : it->second;
}

BPETokenizer::BPETokenizer(const Config& tokenizerConfig, const Config& tokenizerData,
                           const AddedTokenIds& addedTokens)
    : cache_(std::make_unique<WordCache>()) {
  const Config model = tokenizerData["model"];
  const platform::json::Value mergesJson = model.kind() == Config::Kind::dictionary ? model["merges"].json()
                                                                                    : platform::json::Value();
  if (!mergesJson.isArray()) throw TokenizerConfigurationError("BPETokenizer requires merges");
  const platform::json::Value vocab = model["vocab"].json();
  if (!vocab.isObject()) throw TokenizerError::missingVocab();

  tokensToIds_.reserve(vocab.size() + addedTokens.size());
  vocab.forEachMember([&](std::string_view key, const platform::json::Value& v) {
    if (v.isInteger()) tokensToIds_.insert_or_assign(std::string(key), v.integerValue());
  });
  for (const auto& [text, id] : addedTokens) tokensToIds_.insert_or_assign(text, id);
  idsToTokens_.reserve(tokensToIds_.size());
  for (const auto& [text, id] : tokensToIds_) idsToTokens_.emplace(id, text);

  // Symbols: every vocabulary text, then every merge's parts and result.
  symbols_.reserve(tokensToIds_.size() + 1024);
  symbolIds_.reserve(tokensToIds_.size() + 1024);
  for (const auto& entry : tokensToIds_) intern(entry.first);
  merges_.reserve(mergesJson.size());
  std::vector<std::string_view> parts;
  std::string joined;
  std::uint32_t rank = 0;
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
    const std::uint32_t position = rank++;
    if (parts.size() < 2) return;  // cannot name a pair
    joined.assign(parts[0]).append(parts[1]);
    const std::uint32_t a = intern(parts[0]), b = intern(parts[1]), result = intern(joined);
    merges_.insert_or_assign((std::uint64_t{a} << 32) | b, Merge{position, result});
  });
  for (int c = 0; c < 128; ++c) {
    const char ch = static_cast<char>(c);
    auto it = symbols_.find(std::string_view(&ch, 1));
    asciiSymbols_[c] = it == symbols_.end() ? noSymbol : it->second;
  }
  for (int b = 0; b < 256; ++b) {
    auto it = tokensToIds_.find(hexaEncoderTable()[b]);
    byteTokenIds_[b] = it == tokensToIds_.end() ? -1 : it->second;
  }

  auto idOf = [&](const std::optional<std::string>& text) -> std::optional<TokenId> {
    if (!text) return std::nullopt;
    auto it = tokensToIds_.find(*text);
    if (it == tokensToIds_.end()) return std::nullopt;
    return it->second;
  };
  unknownToken_ = detail::tokenText(tokenizerConfig["unk_token"]);
  unknownTokenId_ = idOf(unknownToken_);
  eosToken_ = detail::tokenText(tokenizerConfig["eos_token"]);
  eosTokenId_ = idOf(eosToken_);
  bosToken_ = detail::tokenText(tokenizerConfig["bos_token"]);
  bosTokenId_ = idOf(bosToken_);
  fuseUnknownTokens_ = tokenizerConfig["fuse_unk"].boolean(false);
  ignoreMerges_ = model["ignore_merges"].boolean(false);
}

void BPETokenizer::merge(std::string_view word, std::vector<Piece>& pieces) const {
  pieces.clear();
  for (std::size_t i = 0; i < word.size();) {
    const std::uint32_t n = scalarLength(word, i);
    pieces.push_back({symbolOf(word.substr(i, n)), static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i + n)});
    i += n;
  }
  const std::size_t count = pieces.size();
  if (count < 2) return;

  auto rankOf = [&](std::uint32_t a, std::uint32_t b) -> const Merge* {
    if (a == noSymbol || b == noSymbol) return nullptr;
    auto it = merges_.find((std::uint64_t{a} << 32) | b);
    return it == merges_.end() ? nullptr : &it->second;
  };

  thread_local std::vector<std::int32_t> next, prev;
  thread_local std::vector<Candidate> heap;
  next.resize(count);
  prev.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    next[i] = i + 1 < count ? static_cast<std::int32_t>(i + 1) : -1;
    prev[i] = static_cast<std::int32_t>(i) - 1;
  }
  heap.clear();
  for (std::size_t i = 0; i + 1 < count; ++i)
    if (const Merge* m = rankOf(pieces[i].symbol, pieces[i + 1].symbol))
      heap.push_back({m->rank, static_cast<std::uint32_t>(i)});
  std::make_heap(heap.begin(), heap.end());

  // A piece is dead when its `end` was taken by its left neighbour (begin == end).
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end());
    const Candidate c = heap.back();
    heap.pop_back();
    Piece& left = pieces[c.left];
    if (left.begin == left.end) continue;
    const std::int32_t r = next[c.left];
    if (r < 0) continue;
    Piece& right = pieces[r];
    const Merge* m = rankOf(left.symbol, right.symbol);
    if (m == nullptr || m->rank != c.rank) continue;
    left.symbol = m->result;
    left.end = right.end;
    right.begin = right.end;
    next[c.left] = next[r];
    if (next[r] >= 0) prev[next[r]] = static_cast<std::int32_t>(c.left);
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
  for (std::int32_t i = 0; i >= 0; i = next[i]) pieces[w++] = pieces[i];
  pieces.resize(w);
}

std::optional<TokenId> BPETokenizer::keptId(const Piece& p) const {
  if (p.symbol == noSymbol) return std::nullopt;
  const TokenId id = symbolIds_[p.symbol];
  if (id < 0 || (unknownTokenId_ && id == *unknownTokenId_)) return std::nullopt;
  return id;
}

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
  if (ignoreMerges_) {
    auto it = tokensToIds_.find(word);
    if (it != tokensToIds_.end() && !(unknownTokenId_ && it->second == *unknownTokenId_)) {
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
  if (ignoreMerges_ || word.size() <= 1) {
    auto it = tokensToIds_.find(word);
    if (it != tokensToIds_.end() && !(unknownTokenId_ && it->second == *unknownTokenId_)) {
      out.push_back(it->second);
      return;
    }
  }
  if (word.size() > WordCache::maxWordBytes) return appendMergedIds(word, out);
  const std::size_t hash = detail::StringHash{}(word);
  if (cache_->find(word, hash, out)) return;
  const std::size_t start = out.size();
  appendMergedIds(word, out);
  cache_->insert(word, hash, out.data() + start, out.size() - start);
}

std::optional<TokenId> BPETokenizer::convertTokenToId(std::string_view token) const {
  auto it = tokensToIds_.find(token);
  if (it != tokensToIds_.end()) return it->second;
  return unknownTokenId_;
}

std::optional<std::string> BPETokenizer::convertIdToToken(TokenId id) const {
  auto it = idsToTokens_.find(id);
  if (it == idsToTokens_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tokenizers
