#pragma once

// How an introduced id picks its buckets: every candidate (score, bucket)
// pair of the id's rows is tallied per bucket (how many lists voted for it,
// the sum of those scores) in dense per-bucket arrays; the best-tallied
// buckets win. A row's scores are tallied relative to its best score, so a
// row the model scores with confidence weighs no more than one it is unsure
// about. Only the few winners are ever sorted (a partial sort), so choosing
// from every bucket of a wide output costs one pass over the buckets.
//
// Load balancing keeps new ids from piling up where every text goes. A model
// lights some buckets for any text at all, the more so for texts it was not
// trained on: after training on other documents, a short cold start, or
// none, the new texts' best buckets are nearly the same few. Ids placed
// there by their best scores would share whole bucket sets, tie on every
// query, and outscore the trained ids on theirs. So with load balancing the
// rows vote as they do without it (each for its numHashes best buckets, or
// as many as the caller samples), each row also names its next-best buckets
// without a vote, and an id takes the buckets its texts score best (the sum
// of every naming text's scores) but at most one of the model's generic
// buckets (genericBuckets: those it scores best for texts of made-up words;
// more only where too few other buckets are tallied): a bucket every new id
// shares lifts them all alike on any query, where several would make each a
// match for every query. And while its candidates allow, an id never ends
// with exactly the buckets of an id the index holds: it takes the best set
// by summed score that no id holds (bestFreeSet). Keeping new ids out of
// their best buckets once those are full
// instead (a full bucket yielding to the id's next-best one) loses them: the
// ids placed first keep the buckets every text lights most and outscore the
// later ones on the later ones' own texts.
//
// Both MACH roads (the retriever and the extreme-classification QVM
// backends) choose the buckets of new ids here, and ClassIntroduction below
// drives that choice over texts scored a bounded number of rows at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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

class PlacedClasses;

// ceil((entities + new classes) * hashes / buckets), counted in 64 bits and
// saturated to 32: the mean number of ids per bucket once `new_classes` more
// are in.
uint32_t approximateBucketLoad(const dataset::mach::MachIndex& index, uint32_t new_classes);

struct BucketChoice {
  // The best-tallied buckets an id chooses from (introductionCandidates).
  // Without load balancing, when above the index's hashes, the emptier of
  // them come first. With it, the id's non-generic candidates: each row
  // names this many buckets beyond the generic ones (those past `voting`
  // without a vote).
  uint32_t candidates = 0;
  uint32_t n_random_hashes = 0;
  bool load_balancing = false;
  // Random buckets join the tally instead of being appended (see choose).
  bool sort_random_hashes = false;
  // How many of its best buckets each row votes for (introductionChoice
  // sets it; 0: the index's numHashes, as when no number of buckets to
  // sample is given, never the wider candidates of load balancing).
  uint32_t voting = 0;
  // How the settings are named in the refusals of checkBucketChoice: "n_"
  // (the retriever) or "num_" (the QVM).
  std::string option_prefix = "n_";
  // With load balancing, the model's generic buckets (genericBuckets): an
  // id holds at most one of them unless too few others are tallied.
  std::vector<uint32_t> generic;
};

// Texts of made-up words (1 to 20 words of 3 to 9 lowercase letters), the
// same ones on every call.
std::vector<std::string> madeUpTexts(size_t count);

// With load balancing, how many candidates an id has beyond the generic
// buckets per hash, unless the caller names a number of buckets to sample
// (introductionCandidates in mach_common.hpp); also how many generic
// buckets there are per hash.
inline constexpr uint32_t kBalancingCandidatesPerHash = 4;

// How many bucket sets an id introduced with load balancing tries, best
// first, for one no id of the index holds. Each try looks the set up in
// the index (MachIndex::holdsBucketSet: a few lookups, however many ids its
// buckets hold) and pushes at most numHashes further sets, so a choice
// costs at most this many times that, whatever the index's size.
inline constexpr size_t kMaxBucketSetsTried = 256;

// How many generic buckets load balancing sets apart in an index:
// kBalancingCandidatesPerHash times the hashes, at most all but numHashes of
// the buckets (so that an id always finds enough others).
uint32_t genericBucketCount(const dataset::mach::MachIndex& index);

// The `count` buckets with the best mean score over the rows of `scores`
// (the model's output for madeUpTexts), each row's scores taken relative to
// its best as the tally takes them; equal means by lower bucket. What the
// model lights for a text that says nothing it knows, it lights for any text.
std::vector<uint32_t> genericBuckets(const kesh::Tensor& scores, uint32_t count);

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
  // Adds a count, a total and a reserve as they are (a tally kept elsewhere).
  void addTally(uint32_t bucket, uint32_t count, float total, float reserve = 0.0F);
  // The row's `voting` best entries, each score divided by the row's best
  // score (when that is positive), `votes` times; its next-best entries up
  // to `named` (when above `voting`) add their score, `votes` times, to the
  // reserve of their bucket, without a vote.
  void addRow(const kesh::KeshVector& row, uint32_t voting, uint32_t votes = 1,
              uint32_t named = 0);

  // The index's numHashes distinct buckets for the tallied id (checked with
  // checkBucketChoice first). Without load balancing buckets rank by votes,
  // then by the sum of their voted scores, then by their reserve (the bucket
  // id only makes ties deterministic), and the first `candidates` of them
  // are taken emptiest first (equal loads by rank) when they are more than
  // the hashes, else by rank. With it, buckets rank by their total and
  // reserve together (then as without it): the id takes bestFreeSet of its
  // best `candidates` others and its first generic bucket (further generic
  // ones only when too few others are tallied, and then the best of them
  // without looking for a free set). Random buckets come from `rng`,
  // uniform by multiply-and-reject; with load balancing they are redrawn
  // while they hold at least the mean load with this id (bounded: after 64
  // x the bucket count draws for the id in all, any bucket it lacks is
  // taken). With sort_random_hashes they join the tally before the ranking
  // instead: one vote of score 0, and with load balancing one vote of score
  // 1 (what a text's best bucket gets), so they displace the buckets the
  // id's texts support less than one confident text would.
  std::vector<uint32_t> choose(const BucketChoice& choice, std::mt19937& rng);

  // Tallied buckets (each once, in first-touch order).
  const std::vector<uint32_t>& touched() const { return _touched; }
  uint32_t count(uint32_t bucket) const { return _count[bucket]; }
  float total(uint32_t bucket) const { return _total[bucket]; }
  float reserve(uint32_t bucket) const { return _reserve[bucket]; }

 private:
  // With load balancing, the `size` buckets of `ranked` (best first by
  // summed score) an id takes: the sets they allow in order of summed score
  // (equal sums: the one of better-ranked buckets first), the first that no
  // id of the index holds, trying at most kMaxBucketSetsTried; when every
  // set tried is held, the best one.
  std::vector<uint32_t> bestFreeSet(const std::vector<uint32_t>& ranked, size_t size) const;

  const dataset::mach::MachIndex& _index;
  std::vector<uint32_t> _count;
  std::vector<float> _total;
  std::vector<float> _reserve;
  std::vector<uint32_t> _touched;
  std::vector<bool> _seen;
};

// How much of an introduction call is held at once: documents read and
// turned into texts together, and texts scored in one forward pass (each
// scored row holds one score per bucket; 0: as many rows as every other
// call over a batch scores at once, introductionRows in mach_common.hpp).
// The buckets chosen do not depend on these sizes as long as the model
// scores a row alike in a pass of any size; the block-based classifier's
// matrix product is not exact that way (its last bits change with the rows
// of a pass), which can swap buckets its scores all but tie on.
struct IntroductionSlices {
  size_t documents = 256;
  size_t rows = 0;
};

// The texts a slice of documents is introduced from: each document's whole
// text alone, `text_column` of `whole` (only that column is kept), row d
// for document d. The cold-start phrases of a document are not scored: a
// phrase is a piece of the document, and pieces favour the buckets every
// piece lights a little, shared by many ids, over the ones the whole text,
// which its own query repeats, lights most.
data::ColumnMap introductionTexts(const data::ColumnMap& whole, const std::string& text_column);

// A document's whole text as cold start writes it: the strong then the weak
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

// Which of an introduction call's documents (one class id each, in the
// call's order) is the last of its class. Throws std::invalid_argument
// "Manually adding a previously seen label: ..." when the index already
// holds one of the classes, before anything is placed.
std::vector<bool> lastOfEachClass(const std::vector<uint32_t>& ids,
                                  const dataset::mach::MachIndex& index);

// Places the new classes of one introduction call. The texts of the call's
// documents are added a slice at a time; each document's rows are tallied
// into its class's candidates (each row, a document's whole text, voting
// once), and a class is placed (BucketSampler::choose with a generator
// seeded by seeding::drawSeed, then MachIndex::insert) as soon as the
// document marked as its last is tallied. The classes are thus placed in the
// order of their last documents, whatever the slices, and the tally of a
// class whose documents lie in several slices waits between them.
class ClassIntroduction {
 public:
  // Scores rows of the texts: one output row per row of the given map.
  using Score = std::function<std::shared_ptr<kesh::Tensor>(const data::ColumnMap&)>;

  // `choice` holds the call's settings. The index (and `placed`) must
  // outlive this object. With `placed`, every class goes in through it
  // (PlacedClasses::place in mach_common.hpp), which is `index`'s.
  ClassIntroduction(dataset::mach::MachIndex& index, BucketChoice choice,
                    PlacedClasses* placed = nullptr);

  // Row d of `texts` is document d of this slice (0 .. ids.size() - 1), of
  // class ids[d] and that class's last document when last[d]. At most
  // `rowsPerPass` rows are scored at a time. Throws std::invalid_argument
  // when `texts` has more rows than `ids`.
  void addDocuments(const data::ColumnMap& texts, const std::vector<uint32_t>& ids,
                    const std::vector<bool>& last, const Score& score, size_t rowsPerPass);

 private:
  void startClass(uint32_t id);
  void place(uint32_t id);

  dataset::mach::MachIndex& _index;
  BucketChoice _choice;
  PlacedClasses* _placed;
  BucketSampler _sampler;
  // The class whose tally the sampler holds.
  std::optional<uint32_t> _current;
  // Tallies of classes with documents still to come.
  struct Tallied {
    uint32_t bucket;
    uint32_t count;
    float total;
    float reserve;
  };
  std::unordered_map<uint32_t, std::vector<Tallied>> _waiting;
};

// The generic buckets of one model state, kept between introduction calls:
// they follow from the model's scores for madeUpTexts alone, so they are
// computed again only when the model's parameters change (a new
// kesh::Model::parameterVersion: training, cold start, feedback, a
// parameter setter, a load or another model) or the index's bucket count or
// generic count does, or the texts sit in another column. One entry is kept
// and never saved. Calls may come from several threads: the entry is read
// and replaced under a lock, the scoring runs outside it (two racing calls
// may both score; either result is the same).
class GenericBucketCache {
 public:
  GenericBucketCache() = default;
  // A copy starts empty (it may serve another model).
  GenericBucketCache(const GenericBucketCache& /*other*/) {}
  GenericBucketCache& operator=(const GenericBucketCache& other);

  // genericBuckets of `score`'s rows for 16 madeUpTexts in `text_column`,
  // genericBucketCount(index) of them, for the model state
  // `model_version`: computed unless the kept entry is of the same state,
  // bucket count, generic count and column.
  std::vector<uint32_t> get(uint64_t model_version, const dataset::mach::MachIndex& index,
                            const std::string& text_column,
                            const ClassIntroduction::Score& score);
  // How many times get has scored the made-up texts (tests count them).
  uint64_t computations() const;

 private:
  struct Key {
    uint64_t model_version;
    uint32_t buckets;
    uint32_t count;
    std::string text_column;
    bool operator==(const Key& other) const = default;
  };
  mutable std::mutex _mutex;
  std::optional<Key> _key;
  std::vector<uint32_t> _buckets;
  uint64_t _computations = 0;
};

// With load balancing, sets choice.generic from `cache` (GenericBucketCache::
// get for the model state `model_version`). Without it, leaves the choice
// alone and scores nothing.
void addGenericBuckets(BucketChoice& choice, const dataset::mach::MachIndex& index,
                       const std::string& text_column, const ClassIntroduction::Score& score,
                       GenericBucketCache& cache, uint64_t model_version);

}  // namespace velmora::automl::qvm::mach
