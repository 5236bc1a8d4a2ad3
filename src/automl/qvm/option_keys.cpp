/*
 * Fixed tables of the option keys that QVM backends read, and the refusal text for an integer
 * option value. optionKeys lists the read keys, while leastIntegerOption and nonIntegerOptionKind
 * look a key up in two static tables. integerOptionError combines them: a key with a non-integer
 * kind is refused by naming its kind, and any other key by the range from its least value to the
 * uint32_t maximum.
 */
#include "automl/qvm/option_keys.hpp"

#include <limits>
#include <unordered_map>
#include <unordered_set>

namespace velmora::automl::qvm {

const std::vector<std::string>& optionKeys() {
  // The list is built once, on the first call, and must stay sorted. The trailing remarks name the
  // backend that reads a key.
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

uint32_t leastIntegerOption(const std::string& key) {
  // Only these size keys have a least value of 1. Any key absent here, known or not, yields 0.
  static const std::unordered_set<std::string> sizes = {
      "embedding_dimension", "input_dim", "fhr", "extreme_output_dim", "extreme_num_hashes"};
  return sizes.count(key) != 0 ? 1 : 0;
}

const char* nonIntegerOptionKind(const std::string& key) {
  // Keys missing here, such as "input_dim" or "fhr", are the integer options. Unknown keys are
  // missing too, so they also get null.
  static const std::unordered_map<std::string, const char*> kinds = {
      {"contextual_columns", "a boolean"},
      {"dataset_size", "a string"},
      {"disable_hidden_sparsity", "a boolean"},
      {"emb_only", "a boolean"},
      {"extreme_classification", "a boolean"},
      {"feature_config", "a NerFeatureConfig"},
      {"force_parallel", "a boolean"},
      {"freeze_hash_tables", "a boolean"},
      {"hidden_bias", "a boolean"},
      {"ignore_rule_tags", "a boolean"},
      {"mach_sampling_threshold", "a float"},
      {"n_grams", "a list of integers"},
      {"normalize_embeddings", "a boolean"},
      {"output_bias", "a boolean"},
      {"rlhf", "a boolean"},
      {"rules", "a boolean"},
      {"sigmoid_bce", "a boolean"},
      {"softmax", "a boolean"},
      {"target_tokenizers", "a list of tokenizers"},
      {"time_granularity", "a string"},
      {"use_spell_checker", "a boolean"},
      {"use_tanh", "a boolean"},
      {"use_token_tag_counter", "a boolean"},
      {"v1", "a boolean"},
      {"vault_ix", "a boolean"},
  };
  auto found = kinds.find(key);
  return found == kinds.end() ? nullptr : found->second;
}

std::string integerOptionError(const std::string& key, const std::string& shown) {
  // For example, "softmax" shown as "7" gives "...: it accepts a boolean.", while "fhr" shown as
  // "0" gives "...: it accepts an integer from 1 to 4294967295."
  if (const char* kind = nonIntegerOptionKind(key)) {
    return "Invalid value " + shown + " for option '" + key + "': it accepts " + kind + ".";
  }
  return "Invalid value " + shown + " for option '" + key + "': it accepts an integer from " +
         std::to_string(leastIntegerOption(key)) + " to " +
         std::to_string(std::numeric_limits<uint32_t>::max()) + ".";
}

}  // namespace velmora::automl::qvm
