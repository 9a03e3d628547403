/*
 * Checks how a model configuration names itself, which directories it reports before resolution,
 * its stop strings and its equality rules. Also checks how resolve() turns a configuration into
 * local model and tokenizer directories through a Downloader. RecordingDownloader logs each call's
 * arguments, and either throws or reports one progress step before returning /cache/<id>. The
 * resolve test shows which sources cause downloads and with what file patterns, revision and
 * progress handler. It also shows that a failed model download stops resolution before any
 * tokenizer download.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "Libraries/OrvaneCommon/Downloader.h"
#include "Libraries/OrvaneCommon/ModelConfiguration.h"

using namespace orvane;

namespace {

// Records every call; returns /cache/<id> or fails when asked to.
class RecordingDownloader : public Downloader {
 public:
  struct Call {
    std::string id;
    std::optional<std::string> revision;
    std::vector<std::string> matching;
    bool useLatest;
    // The handler's address is kept, so tests can tell whether the caller's handler was passed
    // through or replaced.
    const ProgressHandler* handler;
  };
  bool fail = false;
  std::vector<Call> calls;

  std::filesystem::path download(const std::string& id, const std::optional<std::string>& revision,
                                 const std::vector<std::string>& matching, bool useLatest,
                                 const ProgressHandler& handler) override {
    // Each call is logged before the failure check, so failed calls are counted too.
    calls.push_back({id, revision, matching, useLatest, &handler});
    if (fail) throw std::runtime_error("offline");
    // A single complete step raises a forwarding caller's counter by exactly one.
    handler(Progress{1, 1});
    return std::filesystem::path("/cache") / id;
  }
};

class GeneratorA : public MessageGenerator {};
class GeneratorB : public MessageGenerator {};

}  // namespace

TEST(ModelConfiguration, NamesAndDirectories) {
  const ModelConfiguration dir(std::filesystem::path("/data/org/model"));
  const ModelConfiguration repo("org/model");
  // The name is the last two path components, and a trailing slash is ignored.
  EXPECT_EQ(dir.name(), "org/model");
  EXPECT_EQ(repo.name(), "org/model");
  // A directory and a repository configuration with the same name differ, and so do two revisions.
  EXPECT_FALSE(dir == repo);
  EXPECT_FALSE(repo == ModelConfiguration("org/model", "dev"));
  EXPECT_EQ(ModelConfiguration(std::filesystem::path("/data/org/model/")).name(), "org/model");

  // With no tokenizer source, the tokenizer directory is the model directory.
  EXPECT_EQ(dir.tokenizerDirectory(), "/data/org/model");
  EXPECT_EQ(dir.weightFileSelection, WeightFileSelection::automatic);
  EXPECT_EQ(repo.weightFileSelection, WeightFileSelection::automatic);
  try {
    // A repository configuration has no local directory until it is resolved, and asking for one
    // throws.
    repo.modelDirectory();
    FAIL();
  } catch (const ModelConfiguration::DirectoryError& e) {
    EXPECT_STREQ(e.what(), "Model configuration 'org/model' has not been resolved to a local directory.");
  }
  const ModelConfiguration withTokenizerRepo(std::filesystem::path("/d/m"), {.tokenizerSource = TokenizerSource::id("org/tok")});
  try {
    // A tokenizer named by repository id likewise has no directory before resolution.
    withTokenizerRepo.tokenizerDirectory();
    FAIL();
  } catch (const ModelConfiguration::DirectoryError& e) {
    EXPECT_STREQ(e.what(), "Tokenizer source 'org/tok' has not been resolved to a local directory.");
  }
}

TEST(ModelConfiguration, StopStringsAndEquality) {
  ModelConfiguration c(std::filesystem::path("/m/x"), {.extraEOSTokens = {"<|eot_id|>"}});
  // Stop strings default to the extra EOS tokens, and setting stopStrings to an empty set leaves
  // none.
  EXPECT_EQ(c.effectiveStopStrings(), std::set<std::string>{"<|eot_id|>"});
  c.stopStrings = std::set<std::string>{};
  EXPECT_TRUE(c.effectiveStopStrings().empty());

  ModelConfiguration a(std::filesystem::path("/m/x"), {.messageGenerator = std::make_shared<GeneratorA>()});
  ModelConfiguration a2(std::filesystem::path("/m/x"), {.messageGenerator = std::make_shared<GeneratorA>()});
  ModelConfiguration b(std::filesystem::path("/m/x"), {.messageGenerator = std::make_shared<GeneratorB>()});
  ModelConfiguration none(std::filesystem::path("/m/x"));
  // Equality depends on the generator's type: two separate GeneratorA objects are equal, while
  // GeneratorA against GeneratorB or against no generator is not.
  EXPECT_TRUE(a == a2);
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(a == none);
  EXPECT_TRUE(none == ModelConfiguration(std::filesystem::path("/m/x")));

  ResolvedModelConfiguration r("/m", "/t", "n", "", {"e"}, std::nullopt, {}, std::nullopt, std::nullopt, nullptr,
                               WeightFileSelection::automatic);
  // The test expects the resolved stop strings to be the {"e"} argument.
  EXPECT_EQ(r.stopStrings, std::set<std::string>{"e"});
  EXPECT_EQ(ResolvedModelConfiguration(std::filesystem::path("/x/y/model")).name, "y/model");
}

TEST(Resolve, DownloadsOnlyWhatIsNamedByRepository) {
  int callerProgress = 0;
  const ProgressHandler progress = [&](const Progress&) { ++callerProgress; };

  // A directory without a tokenizer source never asks the downloader.
  RecordingDownloader failing;
  failing.fail = true;
  auto local = resolve(ModelConfiguration(std::filesystem::path("/data/models/Qwen3-4B"), {.extraEOSTokens = {"x"}}),
                       failing, false, progress);
  EXPECT_TRUE(failing.calls.empty());
  EXPECT_EQ(local.modelDirectory, "/data/models/Qwen3-4B");
  EXPECT_EQ(local.tokenizerDirectory, "/data/models/Qwen3-4B");
  // The name is taken from the last two path components.
  EXPECT_EQ(local.name, "models/Qwen3-4B");
  EXPECT_EQ(local.stopStrings, std::set<std::string>{"x"});

  RecordingDownloader d;
  auto remote = resolve(ModelConfiguration("org/m", "rev"), d, true, progress);
  ASSERT_EQ(d.calls.size(), 1u);
  // A model download asks for weights, JSON and templates, and passes the revision, the useLatest
  // flag and the caller's own handler through.
  EXPECT_EQ(d.calls[0].matching, (std::vector<std::string>{"*.safetensors", "*.json", "*.jinja"}));
  EXPECT_EQ(d.calls[0].revision, "rev");
  EXPECT_TRUE(d.calls[0].useLatest);
  EXPECT_EQ(d.calls[0].handler, &progress);
  EXPECT_EQ(remote.tokenizerDirectory, "/cache/org/m");
  EXPECT_EQ(callerProgress, 1);

  RecordingDownloader t;
  auto tok = resolve(ModelConfiguration(std::filesystem::path("/d/m"), {.tokenizerSource = TokenizerSource::id("org/tok")}),
                     t, false, progress);
  ASSERT_EQ(t.calls.size(), 1u);
  // A tokenizer-only download asks for JSON and templates, with no revision and a handler of its
  // own.
  EXPECT_EQ(t.calls[0].matching, (std::vector<std::string>{"*.json", "*.jinja"}));
  EXPECT_FALSE(t.calls[0].revision.has_value());
  EXPECT_NE(t.calls[0].handler, &progress);
  EXPECT_EQ(callerProgress, 1);  // the tokenizer download does not report to the caller
  EXPECT_EQ(tok.tokenizerDirectory, "/cache/org/tok");

  RecordingDownloader both;
  auto dirTok = resolve(ModelConfiguration("org/m", "main", {.tokenizerSource = TokenizerSource::directory("/tok")}),
                        both, false, progress);
  EXPECT_EQ(both.calls.size(), 1u);
  // A tokenizer directory is used as given, so only the model is downloaded.
  EXPECT_EQ(dirTok.tokenizerDirectory, "/tok");

  RecordingDownloader broken;
  broken.fail = true;
  // The downloader's runtime_error reaches the caller.
  EXPECT_THROW(resolve(ModelConfiguration("org/m", "main", {.tokenizerSource = TokenizerSource::id("org/tok")}), broken,
                       false, progress),
               std::runtime_error);
  EXPECT_EQ(broken.calls.size(), 1u);  // no tokenizer download after a failed model download
}
