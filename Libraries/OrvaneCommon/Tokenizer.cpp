/*
 * Supplies the token-id lookups shared by all tokenizers and the naive streaming detokenizer's
 * step. Each call decodes the current window of tokens and emits only the text past what the
 * window already produced. It then resets or trims the window.
 */
#include "Libraries/OrvaneCommon/Tokenizer.h"

#include "Platform/Text/Unicode.h"

namespace orvane {

std::optional<std::int64_t> Tokenizer::eosTokenId() const {
  const auto token = eosToken();
  // Absent when the tokenizer has no end-of-sequence token or when that token has no id.
  return token ? convertTokenToId(*token) : std::nullopt;
}

std::optional<std::int64_t> Tokenizer::unknownTokenId() const {
  const auto token = unknownToken();
  return token ? convertTokenToId(*token) : std::nullopt;
}

NaiveStreamingDetokenizer::NaiveStreamingDetokenizer(std::shared_ptr<const Tokenizer> tokenizer)
    : tokenizer_(std::move(tokenizer)) {}

namespace {

// Byte length of the leading scalars the two texts share.
std::size_t commonScalarPrefix(std::string_view a, std::string_view b) {
  std::size_t pa = 0, pb = 0;
  while (pa < a.size() && pb < b.size()) {
    std::size_t na = pa, nb = pb;
    const char32_t ca = platform::nextScalar(a, na);
    const char32_t cb = platform::nextScalar(b, nb);
    // Equal scalars spelt with different byte lengths count as a difference, so the returned
    // offset is valid in both texts.
    if (ca != cb || na - pa != nb - pb) break;
    pa = na;
    pb = nb;
  }
  return pa;
}

bool endsWithReplacement(std::string_view s) { return s.ends_with("\xEF\xBF\xBD"); }

}  // namespace

std::optional<std::string> NaiveStreamingDetokenizer::next() {
  const std::string full = tokenizer_->decode(segmentTokens_, false);
  const std::size_t shared = commonScalarPrefix(full, segment_);
  std::string piece = full.substr(shared);
  // A trailing replacement character means the last tokens end inside a character; segment_ is
  // left as it was, so the same text is compared again once more tokens arrive.
  if (endsWithReplacement(piece)) return std::nullopt;
  if (piece.ends_with('\n')) {
    startNewSegment();
  } else if (segmentTokens_.size() > kMaxWindow) {
    // Later tokens cannot change text this far back; keep a little context.
    segmentTokens_.erase(segmentTokens_.begin(),
                         segmentTokens_.end() - static_cast<std::ptrdiff_t>(kContextTokens));
    segment_ = tokenizer_->decode(segmentTokens_, false);
  } else {
    segment_ = full;
  }
  return piece;
}

void NaiveStreamingDetokenizer::startNewSegment() {
  if (segmentTokens_.empty()) {
    segment_.clear();
    return;
  }
  const std::int64_t last = segmentTokens_.back();
  // Keeping the token that ended the line gives the decoder context, and setting segment_ to its
  // text stops that text from being emitted twice.
  segmentTokens_.assign(1, last);
  segment_ = tokenizer_->decode(segmentTokens_, false);
}

}  // namespace orvane
