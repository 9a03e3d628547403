/*
 * Declares the English text processor, the error it throws before it is ready, and the two hooks
 * that replace downloading and pipeline construction.
 */
#pragma once
// The English text front end of the speech model: resolves the phonemizer's
// resource folder and builds one American and one British pipeline on first use.

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Sources/Hub/HubClient.h"
#include "Sources/SonarelCore/TextProcessor.h"

namespace sonarel {

class EnglishG2P;

// Thrown by getG2P, and so by process, while prepare has not stored a resource folder; two errors
// compare equal when their kinds match.
class EnglishG2PError : public std::exception {
 public:
  enum class Kind { resourcesNotDownloaded };
  static EnglishG2PError resourcesNotDownloaded() { return EnglishG2PError(Kind::resourcesNotDownloaded); }
  Kind kind() const { return kind_; }
  const char* what() const noexcept override { return "G2P resources not downloaded. Call prepare() first."; }
  friend bool operator==(const EnglishG2PError& a, const EnglishG2PError& b) { return a.kind_ == b.kind_; }

 private:
  // Private, so the only way to get an error is the named factory for its kind.
  explicit EnglishG2PError(Kind kind) : kind_(kind) {}
  Kind kind_;
};

class EnglishTextProcessor final : public TextProcessor {
 public:
  using Resolver = std::function<std::filesystem::path()>;
  using Builder = std::function<std::shared_ptr<EnglishG2P>(bool british, const std::string& unk,
                                                            const std::filesystem::path& directory)>;

  // Hub repository that prepare resolves when no resolver was supplied.
  static constexpr const char* repositoryID = "tarnquil/kitten-tts-g2p";
  // Passed unchanged to every pipeline as its unknown-word marker.
  static constexpr const char* unknownMarker = "\u2753";

  explicit EnglishTextProcessor(hub::HubCache cache);
  // With a stand-in for the download and the pipeline construction (tests).
  EnglishTextProcessor(hub::HubCache cache, Resolver resolver, Builder builder);
  ~EnglishTextProcessor() override;

  void prepare() override;
  std::string process(const std::string& text, const std::optional<std::string>& language) override;

  std::optional<std::filesystem::path> resourceDirectory() const;

 private:
  std::shared_ptr<EnglishG2P> getG2P(bool british);

  // Built on first use by getG2P and kept for the life of the processor; guarded by lock_.
  std::shared_ptr<EnglishG2P> usG2P_;
  std::shared_ptr<EnglishG2P> gbG2P_;
  // Mutable so the const resourceDirectory accessor can lock it.
  mutable std::mutex lock_;
  // Empty until prepare has run; getG2P throws while it is empty.
  std::optional<std::filesystem::path> resourceDirectory_;
  hub::HubCache cache_;
  // An empty resolver or builder means the default download or a direct EnglishG2P construction.
  Resolver resolver_;
  Builder builder_;
};

}  // namespace sonarel
