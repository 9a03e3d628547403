/*
 * Tests resolving and downloading a model snapshot from a loopback FakeHub into a cache under a
 * per-test temporary directory. Each Snapshots test starts a hub that serves a config, a weight
 * file, a voice file and a README. It then calls ModelUtils::resolveOrDownloadModel through a
 * HubClient pointed at that hub, with ".safetensors" and optional extra patterns. The checks cover
 * which files reach the snapshot folder, the manifest and pending marker, the hub's listing and
 * download counts, and what happens once the hub is stopped or restarted. The last test covers
 * reading the model type from config.json and fetching a config through HF_ENDPOINT.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "FakeHub.h"
#include "Platform/JSON/Parser.h"
#include "Platform/Log/Log.h"
#include "Sources/Hub/HubClient.h"
#include "Sources/Hub/HubClientError.h"
#include "Sources/SonarelCore/ModelUtils.h"

namespace fs = std::filesystem;
using sonarel::ModelUtils;
using sonarel::ModelUtilsError;

namespace {

// Owns a fresh, empty directory under the system temp path and deletes the whole tree when
// destroyed.
struct TempDir {
  TempDir() {
    static int n = 0;
    // The process id plus the static counter keep two TempDirs in one process apart, such as dir_
    // and other in ListingFaults; any leftover tree with the same name is removed first.
    path = fs::temp_directory_path() / ("burnix-snap-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// Reads the whole file in binary mode; if the file can't be opened the stream yields nothing and
// the result is an empty string.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the parent directories first, so tests can plant files in a snapshot folder that doesn't
// exist yet.
void writeAll(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// dir_ is declared before hub_, so hub_ is destroyed first and the server stops before the
// temporary cache is removed.
class Snapshots : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only errors are logged by default; TokenIsSentAndNeverLogged lowers the threshold to debug
    // for its own run and then restores it.
    platform::setLogThreshold(platform::LogLevel::error);
    hub_ = std::make_unique<FakeHub>();
    hub_->setFile("config.json", {"{\"model_type\":\"kokoro\"}"});
    hub_->setFile("model.safetensors", {std::string(5000, 'w')});
    hub_->setFile("voices/af_heart.safetensors", {std::string(300, 'v')});
    // README.md matches neither ".safetensors" nor the config, so it stays on the hub unless an
    // extra pattern such as "*.md" asks for it.
    hub_->setFile("README.md", {"not matched"});
  }

  // Builds a new client on every call from the current hub_ endpoint, with the temp directory as
  // cache root; an absent token becomes an empty string.
  hub::HubClient client(std::optional<std::string> token = std::nullopt) const {
    hub::HubClient::Options o;
    o.endpoint = hub_->endpoint();
    o.cacheRoot = dir_.path;
    o.hfToken = token.value_or("");
    o.connectTimeoutSeconds = 2;
    o.lowSpeedTimeoutSeconds = 3;
    return hub::HubClient(o);
  }

  // Because the client is rebuilt here, each resolve talks to whichever hub hub_ holds at that
  // moment, which restart() relies on.
  fs::path resolve(const std::vector<std::string>& extra = {}, std::optional<std::string> token = std::nullopt) {
    auto c = client(token);
    return ModelUtils::resolveOrDownloadModel(c, c.cache(), repo_, ".safetensors", extra);
  }

  // A fresh server with the same files (the old one stopped).
  void restart() {
    // The replacement hub starts with zero request counters, so counts taken after restart() cover
    // only the new server; README.md is not served again.
    hub_->stop();
    auto next = std::make_unique<FakeHub>();
    next->setFile("config.json", {"{\"model_type\":\"kokoro\"}"});
    next->setFile("model.safetensors", {std::string(5000, 'w')});
    next->setFile("voices/af_heart.safetensors", {std::string(300, 'v')});
    hub_ = std::move(next);
  }

  TempDir dir_;
  std::unique_ptr<FakeHub> hub_;
  // The snapshot folder name replaces the slash with an underscore, giving "org_voice-model" under
  // cacheRoot/sonarel.
  hub::Repo repo_{"org/voice-model"};
};

}  // namespace

// The second resolve runs with the hub stopped and still returns the folder, so a complete
// snapshot on disk is used without any network request.
TEST_F(Snapshots, FirstCallDownloadsThenWorksWithServerStopped) {
  fs::path folder = resolve();
  EXPECT_EQ(folder, dir_.path / "sonarel" / "org_voice-model");
  EXPECT_EQ(readAll(folder / "voices/af_heart.safetensors"), std::string(300, 'v'));
  EXPECT_FALSE(fs::exists(folder / "README.md"));
  EXPECT_FALSE(fs::exists(folder / ModelUtils::pendingFileName));
  auto manifest = platform::json::parse(readAll(folder / ModelUtils::manifestFileName));
  EXPECT_EQ(manifest["repository"].stringValue(), "org/voice-model");
  EXPECT_EQ(manifest["revision"].stringValue(), "0123456789abcdef0123456789abcdef01234567");
  // The manifest records all four listed files, README.md included, even though only the matched
  // files were downloaded.
  EXPECT_EQ(manifest["files"].size(), 4u);
  // No partial-download file with ".incomplete" in its path may remain anywhere in the tree.
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    EXPECT_EQ(entry.path().string().find(".incomplete"), std::string::npos) << entry.path();

  hub_->stop();
  EXPECT_EQ(resolve(), folder);
}

TEST_F(Snapshots, SizeMismatchRefetchesThatFile) {
  fs::path folder = resolve();
  // One byte short of the 5000 listed bytes, so the size check against the manifest fails for this
  // file only.
  fs::resize_file(folder / "model.safetensors", 4999);
  EXPECT_EQ(resolve(), folder);
  EXPECT_EQ(fs::file_size(folder / "model.safetensors"), 5000u);
  EXPECT_EQ(hub_->downloads("model.safetensors"), 2);
  EXPECT_EQ(hub_->downloads("config.json"), 1);
  EXPECT_EQ(hub_->infoRequests(), 3);  // one listing, then the client's own listing for each download
}

TEST_F(Snapshots, KilledDownloadIsNeverAccepted) {
  // The hub closes the connection after 100 of the voice file's 300 bytes, so that download fails
  // partway.
  hub_->setFile("voices/af_heart.safetensors", {std::string(300, 'v'), 100});
  EXPECT_THROW(resolve(), hub::HubClientError);
  fs::path folder = ModelUtils::snapshotFolder(client().cache(), repo_);
  // config.json and a complete weight file are there: without the marker this would pass as a snapshot.
  ASSERT_TRUE(fs::exists(folder / "config.json"));
  ASSERT_TRUE(fs::exists(folder / "model.safetensors"));
  EXPECT_FALSE(fs::exists(folder / "voices/af_heart.safetensors"));
  EXPECT_TRUE(fs::exists(folder / ModelUtils::pendingFileName));

  hub_->stop();
  // With the hub gone, the leftover pending marker keeps the partial folder from being accepted
  // offline, so resolve throws instead of returning it.
  EXPECT_THROW(resolve(), hub::HubClientError);

  restart();
  // After restart only the missing voice file is fetched, and the marker is removed once the
  // snapshot is complete.
  EXPECT_EQ(resolve(), folder);
  EXPECT_EQ(fs::file_size(folder / "voices/af_heart.safetensors"), 300u);
  EXPECT_EQ(hub_->downloads("model.safetensors"), 0);  // kept: it was complete
  EXPECT_FALSE(fs::exists(folder / ModelUtils::pendingFileName));
}

TEST_F(Snapshots, ConcurrentCallsDownloadOnce) {
  // Each response waits 100 ms, so the two resolves overlap; a single download per file shows that
  // the second caller reused the first caller's work.
  hub_->setResponseDelay(std::chrono::milliseconds(100));
  fs::path a, b;
  std::thread t1([&] { a = resolve(); });
  std::thread t2([&] { b = resolve(); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, b);
  EXPECT_EQ(hub_->downloads("model.safetensors"), 1);
  EXPECT_EQ(hub_->downloads("config.json"), 1);
}

TEST_F(Snapshots, AtMostEightFilesAtOnce) {
  // 20 shards plus config.json, model.safetensors and the voice file make 23 matched files;
  // README.md is not matched.
  for (int i = 0; i < 20; ++i) hub_->setFile("shard-" + std::to_string(i) + ".safetensors", {std::string(64, 's')});
  // The 60 ms delay keeps downloads in flight together, so the hub's peak count of concurrent
  // transfers reflects the client's limit: at most 8, and at least 2 to show real parallelism.
  hub_->setResponseDelay(std::chrono::milliseconds(60));
  int progressCalls = 0;
  auto c = client();
  ModelUtils::resolveOrDownloadModel(c, c.cache(), repo_, "safetensors", {},
                                     [&](const hub::DownloadProgress& p) {
                                       progressCalls++;
                                       EXPECT_EQ(p.totalFiles, 23);
                                     });
  // The callback fires once per file, each time reporting all 23 files as the total.
  EXPECT_EQ(progressCalls, 23);
  EXPECT_LE(hub_->maxConcurrentDownloads(), 8);
  EXPECT_GE(hub_->maxConcurrentDownloads(), 2);
}

TEST_F(Snapshots, ListingFaults) {
  hub_->setFile("../escape.json", {"{}"});
  hub_->setFile("../ignored.bin", {"x"});
  try {
    resolve();
    FAIL() << "no error";
  } catch (const ModelUtilsError& e) {
    EXPECT_EQ(e.kind(), ModelUtilsError::Kind::invalidFilePath);
    EXPECT_STREQ(e.what(), "The repository contains an invalid file path: '../escape.json'.");
  }
  // No file was downloaded, so the bad path is rejected before any transfer starts.
  EXPECT_EQ(hub_->downloads("config.json"), 0);

  TempDir other;
  // A second hub without a revision, with its own cache directory; the listing is then treated as
  // incomplete and resolution fails.
  FakeHub noSha;
  noSha.setSha(std::nullopt);
  noSha.setFile("model.safetensors", {"x"});
  hub::HubClient::Options o;
  o.endpoint = noSha.endpoint();
  o.cacheRoot = other.path;
  hub::HubClient c(o);
  try {
    ModelUtils::resolveOrDownloadModel(c, c.cache(), repo_, "safetensors", {});
    FAIL() << "no error";
  } catch (const ModelUtilsError& e) {
    EXPECT_STREQ(e.what(), "The repository 'org/voice-model' did not provide a complete file listing.");
  }
}

TEST_F(Snapshots, ManifestOfAnotherRepositoryIsNotTrusted) {
  // "org_voice/model" and "org/voice_model" would share a folder name; here the
  // folder holds a manifest naming another id.
  fs::path folder = ModelUtils::snapshotFolder(client().cache(), repo_);
  writeAll(folder / "config.json", "{}");
  writeAll(folder / "model.safetensors", "other weights");
  writeAll(folder / ModelUtils::manifestFileName,
           "{\"repository\":\"org_voice/model\",\"revision\":\"abc\",\"files\":[{\"rfilename\":\"model.safetensors\",\"size\":13}]}");
  // The manifest names a different repository, so the folder is not trusted and the weights are
  // fetched again at 5000 bytes.
  EXPECT_EQ(resolve(), folder);
  EXPECT_EQ(fs::file_size(folder / "model.safetensors"), 5000u);
  // A manifest without the id is accepted as it stands.
  hub_->stop();
  writeAll(folder / ModelUtils::manifestFileName,
           "{\"revision\":\"abc\",\"files\":[{\"rfilename\":\"model.safetensors\",\"size\":5000}]}");
  // The hub is stopped, so this succeeds only from disk: the listed size 5000 matches the file
  // fetched above.
  EXPECT_EQ(resolve(), folder);
}

TEST_F(Snapshots, CachedFolderRules) {
  fs::path folder = ModelUtils::snapshotFolder(client().cache(), repo_);
  // Empty folder: incomplete, the hub entry is cleared, then downloaded.
  fs::create_directories(folder);
  fs::path hubEntry = client().cache().repoDirectory(repo_);
  // A ref planted in the client's hub cache entry for this repo; the empty snapshot folder must
  // cause that whole entry to be deleted.
  writeAll(hubEntry / "refs/main", "feedface\n");
  EXPECT_EQ(resolve(), folder);
  EXPECT_FALSE(fs::exists(hubEntry));

  // Valid config.json, no manifest: accepted with default patterns, refreshed
  // at the locally resolved commit with a pattern of its own.
  fs::remove(folder / ModelUtils::manifestFileName);
  int before = hub_->infoRequests();
  EXPECT_EQ(resolve({"*.json"}), folder);
  // The folder already satisfies "*.json", so no listing request reaches the hub.
  EXPECT_EQ(hub_->infoRequests(), before);
  EXPECT_EQ(resolve({"*.md"}), folder);
  EXPECT_TRUE(fs::exists(folder / "README.md"));

  // An entry of a kept manifest with a ".." component is refused before any download.
  writeAll(folder / ModelUtils::manifestFileName,
           "{\"revision\":\"abc\",\"files\":[{\"rfilename\":\"../../x.json\",\"size\":1}]}");
  // The manifest entry climbs out of the folder, so resolve throws ModelUtilsError.
  EXPECT_THROW(resolve(), ModelUtilsError);
}

TEST_F(Snapshots, TokenIsSentAndNeverLogged) {
  char logPath[] = "/tmp/burnix-hublog-XXXXXX";
  // mkstemp replaces the XXXXXX suffix and creates a unique file, so parallel runs never share a
  // log.
  int fd = ::mkstemp(logPath);
  ASSERT_GE(fd, 0);
  platform::setLogThreshold(platform::LogLevel::debug);
  platform::setLogDescriptor(fd);
  auto c = client(std::string("hf_secret_token_123"));
  ModelUtils::resolveOrDownloadModel(c, c.cache(), repo_, "safetensors", {});
  // Logging is sent back to stderr and the threshold restored before the file is read, so later
  // tests don't write into it.
  platform::setLogDescriptor(2);
  platform::setLogThreshold(platform::LogLevel::error);
  ::close(fd);
  std::string logged = readAll(logPath);
  ::unlink(logPath);
  EXPECT_NE(logged.find("Downloading model org/voice-model..."), std::string::npos);
  EXPECT_NE(logged.find("Model downloaded to: "), std::string::npos);
  EXPECT_EQ(logged.find("hf_secret_token_123"), std::string::npos);
  auto auths = hub_->authorizations();
  ASSERT_FALSE(auths.empty());
  // Every request the hub saw carried the token as a Bearer authorization header.
  for (const auto& a : auths) EXPECT_EQ(a, "Bearer hf_secret_token_123");
}

TEST_F(Snapshots, ModelTypeFromConfiguration) {
  hub::Repo kokoro{"hexgrad/Kokoro-82M"};
  fs::path folder = ModelUtils::snapshotFolder(client().cache(), kokoro);
  hub::HubCache cache(dir_.path);
  struct Case { std::string config; std::optional<std::string> type; };
  // An "architecture" string is used even when model_type is not a string; a non-object config
  // yields no type; "flow_lm" and "mimi" keys yield "pocket_tts"; an object with none of these
  // keys still yields a type.
  for (const auto& c : {Case{"{\"model_type\":3,\"architecture\":\"istftnet\"}", "istftnet"},
                        Case{"[1,2]", std::nullopt}, Case{"{\"flow_lm\":{},\"mimi\":1}", "pocket_tts"},
                        Case{"{\"other\":1}", "kokoro"}}) {
    writeAll(folder / "config.json", c.config);
    EXPECT_EQ(ModelUtils::resolveModelType(kokoro, std::nullopt, cache), c.type) << c.config;
  }
  // Not in the snapshot folder: fetched into the client's own cache.
  ::setenv("HF_ENDPOINT", hub_->endpoint().c_str(), 1);
  fs::path fetched = ModelUtils::resolveModelConfig(repo_, std::nullopt, cache);
  ::unsetenv("HF_ENDPOINT");
  EXPECT_EQ(readAll(fetched), "{\"model_type\":\"kokoro\"}");
  // Fetching the config also records the "main" ref in the cache at the hub's revision.
  EXPECT_EQ(cache.resolveRevision(repo_, "main"), "0123456789abcdef0123456789abcdef01234567");
}
