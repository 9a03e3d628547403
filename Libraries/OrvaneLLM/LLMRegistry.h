/*
 * Declares LLMRegistry, an AbstractModelRegistry that can be empty, built over a caller's list, or
 * taken as the process-wide shared instance. It also declares static functions that read the
 * catalogue table directly. The static accessors and all() need no registry object: they read the
 * one table the source builds on first use. shared() wraps a registry around a copy of that table.
 */
#pragma once
// The catalogue of well-known language-model repositories: 67 hub
// configurations with the sample prompt, extra end-of-turn token and, for a
// few, the tool-call format that suit each model. Only id lookups read it;
// loading a model directory never does.

#include <vector>

#include "Libraries/OrvaneCommon/ModelConfiguration.h"
#include "Libraries/OrvaneCommon/Registries/AbstractModelRegistry.h"

namespace orvane {

// Adds only constructors and static catalogue functions to AbstractModelRegistry. Everything an
// instance holds comes from the list given to the base constructor.
class LLMRegistry : public AbstractModelRegistry {
 public:
  // An empty catalogue.
  LLMRegistry() = default;
  // Passes a caller's list to the base class, for instance a subset of all(). shared() uses it
  // with the full catalogue.
  explicit LLMRegistry(const std::vector<ModelConfiguration>& modelConfigurations)
      : AbstractModelRegistry(modelConfigurations) {}

  // Made once on first use from all().
  static LLMRegistry& shared();
  // A new list of the 67 rows, in catalogue order.
  static std::vector<ModelConfiguration> all();

  // The rows, each made once on first use and shared after.
  static const ModelConfiguration& codeLlama13b4bit();
  // The accessors are listed in table order, so each one's position here matches its Row index in
  // the source, counting from 0 at codeLlama13b4bit.
  static const ModelConfiguration& deepSeekR1_7B_4bit();
  static const ModelConfiguration& falconH1R7B();
  static const ModelConfiguration& gemma2bQuantized();
  static const ModelConfiguration& gemma_2_2b_it_4bit();
  static const ModelConfiguration& gemma_2_9b_it_4bit();
  // From gemma3_1B_qat_4bit through translategemma_27b_it_8bit, every row carries one extra end
  // token.
  static const ModelConfiguration& gemma3_1B_qat_4bit();
  static const ModelConfiguration& gemma3n_E4B_it_lm_bf16();
  static const ModelConfiguration& gemma3n_E2B_it_lm_bf16();
  static const ModelConfiguration& gemma3n_E4B_it_lm_4bit();
  static const ModelConfiguration& gemma3n_E2B_it_lm_4bit();
  static const ModelConfiguration& gemma4_e4b_it_4bit();
  static const ModelConfiguration& gemma4_e2b_it_4bit();
  static const ModelConfiguration& translategemma_4b_it_4bit();
  static const ModelConfiguration& translategemma_4b_it_8bit();
  static const ModelConfiguration& translategemma_12b_it_4bit();
  static const ModelConfiguration& translategemma_12b_it_8bit();
  static const ModelConfiguration& translategemma_27b_it_4bit();
  static const ModelConfiguration& translategemma_27b_it_8bit();
  static const ModelConfiguration& hunyuan_mt_7b_4bit();
  static const ModelConfiguration& hunyuan_mt_7b_8bit();
  static const ModelConfiguration& hy_mt2_7b_4bit();
  static const ModelConfiguration& hy_mt2_7b_8bit();
  static const ModelConfiguration& granite3_3_2b_4bit();
  static const ModelConfiguration& granite_4_0_h_tiny_4bit_dwq();
  static const ModelConfiguration& helium_1_2b_4bit();
  // The four llama rows also carry an extra end token. So do both phi3_5 rows and the qwen rows
  // from qwen205b4bit to qwen3_6_27b_4bit, apart from jina_reranker_v3_mlx.
  static const ModelConfiguration& llama3_1_8B_4bit();
  static const ModelConfiguration& llama3_2_1B_4bit();
  static const ModelConfiguration& llama3_2_3B_4bit();
  static const ModelConfiguration& llama3_8B_4bit();
  static const ModelConfiguration& mistral7B4bit();
  static const ModelConfiguration& mistralNeMo4bit();
  static const ModelConfiguration& openelm270m4bit();
  static const ModelConfiguration& phi3_5MoE();
  static const ModelConfiguration& phi3_5_4bit();
  static const ModelConfiguration& phi4bit();
  static const ModelConfiguration& qwen205b4bit();
  static const ModelConfiguration& qwen2_5_7b();
  static const ModelConfiguration& qwen2_5_1_5b();
  static const ModelConfiguration& qwen3_0_6b_4bit();
  static const ModelConfiguration& qwen3_1_7b_4bit();
  static const ModelConfiguration& qwen3_4b_4bit();
  static const ModelConfiguration& qwen3_8b_4bit();
  static const ModelConfiguration& jina_reranker_v3_mlx();
  static const ModelConfiguration& qwen3MoE_30b_a3b_4bit();
  static const ModelConfiguration& qwen3_5_2b_4bit();
  static const ModelConfiguration& qwen3_6_27b_4bit();
  static const ModelConfiguration& smolLM_135M_4bit();
  static const ModelConfiguration& deepseek_r1_4bit();
  static const ModelConfiguration& mimo_7b_sft_4bit();
  // glm4_9b_4bit, lfm2_1_2b_4bit and lfm2_8b_a1b_3bit_mlx are the only rows with a tool-call
  // format set.
  static const ModelConfiguration& glm4_9b_4bit();
  static const ModelConfiguration& acereason_7b_4bit();
  static const ModelConfiguration& bitnet_b1_58_2b_4t_4bit();
  static const ModelConfiguration& smollm3_3b_4bit();
  static const ModelConfiguration& ernie_45_0_3BPT_bf16_ft();
  static const ModelConfiguration& lfm2_1_2b_4bit();
  static const ModelConfiguration& baichuan_m1_14b_instruct_4bit();
  static const ModelConfiguration& exaone_4_0_1_2b_4bit();
  static const ModelConfiguration& lille_130m_bf16();
  static const ModelConfiguration& olmoe_1b_7b_0125_instruct_4bit();
  static const ModelConfiguration& olmo_2_1124_7B_Instruct_4bit();
  static const ModelConfiguration& ling_mini_2_2bit();
  static const ModelConfiguration& lfm2_8b_a1b_3bit_mlx();
  static const ModelConfiguration& nanochat_d20_mlx();
  static const ModelConfiguration& gpt_oss_20b_MXFP4_Q8();
  static const ModelConfiguration& jamba_3b_4bit();
  // The last row, at index 66, one below the count the source checks with static_assert.
  static const ModelConfiguration& nemotron_labs_diffusion_3b_4bit();
};

}  // namespace orvane
