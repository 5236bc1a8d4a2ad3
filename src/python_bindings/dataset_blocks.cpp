// Bindings for the dataset blocks and rankers. `dataset_internal` gets the
// abstract base classes plus a block used by tests, `dataset.blocks` the
// user-facing blocks, and `dataset` the keyword-overlap ranker.
//
// Every class is held by shared pointer (featurizers and block lists hold
// blocks too) and every member takes `self` as its holder, so an instance
// that was never initialised is refused.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dataset/blocks/categorical_blocks.hpp"
#include "dataset/blocks/simple_blocks.hpp"
#include "dataset/text/keyword_overlap_ranker.hpp"
#include "dataset/text/text_encoder.hpp"
#include "dataset/text/text_tokenizer.hpp"
#include "python_bindings/dataset_bindings.hpp"

namespace velmora::dataset::python {

namespace {

constexpr const char* kDimDoc = "Returns the dimension of the vector encoding.";
constexpr const char* kCategoricalDenseDoc =
    "Returns false since categorical blocks always produce sparse features.";
constexpr const char* kBlockDenseDoc =
    "True if the block produces dense features, False otherwise.";

// Each block class binds its own feature_dim and is_dense, which call the
// block's virtual operations. A null docstring leaves the member without one.
template <class BlockClass, class... Options>
void defineBlockMembers(py::class_<BlockClass, Options...>& cls, const char* dimDoc,
                        const char* denseDoc) {
  using Held = std::shared_ptr<BlockClass>;
  cls.def(
      "feature_dim", [](const Held& self) { return self->featureDim(); }, dimDoc);
  cls.def(
      "is_dense", [](const Held& self) { return self->isDense(); }, denseDoc);
}

}  // namespace

// Classes are registered base first, since the binding library must already know a base class when
// a derived class names it in py::class_; moving a subclass above its base makes the module fail
// at import.
void defineBlocks(py::module_& internal, py::module_& blocks) {
  // Block gets no init, so Python cannot construct it; instances come only from the subclasses
  // below, and BlockPtr as holder lets the same objects be shared with the C++ code that takes
  // blocks.
  py::class_<Block, BlockPtr> block(internal, "Block",
                                    "Block abstract class.\n\nA block accepts an input sample in "
                                    "the form of a sequence of strings then encodes this "
                                    "sequence as a vector.");
  // Block gets the general dense docstring because its subclasses answer differently.
  defineBlockMembers(block, kDimDoc, kBlockDenseDoc);

  // The defaults are made once, now, and shared by every TextBlock built
  // without them; neither holds state that encoding changes.
  const TextTokenizerPtr defaultTokenizer = std::make_shared<NaiveSplitTokenizer>(' ');
  // Defaults given to py::arg are converted to Python objects once, when the binding is defined,
  // so every TextBlock built without a tokenizer or encoder receives these same two instances.
  const TextEncoderPtr defaultEncoder = std::make_shared<NGramEncoder>(1);
  // TextBlock is placed in dataset.blocks while Block sits in dataset_internal; the binding
  // library tracks bases by C++ type, so a TextBlock is still accepted wherever a Block is.
  py::class_<TextBlock, Block, std::shared_ptr<TextBlock>> text(
      blocks, "TextBlock",
      "Encodes a text column: tokenized, encoded and counted into dim sparse features.");
  // Arguments arrive in Python order and are rearranged for the C++ constructor; none(false) makes
  // passing None for tokenizer or encoder a TypeError, so the block never receives a null pointer
  // from here.
  text.def(py::init([](uint32_t col, TextTokenizerPtr tokenizer, TextEncoderPtr encoder,
                       bool lowercase, uint32_t dim) {
             // The raw column index is wrapped in a ColumnIdentifier; the tokenizer and encoder
             // holders are moved in, so the block shares those objects with the caller rather than
             // copying them.
             return std::make_shared<TextBlock>(ColumnIdentifier(col), std::move(tokenizer),
                                                std::move(encoder), lowercase, dim);
           }),
           py::arg("col"), py::arg("tokenizer").none(false) = defaultTokenizer,
           py::arg("encoder").none(false) = defaultEncoder, py::arg("lowercase") = false,
           py::arg("dim") = 100000,
           "Creates the block.\n\nParameters\n----------\ncol : int\n"
           "    Index of the text column.\n"
           "tokenizer : TextTokenizer, default NaiveSplitTokenizer(' ')\n"
           "    Splits the text into tokens.\n"
           "encoder : TextEncoder, default NGramEncoder(1)\n"
           "    Turns tokens into features.\nlowercase : bool, default False\n"
           "    Lower-case the text first.\ndim : int, default 100000\n"
           "    Number of features; feature ids are taken modulo dim.");
  // Re-binding on the subclass only changes the docstring; the call still goes through the block's
  // virtual featureDim and isDense.
  defineBlockMembers(text, kDimDoc, "Returns false since text blocks produce sparse features.");

  // AbstractCategoricalBlock has no init and goes to dataset_internal; it is registered so
  // NumericalId can name CategoricalBlock as its base.
  py::class_<CategoricalBlock, Block, std::shared_ptr<CategoricalBlock>> categorical(
      internal, "AbstractCategoricalBlock",
      "A block that encodes categorical features (e.g. a numerical ID or an identification "
      "string).");
  defineBlockMembers(categorical, "The dimension of the vector encoding.", kCategoricalDenseDoc);

  // As a CategoricalBlock subclass, NumericalId is also a Block for anything that takes blocks.
  py::class_<NumericalCategoricalBlock, CategoricalBlock,
             std::shared_ptr<NumericalCategoricalBlock>>
      numericalId(blocks, "NumericalId",
                  "A block that encodes categories represented as numerical IDs.");
  // std::optional<char> accepts None or a one-character str; a longer string is refused by the
  // binding library's character conversion before the lambda runs.
  numericalId.def(py::init([](uint32_t col, uint32_t nClasses, std::optional<char> delimiter) {
                    // normalizeCategories is fixed to false, so Python callers have no way to turn
                    // it on.
                    return std::make_shared<NumericalCategoricalBlock>(
                        ColumnIdentifier(col), nClasses, delimiter,
                        /*normalizeCategories=*/false);
                  }),
                  py::arg("col"), py::arg("n_classes"), py::arg("delimiter") = py::none(),
                  R"doc(Constructor.

Args:
    col (int): Which column of a row (counted from 0) holds the category ids.
    n_classes (int): How many distinct categories there are; ids run below it.
    delimiter (str, optional): One character between several category ids
        in a cell; None (the default) reads one id per cell.
)doc");
  defineBlockMembers(numericalId, kDimDoc, kCategoricalDenseDoc);

  py::class_<DateBlock, Block, std::shared_ptr<DateBlock>> date(
      blocks, "Date", "Encodes a date column given in YYYY-MM-DD format.");
  // Only the column index is configurable from Python.
  date.def(py::init([](uint32_t col) { return std::make_shared<DateBlock>(ColumnIdentifier(col)); }),
           py::arg("col"),
           "Creates the block.\n\nParameters\n----------\ncol : int\n"
           "    Index of the date column.");
  defineBlockMembers(date, kDimDoc, "Returns false since this is a sparse encoding.");

  py::class_<DenseArrayBlock, Block, std::shared_ptr<DenseArrayBlock>> denseArray(
      blocks, "DenseArray", "Parses a contiguous set of columns as a dense vector segment.");
  // start_col is the first of the contiguous columns that the class docstring describes, and dim
  // is passed straight to the block.
  denseArray.def(py::init([](uint32_t startCol, uint32_t dim) {
                   return std::make_shared<DenseArrayBlock>(ColumnIdentifier(startCol), dim);
                 }),
                 py::arg("start_col"), py::arg("dim"), "Constructor");
  defineBlockMembers(denseArray, kDimDoc, "Returns true since this is a dense encoding.");

  // MockBlock is kept in dataset_internal with the abstract bases, away from the user-facing
  // blocks.
  py::class_<MockBlock, Block, std::shared_ptr<MockBlock>> mock(
      internal, "MockBlock", "Mock implementation of block abstract class for testing purposes.");
  // The dense flag is handed to the constructor unchanged.
  mock.def(py::init([](uint32_t column, bool dense) {
             return std::make_shared<MockBlock>(ColumnIdentifier(column), dense);
           }),
           py::arg("column"), py::arg("dense"), "Constructor");
  defineBlockMembers(mock, kDimDoc, kBlockDenseDoc);
}

void defineRankers(py::module_& dataset) {
  using ranking::KeywordOverlapRanker;
  using ranking::QueryDocumentRanker;
  // QueryDocumentRanker has no init; it is registered so KeywordOverlapRanker can name it as a
  // base and be passed where the base type is expected.
  py::class_<QueryDocumentRanker, std::shared_ptr<QueryDocumentRanker>>(
      dataset, "QueryDocumentRanker", "Base class of the rankers that order candidate documents for a query.");

  using RankerPtr = std::shared_ptr<KeywordOverlapRanker>;
  // py::init maps the four Python arguments, in order, onto the constructor taking (bool, bool,
  // uint32_t, size_t); a negative k_gram_length or min_word_length fails the unsigned conversion
  // with a TypeError.
  py::class_<KeywordOverlapRanker, QueryDocumentRanker, RankerPtr>(
      dataset, "KeywordOverlapRanker",
      "Ranks documents by the number of distinct character k-grams of the query's "
      "words they share.")
      .def(py::init<bool, bool, uint32_t, size_t>(), py::arg("lowercase") = true,
           py::arg("replace_punct") = true, py::arg("k_gram_length") = 4,
           py::arg("min_word_length") = 5,
           "Creates the ranker.\n\nParameters\n----------\n"
           "lowercase : bool, default True\n    Lower-case query and documents.\n"
           "replace_punct : bool, default True\n    Treat punctuation as spaces.\n"
           "k_gram_length : int, default 4\n    Characters per k-gram, at least 1.\n"
           "min_word_length : int, default 5\n    Shorter words are ignored; at least 1.")
      // The ranker is immutable, so threads may rank at once.
      .def(
          "rank",
          [](const RankerPtr& self, const std::string& query,
             const std::vector<std::string>& documents) {
            // The query and documents have already been converted to C++ strings when the call
            // guard drops the interpreter lock, so this body touches no Python object.
            auto ranked = self->rank(query, documents);
            // Returning a pair makes Python see a (list, list) tuple; moving avoids copying both
            // vectors, and the conversion to Python happens after the interpreter lock is
            // reacquired.
            return std::make_pair(std::move(ranked.indices), std::move(ranked.scores));
          },
          py::arg("query"), py::arg("documents"), py::call_guard<py::gil_scoped_release>(),
          "Orders documents for a query, best first (equal scores in no set order).\n\n"
          "Parameters\n----------\nquery : str\n    The query.\n"
          "documents : list of str\n    The candidate documents.\n\nReturns\n-------\n"
          "tuple of (list of int, list of float)\n"
          "    The document positions and their scores.\n\nRaises\n------\nValueError\n"
          "    For a min_word_length of 0, or a k_gram_length of 0 once a word is long "
          "enough.");
}

}  // namespace velmora::dataset::python
