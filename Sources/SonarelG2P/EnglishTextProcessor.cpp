/*
 * Holds the resource folder and two lazily built phonemizer pipelines behind one mutex. prepare
 * must run first: it resolves the folder through the injected resolver or a hub download, then
 * stores it. Until a folder is stored, getG2P throws; after that it builds and caches the American
 * or British pipeline on its first request. process picks the variant from the language code and
 * returns only the phoneme string.
 */
#include "Sources/SonarelG2P/EnglishTextProcessor.h"

#include "Sources/SonarelCore/ModelUtils.h"
#include "Sources/SonarelG2P/Detail/TextUtil.h"
#include "Sources/SonarelG2P/EnglishG2P.h"

namespace sonarel {

EnglishTextProcessor::EnglishTextProcessor(hub::HubCache cache) : cache_(std::move(cache)) {}

EnglishTextProcessor::EnglishTextProcessor(hub::HubCache cache, Resolver resolver, Builder builder)
    : cache_(std::move(cache)), resolver_(std::move(resolver)), builder_(std::move(builder)) {}

EnglishTextProcessor::~EnglishTextProcessor() = default;

void EnglishTextProcessor::prepare() {
  // The download runs outside the lock; only the folder is recorded under it.
  std::filesystem::path folder =
      resolver_ ? resolver_()
                : ModelUtils::resolveOrDownloadModel(hub::Repo{repositoryID}, "safetensors", {}, std::nullopt, cache_);
  std::lock_guard<std::mutex> guard(lock_);
  resourceDirectory_ = std::move(folder);
}

std::optional<std::filesystem::path> EnglishTextProcessor::resourceDirectory() const {
  std::lock_guard<std::mutex> guard(lock_);
  return resourceDirectory_;
}

std::shared_ptr<EnglishG2P> EnglishTextProcessor::getG2P(bool british) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!resourceDirectory_) throw EnglishG2PError::resourcesNotDownloaded();
  // A pipeline built once stays cached, so a later prepare that changes the folder does not
  // rebuild it.
  std::shared_ptr<EnglishG2P>& slot = british ? gbG2P_ : usG2P_;
  if (slot) return slot;
  // Construction runs while the lock is held, so concurrent first calls wait instead of building
  // the same variant twice.
  slot = builder_ ? builder_(british, unknownMarker, *resourceDirectory_)
                  : std::make_shared<EnglishG2P>(british, unknownMarker, *resourceDirectory_);
  return slot;
}

std::string EnglishTextProcessor::process(const std::string& text, const std::optional<std::string>& language) {
  // Any language code containing "gb" in any case, such as "en-GB", selects British; a missing
  // code selects American.
  const bool british = language && detail::contains(detail::lower(*language), "gb");
  return getG2P(british)->phonemize(text, true).first;
}

}  // namespace sonarel
