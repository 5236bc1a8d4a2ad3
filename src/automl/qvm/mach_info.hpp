#pragma once

// What carries a block-based extreme classifier into the current one: its
// model (shared), the text block and hash range of its input features, its
// index (shared), its columns, decode settings and a copy of its balancing
// store.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "automl/qvm/classifier.hpp"
#include "automl/qvm/label_balancing_store.hpp"
#include "dataset/blocks/simple_blocks.hpp"
#include "dataset/mach/mach_index.hpp"

namespace velmora::automl::qvm {

struct MachInfo {
  utils::ClassifierPtr classifier;
  std::shared_ptr<dataset::TextBlock> text_block;
  uint32_t feature_hash_range = 0;
  dataset::mach::MachIndexPtr mach_index;
  std::string text_column;
  std::string label_column;
  std::optional<char> label_delimiter;
  char csv_delimiter = ',';
  uint32_t default_top_k_to_return = 5;
  uint32_t num_buckets_to_eval = 25;
  float mach_sampling_threshold = 0.01F;
  std::optional<LabelBalancingStore> rlhf_sampler;
};

}  // namespace velmora::automl::qvm
