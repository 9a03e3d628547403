/*
 * Exercises the hub API layer with GoogleTest: the message text of each HubClientError factory,
 * repository type raw values and JSON round trips, the options a HubApi is built from, and how
 * repository ids and snapshots map onto folders under the download base. The snapshot test runs in
 * a temporary folder filled with placeholder files. Offline mode is on there, so only local copies
 * are consulted.
 */
#include "Sources/Hub/HubApi.h"
#include "Sources/Hub/HubClientError.h"

#include <gtest/gtest.h>

#include "Platform/JSON/Parser.h"
#include "Platform/JSON/Writer.h"
#include "Sources/Hub/Repo.h"

#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;
using hub::HubApi;
using hub::HubClientError;
using hub::Repo;
using hub::RepoType;

namespace {
// Folder name carries the process id and the object's address, so two TempDir objects alive at
// once, or parallel test processes, get different paths; the destructor deletes it recursively.
struct TempDir {
  TempDir() {
    path = fs::temp_directory_path() / ("burnix-hub-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};
// Creates any missing parent folders, then writes "{}" so the file exists with a minimal JSON
// body.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "{}";
}
}  // namespace

TEST(HubClientError, Descriptions) {
  EXPECT_STREQ(HubClientError::httpStatusCode(404).what(), "HTTP error with status code: 404");
  EXPECT_STREQ(HubClientError::configurationMissing("tokenizer.json").what(),
               "Required configuration file missing: tokenizer.json");
  // jsonSerialization's message is its second argument unchanged, without the prefix the other
  // kinds add.
  EXPECT_STREQ(HubClientError::jsonSerialization("file:///x", "as is").what(), "as is");
  EXPECT_STREQ(HubClientError::resourceNotFound("a/b").what(), "Resource not found: a/b");
  EXPECT_STREQ(HubClientError::fileSystemError("gone").what(), "File system error: gone");
  EXPECT_STREQ(HubClientError::parseError("x").what(), "Parse error: x");
  EXPECT_STREQ(HubClientError::authorizationRequired().what(),
               "Authentication required. Please provide a valid Hugging Face token.");
  EXPECT_EQ(HubClientError::networkError("down").kind(), HubClientError::Kind::networkError);
}

TEST(Repo, RawValues) {
  EXPECT_EQ(hub::repoTypeFromRawValue("spaces"), RepoType::spaces);
  // Raw values match case-sensitively, so "Models" is rejected.
  EXPECT_EQ(hub::repoTypeFromRawValue("Models"), std::nullopt);
  EXPECT_EQ(hub::rawValue(RepoType::datasets), "datasets");
}

TEST(Repo, EncodesAndDecodes) {
  Repo repo{"org/model", RepoType::datasets};
  // Encoding writes "id" before "type", and decoding the written text must give back an equal
  // Repo.
  EXPECT_EQ(platform::json::write(hub::encodeRepo(repo)), R"({"id":"org/model","type":"datasets"})");
  EXPECT_EQ(hub::decodeRepo(platform::json::parse(platform::json::write(hub::encodeRepo(repo)))), repo);
  // Each bad input breaks one decoding rule: an unknown type string, a missing id, an id that is
  // not a string, a missing type, and a top level that is not an object.
  for (const char* bad : {R"({"id": "a", "type": "model"})", R"({"type": "models"})", R"({"id": 1, "type": "models"})",
                          R"({"id": "a"})", "[]"})
    EXPECT_THROW(hub::decodeRepo(platform::json::parse(bad)), hub::RepoDecodingError) << bad;
}

TEST(HubApi, SettingsAndSharedClient) {
  HubApi::Options o;
  o.downloadBase = "/tmp/base";
  o.endpoint = "https://example.invalid";
  o.useOfflineMode = true;
  o.hfToken = "t";
  HubApi api(o);
  EXPECT_EQ(api.downloadBase(), fs::path("/tmp/base"));
  EXPECT_EQ(api.endpoint(), "https://example.invalid");
  EXPECT_TRUE(api.isOffline());
  EXPECT_EQ(api.hfToken(), "t");
  // Every HubApi shares the shared instance's network monitor, and shared() returns the same
  // object on each call.
  EXPECT_EQ(api.networkMonitor(), HubApi::shared().networkMonitor());
  EXPECT_TRUE(api.networkMonitor()->state().connected);
  EXPECT_EQ(&HubApi::shared(), &HubApi::shared());
  // The local location is base / type raw value / repo id, e.g. /tmp/base + models + org/model.
  EXPECT_EQ(api.localRepoLocation(Repo{"org/model", RepoType::models}), fs::path("/tmp/base/models/org/model"));
}

TEST(HubApi, RepositoryIdsCannotLeaveTheDownloadBase) {
  HubApi::Options o;
  o.downloadBase = "/tmp/base";
  HubApi api(o);
  // Rejected ids: empty, parent steps, absolute, an empty segment, more than one slash, a
  // backslash, and a "." segment.
  for (const char* id : {"", "../etc", "a/../../b", "/abs", "a//b", "a/b/c", "a\\b", "a/."})
    EXPECT_THROW(api.localRepoLocation(Repo{id, RepoType::models}), HubClientError) << id;
}

TEST(HubApi, SnapshotResolvesTheLocalCopy) {
  TempDir dir;
  HubApi::Options o;
  o.downloadBase = dir.path;
  o.useOfflineMode = true;
  HubApi api(o);
  Repo repo{"org/m", RepoType::models};
  // With no file on disk the snapshot throws, since offline mode leaves only the local copy to
  // check.
  EXPECT_THROW(api.snapshot(repo, "main", {"tokenizer.json"}), HubClientError);
  touch(dir.path / "models/org/m/tokenizer.json");
  touch(dir.path / "models/org/m/sub/weights.safetensors");
  double progress = 0;
  // With tokenizer.json present the snapshot resolves even though config.json is absent, and the
  // progress callback ends at 1.0.
  EXPECT_EQ(api.snapshot(repo, "main", {"config.json", "tokenizer.json"}, [&](double p) { progress = p; }),
            dir.path / "models/org/m");
  EXPECT_EQ(progress, 1.0);
  // A glob that matches no local file still throws.
  EXPECT_THROW(api.snapshot(repo, "main", {"*.gguf"}), HubClientError);
  // localFiles searches recursively and returns paths relative to the repo folder; an empty
  // pattern list matches both files.
  EXPECT_EQ(HubApi::localFiles(dir.path / "models/org/m", {"*.safetensors"}),
            (std::vector<std::string>{"sub/weights.safetensors"}));
  EXPECT_EQ(HubApi::localFiles(dir.path / "models/org/m", {}).size(), 2u);
}
