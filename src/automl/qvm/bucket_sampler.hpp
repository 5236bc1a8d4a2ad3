#pragma once

// How an introduced id picks its buckets: every candidate (score, bucket)
// pair of the id's rows is tallied per bucket (how many lists named it, the
// sum of its scores) in dense per-bucket arrays; the best-tallied buckets
// win, re-ordered by how full they are when more candidates are sampled than
// kept. A row's scores are tallied relative to its best score, so a row the
// model scores with confidence weighs no more than one it is unsure about; a
// row can cast several votes. Only the few winners are ever sorted (a
// partial sort), so choosing from every bucket of a wide output costs one
// pass over the buckets.
//
// Load balancing keeps new ids out of full buckets without sending them where
// their text barely reaches: the rows vote as they do without it (each for
// its numHashes best buckets, or as many as the caller samples), and among
// the best-tallied candidates named by equally many texts, those below twice
// the mean load come first. The ids training placed spread over the buckets
// at random, so about half of the buckets hold more than the mean; only a
// bucket twice as full stands out as a pile of ids that share texts.
//
// Both MACH roads (the retriever and the extreme-classification QVM
// backends) choose the buckets of new ids here, and ClassIntroduction below
// drives that choice over texts scored a bounded number of rows at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora::data {
class ColumnMap;
}  // namespace velmora::data

namespace velmora::dataset::mach {
class MachIndex;
}  // namespace velmora::dataset::mach

namespace velmora::kesh {
class KeshVector;
class Tensor;
}  // namespace velmora::kesh

namespace velmora::automl::qvm::mach {

inline constexpr uint32_t kFullLoadFactor = 2;

struct BucketChoice {
  // Candidate buckets considered (introductionCandidates): the best this
  // many records take part in the load ordering.
  uint32_t candidates = 0;
  // The rounded-up mean number of ids per bucket once the batch is in. With
  // load balancing a bucket is full at kFullLoadFactor times this load.
  uint32_t approx_load = 0;
  uint32_t n_random_hashes = 0;
  bool load_balancing = false;
  // Random buckets join the tally instead of being appended.
  bool sort_random_hashes = false;
  // With load balancing: the ids of the batch still to be placed, this one
  // included (0: not known). Near the end of a batch the few buckets whose
  // room under the full load is at least this count must be taken first, or
  // the last ids would find fewer than numHashes buckets with room left.
  uint32_t remaining_ids = 0;
  // How many of its best buckets each row votes for (introductionChoice
  // sets it; 0: the index's numHashes, as when no number of buckets to
  // sample is given, never the wider candidates of load balancing).
  uint32_t voting = 0;
  // How the settings are named in the refusals of checkBucketChoice: "n_"
  // (the retriever) or "num_" (the QVM).
  std::string option_prefix = "n_";
};

// Throws std::invalid_argument for candidates below the index's hashes or
// above its buckets, and for more random hashes than hashes.
void checkBucketChoice(const dataset::mach::MachIndex& index, const BucketChoice& choice);

class BucketSampler {
 public:
  // Tallies sized to the index's buckets; the index must outlive the sampler.
  explicit BucketSampler(const dataset::mach::MachIndex& index);

  // Forgets the previous id's tally (only the buckets it touched).
  void reset();
  // `votes` lists naming the bucket with this score.
  void add(uint32_t bucket, float score, uint32_t votes = 1);
  // Adds a count and a total as they are (a tally kept elsewhere).
  void addTally(uint32_t bucket, uint32_t count, float total);
  // The row's `voting` best entries, each score divided by the row's best
  // score (when that is positive), `votes` times.
  void addRow(const kesh::KeshVector& row, uint32_t voting, uint32_t votes = 1);

  // The index's numHashes distinct buckets for the tallied id (checked with
  // checkBucketChoice first). Random buckets come from `rng`, uniform by
  // multiply-and-reject; with load balancing they are redrawn while they
  // hold at least the approximate load (bounded: after 64 draws per bucket
  // any bucket the id lacks is taken). With load balancing and
  // remaining_ids set, the model's buckets keep every later id of the batch
  // able to find numHashes buckets below the full load (see
  // keepRoomForTheRest in the .cpp).
  std::vector<uint32_t> choose(const BucketChoice& choice, std::mt19937& rng);

  // Tallied buckets (each once, in first-touch order).
  const std::vector<uint32_t>& touched() const { return _touched; }
  uint32_t count(uint32_t bucket) const { return _count[bucket]; }
  float total(uint32_t bucket) const { return _total[bucket]; }

 private:
  template <typename ByScore>
  void keepRoomForTheRest(std::vector<uint32_t>& chosen, const std::vector<uint32_t>& candidates,
                          const BucketChoice& choice, size_t randomLater,
                          const ByScore& byScore) const;

  const dataset::mach::MachIndex& _index;
  std::vector<uint32_t> _count;
  std::vector<float> _total;
  std::vector<uint32_t> _touched;
  std::vector<bool> _seen;
};

// How much of an introduction call is held at once: documents read and
// turned into texts together, and texts scored in one forward pass (each
// scored row holds one score per bucket; 0: as many rows as every other
// call over a batch scores at once, introductionRows in mach_common.hpp).
// The buckets chosen do not depend on these sizes.
struct IntroductionSlices {
  size_t documents = 256;
  size_t rows = 0;
};

// The texts a slice of documents is introduced from. `whole` holds each
// document's whole text in `text_column` (row d for row d of `documents`);
// with a phrase seed, the cold-start phrases of every document (the phrase
// augmentation with its fixed defaults; row r of `documents` draws from the
// seed plus r) follow. Only the text column is kept; `document` names the
// document of every row. The phrases are pieces of the document: scored
// alone they favour buckets that every piece lights a little (buckets
// shared by many ids) over the ones the whole text lights most, and the
// whole text, which a query repeating the document says, would miss it.
struct IntroductionTexts {
  std::shared_ptr<data::ColumnMap> texts;
  std::vector<uint32_t> document;
};
IntroductionTexts introductionTexts(const data::ColumnMap& documents, const data::ColumnMap& whole,
                                    const std::string& text_column,
                                    const std::vector<std::string>& strong_columns,
                                    const std::vector<std::string>& weak_columns,
                                    std::optional<uint32_t> phrase_seed);

// The whole text that goes with the phrases: the strong then the weak
// columns joined by a blank (a name first, words apart), in `text_column`.
data::ColumnMap wholeTexts(const data::ColumnMap& documents,
                           const std::vector<std::string>& strong_columns,
                           const std::vector<std::string>& weak_columns,
                           const std::string& text_column);

// Samples given as string maps pass through ClassIntroduction by number: a
// map of one column holding 0 .. count - 1, and the samples those rows name.
data::ColumnMap sampleNumbers(size_t count);
std::vector<std::unordered_map<std::string, std::string>> numberedSamples(
    const std::vector<std::unordered_map<std::string, std::string>>& samples,
    const data::ColumnMap& numbers);

// Rows of introduction texts ordered document by document (stable): each
// document's rows in their order within the texts, the whole text first when
// it comes first. `document` names the document of every row.
std::vector<size_t> rowsByDocument(const std::vector<uint32_t>& document, size_t documents);

// The classes of an introduction call's documents, one id per document in
// the call's order: `last[d]` marks the last document of its class, and
// `classes` counts the distinct classes. Throws std::invalid_argument
// "Manually adding a previously seen label: ..." when the index already
// holds one of them, before anything is placed.
struct IntroducedClasses {
  std::vector<bool> last;
  uint32_t classes = 0;
};
IntroducedClasses newClassesOf(const std::vector<uint32_t>& ids,
                               const dataset::mach::MachIndex& index);

// Places the new classes of one introduction call. The texts of the call's
// documents are added a slice at a time; each document's rows are tallied
// into its class's candidates (its first row, the whole text, voting once
// more than the document has further rows, the augmented phrases, each of
// those once), and a class is placed (BucketSampler::choose with a generator
// seeded by seeding::drawSeed, then MachIndex::insert) as soon as the
// document marked as its last is tallied. The classes are thus placed in the
// order of their last documents, whatever the slices, and the tally of a
// class whose documents lie in several slices waits between them.
class ClassIntroduction {
 public:
  // Scores rows of the texts: one output row per row of the given map.
  using Score = std::function<std::shared_ptr<kesh::Tensor>(const data::ColumnMap&)>;

  // `choice` holds the call's settings and approximate load; `classes` is
  // the number of distinct classes the call places (remaining_ids counts
  // down from it). The index must outlive this object.
  ClassIntroduction(dataset::mach::MachIndex& index, BucketChoice choice, uint32_t classes);

  // The rows of `texts` belong to documents 0 .. ids.size() - 1 of this
  // slice (`document` per row); document d is of class ids[d] and is that
  // class's last document when last[d]. At most `rowsPerPass` rows are
  // scored at a time.
  void addDocuments(const data::ColumnMap& texts, const std::vector<uint32_t>& document,
                    const std::vector<uint32_t>& ids, const std::vector<bool>& last,
                    const Score& score, size_t rowsPerPass);

 private:
  void startClass(uint32_t id);
  void place(uint32_t id);

  dataset::mach::MachIndex& _index;
  BucketChoice _choice;
  BucketSampler _sampler;
  uint32_t _remaining;
  // The class whose tally the sampler holds.
  std::optional<uint32_t> _current;
  // Tallies of classes with documents still to come: (bucket, count, total).
  struct Tallied {
    uint32_t bucket;
    uint32_t count;
    float total;
  };
  std::unordered_map<uint32_t, std::vector<Tallied>> _waiting;
};

}  // namespace velmora::automl::qvm::mach
