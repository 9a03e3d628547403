/*
 * Tests the hub client's cache layout and revision refs, how it reads its endpoint and token from
 * environment variables, and URL escaping. It also covers failure against a port that nothing
 * answers on, offline mode, and the relative path check applied to file names.
 */
#include "Sources/Hub/HubClient.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "Sources/Hub/HubClientError.h"

namespace fs = std::filesystem;

namespace {
// The folder is named by process id only, so there is one per process; it is removed with its
// contents on destruction.
struct CacheDir {
  CacheDir() : path(fs::temp_directory_path() / ("burnix-hubcache-" + std::to_string(::getpid()))) {
    fs::create_directories(path);
  }
  ~CacheDir() { fs::remove_all(path); }
  fs::path path;
};
}  // namespace

TEST(HubCache, LayoutRefsAndRemoval) {
  CacheDir dir;
  hub::HubCache cache(dir.path);
  hub::Repo repo{"hexgrad/Kokoro-82M"};
  // The repo folder joins the type prefix and the id's parts with double dashes, replacing the
  // slash in the id.
  EXPECT_EQ(cache.repoDirectory(repo), dir.path / "models--hexgrad--Kokoro-82M");
  EXPECT_FALSE(cache.resolveRevision(repo, "main"));
  fs::create_directories(cache.repoDirectory(repo) / "refs");
  // A ref file holds the commit text; the trailing newline must be trimmed when it is read.
  std::ofstream(cache.repoDirectory(repo) / "refs" / "main") << "abc123\n";
  EXPECT_EQ(cache.resolveRevision(repo, "main"), "abc123");
  // A revision with a parent step is refused rather than read from outside refs.
  EXPECT_FALSE(cache.resolveRevision(repo, "../main"));
  EXPECT_TRUE(cache.removeRepository(repo));
  EXPECT_FALSE(fs::exists(cache.repoDirectory(repo)));
  // A second removal reports false, since nothing is left.
  EXPECT_FALSE(cache.removeRepository(repo));
}

TEST(HubClient, EnvironmentAndURLs) {
  ::setenv("HF_ENDPOINT", "http://127.0.0.1:9/", 1);
  ::setenv("HF_TOKEN", "", 1);
  hub::HubClient client;
  // The endpoint's trailing slash is dropped, and an empty HF_TOKEN counts as no token.
  EXPECT_EQ(client.endpoint(), "http://127.0.0.1:9");
  EXPECT_FALSE(client.hasToken());
  // Space and # are percent-encoded in both the repo id and the file path.
  EXPECT_EQ(client.resolveURL({"org/a b"}, "main", "dir/x#.json"), "http://127.0.0.1:9/org/a%20b/resolve/main/dir/x%23.json");
  ::unsetenv("HF_ENDPOINT");
  ::unsetenv("HF_TOKEN");
  hub::HubClient::Options o;
  o.endpoint = "http://127.0.0.1:9";
  o.connectTimeoutSeconds = 1;
  hub::HubClient refused(o);
  // A refused connection surfaces as HubClientError, and a "../x" file name is rejected too.
  EXPECT_THROW(refused.modelInfo({"org/name"}, "main"), hub::HubClientError);
  EXPECT_THROW(refused.downloadFile({"org/name"}, "../x", "main"), hub::HubClientError);
  ::setenv("HF_HUB_OFFLINE", "1", 1);
  // The offline flag is taken when the client is built: unsetting the variable afterwards leaves
  // isOffline true.
  hub::HubClient offline(o);
  ::unsetenv("HF_HUB_OFFLINE");
  EXPECT_TRUE(offline.isOffline());
  try {
    offline.modelInfo({"org/name"}, "main");
    FAIL();
  } catch (const hub::HubClientError& e) {
    // When offline, a metadata request fails with the networkError kind.
    EXPECT_EQ(e.kind(), hub::HubClientError::Kind::networkError);
  }
}

TEST(HubClient, SafeRelativePaths) {
  // Only whole ".." segments are refused: "a..b/c" and ".hidden" pass.
  for (const char* ok : {"a.json", "dir/b.safetensors", "a..b/c", ".hidden"}) EXPECT_TRUE(hub::isSafeRelativePath(ok)) << ok;
  for (const char* bad : {"", "/etc/passwd", "a/../b", "..", "a\\b"}) EXPECT_FALSE(hub::isSafeRelativePath(bad)) << bad;
}
