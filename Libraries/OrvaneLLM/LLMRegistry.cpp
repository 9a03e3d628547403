/*
 * Builds the fixed catalogue of language-model configurations from one X-macro table,
 * BURNIX_CATALOGUE_ROWS, which is expanded three times: into the Row enumeration that numbers the
 * rows, into the array that rows() builds, and into one LLMRegistry accessor per row. All three
 * expansions walk the same list in the same order, so Row::name always indexes the array entry
 * made from that name's row. The array is made once, on the first call of rows(), all(), shared()
 * or any accessor, and is then shared. all() and shared() work from copies taken from it.
 */
#include "Libraries/OrvaneLLM/LLMRegistry.h"

#include <array>
#include <cstddef>
#include <optional>

#include "Libraries/OrvaneCommon/Tool/ToolCallFormat.h"

namespace orvane {

namespace {

// Prompt texts shared by rows. Several rows point at the same constant, so editing one changes the
// default prompt of every row that names it.
constexpr const char* kNoPrompt = "";
constexpr const char* kSkyBlue = "Why is the sky blue?";
constexpr const char* kSkyBlueLower = "why is the sky blue?";
constexpr const char* kFruitVegetable = "What is the difference between a fruit and a vegetable?";
constexpr const char* kLettuceCabbage = "What is the difference between lettuce and cabbage?";
constexpr const char* kLettuceCabbageLower = "what is the difference between lettuce and cabbage?";
constexpr const char* kHello = "Hello, how are you?";
constexpr const char* kTranslateHello = "Translate the following text into Chinese: Hello, how are you?";
constexpr const char* kSpain = "Tell me about the history of Spain.";
constexpr const char* kQuaternions = "Explain quaternions.";
constexpr const char* kGravity = "What is the gravity on Mars and the moon?";
constexpr const char* kNineNine = "Is 9.9 greater or 9.11?";
constexpr const char* kGcd = "If the product of two numbers is 360 and their GCD is 6, what is their LCM?";
constexpr const char* kOnceUpon = "Once upon a time there was";
constexpr const char* kDescribeLanguage = "Describe the C++ programming language in one paragraph.";
// Kept verbatim, marker included, as the default prompt of the one row that names it.
constexpr const char* kSortArray = "std::string sortArray(const std::vector<int>& array) { <FILL_ME> }";

// Extra end tokens. A row names at most one, and makeRow turns it into a one-element
// extraEOSTokens list.
constexpr const char* kImEnd = "<|im_end|>";
constexpr const char* kEndOfTurn = "<end_of_turn>";
constexpr const char* kTurn = "<turn|>";
constexpr const char* kEotId = "<|eot_id|>";
constexpr const char* kEnd = "<|end|>";

// Named optionals let each row pass its tool-call format as a short word. none leaves the setting
// empty, and only the rows naming glm4 or lfm2 set one.
constexpr std::optional<ToolCallFormat> none = std::nullopt;
constexpr std::optional<ToolCallFormat> glm4 = ToolCallFormat::glm4;
constexpr std::optional<ToolCallFormat> lfm2 = ToolCallFormat::lfm2;

// X(name, repository id, default prompt, extra end token or nullptr, tool-call format)
#define BURNIX_CATALOGUE_ROWS(X) \
  X(codeLlama13b4bit, "mlx-community/CodeLlama-13b-Instruct-hf-4bit-MLX", kSortArray, nullptr, none) \
  X(deepSeekR1_7B_4bit, "mlx-community/DeepSeek-R1-Distill-Qwen-7B-4bit", kNineNine, nullptr, none) \
  X(falconH1R7B, "tiiuae/Falcon-H1R-7B", kGcd, nullptr, none) \
  X(gemma2bQuantized, "mlx-community/quantized-gemma-2b-it", kLettuceCabbageLower, nullptr, none) \
  X(gemma_2_2b_it_4bit, "mlx-community/gemma-2-2b-it-4bit", kLettuceCabbage, nullptr, none) \
  X(gemma_2_9b_it_4bit, "mlx-community/gemma-2-9b-it-4bit", kLettuceCabbage, nullptr, none) \
  X(gemma3_1B_qat_4bit, "mlx-community/gemma-3-1b-it-qat-4bit", kFruitVegetable, kEndOfTurn, none) \
  X(gemma3n_E4B_it_lm_bf16, "mlx-community/gemma-3n-E4B-it-lm-bf16", kFruitVegetable, kEndOfTurn, none) \
  X(gemma3n_E2B_it_lm_bf16, "mlx-community/gemma-3n-E2B-it-lm-bf16", kFruitVegetable, kEndOfTurn, none) \
  X(gemma3n_E4B_it_lm_4bit, "mlx-community/gemma-3n-E4B-it-lm-4bit", kFruitVegetable, kEndOfTurn, none) \
  X(gemma3n_E2B_it_lm_4bit, "mlx-community/gemma-3n-E2B-it-lm-4bit", kFruitVegetable, kEndOfTurn, none) \
  X(gemma4_e4b_it_4bit, "mlx-community/gemma-4-e4b-it-4bit", kFruitVegetable, kTurn, none) \
  X(gemma4_e2b_it_4bit, "mlx-community/gemma-4-e2b-it-4bit", kFruitVegetable, kTurn, none) \
  X(translategemma_4b_it_4bit, "mlx-community/translategemma-4b-it-4bit", kHello, kEndOfTurn, none) \
  X(translategemma_4b_it_8bit, "mlx-community/translategemma-4b-it-8bit", kHello, kEndOfTurn, none) \
  X(translategemma_12b_it_4bit, "mlx-community/translategemma-12b-it-4bit", kHello, kEndOfTurn, none) \
  X(translategemma_12b_it_8bit, "mlx-community/translategemma-12b-it-8bit", kHello, kEndOfTurn, none) \
  X(translategemma_27b_it_4bit, "mlx-community/translategemma-27b-it-4bit", kHello, kEndOfTurn, none) \
  X(translategemma_27b_it_8bit, "mlx-community/translategemma-27b-it-8bit", kHello, kEndOfTurn, none) \
  X(hunyuan_mt_7b_4bit, "mlx-community/Hunyuan-MT-7B-4bit", kTranslateHello, nullptr, none) \
  X(hunyuan_mt_7b_8bit, "mlx-community/Hunyuan-MT-7B-8bit", kTranslateHello, nullptr, none) \
  X(hy_mt2_7b_4bit, "mlx-community/Hy-MT2-7B-4bit", kTranslateHello, nullptr, none) \
  X(hy_mt2_7b_8bit, "mlx-community/Hy-MT2-7B-8bit", kTranslateHello, nullptr, none) \
  X(granite3_3_2b_4bit, "mlx-community/granite-3.3-2b-instruct-4bit", kNoPrompt, nullptr, none) \
  X(granite_4_0_h_tiny_4bit_dwq, "mlx-community/Granite-4.0-H-Tiny-4bit-DWQ", kNoPrompt, nullptr, none) \
  X(helium_1_2b_4bit, "mlx-community/helium-1-preview-2b-4bit", kSkyBlue, nullptr, none) \
  X(llama3_1_8B_4bit, "mlx-community/Meta-Llama-3.1-8B-Instruct-4bit", kFruitVegetable, kEotId, none) \
  X(llama3_2_1B_4bit, "mlx-community/Llama-3.2-1B-Instruct-4bit", kFruitVegetable, kEotId, none) \
  X(llama3_2_3B_4bit, "mlx-community/Llama-3.2-3B-Instruct-4bit", kFruitVegetable, kEotId, none) \
  X(llama3_8B_4bit, "mlx-community/Meta-Llama-3-8B-Instruct-4bit", kFruitVegetable, kEotId, none) \
  X(mistral7B4bit, "mlx-community/Mistral-7B-Instruct-v0.3-4bit", kDescribeLanguage, nullptr, none) \
  X(mistralNeMo4bit, "mlx-community/Mistral-Nemo-Instruct-2407-4bit", kQuaternions, nullptr, none) \
  X(openelm270m4bit, "mlx-community/OpenELM-270M-Instruct", kOnceUpon, nullptr, none) \
  X(phi3_5MoE, "mlx-community/Phi-3.5-MoE-instruct-4bit", kGravity, kEnd, none) \
  X(phi3_5_4bit, "mlx-community/Phi-3.5-mini-instruct-4bit", kGravity, kEnd, none) \
  X(phi4bit, "mlx-community/phi-2-hf-4bit-mlx", kSkyBlue, nullptr, none) \
  X(qwen205b4bit, "mlx-community/Qwen1.5-0.5B-Chat-4bit", kSkyBlueLower, kImEnd, none) \
  X(qwen2_5_7b, "mlx-community/Qwen2.5-7B-Instruct-4bit", kSkyBlue, kImEnd, none) \
  X(qwen2_5_1_5b, "mlx-community/Qwen2.5-1.5B-Instruct-4bit", kSkyBlue, kImEnd, none) \
  X(qwen3_0_6b_4bit, "mlx-community/Qwen3-0.6B-4bit", kSkyBlue, kImEnd, none) \
  X(qwen3_1_7b_4bit, "mlx-community/Qwen3-1.7B-4bit", kSkyBlue, kImEnd, none) \
  X(qwen3_4b_4bit, "mlx-community/Qwen3-4B-4bit", kSkyBlue, kImEnd, none) \
  X(qwen3_8b_4bit, "mlx-community/Qwen3-8B-4bit", kSkyBlue, kImEnd, none) \
  X(jina_reranker_v3_mlx, "jinaai/jina-reranker-v3-mlx", kNoPrompt, nullptr, none) \
  X(qwen3MoE_30b_a3b_4bit, "mlx-community/Qwen3-30B-A3B-4bit", kSkyBlue, kImEnd, none) \
  X(qwen3_5_2b_4bit, "mlx-community/Qwen3.5-2B-4bit", kSkyBlue, kImEnd, none) \
  X(qwen3_6_27b_4bit, "mlx-community/Qwen3.6-27B-4bit", kSkyBlue, kImEnd, none) \
  X(smolLM_135M_4bit, "mlx-community/SmolLM-135M-Instruct-4bit", kSpain, nullptr, none) \
  X(deepseek_r1_4bit, "mlx-community/DeepSeek-R1-4bit", kSpain, nullptr, none) \
  X(mimo_7b_sft_4bit, "mlx-community/MiMo-7B-SFT-4bit", kSkyBlue, nullptr, none) \
  X(glm4_9b_4bit, "mlx-community/GLM-4-9B-0414-4bit", kSkyBlue, nullptr, glm4) \
  X(acereason_7b_4bit, "mlx-community/AceReason-Nemotron-7B-4bit", kNoPrompt, nullptr, none) \
  X(bitnet_b1_58_2b_4t_4bit, "mlx-community/bitnet-b1.58-2B-4T-4bit", kSkyBlue, nullptr, none) \
  X(smollm3_3b_4bit, "mlx-community/SmolLM3-3B-4bit", kSkyBlue, nullptr, none) \
  X(ernie_45_0_3BPT_bf16_ft, "mlx-community/ERNIE-4.5-0.3B-PT-bf16-ft", kSkyBlue, nullptr, none) \
  X(lfm2_1_2b_4bit, "mlx-community/LFM2-1.2B-4bit", kSkyBlue, nullptr, lfm2) \
  X(baichuan_m1_14b_instruct_4bit, "mlx-community/Baichuan-M1-14B-Instruct-4bit-ft", kSkyBlue, nullptr, none) \
  X(exaone_4_0_1_2b_4bit, "mlx-community/exaone-4.0-1.2b-4bit", kSkyBlue, nullptr, none) \
  X(lille_130m_bf16, "mlx-community/lille-130m-instruct-bf16", kSkyBlue, nullptr, none) \
  X(olmoe_1b_7b_0125_instruct_4bit, "mlx-community/OLMoE-1B-7B-0125-Instruct-4bit", kSkyBlue, nullptr, none) \
  X(olmo_2_1124_7B_Instruct_4bit, "mlx-community/OLMo-2-1124-7B-Instruct-4bit", kSkyBlue, nullptr, none) \
  X(ling_mini_2_2bit, "mlx-community/Ling-mini-2.0-2bit-DWQ", kSkyBlue, nullptr, none) \
  X(lfm2_8b_a1b_3bit_mlx, "mlx-community/LFM2-8B-A1B-3bit-MLX", kNoPrompt, nullptr, lfm2) \
  X(nanochat_d20_mlx, "kestrelwyn/nanochat-d20-mlx", kNoPrompt, nullptr, none) \
  X(gpt_oss_20b_MXFP4_Q8, "mlx-community/gpt-oss-20b-MXFP4-Q8", kSkyBlue, nullptr, none) \
  X(jamba_3b_4bit, "mlx-community/AI21-Jamba-Reasoning-3B-4bit", kNoPrompt, nullptr, none) \
  X(nemotron_labs_diffusion_3b_4bit, "mlx-community/Nemotron-Labs-Diffusion-3B-4bit", kQuaternions, nullptr, none)

// One enumerator per row, in table order, so the first row is 0 and the second is 1. count lands
// after the last row and so equals the number of rows.
enum class Row : std::size_t {
#define BURNIX_ROW_INDEX(name, id, prompt, eos, format) name,
  BURNIX_CATALOGUE_ROWS(BURNIX_ROW_INDEX)
#undef BURNIX_ROW_INDEX
  count
};

constexpr std::size_t kRowCount = static_cast<std::size_t>(Row::count);
// Fails compilation when rows are added or removed without this number changing. This keeps the
// count quoted in the header comments in step with the table.
static_assert(kRowCount == 67);

// Builds one configuration from a row's columns. A null extraEOSToken leaves extraEOSTokens at its
// default instead of adding an entry. Every row gets the same second constructor argument, "main".
ModelConfiguration makeRow(const char* id, const char* prompt, const char* extraEOSToken,
                           std::optional<ToolCallFormat> format) {
  ModelConfigurationSettings settings;
  settings.defaultPrompt = prompt;
  if (extraEOSToken) settings.extraEOSTokens = {extraEOSToken};
  settings.toolCallFormat = format;
  // The settings are moved in because nothing reads them afterwards.
  return ModelConfiguration(std::string(id), "main", std::move(settings));
}

// All rows are built together by one thread-safe initialiser on first use.
const std::array<ModelConfiguration, kRowCount>& rows() {
  // A function-local static, so its elements live until program exit and the references handed out
  // by rows() and the accessors never dangle. makeRow builds each element in the order the macro
  // lists the rows.
  static const std::array<ModelConfiguration, kRowCount> table = {
#define BURNIX_ROW_MAKE(name, id, prompt, eos, format) makeRow(id, prompt, eos, format),
      BURNIX_CATALOGUE_ROWS(BURNIX_ROW_MAKE)
#undef BURNIX_ROW_MAKE
  };
  // Returned by reference; copying happens only in all().
  return table;
}

}  // namespace

// Built once, on the first call, from a fresh vector made by all(). Later calls return the same
// object.
LLMRegistry& LLMRegistry::shared() {
  static LLMRegistry registry(all());
  return registry;
}

// Copies every row of the table into a new vector on each call, so callers own the result and may
// change it without touching the table.
std::vector<ModelConfiguration> LLMRegistry::all() {
  const auto& table = rows();
  return std::vector<ModelConfiguration>(table.begin(), table.end());
}

// Defines one static accessor per row, returning a reference into rows() at that row's Row index.
// For example, codeLlama13b4bit() returns element 0. The first call of any accessor builds the
// whole table.
#define BURNIX_ROW_ACCESSOR(name, id, prompt, eos, format) \
  const ModelConfiguration& LLMRegistry::name() { return rows()[static_cast<std::size_t>(Row::name)]; }
BURNIX_CATALOGUE_ROWS(BURNIX_ROW_ACCESSOR)
#undef BURNIX_ROW_ACCESSOR

}  // namespace orvane
