#include "automl/qvm/option_keys.hpp"

namespace velmora::automl::qvm {

const std::vector<std::string>& optionKeys() {
  static const std::vector<std::string> keys = {
      "contextual_columns",      // tabular featurisation
      "dataset_size",            // query reformulation
      "disable_hidden_sparsity",
      "emb_only",
      "embedding_dimension",
      "extreme_classification",
      "extreme_num_hashes",
      "extreme_output_dim",
      "feature_config",  // token classification
      "fhr",
      "force_parallel",
      "freeze_hash_tables",
      "hidden_bias",
      "ignore_rule_tags",
      "input_dim",
      "lookahead",
      "mach_index_seed",
      "mach_sampling_threshold",
      "n_grams",
      "normalize_embeddings",
      "output_bias",
      "rlhf",
      "rlhf_balancing_docs",
      "rlhf_balancing_samples_per_doc",
      "rules",
      "sigmoid_bce",
      "softmax",
      "target_tokenizers",
      "time_granularity",
      "token_counter_bins",
      "use_bias",
      "use_spell_checker",
      "use_tanh",
      "use_token_tag_counter",
      "v1",
      "vault_ix",
  };
  return keys;
}

}  // namespace velmora::automl::qvm
