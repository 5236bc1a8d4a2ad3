/*
 * Registers the Python `search` submodule with pybind11, binding C++ search types and functions to
 * Python names, argument names, defaults and docstrings. createSearchSubmodule is the entry point.
 * It defines DocRetrieval, beam_search, the tokenizer classes and IndexConfig first, then
 * InvertedIndex and FinetunableRetriever. Those two come last because their default `config`
 * argument is converted to a Python IndexConfig when it is registered, so that class must already
 * exist. The anonymous-namespace helpers adapt Python data at the boundary: bytesRange and
 * invertedIndexFromState read pickled state in place, embeddingRows and viewOf expose NumPy
 * buffers to C++ without copying, and resultArray turns (id, text) results back into a NumPy
 * array.
 */
#include <istream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/saved_files.hpp"
#include "dataset/text/unicode.hpp"
#include "kesh/train/membuf.hpp"
#include "python_bindings/held_self.hpp"
#include "python_bindings/pybind.hpp"
#include "python_bindings/search_docs.hpp"
#include "search/beam_search.hpp"
#include "search/doc_search.hpp"
#include "search/finetunable_retriever.hpp"
#include "search/inverted_index.hpp"
#include "search/retriever.hpp"
#include "search/tokenizer.hpp"

namespace velmora::search::python {

namespace docs = velmora::python::docs;

namespace {

using velmora::python::withHeldSelf;
using IndexConfigPtr = std::shared_ptr<IndexConfig>;
using FinetunableRetrieverPtr = std::shared_ptr<FinetunableRetriever>;
using DocSearchPtr = std::shared_ptr<PyDocSearch>;
using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// The bytes of a bytes object, read in place (the caller keeps it alive).
std::pair<const char*, const char*> bytesRange(const py::bytes& state) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  // PyBytes_AsStringAndSize fails with a Python error already set, for example when the object is
  // not bytes; error_already_set carries that same error back to Python.
  if (PyBytes_AsStringAndSize(state.ptr(), &data, &size) != 0) {
    throw py::error_already_set();
  }
  // The range spans exactly size bytes; the zero byte that CPython keeps after bytes data is left
  // out.
  return {data, data + size};
}

// Pickle setstate for InvertedIndex. The archive reader is tried first. Any exception from it, of
// any type, is swallowed and the same bytes are read again with the legacy reader, so when both
// fail only the legacy reader's error reaches Python.
InvertedIndexPtr invertedIndexFromState(const py::bytes& state) {
  auto [begin, end] = bytesRange(state);
  try {
    kesh::python::Membuf buffer(begin, end);
    std::istream input(&buffer);
    return InvertedIndex::loadStream(input);
  } catch (...) {
    // Not an archive tree: the older binary form, read from the start.
  }
  // A fresh buffer and stream restart at the first byte, since the first attempt may have consumed
  // input and set failure flags before throwing.
  kesh::python::Membuf buffer(begin, end);
  std::istream input(&buffer);
  return InvertedIndex::loadLegacyStream(input);
}

// Wraps each row of a float32 array in a dense vector that points into the
// array's buffer, without copying; for a 1-D array, each element becomes its
// own single-value vector. The caller keeps the array alive as long as the
// batch. Throws std::invalid_argument for arrays that are neither 1-D nor
// 2-D or whose rows are too wide for 32 bits, std::out_of_range when there
// are no rows.
kesh::KeshBatch embeddingRows(const FloatArray& array) {
  if (array.ndim() != 1 && array.ndim() != 2) {
    throw std::invalid_argument(
        "For now, Numpy dense data must be 2D (each row is a dense data vector) or 1D (each "
        "element is treated as a row).");
  }
  // Example: a (5, 768) array gives rows 5 and width 768, and row i starts at values + i * 768; a
  // 1-D array of shape (5,) gives five rows of width 1.
  const auto rows = static_cast<size_t>(array.shape(0));
  const auto width = array.ndim() == 2 ? static_cast<size_t>(array.shape(1)) : size_t{1};
  if (rows == 0) {
    throw std::out_of_range("The embeddings array has no rows; at least one is needed.");
  }
  // Checked here because the width is narrowed to uint32_t when each vector is wrapped below.
  if (width > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument("Embedding rows of " + std::to_string(width) +
                                " values are too long.");
  }
  // The index only reads through these views.
  auto* values = const_cast<float*>(array.data());
  std::vector<kesh::KeshVector> vectors;
  vectors.reserve(rows);
  for (size_t i = 0; i < rows; i++) {
    // The row offset assumes contiguous rows, which the c_style | forcecast flags of FloatArray
    // provide. pybind11 converts other dtypes or layouts into a new C-ordered float32 array that
    // lives only as long as the argument, so the batch is only usable inside the binding call that
    // received the array.
    vectors.push_back(kesh::KeshVector::wrapExternal(nullptr, values + i * width, nullptr,
                                                     static_cast<uint32_t>(width)));
  }
  return kesh::KeshBatch(std::move(vectors));
}

// Copies only the data pointer and the shape, not strides, so indexing through the view relies on
// the C-ordered layout FloatArray guarantees. No rank or size is checked here, and the view is
// valid only while the array is.
FloatArrayView viewOf(const FloatArray& array) {
  FloatArrayView view;
  view.data = array.data();
  for (py::ssize_t d = 0; d < array.ndim(); d++) {
    view.shape.push_back(static_cast<size_t>(array.shape(d)));
  }
  return view;
}

// (id, text) pairs as NumPy's default conversion of a list of str pairs: an
// (n, 2) unicode array, or NumPy's empty array when there are none.
py::object resultArray(const std::vector<std::pair<std::string, std::string>>& results) {
  py::list rows;
  for (const auto& [docId, text] : results) {
    // py::str decodes each std::string as UTF-8, so an id or text that is not valid UTF-8 raises a
    // Python error here instead of being returned.
    rows.append(py::make_tuple(py::str(docId), py::str(text)));
  }
  // NumPy is imported on every call; after the first import Python returns the module from its
  // cache.
  return py::module_::import("numpy").attr("array")(rows);
}

void defineDocRetrieval(py::module_& search) {
  // Python objects hold PyDocSearch through a shared_ptr (DocSearchPtr), so each lambda below
  // receives the pointer that keeps the object alive for the call.
  py::class_<PyDocSearch, DocSearchPtr>(
      search, "DocRetrieval",
      "The DocRetrieval module allows you to build, query, save, and load a semantic document "
      "search index.")
      .def(py::init([](const std::vector<std::vector<float>>& centroids, uint32_t hashesPerTable,
                       uint32_t numTables, uint32_t denseInputDimension) {
             // Python passes centroids first, but the constructor takes it last; the factory
             // reorders the arguments.
             return std::make_shared<PyDocSearch>(hashesPerTable, numTables,
                                                  denseInputDimension, centroids);
           }),
           py::arg("centroids"), py::arg("hashes_per_table"), py::arg("num_tables"),
           py::arg("dense_input_dimension"),
           "Constructs a new DocRetrieval index. Centroids should be a two-dimensional array of "
           "floats, where each row is of length dense_input_dimension (the dimension of the "
           "document embeddings). hashes_per_table and num_tables are hyperparameters for the "
           "doc sketches. Roughly, increase num_tables to increase accuracy at thecost of speed "
           "and memory (you can try powers of 2; a good starting value is 32). Hashes_per_table "
           "should be around log_2 the averagedocument size (by number of embeddings).")
      .def(
          "add_doc",
          [](const DocSearchPtr& self, const std::string& docId, const std::string& docText,
             const FloatArray& docEmbeddings) {
            // The vectors point into docEmbeddings' buffer, which is only guaranteed to exist for
            // the length of this call.
            return self->addDocument(docId, docText, embeddingRows(docEmbeddings));
          },
          py::arg("doc_id"), py::arg("doc_text"), py::arg("doc_embeddings"),
          "Adds a new document to the DocRetrieval index. Overwriting documents is not yet "
          "implemented: if the doc_id already exists in the index, this raises a RuntimeError "
          "and leaves the index unchanged. The doc_embeddings should be a two dimensional numpy "
          "array of the document's embeddings. Each row should be of length "
          "dense_input_dimension. doc_text is only needed if you want it to be retrieved in "
          "calls to get_doc and query. Returns true when the new document was added.")
      .def(
          "add_doc",
          [](const DocSearchPtr& self, const std::string& docId, const std::string& docText,
             const FloatArray& docEmbeddings, const std::vector<uint32_t>& docCentroidIds) {
            // pybind11 tries overloads in registration order. This four-argument form is chosen
            // only when doc_centroid_ids is given, because the first form accepts at most three
            // arguments.
            return self->addDocumentWithCentroids(docId, docText, embeddingRows(docEmbeddings),
                                                  docCentroidIds);
          },
          py::arg("doc_id"), py::arg("doc_text"), py::arg("doc_embeddings"),
          py::arg("doc_centroid_ids"),
          "A normal add, except also accepts the ids of the closest centroidto each of the "
          "doc_embeddings if these are precomputed (helpful for batch adds).")
      .def("delete_doc", withHeldSelf(&PyDocSearch::deleteDocument), py::arg("doc_id"),
           "Deleting documents is not yet implemented: if a document with the passed doc_id "
           "exists, this raises a RuntimeError and the document stays; otherwise this is a NOOP "
           "that returns false (no document with doc_id was found).")
      .def("get_doc", withHeldSelf(&PyDocSearch::getDocument), py::arg("doc_id"),
           "Returns the doc_text of the document with doc_id, or None if no document with doc_id "
           "was found.")
      .def(
          "query",
          [](const DocSearchPtr& self, const FloatArray& queryEmbeddings, uint32_t topK,
             uint32_t numToRerank) {
            // A call like query(emb, 10, 100) binds here. query(emb, [3, 7], 10) fails the uint32
            // conversion of top_k in this overload and falls through to the centroid form below.
            return resultArray(self->query(embeddingRows(queryEmbeddings), topK, numToRerank));
          },
          py::arg("query_embeddings"), py::arg("top_k"), py::arg("num_to_rerank") = 8192,
          "Finds the best top_k documents that are most likely to semantically answer the query. "
          "There is an additional optional parameter here called num_to_rerank that represents "
          "how many documents you want us to internally rerank. The default of 8192 is fine for "
          "most use cases.")
      .def(
          "query",
          [](const DocSearchPtr& self, const FloatArray& queryEmbeddings,
             const std::vector<uint32_t>& queryCentroidIds, uint32_t topK, uint32_t numToRerank) {
            return resultArray(self->queryWithCentroids(embeddingRows(queryEmbeddings),
                                                        queryCentroidIds, topK, numToRerank));
          },
          py::arg("query_embeddings"), py::arg("query_centroid_ids"), py::arg("top_k"),
          py::arg("num_to_rerank") = 8192,
          "A normal query, except also accepts the ids of the closest centroidto each of the "
          "query_embeddings")
      .def("serialize_to_file", withHeldSelf(&PyDocSearch::serializeToFile),
           py::arg("output_path"), "Serialize the DocRetrieval index to a file.")
      .def_static(
          "deserialize_from_file",
          [](const std::string& inputPath) -> DocSearchPtr {
            // Static, so it is called on the class and returns a new index rather than filling an
            // existing one.
            return PyDocSearch::deserializeFromFile(inputPath);
          },
          py::arg("input_path"), "Deserialize the DocRetrieval index from a file.");
}

void defineBeamSearch(py::module_& search) {
  search.def(
      "beam_search",
      [](const FloatArray& probabilities, const FloatArray& transitionMatrix,
         uint32_t beamSize) {
        // After FloatArray conversion both arrays are C-ordered float32, so each view's pointer
        // and shape describe its array exactly while this call runs.
        return beamSearch(viewOf(probabilities), viewOf(transitionMatrix), beamSize);
      },
      py::arg("probabilities"), py::arg("transition_matrix"), py::arg("beam_size"),
      "Finds the lowest-cost tag sequences of each row by beam search.\n\n"
      "Parameters\n----------\nprobabilities : numpy.ndarray[float32]\n    Per-step tag "
      "probabilities, shape (batch, steps, tags).\ntransition_matrix : numpy.ndarray[float32]\n"
      "    Tag-to-tag transition scores, shape (tags, tags).\nbeam_size : int\n"
      "    Sequences kept at each step.\n\n"
      "Returns\n-------\nlist of list of (list of int, float)\n    Per row, at most beam_size "
      "(tag sequence, cost) pairs, lowest cost first.\n\n"
      "Raises\n------\nValueError\n    On wrong ranks or shapes, or a beam_size of 0.");
}

void defineTokenizers(py::module_& search) {
  // Tokenizer gets no constructor binding, so Python cannot create the base class itself;
  // instances come from the subclasses below.
  py::class_<Tokenizer, TokenizerPtr>(search, "Tokenizer", docs::kTokenizer)
      .def(
          "tokenize",
          [](const TokenizerPtr& self, const std::string& input) {
            // Soft-start prefixes are cut by byte length, so one can end
            // inside a character. The index keeps those bytes as they are
            // (saved indexes are keyed by them); Python gets the whole
            // characters such a token holds.
            std::vector<std::string> tokens = self->tokenize(input);
            for (std::string& token : tokens) {
              // Without the trim, returning the list would raise, because pybind11 decodes each
              // std::string as UTF-8 when converting it to str. Trimming only shortens a token, so
              // a cut token can end up equal to a shorter token also in the list.
              token.resize(text::lengthWithoutCutCharacter(token));
            }
            return tokens;
          },
          py::arg("input"), docs::kTokenize);

  // Registered with Tokenizer as base, so a DefaultTokenizer is accepted wherever a TokenizerPtr
  // is expected, such as the IndexConfig constructors, and inherits tokenize. Its arguments go to
  // the constructor in the order stem, lowercase.
  py::class_<DefaultTokenizer, Tokenizer, std::shared_ptr<DefaultTokenizer>>(search,
                                                                             "DefaultTokenizer",
                                                                             docs::kDefaultTokenizer)
      .def(py::init<bool, bool>(), py::arg("stem") = true, py::arg("lowercase") = true,
           "See the class docstring.");

  // Arguments are forwarded positionally as k, soft_start, include_whole_words, stem, lowercase.
  // Four of them are bool, so reordering the C++ parameters would silently rebind them without any
  // conversion error.
  py::class_<WordKGrams, Tokenizer, std::shared_ptr<WordKGrams>>(search, "WordKGrams", docs::kWordKGrams)
      .def(py::init<uint32_t, bool, bool, bool, bool>(), py::arg("k") = 4,
           py::arg("soft_start") = true, py::arg("include_whole_words") = true,
           py::arg("stem") = true, py::arg("lowercase") = true, "See the class docstring.");
}

// Each Python IndexConfig owns its own value (held by shared pointer only so
// that an uninitialised instance is refused as an argument).
void defineIndexConfig(py::module_& search) {
  py::class_<IndexConfig, IndexConfigPtr>(search, "IndexConfig", docs::kIndexConfig)
      .def(py::init([] { return std::make_shared<IndexConfig>(); }), "Default settings.")
      .def(py::init([](const TokenizerPtr& tokenizer) {
             auto config = std::make_shared<IndexConfig>();
             config->tokenizer = tokenizer;
             return config;
           }),
           py::arg("tokenizer").none(false), "Default settings with this tokenizer.")
      .def(py::init([](uint64_t shardSize, const TokenizerPtr& tokenizer) {
             auto config = std::make_shared<IndexConfig>();
             config->shard_size = shardSize;
             config->tokenizer = tokenizer;
             return config;
           }),
           py::arg("shard_size"), py::arg("tokenizer").none(false),
           "Default settings with this shard size and tokenizer.");
}

void defineInvertedIndex(py::module_& search, const IndexConfig& defaults) {
  py::class_<InvertedIndex, InvertedIndexPtr>(search, "InvertedIndex", docs::kInvertedIndex)
      .def(py::init([](const IndexConfigPtr& config) {
             // config cannot be None here: the argument is declared .none(false) below, and its
             // default is a non-null pointer.
             return std::make_shared<InvertedIndex>(*config);
           }),
           py::arg_v("config", std::make_shared<IndexConfig>(defaults), "IndexConfig()").none(false),
           "An empty index with the given settings.")
      .def("index", withHeldSelf(&InvertedIndex::index), py::arg("ids"), py::arg("docs"),
           docs::kIndexIndex)
      .def(
          "query",
          [](const InvertedIndexPtr& self, const std::vector<std::string>& queries, uint32_t k) {
            // pybind11 never converts a str to std::vector<std::string>. A single query string
            // therefore skips this overload and binds to the one below, which alone takes
            // parallelize; rank is split the same way.
            return self->queryBatch(queries, k);
          },
          py::arg("queries"), py::arg("k"), docs::kIndexQuery)
      .def(
          "query",
          [](const InvertedIndexPtr& self, const std::string& query, uint32_t k,
             bool parallelize) { return self->query(query, k, parallelize); },
          py::arg("query"), py::arg("k"), py::arg("parallelize") = true)
      .def(
          "rank",
          [](const InvertedIndexPtr& self, const std::vector<std::string>& queries,
             const std::vector<IdSet>& candidates,
             uint32_t k) { return self->rankBatch(queries, candidates, k); },
          py::arg("queries"), py::arg("candidates"), py::arg("k"), docs::kIndexRank)
      .def(
          "rank",
          [](const InvertedIndexPtr& self, const std::string& query, const IdSet& candidates,
             uint32_t k, bool parallelize) { return self->rank(query, candidates, k, parallelize); },
          py::arg("query"), py::arg("candidates"), py::arg("k"), py::arg("parallelize") = true)
      .def("remove", withHeldSelf(&InvertedIndex::remove), py::arg("ids"), docs::kIndexRemove)
      .def("size", withHeldSelf(&InvertedIndex::size), docs::kIndexSize)
      .def("update_idf_cutoff", withHeldSelf(&InvertedIndex::updateIdfCutoff), py::arg("cutoff"),
           docs::kIndexIdfCutoff)
      .def("save", withHeldSelf(&InvertedIndex::save), py::arg("filename"), docs::kIndexSave)
      .def_static("load", &InvertedIndex::load, py::arg("filename"), docs::kIndexLoad)
      .def(py::pickle(
          [](const InvertedIndexPtr& self) {
            std::ostringstream output;
            // getstate always writes the archive form through saveStream, while setstate accepts
            // that form or the legacy one.
            self->saveStream(output);
            return py::bytes(output.str());
          },
          &invertedIndexFromState));
}

void defineFinetunableRetriever(py::module_& search, const IndexConfig& defaults) {
  // The overloads mirror InvertedIndex: the list forms of query and rank take no parallelize flag
  // and the single-string forms do, and pybind11 keeps them apart because it refuses to treat a
  // str as a list.
  py::class_<FinetunableRetriever, FinetunableRetrieverPtr>(search, "FinetunableRetriever",
                                                                     docs::kFinetunableRetriever)
      .def(py::init([](float lambda, uint32_t minTopDocs, uint32_t topQueries,
                       const IndexConfigPtr& config, const std::optional<std::string>& savePath) {
             // A None save_path arrives as std::nullopt through pybind11's std::optional support.
             return std::make_shared<FinetunableRetriever>(lambda, minTopDocs, topQueries,
                                                           *config, savePath);
           }),
           py::arg("lambda") = 0.6F, py::arg("min_top_docs") = 20, py::arg("top_queries") = 10,
           py::arg_v("config", std::make_shared<IndexConfig>(defaults), "IndexConfig()").none(false),
           py::arg("save_path") = py::none(), "See the class docstring.")
      .def("index", withHeldSelf(&FinetunableRetriever::index), py::arg("ids"), py::arg("docs"),
           docs::kIndexIndex)
      .def("finetune", withHeldSelf(&FinetunableRetriever::finetune), py::arg("doc_ids"),
           py::arg("queries"), docs::kFinetune)
      .def("associate", withHeldSelf(&FinetunableRetriever::associate), py::arg("sources"),
           py::arg("targets"), py::arg("strength") = 4, docs::kRetrieverAssociate)
      .def(
          "query",
          [](const FinetunableRetrieverPtr& self, const std::vector<std::string>& queries,
             uint32_t k) { return self->query(queries, k); },
          py::arg("queries"), py::arg("k"), docs::kIndexQuery)
      .def(
          "query",
          [](const FinetunableRetrieverPtr& self, const std::string& query, uint32_t k,
             bool parallelize) { return self->query(query, k, parallelize); },
          py::arg("query"), py::arg("k"), py::arg("parallelize") = true)
      .def(
          "rank",
          [](const FinetunableRetrieverPtr& self, const std::vector<std::string>& queries,
             const std::vector<IdSet>& candidates,
             uint32_t k) { return self->rank(queries, candidates, k); },
          py::arg("queries"), py::arg("candidates"), py::arg("k"), docs::kIndexRank)
      .def(
          "rank",
          [](const FinetunableRetrieverPtr& self, const std::string& query,
             const IdSet& candidates, uint32_t k,
             bool parallelize) { return self->rank(query, candidates, k, parallelize); },
          py::arg("query"), py::arg("candidates"), py::arg("k"), py::arg("parallelize") = true)
      .def("size", withHeldSelf(&FinetunableRetriever::size), docs::kIndexSize)
      .def("prune", withHeldSelf(&FinetunableRetriever::prune), docs::kPrune)
      .def("remove", withHeldSelf(&FinetunableRetriever::remove), py::arg("ids"),
           docs::kIndexRemove)
      .def_static(
          "train_from",
          [](const InvertedIndexPtr& index) { return FinetunableRetriever::trainFrom(index); },
          py::arg("index").none(false), docs::kTrainFrom)
      .def("save", withHeldSelf(&FinetunableRetriever::save), py::arg("filename"),
           docs::kRetrieverSave)
      .def_static("load", &FinetunableRetriever::load, py::arg("filename"),
                  py::arg("read_only") = false, docs::kRetrieverLoad)
      .def(py::pickle(
          [](const FinetunableRetrieverPtr& /*self*/) -> py::bytes {
            // Any pickle.dumps of a retriever fails here; pybind11 translates
            // std::invalid_argument into ValueError.
            throw std::invalid_argument("Pickling is not supported for FinetunableRetriever.");
          },
          [](const py::bytes& state) {
            // pybind11 keeps state referenced for the whole call, so the in-place range stays
            // valid while loadStream reads it.
            auto [begin, end] = bytesRange(state);
            kesh::python::Membuf buffer(begin, end);
            std::istream input(&buffer);
            try {
              return FinetunableRetriever::loadStream(input);
            } catch (...) {
              // Only one format is tried. The catch hands the bytes and the expected kind to
              // ar::rethrowForBytes, and no return follows it, so that call has to leave by
              // throwing.
              ar::rethrowForBytes(begin, static_cast<size_t>(end - begin),
                                  ar::FileKind::FinetunableRetrieverState);
            }
          }));
}

}  // namespace

void createSearchSubmodule(py::module_& module) {
  // Every binding below attaches to this submodule, which Python reaches as the parent module's
  // `search` attribute.
  auto search = module.def_submodule("search");

  defineDocRetrieval(search);
  defineBeamSearch(search);
  defineTokenizers(search);
  defineIndexConfig(search);
  // One default configuration value: both classes' default `config` objects
  // are copies of it and so share one tokenizer.
  const IndexConfig defaults;
  // Each class copies defaults into its own IndexConfig at registration, so this local may end
  // when the function returns.
  defineInvertedIndex(search, defaults);
  defineFinetunableRetriever(search, defaults);
}

}  // namespace velmora::search::python
