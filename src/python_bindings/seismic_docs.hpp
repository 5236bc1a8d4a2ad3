/*
 * Holds the numpydoc docstrings that seismic.cpp attaches to the kesh.seismic classes, members and
 * properties as the D::k... constants. Each is an inline constexpr pointer to a string literal, so
 * every file that includes the header shares one definition. The raw-string texts begin and end
 * with a newline. Several texts serve more than one binding: kSeismicSave and kSeismicLoad are
 * used by both model classes, and both SeismicEmbedding constructors point back to
 * kSeismicEmbedding.
 */
#pragma once

// Docstrings of the kesh.seismic classes (numpydoc layout).

namespace velmora::python::docs {

// The one-at-a-time rule described here is what the ChangingCall guards in seismic.cpp carry out.
// Only the training, fine-tuning and model-setting bindings take such a guard, which matches the
// read-only list at the end of this text.
inline constexpr const char* kSeismicBase = R"doc(
Base of the seismic patch models. Inputs are float32 arrays of shape
(subcubes, patches, values per patch): each subcube cut into patches of
``patch_shape`` (max-pooled by ``max_pool``), flattened.

Calls that change a seismic model (training, the fine-tuning steps,
setting ``model``) run one at a time: a second one made from another
thread waits until the running one has returned; one made from inside a
running one (its callbacks, the communication hook, a signal handler, a
write to sys.stdout) raises RuntimeError naming both calls. Calls that only
read the model (embeddings, predictions, save) run anywhere, inside those
calls too.
)doc";
inline constexpr const char* kEmbeddingsForPatches = R"doc(
The embeddings of subcubes.

Parameters
----------
subcubes : numpy.ndarray of float32, shape (n, patches, values)
sparse_inference : bool, default False

Returns
-------
numpy.ndarray of shape (n, embedding_dim)
)doc";
inline constexpr const char* kSubcubeShape = "The subcube shape (x, y, z).";
inline constexpr const char* kPatchShape = "The patch shape (x, y, z).";
inline constexpr const char* kMaxPool = "The max-pooling window (x, y, z), or None.";
// The setter bound under this text is the one that takes a ChangingCall; the getter takes none.
inline constexpr const char* kSeismicModel = R"doc(
The engine model underneath (kesh.nn.Model); setting it replaces the model
(one of the same embedding dimension), a changing call: one at a time per
model (see SeismicBase).
)doc";
// This text documents both constructor overloads: the int forms bind to the first and the (x, y,
// z) forms to the second.
inline constexpr const char* kSeismicEmbedding = R"doc(
Embeddings of seismic subcubes, pretrained from the subcubes' positions and
fine-tuned with gradients computed outside.

Parameters
----------
subcube_shape : int or (int, int, int)
    Edge length(s) of a subcube.
patch_shape : int or (int, int, int)
    Edge length(s) of a patch; must divide the subcube.
embedding_dim : int
size : str, default "large"
    Width of the patch network: "small", "medium" or "large".
max_pool : int or (int, int, int), optional
    Max-pooling window inside a patch.
)doc";
// seismic.cpp unpacks each subcube_metadata tuple as (volume, x, y, z), in exactly the order given
// here.
inline constexpr const char* kSeismicTrain = R"doc(
Pretrains on subcubes and their positions (subcubes near each other get
similar embeddings). A changing call: one at a time per model (see
SeismicBase).

Parameters
----------
subcubes : numpy.ndarray of float32, shape (n, patches, values)
subcube_metadata : list of (str, int, int, int)
    Per subcube its volume name and x, y, z position.
learning_rate : float
batch_size : int
callbacks : list of Callback
log_interval : int or None
    Log every this many batches; None: never.
comm : kesh.train.Communication, optional

Returns
-------
dict
    Metric history ("train_loss", "epoch_times", ...).
)doc";
// These three texts spell out the fine-tuning order: forward_finetuning, then
// backpropagate_finetuning, then update_parameters. Each of those bindings guards only its own
// step.
inline constexpr const char* kForwardFinetuning = R"doc(
Forward pass for fine-tuning: the embeddings of ``subcubes`` (an array of
shape (n, embedding_dim)); follow with backpropagate_finetuning.
A changing call: one at a time per model (see SeismicBase).
)doc";
inline constexpr const char* kBackpropagateFinetuning = R"doc(
Backward pass for fine-tuning from the gradients of the embeddings (float32,
shape (n, embedding_dim), as forward_finetuning returned); follow with
update_parameters. A changing call: one at a time per model (see
SeismicBase).
)doc";
inline constexpr const char* kUpdateParameters = R"doc(
Applies the fine-tuning gradients (learning_rate: float).
A changing call: one at a time per model (see SeismicBase).
)doc";
inline constexpr const char* kSeismicSave = "Saves the model to a file (filename: str).";
inline constexpr const char* kSeismicLoad = "Loads a model saved by save (filename: str).";
// The classifier constructor in seismic.cpp refuses None for emb_model, which this text lists as a
// required SeismicBase.
inline constexpr const char* kSeismicClassifier = R"doc(
Class scores of seismic subcubes over the patch network of an embedding
model.

Parameters
----------
emb_model : SeismicBase
    The embedding model to start from (its network is copied).
n_classes : int
freeze_emb_model : bool, default False
    Train only the classification layer.
)doc";
inline constexpr const char* kClassifierTrain = R"doc(
Trains on labelled subcubes. A changing call: one at a time per model (see
SeismicBase).

Parameters
----------
subcubes : numpy.ndarray of float32, shape (n, patches, values)
labels : list of list of int
    The classes of each subcube.
learning_rate : float
batch_size : int
callbacks : list of Callback
log_interval : int or None
comm : kesh.train.Communication, optional

Returns
-------
dict
)doc";
inline constexpr const char* kPredictionsForPatches = R"doc(
Class scores of subcubes: an array of shape (n, n_classes) whose rows sum
to 1.

Parameters
----------
subcubes : numpy.ndarray of float32, shape (n, patches, values)
sparse_inference : bool, default False
)doc";
// The constructor documented here takes seismic_model, checkpoint_dir and interval, in that order.
inline constexpr const char* kCheckpoint = R"doc(
A training callback that saves ``seismic_model`` as "step_N" in
``checkpoint_dir`` every ``interval`` batches.
)doc";

}  // namespace velmora::python::docs
