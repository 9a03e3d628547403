/*
 * Checks the naive streaming detokenizer and the tokenizer's default members against a byte-level
 * fake tokenizer. ByteTokenizer maps each id to a byte string, and its decode joins the bytes and
 * repairs ill-formed UTF-8. It also counts every id it decodes, which lets the long-line test put
 * a bound on the detokenizer's work. Ids 3 and 4 together form one multibyte sequence, so either
 * one alone decodes ill-formed.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "Libraries/OrvaneCommon/Tokenizer.h"
#include "Platform/Text/Unicode.h"

using namespace orvane;

namespace {

// Each id stands for a byte string; decoding joins the bytes and shows
// ill-formed UTF-8 as U+FFFD, as byte-level tokenizers do. Counts decoded ids.
class ByteTokenizer : public Tokenizer {
 public:
  std::map<std::int64_t, std::string> vocab;
  std::optional<std::string> eos;
  // Mutable because decode is const; it sums the lengths of all id spans passed to decode.
  mutable std::size_t decodedIds = 0;

  std::vector<std::int64_t> encode(std::string_view, bool) const override { return {}; }
  std::string decode(std::span<const std::int64_t> ids, bool) const override {
    decodedIds += ids.size();
    std::string bytes;
    // vocab.at throws for an id not in the vocabulary.
    for (std::int64_t id : ids) bytes += vocab.at(id);
    return platform::repairUtf8(bytes);
  }
  std::optional<std::int64_t> convertTokenToId(std::string_view token) const override {
    // Linear search in ascending id order; the first matching text wins.
    for (const auto& [id, text] : vocab) {
      if (text == token) return id;
    }
    return std::nullopt;
  }
  std::optional<std::string> convertIdToToken(std::int64_t id) const override {
    auto it = vocab.find(id);
    return it == vocab.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  std::optional<std::string> bosToken() const override { return std::nullopt; }
  std::optional<std::string> eosToken() const override { return eos; }
  std::optional<std::string> unknownToken() const override { return std::nullopt; }
  std::vector<std::int64_t> applyChatTemplate(const std::vector<Message>&, const std::optional<std::vector<ToolSpec>>&,
                                              const std::optional<Context>&) const override {
    throw TokenizerError::missingChatTemplate();
  }
};

std::shared_ptr<ByteTokenizer> makeTokenizer() {
  auto t = std::make_shared<ByteTokenizer>();
  t->vocab = {{1, "Hello"}, {2, " world"}, {3, "\xF0\x9F"}, {4, "\x98\x80"}, {5, "!\n"}, {6, "x"}, {7, "</s>"}};
  return t;
}

}  // namespace

TEST(StreamingDetokenizer, PiecesEmojiAndLines) {
  auto tok = makeTokenizer();
  NaiveStreamingDetokenizer d(tok);
  // An empty string means nothing is pending, unlike std::nullopt, which means text is held back.
  EXPECT_EQ(d.next(), "");  // nothing appended yet
  d.append(1);
  EXPECT_EQ(d.next(), "Hello");
  d.append(3);
  EXPECT_EQ(d.next(), std::nullopt);  // half an emoji is held back
  d.append(4);
  EXPECT_EQ(d.next(), "\xF0\x9F\x98\x80");
  d.append(5);
  EXPECT_EQ(d.next(), "!\n");
  // After the line ends, the segment restarts, so only token 5 belongs to the current segment.
  EXPECT_EQ(d.segmentTokens(), std::vector<std::int64_t>{5});
  EXPECT_EQ(d.segment(), "!\n");
  d.append(2);
  EXPECT_EQ(d.next(), " world");  // the line is not repeated
}

TEST(StreamingDetokenizer, LongLineCostsTheNewTextOnly) {
  auto tok = makeTokenizer();
  NaiveStreamingDetokenizer d(tok);
  std::string text;
  const int n = 4096;
  for (int k = 0; k < n; ++k) {
    // Every seventh position starts the two-part sequence (ids 3 then 4); every other token is
    // "x".
    d.append(k % 7 == 3 ? 3 : k % 7 == 4 ? 4 : 6);
    if (auto piece = d.next()) text += *piece;
  }
  std::string expected;
  for (int k = 0; k < n; ++k) {
    if (k % 7 == 3) continue;
    expected += k % 7 == 4 ? "\xF0\x9F\x98\x80" : "x";
  }
  EXPECT_EQ(text, expected);
  // Bounded window: far below the n^2/2 ids a whole-line decode would take.
  EXPECT_LE(tok->decodedIds, static_cast<std::size_t>(n) * (NaiveStreamingDetokenizer::kMaxWindow + 2));
}

TEST(Tokenizer, Defaults) {
  auto tok = makeTokenizer();
  EXPECT_FALSE(tok->eosTokenId().has_value());
  tok->eos = "</s>";
  // eosTokenId looks up the eos token text through convertTokenToId: "</s>" is id 7, and text
  // missing from the vocabulary gives no id.
  EXPECT_EQ(tok->eosTokenId(), 7);
  tok->eos = "<eos>";
  EXPECT_FALSE(tok->eosTokenId().has_value());
  try {
    // The one-argument call must end in a TokenizerError carrying this message.
    static_cast<const Tokenizer&>(*tok).applyChatTemplate({});
    FAIL();
  } catch (const TokenizerError& e) {
    EXPECT_STREQ(e.what(), "This tokenizer does not have a chat template.");
  }
}
