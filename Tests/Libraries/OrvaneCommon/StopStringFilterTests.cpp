#include <gtest/gtest.h>

#include "Libraries/OrvaneCommon/StopStringFilter.h"

namespace {
using orvane::StopStringFilter;

struct Step {
  std::string piece;
  std::optional<std::string> released;
  bool stopped;
};

void runSteps(const std::set<std::string>& stops, const std::vector<Step>& steps,
              const std::optional<std::string>& atFinish) {
  StopStringFilter f(stops);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto r = f.process(steps[i].piece);
    EXPECT_EQ(r.text, steps[i].released) << "step " << i << " piece '" << steps[i].piece << "'";
    EXPECT_EQ(r.stopped, steps[i].stopped) << "step " << i;
  }
  EXPECT_EQ(f.finish(), atFinish);
}

TEST(StopStringFilter, OrdersLongestFirstAndDropsEmpty) {
  StopStringFilter f({"", "bb", "a", "ccc", "ab"});
  EXPECT_EQ(f.stopStrings(), (std::vector<std::string>{"ccc", "ab", "bb", "a"}));
  // Character count, not bytes: "é" (2 bytes) is shorter than "ab".
  StopStringFilter g({"\xC3\xA9", "ab"});
  EXPECT_EQ(g.stopStrings(), (std::vector<std::string>{"ab", "\xC3\xA9"}));
}

TEST(StopStringFilter, Transcripts) {
  // Held-back first letter, then completed: nothing released, stopped.
  runSteps({"END"}, {{"hello E", "hello ", false}, {"ND more", std::nullopt, true}, {"x", std::nullopt, true}},
           std::nullopt);
  // No shared character: released whole.
  runSteps({"END"}, {{"plain text", "plain text", false}}, std::nullopt);
  // Shorter stop string that begins the longer one ends the stream.
  runSteps({"ab", "abcd"}, {{"xxab yy", "xx", true}}, std::nullopt);
  // "a" held for "ab"; "c" releases both.
  runSteps({"ab", "b"}, {{"a", std::nullopt, false}, {"c", "ac", false}}, std::nullopt);
  // Only the empty string: pass-through, nothing held.
  runSteps({""}, {{"E", "E", false}, {"", std::nullopt, false}}, std::nullopt);
  // Stop string at the very start.
  runSteps({"STOP"}, {{"STOP now", std::nullopt, true}}, std::nullopt);
  // Held tail released at the end.
  runSteps({"STOP"}, {{"abc ST", "abc ", false}, {"O", std::nullopt, false}}, std::string("STO"));
  // Two stop strings in one piece: the earlier wins, whatever the list order.
  runSteps({"zz", "yyyy"}, {{"a zz b yyyy", "a ", true}}, std::nullopt);
  runSteps({"zz", "yyyy"}, {{"a yyyy b zz", "a ", true}}, std::nullopt);
  // Split over many one-letter pieces.
  runSteps({"<|end|>"},
           {{"ok<", "ok", false},
            {"|", std::nullopt, false},
            {"e", std::nullopt, false},
            {"x", "<|ex", false},
            {"<|en", std::nullopt, false},
            {"d|", std::nullopt, false},
            {">", std::nullopt, true}},
           std::nullopt);
}

TEST(StopStringFilter, CharactersAndCanonicalEquivalence) {
  // A precomposed stop string matches its decomposed spelling.
  runSteps({"caf\xC3\xA9"}, {{"un cafe\xCC\x81 noir", "un ", true}}, std::nullopt);
  // A letter that carries a combining mark is not the bare letter.
  runSteps({"e"}, {{"e\xCC\x81t", "e\xCC\x81t", false}}, std::nullopt);
  // The held tail is whole characters: "é" then the rest of the stop string.
  runSteps({"\xC3\xA9t\xC3\xA9"}, {{"x\xC3\xA9", "x", false}, {"t\xC3\xA9!", std::nullopt, true}}, std::nullopt);
  // CR LF is one character: a stop string "\n" does not cut it.
  runSteps({"\n"}, {{"a\r\nb", "a\r\nb", false}}, std::nullopt);
}

}  // namespace
