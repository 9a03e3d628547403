// g2p --resources DIR [--british] [--tokens] "text": prints the phoneme string of the text.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "Sources/SonarelG2P/EnglishG2P.h"

// Arguments are read left to right, and "--resources" takes the next argument only when one
// exists. Given last, it falls through to the text test; because it starts with '-', it then
// reaches the failure branch.
int main(int argc, char** argv) {
  std::string resources, text;
  bool british = false, tokens = false, haveText = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--resources") == 0 && i + 1 < argc) {
      resources = argv[++i];
    } else if (std::strcmp(argv[i], "--british") == 0) {
      british = true;
    } else if (std::strcmp(argv[i], "--tokens") == 0) {
      tokens = true;
    } else if (!haveText && argv[i][0] != '-') {
      text = argv[i];
      haveText = true;
    } else {
      // A second text or an unknown option clears haveText, so the usage check below rejects the
      // whole command line, not just that argument.
      haveText = false;
      break;
    }
  }
  if (resources.empty() || !haveText) {
    std::fprintf(stderr, "usage: g2p --resources DIR [--british] [--tokens] \"text\"\n");
    return 2;
  }
  try {
    const sonarel::EnglishG2P g2p(british, "\u2753", resources);
    const auto [phonemes, list] = g2p.phonemize(text, true);
    std::printf("%s\n", phonemes.c_str());
    // With --tokens, each token prints as a tab-separated row: text, tag name or "-", phonemes or
    // "-", then the rating, with 0 when it has none.
    if (tokens)
      for (const auto& t : list)
        std::printf("%s\t%s\t%s\t%d\n", t->text.c_str(), t->tag ? std::string(platform::tagName(*t->tag)).c_str() : "-",
                    t->phonemes ? t->phonemes->c_str() : "-", t->_.rating.value_or(0));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "g2p: %s\n", e.what());
    return 1;
  }
}
