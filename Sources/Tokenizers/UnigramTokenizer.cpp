/*
 * Builds a unigram model from the tokenizer data and segments words by a Viterbi search. The
 * constructor reads the scored pieces, derives an unknown-piece score below every real score, and
 * indexes the pieces both by text and in a trie of scalars. tokenize walks the trie from each
 * scalar position and adds every piece it finds, plus an unknown node where needed, to a
 * TokenLattice. viterbi then picks the highest-scoring chain between the two boundary nodes.
 */
#include "Sources/Tokenizers/UnigramTokenizer.h"


#include "Platform/JSON/Value.h"
#include "Platform/Text/Unicode.h"
#include "Sources/Tokenizers/Config.h"
#include "Sources/Tokenizers/TokenizerError.h"

namespace tokenizers {

// Node 0 is the start boundary and ends at position 0; node 1 is the end boundary and begins at
// scalarCount. beginNodes_ and endNodes_ hold node indices per position, with scalarCount + 1
// slots each.
TokenLattice::TokenLattice(std::size_t scalarCount, TokenId bosTokenId, TokenId eosTokenId)
    : n_(scalarCount), beginNodes_(scalarCount + 1), endNodes_(scalarCount + 1) {
  nodes_.push_back({bosTokenId, 0, 0, 0});
  nodes_.push_back({eosTokenId, static_cast<std::int64_t>(scalarCount), 0, 0});
  endNodes_[0].push_back(0);
  beginNodes_[scalarCount].push_back(1);
}

void TokenLattice::insert(std::int64_t startOffset, std::int64_t length, float score, TokenId tokenId) {
  const auto index = static_cast<std::uint32_t>(nodes_.size());
  nodes_.push_back({tokenId, startOffset, length, score});
  beginNodes_[static_cast<std::size_t>(startOffset)].push_back(index);
  endNodes_[static_cast<std::size_t>(startOffset + length)].push_back(index);
}

// Positions are visited left to right, so every node ending at p already carries its best
// backtraceScore. For "ab" with pieces a -1, b -2 and ab -2.5, a gets -1, ab gets -2.5 and b gets
// -3; the end node picks ab, so the path is [ab].
std::vector<TokenLatticeNode> TokenLattice::viterbi() {
  for (std::size_t p = 0; p <= n_; ++p) {
    // A position that no node starts from breaks every path, so no segmentation is returned.
    if (beginNodes_[p].empty()) return {};
    for (std::uint32_t r : beginNodes_[p]) {
      TokenLatticeNode& right = nodes_[r];
      right.prev = -1;
      const auto& ends = endNodes_[p];
      if (ends.empty()) continue;
      std::uint32_t best = ends[0];
      float bestScore = nodes_[best].backtraceScore + right.score;
      for (std::size_t k = 1; k < ends.size(); ++k) {
        const float total = nodes_[ends[k]].backtraceScore + right.score;
        // The strict comparison keeps the earlier-inserted predecessor when totals are equal.
        if (total > bestScore) best = ends[k], bestScore = total;
      }
      right.prev = best;
      right.backtraceScore = bestScore;
    }
  }
  std::vector<TokenLatticeNode> path;
  std::int64_t at = nodes_[beginNodes_[n_][0]].prev;
  if (at < 0) return path;
  // The walk back stops at the start node, whose prev stays -1, so that node is left out. The end
  // node is excluded because the walk begins at its predecessor.
  while (at >= 0 && nodes_[static_cast<std::size_t>(at)].prev >= 0) {
    path.push_back(nodes_[static_cast<std::size_t>(at)]);
    at = nodes_[static_cast<std::size_t>(at)].prev;
  }
  return {path.rbegin(), path.rend()};
}

UnigramTokenizer::UnigramTokenizer(const Config& tokenizerConfig, const Config& tokenizerData,
                                   const AddedTokenIds&) {
  const Config model = tokenizerData["model"];
  const platform::json::Value vocab = model["vocab"].json();
  if (!vocab.isArray()) throw TokenizerError::missingVocab();
  vocab_.reserve(vocab.size());
  bool malformed = false;
  vocab.forEachElement([&](const platform::json::Value& entry) {
    if (malformed) return;
    // Each entry must be a non-empty array with a text first and a number last. The first bad
    // entry stops reading.
    if (!entry.isArray() || entry.empty() || !entry.at(0).isString() || !entry.at(entry.size() - 1).isNumber()) {
      malformed = true;
      return;
    }
    const platform::json::Value last = entry.at(entry.size() - 1);
    const float score = last.isInteger() ? static_cast<float>(last.integerValue())
                                         : toFloat32(last.floatingValue());
    vocab_.push_back({std::string(entry.at(0).stringValue()), score});
  });
  if (malformed) throw TokenizerError::malformedVocab();
  for (const auto& piece : vocab_)
    if (piece.score < minScore_) minScore_ = piece.score;  // NaN never compares below

  auto unkId = model["unk_id"].integer();
  // An unknown id that names no piece cannot give the unknown piece.
  if (!unkId || *unkId < 0 || static_cast<std::size_t>(*unkId) >= vocab_.size())
    throw TokenizerError::malformedVocab();
  unknownTokenId_ = *unkId;
  // The unknown score is ten below the lowest score: a lowest score of -12.5 gives -22.5, which is
  // beneath every real piece.
  unknownPiece_ = {vocab_[static_cast<std::size_t>(*unkId)].token, minScore_ - 10};

  tokensToIds_.reserve(vocab_.size());
  for (std::size_t i = 0; i < vocab_.size(); ++i)
    tokensToIds_.emplace(vocab_[i].token, static_cast<TokenId>(i));  // a repeated text keeps its first id
  // The start-boundary id is the id of the piece " ", if one exists. The end id needs eos_token to
  // name a piece.
  if (auto it = tokensToIds_.find(" "); it != tokensToIds_.end()) bosTokenId_ = it->second;
  eosToken_ = tokenizerConfig["eos_token"].string();
  if (eosToken_)
    if (auto it = tokensToIds_.find(*eosToken_); it != tokensToIds_.end()) eosTokenId_ = it->second;

  for (const auto& piece : vocab_) trie_.insert(platform::scalars(piece.token));
}

std::vector<std::string> UnigramTokenizer::tokenize(std::string_view text) const {
  std::vector<char32_t> chars;
  std::vector<std::size_t> offsets;  // byte offset of every scalar, and the end
  for (std::size_t pos = 0; pos < text.size();) {
    offsets.push_back(pos);
    chars.push_back(platform::nextScalar(text, pos));
  }
  offsets.push_back(text.size());
  const std::size_t n = chars.size();
  // Boundary ids default to 0 when absent. They only label the boundary nodes, which viterbi
  // leaves out of the result.
  TokenLattice lattice(n, bosTokenId_.value_or(0), eosTokenId_.value_or(0));
  for (std::size_t i = 0; i < n; ++i) {
    LeavesWithCommonPrefixIterator<char32_t> it(trie_.root.get(), chars.data() + i, n - i);
    bool single = false;
    while (auto length = it.nextLength()) {
      const std::string_view piece = text.substr(offsets[i], offsets[i + *length] - offsets[i]);
      auto id = tokensToIds_.find(std::string(piece));
      if (id == tokensToIds_.end()) continue;  // ill-formed input bytes read as U+FFFD
      lattice.insert(static_cast<std::int64_t>(i), static_cast<std::int64_t>(*length),
                     vocab_[static_cast<std::size_t>(id->second)].score, id->second);
      single |= *length == 1;
    }
    // Without a one-scalar piece at i, a length-1 unknown node makes every position both the start
    // and the end of some node, so viterbi always finds a complete path.
    if (!single) lattice.insert(static_cast<std::int64_t>(i), 1, minScore_ - 10, unknownTokenId_.value_or(0));
  }
  std::vector<std::string> out;
  // Pieces are cut from the input bytes through offsets, so an unknown node yields the original
  // scalar, not the unknown piece's text.
  for (const auto& node : lattice.viterbi()) {
    const std::size_t b = offsets[static_cast<std::size_t>(node.startOffset)];
    const std::size_t e = offsets[static_cast<std::size_t>(node.startOffset + node.length)];
    out.emplace_back(text.substr(b, e - b));
  }
  return out;
}

// Text with no piece maps to unknownTokenId_, which the constructor always sets, so this result is
// never empty.
std::optional<TokenId> UnigramTokenizer::convertTokenToId(std::string_view token) const {
  auto it = tokensToIds_.find(std::string(token));
  if (it != tokensToIds_.end()) return it->second;
  return unknownTokenId_;
}

// Ids index vocab_ directly, so a text that appears twice in the vocabulary still converts back
// from each of its ids.
std::optional<std::string> UnigramTokenizer::convertIdToToken(TokenId id) const {
  if (id < 0 || static_cast<std::size_t>(id) >= vocab_.size()) return std::nullopt;
  return vocab_[static_cast<std::size_t>(id)].token;
}

}  // namespace tokenizers
