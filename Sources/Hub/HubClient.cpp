/*
 * Talks to the hub over HTTP with libcurl and writes the results to disk. A Request wraps one easy
 * handle: its header callback collects X-Repo-Commit and its body callback feeds a Sink, which is
 * either a capped string for JSON listings or a file with an optional byte limit. modelInfo parses
 * a revision listing; snapshot filters it by glob and spreads fetchToFile calls over a thread
 * pool, each file streamed to a temporary sibling and renamed into place. downloadFile stages one
 * file under blobs, moves it into snapshots/<commit> and records the ref, in the layout HubCache
 * reads back.
 */
#include "Sources/Hub/HubClient.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include "Platform/JSON/Parser.h"
#include "Platform/Log/Log.h"
#include "Sources/Hub/HubApi.h"
#include "Sources/Hub/HubClientError.h"

namespace hub {

namespace fs = std::filesystem;

namespace {

// A function-local static, so the logger is built on first use rather than during static
// initialisation.
const platform::Logger& log() {
  static const platform::Logger logger("hub", "HubClient");
  return logger;
}

std::optional<std::string> environment(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// Both nullopt and the empty string give false; the comparison ignores case.
bool truthy(const std::optional<std::string>& v) {
  if (!v) return false;
  std::string s = *v;
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s == "1" || s == "true" || s == "yes" || s == "on";
}

// curl_global_init must run only once; call_once makes that hold even when Requests are first
// built on several threads at once.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns one easy handle and its header list and frees both in the destructor, so a Request that
// throws still releases them; h is null when curl_easy_init fails.
struct CurlHandle {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~CurlHandle() {
    if (headers) curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
};

// Percent-encodes every byte outside the unreserved set, keeping "/".
std::string encodePath(const std::string& path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    // Example: "org/my model" becomes "org/my%20model"; "/" is kept so path separators survive,
    // while "?" and "#" are encoded and cannot end the path.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

struct Response {
  long status = 0;
  std::optional<std::string> commit;  // X-Repo-Commit
  std::optional<std::int64_t> contentLength;
};

// Called once per header line, including the status line of every response in a redirect chain;
// returning size*n tells libcurl the line was consumed.
size_t headerLine(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Response*>(user);
  std::string line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.pop_back();
    // Names are lowercased first, so the header matches in any case; an empty value leaves any
    // earlier commit in place.
    if (name == "x-repo-commit" && !value.empty()) r->commit = value;
  } else if (line.rfind("HTTP/", 0) == 0) {
    r->commit.reset();  // a new response after a redirect
  }
  return size * n;
}

// At most one of text or file is set per transfer; with neither, bytes are only counted and
// discarded.
struct Sink {
  std::string* text = nullptr;
  std::FILE* file = nullptr;
  std::int64_t written = 0;
  std::int64_t limit = 0;  // 0: no limit (text bodies are capped below)
  bool failed = false;
};

size_t bodyChunk(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t bytes = size * n;
  if (s->text) {
    // 64u << 20 is 67,108,864 bytes. Returning 0 aborts the transfer, and since failed stays
    // false, perform reports a networkError.
    if (s->text->size() + bytes > (64u << 20)) return 0;  // a listing larger than 64 MiB is refused
    s->text->append(data, bytes);
  } else if (s->file) {
    // Example: limit 100 with 90 bytes written refuses a 20-byte chunk whole (110 > 100), so the
    // file never grows past the listed size.
    if (s->limit > 0 && s->written + static_cast<std::int64_t>(bytes) > s->limit) {
      s->failed = true;
      return 0;
    }
    if (std::fwrite(data, 1, bytes, s->file) != bytes) {
      s->failed = true;
      return 0;
    }
  }
  // Counted for text and file bodies alike; perform copies it out so callers can compare it with
  // the expected length.
  s->written += static_cast<std::int64_t>(bytes);
  return bytes;
}

class Request {
 public:
  Request(const std::string& url, const std::optional<std::string>& token, long connectTimeout, long lowSpeedTimeout) {
    globalInit();
    // Checked before any setopt, since curl_easy_init returns null on failure.
    if (!handle_.h) throw HubClientError::networkError("cannot create a transfer handle");
    curl_easy_setopt(handle_.h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle_.h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle_.h, CURLOPT_MAXREDIRS, 10L);
    // Keeps libcurl from using signals for timeouts, which matters because transfers run on
    // several threads.
    curl_easy_setopt(handle_.h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle_.h, CURLOPT_CONNECTTIMEOUT, connectTimeout);
    // Together with LOW_SPEED_TIME: a transfer averaging under 1 byte/s for lowSpeedTimeout
    // seconds (60 by default) is aborted, which catches stalled connections.
    curl_easy_setopt(handle_.h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle_.h, CURLOPT_LOW_SPEED_TIME, lowSpeedTimeout);
    curl_easy_setopt(handle_.h, CURLOPT_USERAGENT, "burnix-hub/1");
    // Only http and https are allowed, both for the first URL and for every redirect target.
    curl_easy_setopt(handle_.h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle_.h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    if (token) {
      std::string header = "Authorization: Bearer " + *token;
      handle_.headers = curl_slist_append(handle_.headers, header.c_str());
      // Only the first host gets the token; redirects to a file store do not.
      curl_easy_setopt(handle_.h, CURLOPT_UNRESTRICTED_AUTH, 0L);
      // The list must outlive the transfer; CurlHandle frees it only in its destructor.
      curl_easy_setopt(handle_.h, CURLOPT_HTTPHEADER, handle_.headers);
    }
    curl_easy_setopt(handle_.h, CURLOPT_HEADERFUNCTION, headerLine);
    // Both callbacks get pointers to members of this Request, so the object must stay where it is
    // after construction; perform fills these in place.
    curl_easy_setopt(handle_.h, CURLOPT_HEADERDATA, &response_);
    curl_easy_setopt(handle_.h, CURLOPT_WRITEFUNCTION, bodyChunk);
    curl_easy_setopt(handle_.h, CURLOPT_WRITEDATA, &sink_);
  }

  Response perform(Sink sink) {
    // Copied into the member the write callback already points to, so each perform starts with the
    // caller's fresh count.
    sink_ = sink;
    CURLcode rc = curl_easy_perform(handle_.h);
    // Read even after a failure; status stays 0 when no response arrived.
    curl_easy_getinfo(handle_.h, CURLINFO_RESPONSE_CODE, &response_.status);
    curl_off_t length = -1;
    // A length of -1 means there was no Content-Length, so contentLength stays unset and
    // fetchToFile skips that check.
    if (curl_easy_getinfo(handle_.h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
      response_.contentLength = length;
    written_ = sink_.written;
    if (rc != CURLE_OK) {
      // failed separates a local write error or size overrun from a network error.
      if (sink_.failed) throw HubClientError::downloadError("the file could not be written or is larger than listed");
      throw HubClientError::networkError(curl_easy_strerror(rc));
    }
    return response_;
  }

  std::int64_t written() const { return written_; }

 private:
  CurlHandle handle_;
  Response response_;
  Sink sink_;
  std::int64_t written_ = 0;
};

// 401 and 403 both map to authorizationRequired; any other non-2xx code, such as 500, becomes
// httpStatusCode carrying that code.
void checkStatus(long status, const std::string& what) {
  if (status >= 200 && status < 300) return;
  if (status == 401 || status == 403) throw HubClientError::authorizationRequired();
  if (status == 404) throw HubClientError::fileNotFound(what);
  throw HubClientError::httpStatusCode(status);
}

std::string randomSuffix() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  // The process id, a random number and a per-process counter keep temporary names apart across
  // processes and across threads of one process.
  return std::to_string(::getpid()) + "-" + std::to_string(rd()) + "-" + std::to_string(counter++);
}

// Streams url into `target` through a temporary sibling, then renames it.
// The temporary is removed on every failure.
void fetchToFile(const std::string& url, const std::optional<std::string>& token, long connectTimeout,
                 long lowSpeedTimeout, const fs::path& target, std::optional<std::int64_t> expectedSize,
                 const std::string& displayName, std::optional<std::string>* commitOut = nullptr) {
  std::error_code ec;
  // Missing parent folders are created first, so nested paths such as sub/dir/a.bin can be
  // written.
  fs::create_directories(target.parent_path(), ec);
  if (ec) throw HubClientError::fileSystemError(ec.message());
  fs::path temp = target;
  temp += ".incomplete-" + randomSuffix();
  std::FILE* file = std::fopen(temp.c_str(), "wb");
  if (!file) throw HubClientError::fileSystemError("cannot create " + temp.string());
  // Cleanup holds references: nulling file after the explicit fclose stops a second close, and
  // keep is set only after the rename, so every earlier throw deletes the temporary.
  struct Cleanup {
    std::FILE*& file;
    const fs::path& temp;
    bool keep = false;
    ~Cleanup() {
      if (file) std::fclose(file);
      if (!keep) {
        std::error_code e;
        fs::remove(temp, e);
      }
    }
  } cleanup{file, temp};
  Request request(url, token, connectTimeout, lowSpeedTimeout);
  Sink sink;
  sink.file = file;
  // A listed size of 0 becomes limit 0, which means no limit; an empty file is then checked only
  // after the transfer.
  sink.limit = expectedSize.value_or(0);
  Response response = request.perform(sink);
  // The body is already written to the temporary; when the status throws, that error body is
  // removed with it.
  checkStatus(response.status, displayName);
  // Flushed and synced before the rename, so the data is on disk before the file appears under its
  // final name.
  if (std::fflush(file) != 0 || ::fsync(::fileno(file)) != 0)
    throw HubClientError::fileSystemError("cannot write " + temp.string());
  std::fclose(file);
  file = nullptr;
  std::int64_t got = request.written();
  // Two checks: Content-Length catches a cut-off transfer, expectedSize a file that differs from
  // the listing; e.g. listed 100 but received 90 throws the second message.
  if (response.contentLength && *response.contentLength != got)
    throw HubClientError::downloadError(displayName + " ended after " + std::to_string(got) + " of " +
                                        std::to_string(*response.contentLength) + " bytes");
  if (expectedSize && *expectedSize != got)
    throw HubClientError::downloadError(displayName + " has " + std::to_string(got) + " bytes, the listing says " +
                                        std::to_string(*expectedSize));
  // On POSIX the rename replaces an existing target, which is how a stale file of the wrong size
  // is overwritten.
  fs::rename(temp, target, ec);
  if (ec) throw HubClientError::fileSystemError(ec.message());
  cleanup.keep = true;
  if (commitOut) *commitOut = response.commit;
}

bool matchesAny(const std::vector<std::string>& patterns, const std::string& path) {
  // An empty list matches every path; without FNM_PATHNAME, "*" also matches across "/".
  if (patterns.empty()) return true;
  for (const auto& p : patterns)
    if (fnmatch(p.c_str(), path.c_str(), 0) == 0) return true;
  return false;
}

std::string folderName(const Repo& repo) {
  // Example: model "org/name" gives "models--org--name"; any type other than models or datasets is
  // filed as spaces.
  std::string kind = repo.type == RepoType::models ? "models" : repo.type == RepoType::datasets ? "datasets" : "spaces";
  std::string id = repo.id;
  for (std::size_t pos = 0; (pos = id.find('/', pos)) != std::string::npos;) id.replace(pos, 1, "--");
  return kind + "--" + id;
}

// Rejects ".." anywhere, even inside "a..b", plus a leading slash, backslash or NUL, since
// revisions become path components under refs and snapshots.
bool safeRevision(const std::string& revision) {
  return !revision.empty() && revision.size() <= 256 && revision.find("..") == std::string::npos &&
         revision.find('\\') == std::string::npos && revision.front() != '/' &&
         revision.find('\0') == std::string::npos;
}

}  // namespace

bool isSafeRelativePath(const std::string& path) {
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string::npos ||
      path.find('\0') != std::string::npos)
    return false;
  std::size_t start = 0;
  // Walks the slash-separated parts: "a/../b" fails on its middle part, while empty parts ("a//b")
  // and "." are allowed.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") return false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return true;
}

HubCache HubCache::defaultCache() { return HubCache(HubApi::defaultDownloadBase()); }

fs::path HubCache::repoDirectory(const Repo& repo) const { return root_ / folderName(repo); }

std::optional<std::string> HubCache::resolveRevision(const Repo& repo, const std::string& ref) const {
  if (!safeRevision(ref)) return std::nullopt;
  // ref was checked first because it names a file below refs.
  std::FILE* f = std::fopen((repoDirectory(repo) / "refs" / ref).c_str(), "rb");
  if (!f) return std::nullopt;
  char buf[256];
  // At most 255 bytes are read; trailing whitespace such as a newline is trimmed, and the content
  // must pass the revision rule, so a corrupt ref file gives nullopt.
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string s(buf, n);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  if (s.empty() || !safeRevision(s)) return std::nullopt;
  return s;
}

bool HubCache::removeRepository(const Repo& repo) const {
  std::error_code ec;
  // remove_all returns the number of entries removed: 0 when the folder is absent, so false.
  return fs::remove_all(repoDirectory(repo), ec) > 0;
}

HubClient::HubClient() : HubClient(Options{}) {}

HubClient::HubClient(Options options)
    : endpoint_(options.endpoint ? *options.endpoint : environment("HF_ENDPOINT").value_or("https://huggingface.co")),
      token_(options.hfToken ? options.hfToken : environment("HF_TOKEN")),
      cache_(options.cacheRoot ? HubCache(*options.cacheRoot) : HubCache::defaultCache()),
      offline_(options.offline ? *options.offline : truthy(environment("HF_HUB_OFFLINE"))),
      connectTimeout_(options.connectTimeoutSeconds),
      lowSpeedTimeout_(options.lowSpeedTimeoutSeconds) {
  while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
  // Trailing slashes were stripped above so URL joins never produce "//"; an empty token from
  // Options counts as none, so no Authorization header is sent.
  if (token_ && token_->empty()) token_.reset();
}

std::string HubClient::resolveURL(const Repo& repo, const std::string& revision, const std::string& path) const {
  // Example: dataset "org/d", revision "main", path "a b.txt" gives
  // <endpoint>/<rawValue>/org/d/resolve/main/a%20b.txt; models get no prefix.
  std::string prefix = repo.type == RepoType::models ? "" : std::string(rawValue(repo.type)) + "/";
  return endpoint_ + "/" + prefix + encodePath(repo.id) + "/resolve/" + encodePath(revision) + "/" + encodePath(path);
}

ModelInfo HubClient::modelInfo(const Repo& repo, const std::string& revision, bool withBlobs) const {
  // The revision is checked before the offline test, so an invalid revision reports parseError
  // even offline.
  if (!safeRevision(revision)) throw HubClientError::parseError("Invalid revision: " + revision);
  if (offline_) throw HubClientError::networkError("the hub is not reachable in offline mode");
  std::string url = endpoint_ + "/api/" + std::string(rawValue(repo.type)) + "/" + encodePath(repo.id) +
                    "/revision/" + encodePath(revision) + (withBlobs ? "?blobs=true" : "");
  log().lazy(platform::LogLevel::debug, [&] { return "model info " + repo.id + "@" + revision; });
  std::string body;
  Request request(url, token_, connectTimeout_, lowSpeedTimeout_);
  Sink sink;
  sink.text = &body;
  Response response = request.perform(sink);
  checkStatus(response.status, repo.id);
  platform::json::Value doc;
  try {
    doc = platform::json::parse(body);
  } catch (const std::exception&) {
    // Any parser exception becomes HubClientError::parse, so callers see one error kind.
    throw HubClientError::parse();
  }
  if (!doc.isObject()) throw HubClientError::parse();
  ModelInfo info;
  if (auto sha = doc.find("sha"); sha && sha->isString()) info.sha = std::string(sha->stringValue());
  if (auto siblings = doc.find("siblings"); siblings && siblings->isArray()) {
    std::vector<RepoFile> files;
    bool complete = true;
    // A sibling that is not an object or lacks a string rfilename marks the list incomplete;
    // siblings then stays unset rather than partial, and snapshot throws parse for it.
    siblings->forEachElement([&](const platform::json::Value& entry) {
      auto name = entry.isObject() ? entry.find("rfilename") : std::nullopt;
      if (!name || !name->isString()) {
        complete = false;
        return;
      }
      RepoFile f{std::string(name->stringValue()), std::nullopt};
      // A negative or non-integer size leaves size unset, which turns off the size limit, the size
      // checks and the keep-existing shortcut for that file.
      if (auto size = entry.find("size"); size && size->isInteger() && size->integerValue() >= 0)
        f.size = size->integerValue();
      files.push_back(std::move(f));
    });
    if (complete) info.siblings = std::move(files);
  }
  return info;
}

fs::path HubClient::snapshot(const Repo& repo, const fs::path& destination, const std::string& revision,
                             const std::vector<std::string>& matching, int maxConcurrentDownloads,
                             const ProgressHandler& progress) const {
  // The listing request runs on the calling thread; offline mode or a bad revision throws here,
  // before any file work.
  ModelInfo info = modelInfo(repo, revision, true);
  if (!info.siblings) throw HubClientError::parse();
  // Files are fetched at the listed sha when present, so all come from one commit even if the
  // branch moves during the download.
  std::string commit = info.sha.value_or(revision);
  std::vector<RepoFile> wanted;
  for (const auto& f : *info.siblings) {
    if (!matchesAny(matching, f.rfilename)) continue;
    // Every path is checked before the first fetch, so one unsafe name aborts the snapshot with
    // nothing written.
    if (!isSafeRelativePath(f.rfilename))
      throw HubClientError::parseError("The repository contains an invalid file path: '" + f.rfilename + "'.");
    wanted.push_back(f);
  }
  DownloadProgress state;
  state.totalFiles = static_cast<std::int64_t>(wanted.size());
  // Unknown sizes add 0, so totalBytes undercounts when some sizes are missing.
  for (const auto& f : wanted) state.totalBytes += f.size.value_or(0);
  std::mutex progressMutex;
  // Runs under a mutex, so progress sees consistent counts and is never called concurrently.
  auto finished = [&](std::int64_t bytes) {
    std::lock_guard lock(progressMutex);
    state.completedFiles++;
    state.completedBytes += bytes;
    if (progress) progress(state);
  };

  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::exception_ptr firstError;
  std::mutex errorMutex;
  auto worker = [&] {
    while (!stop) {
      // next++ hands each index to exactly one worker; once it passes the end, the worker returns.
      std::size_t i = next++;
      if (i >= wanted.size()) return;
      const RepoFile& f = wanted[i];
      fs::path target = destination / fs::path(f.rfilename);
      try {
        std::error_code ec;
        // An existing regular file of exactly the listed size counts as done without a request; a
        // file with no listed size is always fetched again.
        if (f.size && fs::is_regular_file(target, ec) && static_cast<std::int64_t>(fs::file_size(target, ec)) == *f.size &&
            !ec) {
          finished(*f.size);
          continue;
        }
        fetchToFile(resolveURL(repo, commit, f.rfilename), token_, connectTimeout_, lowSpeedTimeout_, target, f.size,
                    f.rfilename);
        finished(f.size.value_or(0));
      } catch (...) {
        std::lock_guard lock(errorMutex);
        // Only the first exception is kept; stop makes the other workers quit after their current
        // file instead of starting new ones.
        if (!firstError) firstError = std::current_exception();
        stop = true;
      }
    }
  };
  // Example: 8 allowed and 3 files give 3 threads; 0 files or a limit below 1 still give 1 thread.
  int threads = std::max(1, std::min<int>(maxConcurrentDownloads, static_cast<int>(wanted.size())));
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back(worker);
  // The calling thread is one of the workers, so only threads - 1 are spawned.
  worker();
  for (auto& t : pool) t.join();
  // Rethrown only after every thread is joined, because worker captures locals by reference.
  if (firstError) std::rethrow_exception(firstError);
  log().lazy(platform::LogLevel::info, [&] {
    return "fetched " + std::to_string(wanted.size()) + " files of " + repo.id + " at " + commit;
  });
  return destination;
}

fs::path HubClient::downloadFile(const Repo& repo, const std::string& path, const std::string& revision) const {
  if (!isSafeRelativePath(path)) throw HubClientError::parseError("Invalid file path: " + path);
  if (!safeRevision(revision)) throw HubClientError::parseError("Invalid revision: " + revision);
  if (offline_) throw HubClientError::networkError("the hub is not reachable in offline mode");
  fs::path repoDir = cache_.repoDirectory(repo);
  // Staged under blobs with a random name so concurrent downloads cannot collide; the final folder
  // is chosen once the commit header is known.
  fs::path staging = repoDir / "blobs" / ("download-" + randomSuffix());
  std::optional<std::string> commit;
  fetchToFile(resolveURL(repo, revision, path), token_, connectTimeout_, lowSpeedTimeout_, staging, std::nullopt, path,
              &commit);
  // Example: a "main" download whose response carried a commit header stores under snapshots/<that
  // commit>; with no header, or an unsafe value, it falls back to snapshots/main.
  std::string folder = commit && safeRevision(*commit) ? *commit : revision;
  fs::path target = repoDir / "snapshots" / folder / fs::path(path);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  // The rename's error code overwrites any from create_directories, so the rename result alone
  // decides whether the staged blob is removed and an error thrown.
  fs::rename(staging, target, ec);
  if (ec) {
    fs::remove(staging, ec);
    throw HubClientError::fileSystemError("cannot store " + path);
  }
  // The ref is written to a temporary and renamed, so resolveRevision never reads a partial
  // commit; failures here are ignored and the downloaded file is still returned.
  if (commit && safeRevision(revision)) {
    fs::create_directories(repoDir / "refs", ec);
    fs::path ref = repoDir / "refs" / revision;
    fs::path tmp = ref;
    tmp += ".tmp-" + randomSuffix();
    if (std::FILE* f = std::fopen(tmp.c_str(), "wb")) {
      std::fwrite(commit->data(), 1, commit->size(), f);
      std::fclose(f);
      fs::rename(tmp, ref, ec);
      if (ec) fs::remove(tmp, ec);
    }
  }
  return target;
}

}  // namespace hub
