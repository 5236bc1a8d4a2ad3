#include <istream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kesh/train/membuf.hpp"
#include "python_bindings/held_self.hpp"
#include "python_bindings/pybind.hpp"
#include "search/finetunable_retriever.hpp"
#include "search/inverted_index.hpp"
#include "search/retriever.hpp"
#include "search/tokenizer.hpp"

namespace velmora::search::python {

namespace {

using velmora::python::withHeldSelf;
using IndexConfigPtr = std::shared_ptr<IndexConfig>;
using FinetunableRetrieverPtr = std::shared_ptr<FinetunableRetriever>;

// The bytes of a bytes object, read in place (the caller keeps it alive).
std::pair<const char*, const char*> bytesRange(const py::bytes& state) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(state.ptr(), &data, &size) != 0) {
    throw py::error_already_set();
  }
  return {data, data + size};
}

InvertedIndexPtr invertedIndexFromState(const py::bytes& state) {
  auto [begin, end] = bytesRange(state);
  try {
    kesh::python::Membuf buffer(begin, end);
    std::istream input(&buffer);
    return InvertedIndex::loadStream(input);
  } catch (...) {
    // Not an archive tree: the older binary form, read from the start.
  }
  kesh::python::Membuf buffer(begin, end);
  std::istream input(&buffer);
  return InvertedIndex::loadLegacyStream(input);
}

void defineTokenizers(py::module_& search) {
  py::class_<Tokenizer, TokenizerPtr>(search, "Tokenizer")
      .def("tokenize", withHeldSelf(&Tokenizer::tokenize), py::arg("input"));

  py::class_<DefaultTokenizer, Tokenizer, std::shared_ptr<DefaultTokenizer>>(search,
                                                                             "DefaultTokenizer")
      .def(py::init<bool, bool>(), py::arg("stem") = true, py::arg("lowercase") = true);

  py::class_<WordKGrams, Tokenizer, std::shared_ptr<WordKGrams>>(search, "WordKGrams")
      .def(py::init<uint32_t, bool, bool, bool, bool>(), py::arg("k") = 4,
           py::arg("soft_start") = true, py::arg("include_whole_words") = true,
           py::arg("stem") = true, py::arg("lowercase") = true);
}

// Each Python IndexConfig owns its own value (held by shared pointer only so
// that an uninitialised instance is refused as an argument).
void defineIndexConfig(py::module_& search) {
  py::class_<IndexConfig, IndexConfigPtr>(search, "IndexConfig")
      .def(py::init([] { return std::make_shared<IndexConfig>(); }))
      .def(py::init([](const TokenizerPtr& tokenizer) {
             auto config = std::make_shared<IndexConfig>();
             config->tokenizer = tokenizer;
             return config;
           }),
           py::arg("tokenizer").none(false))
      .def(py::init([](uint64_t shardSize, const TokenizerPtr& tokenizer) {
             auto config = std::make_shared<IndexConfig>();
             config->shard_size = shardSize;
             config->tokenizer = tokenizer;
             return config;
           }),
           py::arg("shard_size"), py::arg("tokenizer").none(false));
}

void defineInvertedIndex(py::module_& search, const IndexConfig& defaults) {
  py::class_<InvertedIndex, InvertedIndexPtr>(search, "InvertedIndex")
      .def(py::init([](const IndexConfigPtr& config) {
             return std::make_shared<InvertedIndex>(*config);
           }),
           py::arg("config").none(false) = std::make_shared<IndexConfig>(defaults))
      .def("index", withHeldSelf(&InvertedIndex::index), py::arg("ids"), py::arg("docs"))
      .def(
          "query",
          [](const InvertedIndexPtr& self, const std::vector<std::string>& queries, uint32_t k) {
            return self->queryBatch(queries, k);
          },
          py::arg("queries"), py::arg("k"))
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
          py::arg("queries"), py::arg("candidates"), py::arg("k"))
      .def(
          "rank",
          [](const InvertedIndexPtr& self, const std::string& query, const IdSet& candidates,
             uint32_t k, bool parallelize) { return self->rank(query, candidates, k, parallelize); },
          py::arg("query"), py::arg("candidates"), py::arg("k"), py::arg("parallelize") = true)
      .def("remove", withHeldSelf(&InvertedIndex::remove), py::arg("ids"))
      .def("size", withHeldSelf(&InvertedIndex::size))
      .def("update_idf_cutoff", withHeldSelf(&InvertedIndex::updateIdfCutoff), py::arg("cutoff"))
      .def("save", withHeldSelf(&InvertedIndex::save), py::arg("filename"))
      .def_static("load", &InvertedIndex::load, py::arg("filename"))
      .def(py::pickle(
          [](const InvertedIndexPtr& self) {
            std::ostringstream output;
            self->saveStream(output);
            return py::bytes(output.str());
          },
          &invertedIndexFromState));
}

void defineFinetunableRetriever(py::module_& search, const IndexConfig& defaults) {
  py::class_<FinetunableRetriever, FinetunableRetrieverPtr>(search, "FinetunableRetriever")
      .def(py::init([](float lambda, uint32_t minTopDocs, uint32_t topQueries,
                       const IndexConfigPtr& config, const std::optional<std::string>& savePath) {
             return std::make_shared<FinetunableRetriever>(lambda, minTopDocs, topQueries,
                                                           *config, savePath);
           }),
           py::arg("lambda") = 0.6F, py::arg("min_top_docs") = 20, py::arg("top_queries") = 10,
           py::arg("config").none(false) = std::make_shared<IndexConfig>(defaults),
           py::arg("save_path") = py::none())
      .def("index", withHeldSelf(&FinetunableRetriever::index), py::arg("ids"), py::arg("docs"))
      .def("finetune", withHeldSelf(&FinetunableRetriever::finetune), py::arg("doc_ids"),
           py::arg("queries"))
      .def("associate", withHeldSelf(&FinetunableRetriever::associate), py::arg("sources"),
           py::arg("targets"), py::arg("strength") = 4)
      .def(
          "query",
          [](const FinetunableRetrieverPtr& self, const std::vector<std::string>& queries,
             uint32_t k) { return self->query(queries, k); },
          py::arg("queries"), py::arg("k"))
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
          py::arg("queries"), py::arg("candidates"), py::arg("k"))
      .def(
          "rank",
          [](const FinetunableRetrieverPtr& self, const std::string& query,
             const IdSet& candidates, uint32_t k,
             bool parallelize) { return self->rank(query, candidates, k, parallelize); },
          py::arg("query"), py::arg("candidates"), py::arg("k"), py::arg("parallelize") = true)
      .def("size", withHeldSelf(&FinetunableRetriever::size))
      .def("prune", withHeldSelf(&FinetunableRetriever::prune))
      .def("remove", withHeldSelf(&FinetunableRetriever::remove), py::arg("ids"))
      .def_static(
          "train_from",
          [](const InvertedIndexPtr& index) { return FinetunableRetriever::trainFrom(index); },
          py::arg("index").none(false))
      .def("save", withHeldSelf(&FinetunableRetriever::save), py::arg("filename"))
      .def_static("load", &FinetunableRetriever::load, py::arg("filename"),
                  py::arg("read_only") = false)
      .def(py::pickle(
          [](const FinetunableRetrieverPtr& /*self*/) -> py::bytes {
            throw std::invalid_argument("Pickling is not supported for FinetunableRetriever.");
          },
          [](const py::bytes& state) {
            auto [begin, end] = bytesRange(state);
            kesh::python::Membuf buffer(begin, end);
            std::istream input(&buffer);
            return FinetunableRetriever::loadStream(input);
          }));
}

}  // namespace

void createSearchSubmodule(py::module_& module) {
  auto search = module.def_submodule("search");

  defineTokenizers(search);
  defineIndexConfig(search);
  // One default configuration value: both classes' default `config` objects
  // are copies of it and so share one tokenizer.
  const IndexConfig defaults;
  defineInvertedIndex(search, defaults);
  defineFinetunableRetriever(search, defaults);
}

}  // namespace velmora::search::python
