// BPE, Unigram and WordPiece models and the pre-trained tokenizer on small
// hand-made tokenizer.json fixtures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Sources/Tokenizers/AutoTokenizer.h"
#include "Sources/Tokenizers/BPETokenizer.h"
#include "Sources/Tokenizers/LlamaTokenizer.h"
#include "Sources/Tokenizers/PreTrainedTokenizer.h"
#include "Sources/Tokenizers/TokenizerError.h"
#include "Sources/Tokenizers/UnigramTokenizer.h"
#include "Sources/Tokenizers/WordPieceTokenizer.h"
#include "Tests/Sources/Tokenizers/PipelineTestSupport.h"

using namespace tokenizers;
using pipeline_test::json;
using Strings = std::vector<std::string>;
using Ids = std::vector<TokenId>;

namespace {

Config bpeData(const std::string& vocab, const std::string& merges, const std::string& extra = "") {
  // extra is spliced into the "model" object after merges, so it must begin with a comma.
  return json(R"({"model": {"type": "BPE", "vocab": )" + vocab + R"(, "merges": )" + merges + extra + "}}");
}

template <class F>
std::string errorText(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace

// ---- BPE ----

TEST(BPEModel, MergesLowestRankThenLeftmost) {
  BPETokenizer bpe(json("{}"), bpeData(R"({"a": 0, "aa": 1})", R"(["a a"])"), {});
  // Only "a a" merges; in "aaa" the leftmost pair merges first, leaving "aa" and "a", while "aaaa"
  // merges both pairs.
  EXPECT_EQ(bpe.bpe("aaa"), (Strings{"aa", "a"}));
  EXPECT_EQ(bpe.tokenize("aaaa"), (Strings{"aa", "aa"}));
  EXPECT_EQ(bpe.bpe(""), Strings{});

  // Ranks decide over position; string and list forms are the same merge;
  // a pair named twice keeps its later rank.
  BPETokenizer ranked(json("{}"),
                      bpeData(R"({"a": 0, "b": 1, "c": 2, "ab": 3, "bc": 4, "abc": 5})",
                              R"(["a b", ["b", "c"], "ab c", "a b"])"),
                      {});
  // "a b" is named at ranks 0 and 3 and keeps 3, ["b", "c"] has rank 1 and "ab c" rank 2; so "b c"
  // merges before "a b", and "a bc" is no merge, giving "a", "bc".
  EXPECT_EQ(ranked.bpe("abc"), (Strings{"a", "bc"}));
}

TEST(BPEModel, UnknownPiecesBecomeByteTokens) {
  BPETokenizer bpe(json(R"({"unk_token": {"content": "<unk>"}})"),
                   bpeData(R"({"<unk>": 0, "a": 1, "<0xE2>": 2, "<0x96>": 3, "<0x81>": 4, "<0x62>": 5})", "[]"),
                   {});
  EXPECT_EQ(bpe.tokenize("a\u2581"), (Strings{"a", "<0xE2>", "<0x96>", "<0x81>"}));
  EXPECT_EQ(bpe.tokenize("b"), (Strings{"<0x62>"}));
  Ids ids;
  bpe.appendIds("a\u2581b", ids);
  EXPECT_EQ(ids, (Ids{1, 2, 3, 4, 5}));
  ids.clear();
  bpe.appendIds("z", ids);  // "<0x7A>" is missing: the unknown id
  EXPECT_EQ(ids, Ids{0});
  // Lookup of an unknown token falls back to the unknown id 0.
  EXPECT_EQ(bpe.convertTokenToId("nothing"), 0);
  EXPECT_EQ(bpe.unknownTokenId(), 0);
  // Each byte becomes a two-digit uppercase hex token.
  EXPECT_EQ(BPETokenizer::hexaEncode("\xff"), Strings{"<0xFF>"});
}

TEST(BPEModel, IgnoreMergesTakesWholeWordsFromTheVocabulary) {
  const std::string vocab = R"({"a": 0, "b": 1, "c": 2, "ab": 3, "abc": 4})";
  BPETokenizer merging(json("{}"), bpeData(vocab, R"(["a b"])"), {});
  BPETokenizer whole(json("{}"), bpeData(vocab, R"(["a b"])", R"(, "ignore_merges": true)"), {});
  EXPECT_EQ(merging.tokenize("abc"), (Strings{"ab", "c"}));
  // With ignore_merges a word found whole in the vocabulary is taken as one token; without it the
  // merges give "ab", "c".
  EXPECT_EQ(whole.tokenize("abc"), Strings{"abc"});
  Ids ids;
  whole.appendIds("abc", ids);
  merging.appendIds("abc", ids);
  // appendIds appends to ids, so the two calls give 4 followed by 3, 2.
  EXPECT_EQ(ids, (Ids{4, 3, 2}));
}

TEST(BPEModel, ConfigurationErrorsAndAddedIds) {
  EXPECT_EQ(errorText([] { BPETokenizer(json("{}"), json(R"({"model": {"vocab": {}}})"), {}); }),
            "BPETokenizer requires merges");
  EXPECT_EQ(errorText([] { BPETokenizer(json("{}"), json(R"({"model": {"merges": []}})"), {}); }),
            TokenizerError::missingVocab().what());
  // The added token's id 7 replaces the vocabulary's 3 for "x" in both directions; "y" gives
  // nullopt because there is no unknown token.
  BPETokenizer bpe(json("{}"), bpeData(R"({"x": 3})", "[]"), {{"x", 7}});
  EXPECT_EQ(bpe.convertTokenToId("x"), 7);
  EXPECT_EQ(bpe.convertTokenToId("y"), std::nullopt);
  EXPECT_EQ(bpe.convertIdToToken(7), "x");
}

TEST(BPEModel, CachedWordsGiveTheSameIds) {
  // "a b" (rank 0) turns "ababa" into "ab ab a", then "ab ab" gives "abab", "a", that is 3, 0;
  // every round must give the same ids, whether the word is cached or not.
  BPETokenizer bpe(json("{}"), bpeData(R"({"a": 0, "b": 1, "ab": 2, "abab": 3})", R"(["a b", "ab ab"])"), {});
  for (int round = 0; round < 3; ++round) {
    Ids ids;
    bpe.appendIds("ababa", ids);
    EXPECT_EQ(ids, (Ids{3, 0}));
  }
}

// ---- Unigram ----

namespace {
Config unigramData(const std::string& vocab, int unkId = 0) {
  // unk_id defaults to 0, the "<unk>" entry in every caller's list.
  return json(R"({"model": {"type": "Unigram", "unk_id": )" + std::to_string(unkId) + R"(, "vocab": )" + vocab + "}}");
}
}  // namespace

TEST(UnigramModel, BestScoringCut) {
  struct Case {
    const char* vocab;
    const char* word;
    Strings pieces;
  };
  for (const Case& c : {
           Case{R"([["<unk>", 0], ["a", -1], ["b", -1], ["c", -1], ["ab", -1], ["bc", -1]])", "abc", {"a", "bc"}},
           Case{R"([["<unk>", 0], ["a", -1], ["b", -1], ["ab", -1.5]])", "ab", {"ab"}},
           Case{R"([["<unk>", 0], ["a", -1], ["xy", -1]])", "axa", {"a", "x", "a"}},
           Case{R"([["<unk>", 0], ["e\u0301", -1], ["e", -3]])", "e\u0301", {"e\u0301"}},
           Case{R"([["<unk>", 0], ["a", -1]])", "", {}},
       }) {
    UnigramTokenizer model(json("{}"), unigramData(c.vocab), {});
    EXPECT_EQ(model.tokenize(c.word), c.pieces) << c.vocab << " " << c.word;
  }
}

TEST(UnigramModel, UnknownPiecesAndScores) {
  UnigramTokenizer low(json(R"({"eos_token": "</s>"})"),
                       unigramData(R"([["<unk>", 0], [" ", -2], ["</s>", 0], ["a", -20]])"), {});
  // The unknown score lies below every vocabulary score: -30 when the lowest is -20.
  EXPECT_FLOAT_EQ(low.unknownTokenScore(), -30);
  EXPECT_EQ(low.convertTokenToId("q"), 0);
  EXPECT_EQ(low.unknownToken(), "<unk>");
  EXPECT_EQ(low.bosTokenId(), 1);
  EXPECT_EQ(low.eosTokenId(), 2);
  // Ids are positions in the four-entry list, 0 to 3, so id 4 has no token.
  EXPECT_EQ(low.convertIdToToken(4), std::nullopt);
  EXPECT_TRUE(low.fuseUnknownTokens());
  UnigramTokenizer high(json("{}"), unigramData(R"([["<unk>", 1000], ["a", 1000]])"), {});
  // When every score is 1000, the unknown score is 989.
  EXPECT_FLOAT_EQ(high.unknownTokenScore(), 989);
}

TEST(UnigramModel, MalformedFilesAreRefused) {
  // In turn: a piece without a score, a number as the piece, an empty entry, no unk_id, and unk_id
  // 5 past the single entry.
  for (const char* data : {R"({"model": {"unk_id": 0, "vocab": [["a"]]}})",
                           R"({"model": {"unk_id": 0, "vocab": [[1, 0.5]]}})",
                           R"({"model": {"unk_id": 0, "vocab": [[]]}})",
                           R"({"model": {"vocab": [["a", 0.5]]}})",
                           R"({"model": {"unk_id": 5, "vocab": [["a", 0.5]]}})"})
    EXPECT_EQ(errorText([&] { UnigramTokenizer(json("{}"), json(data), {}); }),
              TokenizerError::malformedVocab().what())
        << data;
  // A vocab given as an object instead of a list counts as missing.
  EXPECT_EQ(errorText([] { UnigramTokenizer(json("{}"), json(R"({"model": {"vocab": {}}})"), {}); }),
            TokenizerError::missingVocab().what());
}

// ---- WordPiece ----

TEST(WordPieceModel, BasicTokenizer) {
  // Lowercasing also strips the accent, é to e; "[CLS]" stays whole only as a separate word, while
  // glued to "hello" it is split as punctuation and lowercased; "$" and "+" split off; the tab
  // splits words but the newline does not.
  struct Case {
    bool lower;
    const char* text;
    Strings words;
  };
  for (const Case& c : {Case{true, "H\u00e9llo, World!", {"hello", ",", "world", "!"}},
                        Case{false, "H\u00e9llo", {"H\u00e9llo"}},
                        Case{true, "[CLS] Hello", {"[CLS]", "hello"}},
                        Case{true, "hello[CLS]", {"hello", "[", "cls", "]"}},
                        Case{true, "$5+3", {"$", "5", "+", "3"}},
                        Case{true, "a\nb\tc", {"a\nb", "c"}}}) {
    EXPECT_EQ(BasicTokenizer(c.lower).tokenize(c.text), c.words) << c.text;
  }
}

TEST(WordPieceModel, GreedyLongestMatch) {
  // "un" is in both the vocabulary (1) and the added tokens (9).
  const Config data = json(R"({"model": {"vocab": {"[UNK]": 0, "un": 1, "##aff": 2, "##able": 3, "a": 4,
                                                  "中": 5, "文": 6}},
                               "added_tokens": [{"id": 9, "content": "un"}]})");
  BertTokenizer model(json("{}"), data, {});
  // Greedy longest match: "un", then continuation pieces with the "##" prefix.
  EXPECT_EQ(model.tokenize("unaffable"), (Strings{"un", "##aff", "##able"}));
  // The trailing "x" has no match, so the whole word becomes one [UNK].
  EXPECT_EQ(model.tokenize("unaffablex"), Strings{"[UNK]"});
  // Each Chinese character is split into its own word.
  EXPECT_EQ(model.tokenize("中文"), (Strings{"中", "文"}));
  // The added token's id wins over the vocabulary's.
  EXPECT_EQ(model.convertTokenToId("un"), 9);
  EXPECT_EQ(model.convertTokenToId("zzz"), 0);
  EXPECT_EQ(model.tokenize(std::string(101, 'a')), Strings{"[UNK]"});
  BertTokenizer unspaced(json(R"({"handle_chinese_chars": false})"), data, {});
  // Without Chinese handling "中文" stays one word, and neither it nor "##文" is in the vocabulary.
  EXPECT_EQ(unspaced.tokenize("中文"), Strings{"[UNK]"});
  EXPECT_EQ(errorText([] { BertTokenizer(json("{}"), json(R"({"model": {}})"), {}); }),
            TokenizerError::missingVocab().what());
}

// ---- pre-trained tokenizer ----

namespace {

// Characters are their own tokens; "<ab>"-style added tokens on top.
Config charData(const std::string& added, const std::string& extra = "") {
  // Ids are: "<unk>" 0, "a" to "z" 1 to 26, space 30, "." 31, "," 32; 27 to 29 are unused.
  std::string vocab = R"({"<unk>": 0)";
  int id = 1;
  for (char c = 'a'; c <= 'z'; ++c) vocab += ", \"" + std::string(1, c) + "\": " + std::to_string(id++);
  vocab += R"(, " ": 30, ".": 31, ",": 32})";
  return json(R"({"added_tokens": )" + added + R"(, "model": {"type": "BPE", "vocab": )" + vocab +
              R"(, "merges": []})" + extra + "}");
}

const Config bpeConfig = json(R"({"tokenizer_class": "GPT2Tokenizer", "unk_token": "<unk>"})");

}  // namespace

TEST(PreTrainedTokenizer, AddedTokensLongestFirstAndStripFlags) {
  PreTrainedTokenizer tok(bpeConfig,
                          charData(R"([{"id": 40, "content": "ab"}, {"id": 41, "content": "abc"},
                                      {"id": 42, "content": "<L>", "lstrip": true},
                                      {"id": 43, "content": "<R>", "rstrip": true, "special": true}])"),
                          true);
  // The longest added token wins: "abc" over "ab".
  EXPECT_EQ(tok.tokenize("xabcx"), (Strings{"x", "abc", "x"}));
  EXPECT_EQ(tok.tokenize("xabx"), (Strings{"x", "ab", "x"}));
  // lstrip on "<L>" swallows the spaces to its left.
  EXPECT_EQ(tok.tokenize("a  <L>b"), (Strings{"a", "<L>", "b"}));
  // rstrip on "<R>" swallows the spaces to its right.
  EXPECT_EQ(tok.tokenize("a<R>  b"), (Strings{"a", "<R>", "b"}));
  // The space before "<R>" stays as its own token, since "<R>" strips only on the right.
  EXPECT_EQ(tok.tokenize("a <R> b"), (Strings{"a", " ", "<R>", "b"}));
  EXPECT_EQ(tok.encode("<L><R>", false), (Ids{42, 43}));
  // "x" is 24, the space 30, and "abc" the added token 41.
  EXPECT_EQ(tok.encode("x abc", false), (Ids{24, 30, 41}));
  // Skipping special tokens drops "<R>" (43), which is marked special.
  EXPECT_EQ(tok.decode(Ids{1, 43, 2}, true), "ab");
  EXPECT_EQ(tok.decode(Ids{1, 43, 2}, false), "a<R>b");
}

TEST(PreTrainedTokenizer, EmptyTextGivesWhatThePostProcessorAdds) {
  // The single-sequence template puts "<s>" before sequence A.
  const std::string processor = R"(, "post_processor": {"type": "TemplateProcessing",
      "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}],
      "pair": [], "special_tokens": {}})";
  PreTrainedTokenizer tok(bpeConfig, charData(R"([{"id": 50, "content": "<s>", "special": true}])", processor), true);
  // Even empty text gets "<s>" when special tokens are added.
  EXPECT_EQ(tok.encode("", true), Ids{50});
  EXPECT_EQ(tok.encode("", false), Ids{});
  EXPECT_EQ(tok.encode("ab", true), (Ids{50, 1, 2}));
  PreTrainedTokenizer plain(bpeConfig, charData("[]"), true);
  // Without a post-processor, empty text encodes to nothing.
  EXPECT_EQ(plain.encode("", true), Ids{});
}

TEST(PreTrainedTokenizer, FusesRunsOfUnknownTokensPerSection) {
  const Config config = json(R"({"tokenizer_class": "GPT2Tokenizer", "unk_token": "<unk>", "fuse_unk": true})");
  PreTrainedTokenizer tok(config, charData(R"([{"id": 40, "content": "|"}])"), true);
  // Each "é" is unknown, and the run of three fuses into a single id 0.
  EXPECT_EQ(tok.encode("a\u00e9\u00e9\u00e9b", false), (Ids{1, 0, 2}));
  // The added token "|" cuts the text into sections, so the unknowns on either side are not fused.
  EXPECT_EQ(tok.encode("\u00e9|\u00e9", false), (Ids{0, 40, 0}));
}

TEST(PreTrainedTokenizer, CleanUpAndChatTemplateFlag) {
  // An empty chat_template list still counts as a chat template.
  PreTrainedTokenizer tok(json(R"({"tokenizer_class": "GPT2Tokenizer", "chat_template": []})"), charData("[]"), true);
  EXPECT_TRUE(tok.hasChatTemplate());
  // Spaces before "," and "." go, " ' " closes up and " n't" joins the word before it, while "don
  // 't" stays.
  EXPECT_EQ(tok.cleanUp("a , b . c ' d don 't do n't"), "a, b. c'd don 't don't");
  // Decoding cleans "a ." to "a."; with clean_up_tokenization_spaces false it stays "a .".
  EXPECT_EQ(tok.decode(Ids{1, 30, 31}), "a.");
  PreTrainedTokenizer raw(json(R"({"tokenizer_class": "GPT2Tokenizer", "clean_up_tokenization_spaces": false})"),
                          charData("[]"), true);
  EXPECT_FALSE(raw.hasChatTemplate());
  EXPECT_EQ(raw.decode(Ids{1, 30, 31}), "a .");
}

TEST(PreTrainedTokenizer, ClassNamesAndStrictMode) {
  struct Case {
    const char* className;
    bool strict;
    std::string error;
  };
  // The "Fast" suffix is dropped before lookup, so the error names "FooTokenizer"; the lowercase
  // "xlmrobertatokenizer" is refused, and a non-strict tokenizer accepts an unknown class.
  for (const Case& c : {Case{"Qwen2TokenizerFast", true, ""}, Case{"FastGPT2Tokenizer", true, ""},
                        Case{"TokenizersBackend", true, ""},
                        Case{"FooTokenizerFast", true, "The tokenizer type 'FooTokenizer' is not supported."},
                        Case{"FooTokenizer", false, ""},
                        Case{"xlmrobertatokenizer", true,
                             "The tokenizer type 'xlmrobertatokenizer' is not supported."}}) {
    const Config config = json(std::string(R"({"tokenizer_class": ")") + c.className + "\"}");
    EXPECT_EQ(errorText([&] { PreTrainedTokenizer(config, charData("[]"), c.strict); }), c.error) << c.className;
  }
  EXPECT_EQ(errorText([] { PreTrainedTokenizer(json("{}"), charData("[]"), true); }),
            TokenizerError::missingTokenizerClassInConfig().what());
  // An unknown decoder type fails construction.
  EXPECT_EQ(errorText([] {
              PreTrainedTokenizer(json("{}"), charData("[]", R"(, "decoder": {"type": "Nope"})"), true);
            }),
            "Unsupported Decoder type: Nope");
  // A Unigram model section yields a UnigramTokenizer model under the XLMRoberta class.
  auto unigram = AutoTokenizer::from(json(R"({"tokenizer_class": "XLMRobertaTokenizerFast"})"),
                                     unigramData(R"([["<unk>", 0], ["a", -1]])"), true);
  EXPECT_TRUE(dynamic_cast<const UnigramTokenizer*>(
      &dynamic_cast<PreTrainedTokenizer&>(*unigram).model()));
}

// ---- Llama variant ----

TEST(LlamaTokenizer, PostProcessorFromTheBosEosFlags) {
  const Config config = json(R"({"add_bos_token": true, "add_eos_token": false, "bos_token": {"content": "<s>"}})");
  // With add_bos_token alone, the pair template adds a second "<s>" with type_id 1 before sequence
  // B.
  auto processor = maybeUpdatePostProcessor(config, json(R"({"type": "ByteLevel"})"));
  ASSERT_TRUE(processor);
  EXPECT_EQ((*processor).json(), json(R"({"type": "TemplateProcessing",
      "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}],
      "pair": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
               {"SpecialToken": {"id": "<s>", "type_id": 1}}, {"Sequence": {"id": "B", "type_id": 1}}]})")
                                     .json());
  // With the same flags, an existing TemplateProcessing processor yields no replacement.
  EXPECT_FALSE(maybeUpdatePostProcessor(
      config, json(R"({"type": "TemplateProcessing", "single": [], "pair": []})")));
  EXPECT_EQ(errorText([] { maybeUpdatePostProcessor(json(R"({"add_bos_token": true})"), Config()); }),
            "Tokenizer configuration mismatch: add_bos_token is True but bos_token is nil");
  EXPECT_EQ(errorText([] {
              // An eos_token given as the number 5 is reported as nil.
              maybeUpdatePostProcessor(json(R"({"add_eos_token": true, "eos_token": 5})"), Config());
            }),
            "Tokenizer configuration mismatch: add_eos_token is True but eos_token is nil");
}

TEST(LlamaTokenizer, NonLegacyMarksWordStarts) {
  const Config data = json(R"({"added_tokens": [{"id": 9, "content": "<s>", "special": true}],
      "normalizer": {"type": "Lowercase"},
      "model": {"type": "BPE", "vocab": {"<unk>": 0, "▁": 1, "a": 2, "b": 3, "▁a": 4, "▁b": 5, " ": 6},
                "merges": ["▁ a", "▁ b"]}})");
  // LlamaTokenizerFast with no "legacy" key gives the legacy behaviour.
  auto legacy = AutoTokenizer::from(json(R"({"tokenizer_class": "LlamaTokenizerFast", "unk_token": "<unk>"})"),
                                    data, true);
  ASSERT_TRUE(dynamic_cast<LlamaPreTrainedTokenizer*>(legacy.get()));
  EXPECT_EQ(legacy->tokenize("A"), Strings{"a"});  // the normaliser stays
  auto modern = AutoTokenizer::from(
      json(R"({"tokenizer_class": "LlamaTokenizer", "legacy": false, "unk_token": "<unk>",
              "add_bos_token": true, "bos_token": "<s>"})"),
      data, true);
  // Non-legacy tokenizing starts each word with "▁" and treats a space or a "▁" as a word break
  // alike.
  EXPECT_EQ(modern->tokenize("a b"), (Strings{"▁a", "▁b"}));
  EXPECT_EQ(modern->tokenize("a▁b"), (Strings{"▁a", "▁b"}));
  // Right after the added token "<s>", "a" gets no marker.
  EXPECT_EQ(modern->tokenize("<s>a"), (Strings{"<s>", "a"}));
  // "<s>" (9), then "▁a" (4) and "▁b" (5).
  EXPECT_EQ(modern->encode("a b", true), (Ids{9, 4, 5}));
  EXPECT_EQ(modern->encode("", true), Ids{9});
}
