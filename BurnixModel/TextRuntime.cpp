/*
 * Adapts the tokenizer library and the array library to the language-model runtime, which may read
 * models only from local folders. The downloader always throws, and tokenizers are read from a
 * directory and wrapped in a bridge that forwards each call unchanged. Only the chat context and
 * the missing-template error are converted, and a logit processor masks chosen token ids.
 */
#include "BurnixModel/TextRuntime.h"

#include <limits>

#include "Burnix/Engine/ModelService.h"
#include "Platform/Array/ops.h"
#include "Sources/Hub/HubApi.h"
#include "Sources/Tokenizers/AutoTokenizer.h"
#include "Sources/Tokenizers/PreTrainedTokenizer.h"
#include "Sources/Tokenizers/TokenizerError.h"

namespace burnix {

std::filesystem::path NoDownloads::download(const std::string&, const std::optional<std::string>&,
                                            const std::vector<std::string>&, bool, const orvane::ProgressHandler&) {
  // Every call throws, whatever id or revision is asked for, so a model that is not on disk fails
  // here instead of being fetched.
  throw ServiceError("BurnixModel only loads models that are already downloaded.");
}

std::shared_ptr<orvane::Tokenizer> TransformersLoader::load(const std::filesystem::path& directory) {
  const hub::HubApi hubApi = hub::HubApi::shared();
  return std::make_shared<TokenizerBridge>(tokenizers::AutoTokenizer::from(directory, hubApi, /*strict=*/true));
}

TokenizerBridge::TokenizerBridge(std::shared_ptr<const tokenizers::Tokenizer> upstream)
    : upstream_(std::move(upstream)) {}

std::vector<std::int64_t> TokenizerBridge::encode(std::string_view text, bool addSpecialTokens) const {
  return upstream_->encode(text, addSpecialTokens);
}

std::string TokenizerBridge::decode(std::span<const std::int64_t> tokenIds, bool skipSpecialTokens) const {
  return upstream_->decode(tokenIds, skipSpecialTokens);
}

std::optional<std::int64_t> TokenizerBridge::convertTokenToId(std::string_view token) const {
  return upstream_->convertTokenToId(token);
}

std::optional<std::string> TokenizerBridge::convertIdToToken(std::int64_t id) const {
  return upstream_->convertIdToToken(id);
}

std::optional<std::string> TokenizerBridge::bosToken() const { return upstream_->bosToken(); }
std::optional<std::string> TokenizerBridge::eosToken() const { return upstream_->eosToken(); }
std::optional<std::string> TokenizerBridge::unknownToken() const { return upstream_->unknownToken(); }

std::vector<std::int64_t> TokenizerBridge::applyChatTemplate(const std::vector<Message>& messages,
                                                             const std::optional<std::vector<ToolSpec>>& tools,
                                                             const std::optional<Context>& additionalContext) const {
  // The context stays absent when none is given. Otherwise each member of the JSON object becomes
  // a key and value pair, in the order forEachMember visits them.
  std::optional<tokenizers::ChatContext> context;
  if (additionalContext) {
    context.emplace();
    additionalContext->forEachMember(
        [&](std::string_view key, const platform::json::Value& value) { context->emplace_back(std::string(key), value); });
  }
  try {
    return upstream_->applyChatTemplate(messages, tools, context);
  } catch (const tokenizers::TokenizerError& error) {
    if (error.kind() == tokenizers::TokenizerError::Kind::missingChatTemplate)
      throw orvane::TokenizerError::missingChatTemplate();
    throw;
  }
}

mx::array SuppressedTokens::process(const mx::array& logits) const {
  // A scalar has no vocabulary axis and an empty id list has nothing to mask, so both return the
  // logits unchanged.
  if (ids_.empty() || logits.ndim() == 0) return logits;
  const int width = logits.shape(-1);
  std::vector<std::int32_t> inside;
  inside.reserve(ids_.size());
  for (std::int32_t id : ids_)
    if (id >= 0 && id < width) inside.push_back(id);
  if (inside.empty()) return logits;
  // One column index per id, broadcast over every leading axis.
  mx::Shape indexShape(std::vector<int>(static_cast<size_t>(logits.ndim()), 1));
  indexShape.back() = static_cast<int>(inside.size());
  mx::Shape fullShape = logits.shape();
  fullShape.back() = static_cast<int>(inside.size());
  mx::array indices = mx::broadcast_to(mx::array(inside.data(), indexShape, mx::int32), fullShape);
  mx::array negative = mx::full(fullShape, -std::numeric_limits<float>::infinity(), logits.dtype());
  return mx::put_along_axis(logits, indices, negative, -1);
}

}  // namespace burnix
