#pragma once
// What the text engine hands to the language-model runtime: a downloader that
// refuses, a tokenizer loader over the tokenizer library, the bridge between
// the library's tokenizer and the runtime's, and the logit processor that
// masks the model's channel markers.

#include <cstdint>
#include <memory>
#include <vector>

#include "Libraries/OrvaneCommon/Downloader.h"
#include "Libraries/OrvaneCommon/LogitProcessor.h"
#include "Libraries/OrvaneCommon/Tokenizer.h"

namespace tokenizers {
class Tokenizer;
}

namespace burnix {

// The service never downloads: models must already be on disk.
class NoDownloads final : public orvane::Downloader {
 public:
  // Throws ServiceError "BurnixModel only loads models that are already downloaded."
  std::filesystem::path download(const std::string& id, const std::optional<std::string>& revision,
                                 const std::vector<std::string>& matching, bool useLatest,
                                 const orvane::ProgressHandler& progressHandler) override;
};

// The tokenizer files of a model folder, read strictly.
class TransformersLoader final : public orvane::TokenizerLoader {
 public:
  std::shared_ptr<orvane::Tokenizer> load(const std::filesystem::path& directory) override;
};

// The runtime's tokenizer interface over the tokenizer library's tokenizer.
class TokenizerBridge final : public orvane::Tokenizer {
 public:
  explicit TokenizerBridge(std::shared_ptr<const tokenizers::Tokenizer> upstream);

  std::vector<std::int64_t> encode(std::string_view text, bool addSpecialTokens) const override;
  std::string decode(std::span<const std::int64_t> tokenIds, bool skipSpecialTokens) const override;
  std::optional<std::int64_t> convertTokenToId(std::string_view token) const override;
  std::optional<std::string> convertIdToToken(std::int64_t id) const override;
  std::optional<std::string> bosToken() const override;
  std::optional<std::string> eosToken() const override;
  std::optional<std::string> unknownToken() const override;
  // The library's missing-template error becomes the runtime's; others pass.
  std::vector<std::int64_t> applyChatTemplate(const std::vector<Message>& messages,
                                              const std::optional<std::vector<ToolSpec>>& tools,
                                              const std::optional<Context>& additionalContext) const override;

  const std::shared_ptr<const tokenizers::Tokenizer>& upstream() const { return upstream_; }

 private:
  std::shared_ptr<const tokenizers::Tokenizer> upstream_;
};

// Sets the logits of the given token ids to negative infinity at every step.
// Ids outside the logits' last axis are skipped.
class SuppressedTokens final : public orvane::LogitProcessor {
 public:
  explicit SuppressedTokens(std::vector<std::int32_t> ids) : ids_(std::move(ids)) {}

  void prompt(const mx::array&) override {}
  // logits: [..., V] -> [..., V]
  mx::array process(const mx::array& logits) const override;
  void didSample(const mx::array&) override {}
  std::unique_ptr<orvane::LogitProcessor> copy() const override { return std::make_unique<SuppressedTokens>(ids_); }

  const std::vector<std::int32_t>& ids() const { return ids_; }

 private:
  std::vector<std::int32_t> ids_;
};

}  // namespace burnix
