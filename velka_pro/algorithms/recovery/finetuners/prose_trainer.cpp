// TextToTextFinetuner: the text-to-text training engine of recovery. It trains a causal language model's trainable
// parameters with trl's SFTTrainer on the training dataset of the configuration, shaped as a text column, a
// tokenized `input_ids` column or records built from (input, label) pairs.
//
// The operations read the names the module binds at import from the module when they run.
#include "finetuner_frame.hpp"
#include "velka_algorithm.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

constexpr const char *kModule = "velka_pro.algorithms.recovery.finetuners.prose_trainer";

VK_MODULE_GLOBALS(kModule)

bool equals(py::handle a, py::handle b) { return vk::compare(a, b, Py_EQ); }

// The steps of the trainer's learning-rate warm-up (from 0, then the cosine decay).
constexpr long long kWarmupSteps = 100;

py::list get_hyperparameters(py::object, py::dict override_defaults) {
    py::dict defaults;
    defaults["training_batch_size"] = 1;
    defaults["gradient_accumulation_steps"] = 1;
    defaults["num_epochs"] = 1.0;
    defaults["learning_rate"] = 2e-4;
    defaults["dataset_text_field"] = "text";
    defaults["report_to"] = "none";
    defaults["optimizer"] = "AdamW8bit";
    defaults.attr("update")(override_defaults);
    py::tuple split = bound("split_defaults")(defaults);
    py::object text = split[0], numeric = split[1];

    py::object integer = bound("UniformIntegerHyperparameter"), real = bound("UniformFloatHyperparameter");
    py::object categorical = bound("CategoricalHyperparameter");
    py::list out;
    out.append(integer("training_batch_size", py::arg("lower") = 1, py::arg("upper") = 4096,
                       py::arg("default_value") = numeric["training_batch_size"],
                       py::arg("meta") = vk::meta("Batch size for finetuning.")));
    out.append(integer("gradient_accumulation_steps", py::arg("lower") = 1, py::arg("upper") = 1024,
                       py::arg("default_value") = numeric["gradient_accumulation_steps"],
                       py::arg("meta") = vk::meta("Number of gradient accumulation steps for finetuning.")));
    out.append(real("num_epochs", py::arg("lower") = 0.0, py::arg("upper") = 4096.0,
                    py::arg("default_value") = numeric["num_epochs"],
                    py::arg("meta") = vk::meta("Number of epochs for finetuning.")));
    out.append(real("learning_rate", py::arg("lower") = 0.0, py::arg("upper") = 1.0,
                    py::arg("default_value") = numeric["learning_rate"],
                    py::arg("meta") = vk::meta("Learning rate for finetuning.")));
    out.append(bound("Constant")("dataset_text_field", text["dataset_text_field"]));
    out.append(categorical("report_to", py::arg("choices") = vk::str_list({"none", "wandb", "tensorboard"}),
                           py::arg("default_value") = text["report_to"],
                           py::arg("meta") = vk::meta("Where to report the finetuning results.")));
    out.append(categorical("optimizer", py::arg("choices") = vk::str_list({"AdamW", "AdamW8bit", "PagedAdamW8bit"}),
                           py::arg("default_value") = text["optimizer"],
                           py::arg("meta") = vk::meta("Which optimizer to use for finetuning.")));
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// Dataset shapes

enum class Shape { Tokenized, Text, Pairs };

// Whether the first sample is an (input, label) pair whose label is the input shifted by one position. A sample
// that cannot be read as such a pair (no item 0, tensors that do not compare) is no pair.
bool is_pair_sample(py::handle dataset) {
    try {
        if (py::len(dataset[py::int_(0)]) != 2) return false;
        py::object first = dataset[py::int_(0)];
        py::object input = first[py::int_(0)], label = first[py::int_(1)];
        py::object tail = input[VK_IMPORT("builtins", "slice")(1, py::none())];
        py::object head = label[VK_IMPORT("builtins", "slice")(py::none(), -1)];
        return vk::truthy(VK_IMPORT("torch", "all")(VK_IMPORT("operator", "eq")(tail, head)));
    } catch (py::error_already_set &error) {
        if (error.matches(PyExc_IndexError) || error.matches(PyExc_KeyError) || error.matches(PyExc_TypeError) ||
            error.matches(PyExc_RuntimeError) || error.matches(PyExc_ValueError))
            return false;
        throw;
    }
}

Shape recognise(py::handle dataset, const py::str &text_field) {
    py::object columns = vk::getattr_or_null(dataset, "column_names");
    if (columns) {
        if (vk::contains(columns, py::str("input_ids"))) return Shape::Tokenized;
        if (vk::contains(columns, text_field)) return Shape::Text;
    }
    if (is_pair_sample(dataset)) return Shape::Pairs;
    bound("velka_logger").attr("error")(
        "The dataset provided for recovery is not compatible. Accepted format include:\n"
        " - huggingface datasets with a text field,\n"
        " - huggingface datasets with an input_ids field,\n"
        " - (input, label) format for next token prediction.");
    throw py::value_error("Expected a dataset with text or input_ids fields for LoRA recovery but got: " +
                          py::cast<std::string>(VK_IMPORT("builtins", "format")(dataset, "")));
}

// The token ids of pair `index`, in two pieces: its input and its label's last position.
std::array<py::object, 2> pair_pieces(py::handle dataset, py::handle index) {
    auto [input, label] = vk::unpack<2>(dataset[index]);
    return {input, label[py::make_tuple(py::ellipsis(), VK_IMPORT("builtins", "slice")(-1, py::none()))]};
}

// One pair record: the input followed by the last label position, with an attention mask of ones.
py::dict pair_record(py::handle dataset, py::handle index) {
    auto [input, last] = pair_pieces(dataset, index);
    py::list pieces;
    pieces.append(input);
    pieces.append(last);
    py::object input_ids = VK_IMPORT("torch", "cat")(pieces, py::arg("dim") = 0);
    py::dict record;
    record["input_ids"] = input_ids;
    record["attention_mask"] = VK_IMPORT("torch", "ones_like")(input_ids);
    return record;
}

// The pair records of `dataset` as a new datasets.Dataset, its Arrow files under `cache_dir` (None: the library's
// cache). Each build has a fresh fingerprint: a cached build of other data is never reused.
py::object pair_dataset(py::object dataset, py::object cache_dir) {
    py::object record = py::cpp_function([dataset](py::handle index) { return pair_record(dataset, index); });
    py::object data_generator = vk::make_function(
        kModule, "TextToTextFinetuner._format_dataset_for_causal_lm.<locals>.data_generator",
        "() -> Iterator[dict[str, torch.Tensor]]",
        py::cpp_function([dataset, record]() {
            const py::object &builtins = VK_MODULE("builtins");
            return builtins.attr("map")(record, builtins.attr("range")(py::len(dataset)));
        }),
        "Yield the (input, label) samples as records with input_ids and attention_mask.");
    py::object fingerprint = VK_IMPORT("uuid", "uuid4")().attr("hex");
    return bound("Dataset").attr("from_generator")(data_generator, py::arg("cache_dir") = cache_dir,
                                                   py::arg("fingerprint") = fingerprint);
}

py::tuple format_dataset(py::object dataset, const py::str &text_field, Shape shape, py::object cache_dir) {
    if (shape == Shape::Pairs) return py::make_tuple(pair_dataset(dataset, cache_dir), py::none());
    py::list removed;
    for (py::handle name : dataset.attr("column_names")) {
        const bool kept = equals(name, text_field) || (shape == Shape::Tokenized && equals(name, py::str("input_ids")));
        if (!kept) removed.append(name);
    }
    py::object reduced = dataset.attr("remove_columns")(removed);
    return py::make_tuple(reduced, shape == Shape::Tokenized ? py::object(py::none()) : py::object(text_field));
}

py::tuple format_dataset_for_causal_lm(py::object dataset, py::str field) {
    return format_dataset(dataset, field, recognise(dataset, field), py::none());
}

// ---------------------------------------------------------------------------------------------------------------
// finetune

// Puts back, when `undo` rolls back, what a training run leaves on the model's modules besides the trained weights:
// the modules' instance attributes as they were (trl's fused-head `forward`, whose closure calls the original model
// even from a deep copy, goes; gradient checkpointing is switched off again), the hooks it registered (inputs made
// to require gradients) and the configuration's `use_cache`. Parameters, buffers and submodules are the same
// objects, so the trained weights stay.
void keep_untrained_state(vk::Transaction &undo, const py::object &model) {
    for (const py::object &module : vk::items(model.attr("modules")())) {
        py::dict attrs = vk::instance_dict(module);
        for (auto item : attrs) {
            if (!PyDict_Check(item.second.ptr()) || !vk::contains(item.first, py::str("hooks"))) continue;
            py::dict hooks = py::reinterpret_borrow<py::dict>(item.second);
            py::dict saved(hooks.attr("copy")());
            undo.on_rollback([hooks, saved] {
                hooks.attr("clear")();
                hooks.attr("update")(saved);
            });
        }
        undo.keep_state(module);
    }
    py::object config = vk::getattr_or_null(model, "config");
    py::object use_cache = config ? vk::getattr_or_null(config, "use_cache") : py::object();
    if (use_cache) undo.on_rollback([config, use_cache] { config.attr("use_cache") = use_cache; });
}

// Puts back, when `undo` rolls back, the pad settings the trainer writes when it is made: the tokenizer's pad token
// (set to its end token when it has none) and the pad id of the model's configurations. Committed once the training
// succeeds: the trained model and its tokenizer keep what the trainer set, as they always did.
void keep_pad_settings(vk::Transaction &undo, const py::object &model, const py::object &tokenizer) {
    py::object pad = vk::getattr_or_null(tokenizer, "pad_token");
    if (pad) {
        undo.on_rollback([tokenizer, pad] {
            if (vk::compare(tokenizer.attr("pad_token"), pad, Py_NE)) tokenizer.attr("pad_token") = pad;
        });
    }
    py::object config = vk::getattr_or_null(model, "config");
    py::object text_config = config ? vk::getattr_or_null(config, "get_text_config") : py::object();
    for (py::object holder : {text_config ? text_config() : py::object(), vk::getattr_or_null(model, "generation_config")}) {
        py::object id = holder && !holder.is_none() ? vk::getattr_or_null(holder, "pad_token_id") : py::object();
        if (id) undo.on_rollback([holder, id] { holder.attr("pad_token_id") = id; });
    }
}

// The trainer's optimizer name; 8-bit optimizers fall back to torch's AdamW, with a warning, where they cannot run.
py::str trainer_optimizer(py::object configured) {
    const char *name = vk::is_text(configured, "AdamW8bit")        ? "adamw_bnb_8bit"
                       : vk::is_text(configured, "PagedAdamW8bit") ? "paged_adamw_8bit"
                                                               : "adamw_torch";
    if (std::string(name) != "adamw_torch") {
        const bool cuda = vk::truthy(bound("torch").attr("cuda").attr("is_available")());
        if (!cuda || py::module_::import("importlib.util").attr("find_spec")("bitsandbytes").is_none()) {
            bound("velka_logger")
                .attr("warning")("Optimizer " + py::cast<std::string>(configured) +
                                 " from bitsandbytes requires CUDA and bitsandbytes, continuing with AdamW from "
                                 "torch.");
            return py::str("adamw_torch");
        }
    }
    return py::str(name);
}

// Flags computed over a dataset's whole Arrow table, one per row of the dataset: a filtered or selected set keeps
// the table and maps its rows through `_indices`.
py::object row_flags(const py::object &dataset, py::object flags) {
    py::object indices = vk::getattr_or_null(dataset, "_indices");
    if (!indices || indices.is_none()) return flags;
    return flags.attr("take")(indices.attr("column")(0));
}

// The number of true flags (null and empty counting none).
long long count_true(const py::object &flags) {
    py::object sum = VK_IMPORT("pyarrow.compute", "sum")(flags.attr("cast")("int64")).attr("as_py")();
    return sum.is_none() ? 0 : vk::arg_int(sum, "count");
}

// A column of an Arrow-backed dataset; null when the dataset is not Arrow-backed (nothing to read cheaply).
py::object arrow_column(const py::object &dataset, const py::str &name) {
    py::object table = vk::getattr_or_null(dataset, "data");
    py::object column = table ? vk::getattr_or_null(table, "column") : py::object();
    return column ? column(name) : py::object();
}

// The rows of the training set whose value in `values`, one of its columns, is None.
long long none_rows(const py::object &dataset, const py::object &values) {
    return count_true(row_flags(dataset, values.attr("is_null")()));
}

// Refuses `missing` rows of None in the column `field` of the training set (`what`: "texts", "rows").
void refuse_none(const py::object &dataset, long long missing, const char *what, const std::string &field) {
    if (missing > 0)
        throw py::value_error(std::to_string(missing) + " of the " + std::to_string(vk::length(dataset)) + " " + what +
                              " in the column \"" + field + "\" of the training set are None; remove or fill those "
                              "rows before recovery.");
}

// A text column every row of which holds text: trl's tokenization calls string methods on each one.
void require_texts(const py::object &dataset, const py::str &text_field) {
    py::object values = arrow_column(dataset, text_field);
    if (!values) return;
    const std::string kind = py::cast<std::string>(py::str(values.attr("type")));
    const long long missing = none_rows(dataset, values);
    const std::string field = py::cast<std::string>(text_field);
    if (kind != "string" && kind != "large_string" && !(kind == "null" && missing > 0))
        throw py::value_error("The column \"" + field + "\" of the training set holds " + kind +
                              " values, not texts; give the texts in that column (or tokenized `input_ids`).");
    refuse_none(dataset, missing, "texts", field);
}

// How a text column of texts (see `require_texts`) holds nothing to learn from: every text empty or only
// whitespace (the model would learn to end every text at once); "" when one holds text.
std::string no_text(const py::object &dataset, const py::str &text_field) {
    py::object values = arrow_column(dataset, text_field);
    if (!values) return "";
    const py::object &compute = VK_MODULE("pyarrow.compute");
    py::object lengths = compute.attr("utf8_length")(compute.attr("utf8_trim_whitespace")(values));
    if (count_true(row_flags(dataset, compute.attr("greater")(lengths, 0))) > 0) return "";
    const size_t count = vk::length(dataset);
    const std::string texts = count == 1 ? "its one text" : "its " + std::to_string(count) + " texts";
    return "holds no text: " + texts + " in the column \"" + py::cast<std::string>(text_field) + "\" " +
           (count == 1 ? "is" : "are") + " empty or only whitespace";
}

// The rows the trainer leaves out. trl builds a row's labels from its `input_ids` (no mask applies here), cuts them
// to its `max_length` and drops every row whose labels are then all masked (-100): the rows of no token (an empty
// `input_ids`, an (input, label) pair of empty tensors) and the rows holding only the masked id -100 in their first
// `max_length` ids (label padding put in the inputs). No text row is one: trl appends the end-of-sequence token to
// every text before tokenizing it. `finetune` counts again on the trainer's own prepared set.
struct LeftOut {
    long long count = 0;
    long long empty = 0, masked = 0;  // of them: the rows of no token, the rows of the masked id alone
    std::vector<long long> first;     // the positions of the first few, counted from 0 (none: not known)
};

constexpr size_t kNamedRows = 3;
constexpr long long kMaskedId = -100;
constexpr const char *kTrainsOn = "text-to-text finetuning trains on the training set";

// The ids of a row the trainer keeps: trl's default `max_length` (finetune sets none); 0 when it keeps them all.
long long kept_ids() {
    py::object limit = vk::getattr_or_null(VK_IMPORT("trl", "SFTConfig"), "max_length");
    return limit && vk::is_exact_int(limit) ? std::max(vk::arg_index(limit, "max_length"), 0LL) : 0;
}

// Whether an Arrow column holds lists (token ids); anything else is left to the trainer.
bool holds_lists(const py::object &values) {
    const py::object &types = VK_MODULE("pyarrow.types");
    py::object type = values.attr("type");
    for (const char *kind : {"is_list", "is_large_list", "is_fixed_size_list"})
        if (vk::truthy(types.attr(kind)(type))) return true;
    return false;
}

// A tokenized training set whose every row holds a list: trl builds each row's labels from it.
void require_token_lists(const py::object &dataset) {
    py::object values = arrow_column(dataset, py::str("input_ids"));
    if (values && holds_lists(values)) refuse_none(dataset, none_rows(dataset, values), "rows", "input_ids");
}

// The Arrow C data interface (a stable ABI): pyarrow hands a column's buffers over through it without a copy.
namespace arrow_c {
struct Schema {
    const char *format, *name, *metadata;
    int64_t flags, n_children;
    Schema **children;
    Schema *dictionary;
    void (*release)(Schema *);
    void *private_data;
};
struct Array {
    int64_t length, null_count, offset, n_buffers, n_children;
    const void **buffers;
    Array **children;
    Array *dictionary;
    void (*release)(Array *);
    void *private_data;
};
struct Stream {
    int (*get_schema)(Stream *, Schema *);
    int (*get_next)(Stream *, Array *);
    const char *(*get_last_error)(Stream *);
    void (*release)(Stream *);
    void *private_data;
};
// Releases an exported schema or array when it goes.
template <typename T>
struct Released {
    T &item;
    ~Released() {
        if (item.release) item.release(&item);
    }
};
}  // namespace arrow_c

bool valid_at(const void *bitmap, int64_t i) {
    return !bitmap || ((static_cast<const uint8_t *>(bitmap)[i >> 3] >> (i & 7)) & 1);
}

// The rows of one exported chunk of a list column, for a row reader: row i holds the ids `bounds(i)` (a [start, end)
// range of the chunk's `ids`), `base` is the column position of the chunk's first row. A reader has
// `template <typename T, typename Bounds> bool rows(const ChunkRows<Bounds> &)`, T the type of the ids (void: a
// type it cannot read), and returns false when the rows are not its to decide.
template <typename Bounds>
struct ChunkRows {
    const arrow_c::Array &chunk, &ids;
    Bounds bounds;
    int64_t base;
    // Whether row i (of the chunk) is no null, and whether id j (of `ids`, offset included) is none.
    bool valid(int64_t i) const { return valid_at(chunk.null_count != 0 ? chunk.buffers[0] : nullptr, chunk.offset + i); }
    bool valid_id(int64_t j) const { return valid_at(ids.null_count != 0 ? ids.buffers[0] : nullptr, j); }
    // Whether a row's [start, end) lies within the chunk's ids: a reader leaves a chunk with a row that does not
    // to the trainer.
    bool fits(int64_t start, int64_t end) const { return start >= 0 && end >= start && end <= ids.length; }
    template <typename T>
    const T *data() const {
        return static_cast<const T *>(ids.buffers[1]) + ids.offset;
    }
};

// Reads one chunk's rows with `reader`, for ids of the Arrow type `format` (integers and floats; others: T void).
template <typename Reader, typename Bounds>
bool read_ids(const char *format, const ChunkRows<Bounds> &rows, Reader &reader) {
    const std::string kind = format ? format : "";
    const bool readable = rows.ids.length == 0 || (rows.ids.n_buffers == 2 && rows.ids.buffers && rows.ids.buffers[1]);
    static constexpr const char *kNumeric = "csilCSILfg";
    if (kind.size() == 1 && std::strchr(kNumeric, kind[0])) {
        if (!readable) return false;
        switch (kind[0]) {
        case 'c': return reader.template rows<int8_t>(rows);
        case 's': return reader.template rows<int16_t>(rows);
        case 'i': return reader.template rows<int32_t>(rows);
        case 'l': return reader.template rows<int64_t>(rows);
        case 'C': return reader.template rows<uint8_t>(rows);
        case 'S': return reader.template rows<uint16_t>(rows);
        case 'I': return reader.template rows<uint32_t>(rows);
        case 'L': return reader.template rows<uint64_t>(rows);
        case 'f': return reader.template rows<float>(rows);
        default: return reader.template rows<double>(rows);
        }
    }
    return reader.template rows<void>(rows);
}

// Reads the rows of one exported chunk of a list column (a list, large list or fixed-size list) with `reader`.
// False when the chunk has another layout.
template <typename Reader>
bool read_chunk(const arrow_c::Schema &schema, const arrow_c::Array &chunk, int64_t base, Reader &reader) {
    if (chunk.length == 0) return true;
    if (chunk.length < 0 || chunk.offset < 0 || chunk.n_buffers < 1 || !chunk.buffers || chunk.n_children != 1 ||
        !chunk.children || !chunk.children[0] || schema.n_children != 1 || !schema.children || !schema.children[0])
        return false;
    const arrow_c::Array &ids = *chunk.children[0];
    if (ids.length < 0 || ids.offset < 0) return false;
    const char *ids_format = schema.children[0]->format;
    const std::string format = schema.format ? schema.format : "";
    auto lists = [&](auto offsets) {
        auto bounds = [offsets, at = chunk.offset](int64_t i) {
            return std::pair<int64_t, int64_t>(offsets[at + i], offsets[at + i + 1]);
        };
        return read_ids(ids_format, ChunkRows<decltype(bounds)>{chunk, ids, bounds, base}, reader);
    };
    if (format == "+l" || format == "+L") {
        if (chunk.n_buffers != 2 || !chunk.buffers[1]) return false;
        return format == "+l" ? lists(static_cast<const int32_t *>(chunk.buffers[1]))
                              : lists(static_cast<const int64_t *>(chunk.buffers[1]));
    }
    if (format.rfind("+w:", 0) != 0) return false;
    const long long width = std::strtoll(format.c_str() + 3, nullptr, 10);
    if (width < 0 || (width > 0 && chunk.offset + chunk.length > ids.length / width)) return false;
    auto bounds = [width, at = chunk.offset](int64_t i) {
        return std::pair<int64_t, int64_t>((at + i) * width, (at + i + 1) * width);
    };
    return read_ids(ids_format, ChunkRows<decltype(bounds)>{chunk, ids, bounds, base}, reader);
}

// Reads every row of a column of lists (token ids) with `reader`, from the column's Arrow buffers, handed over
// without a copy. False when the column does not hand its buffers over, has a layout not read here, or the reader
// leaves a chunk to the trainer.
template <typename Reader>
bool read_list_column(const py::object &values, Reader &reader) {
    py::object exporter = vk::getattr_or_null(values, "__arrow_c_stream__");
    if (!exporter) return false;
    py::object capsule = exporter();
    auto *stream = static_cast<arrow_c::Stream *>(PyCapsule_GetPointer(capsule.ptr(), "arrow_array_stream"));
    if (!stream) throw py::error_already_set();
    if (!stream->release) return false;
    arrow_c::Schema schema{};
    if (stream->get_schema(stream, &schema) != 0) return false;
    arrow_c::Released<arrow_c::Schema> schema_release{schema};
    for (int64_t base = 0;;) {
        arrow_c::Array chunk{};
        if (stream->get_next(stream, &chunk) != 0) return false;
        if (!chunk.release) return true;  // the end of the column
        arrow_c::Released<arrow_c::Array> chunk_release{chunk};
        if (!read_chunk(schema, chunk, base, reader)) return false;
        base += chunk.length;
    }
}

// Finds the column positions of the rows the trainer leaves out, by kind, reading each row's first id alone in a
// tight loop (the reads of rows far apart overlap); only a row starting with the masked id is read further, up to
// `limit` ids (0: all). Unsigned ids never equal the masked id, though their bits may be those of -100.
struct LeftOutReader {
    int64_t limit = 0;
    std::vector<int64_t> empty, masked;

    template <typename T, typename Bounds>
    bool rows(const ChunkRows<Bounds> &rows) {
        constexpr bool signed_ids = !std::is_void_v<T> && !std::is_unsigned_v<T>;
        std::vector<int64_t> suspects;
        for (int64_t i = 0; i < rows.chunk.length; ++i) {
            const auto [start, end] = rows.bounds(i);
            if (!rows.fits(start, end)) return false;
            if (start == end) {
                if (rows.valid(i)) empty.push_back(rows.base + i);  // None: refused before
            } else if constexpr (signed_ids) {
                if (rows.template data<T>()[start] == static_cast<T>(kMaskedId)) suspects.push_back(i);
            }
        }
        if constexpr (signed_ids) {
            const T *data = rows.template data<T>();
            for (int64_t i : suspects) {
                if (!rows.valid(i)) continue;
                const auto [start, end] = rows.bounds(i);
                const int64_t stop = limit > 0 && end - start > limit ? start + limit : end;
                bool only = true;  // a null id is no masked one
                for (int64_t j = start; only && j < stop; ++j)
                    only = rows.valid_id(rows.ids.offset + j) && data[j] == static_cast<T>(kMaskedId);
                if (only) masked.push_back(rows.base + i);
            }
        }
        return true;
    }
};

// Finds the rows holding an id the model has no embedding for: below 0 (label padding, -100, put in the inputs) or
// from `upper` on (0: no upper bound known). A first pass over a row's ids only tells whether it holds one; the
// first such id of the row is found by a second pass, for the rows found alone. A null id is left to the trainer.
// The id `end_id` (-1: none), the end token the trainer appends to each text, is not counted as such: the rows
// holding it are kept apart.
struct ForeignIdReader {
    int64_t upper = 0, end_id = -1;
    std::vector<int64_t> positions;  // column positions of the rows found
    std::vector<std::string> ids;    // the first such id of each, as text
    std::vector<int64_t> ended;      // column positions of the rows holding `end_id`

    template <typename T>
    bool is_end(T id) const {
        if constexpr (std::is_floating_point_v<T>)
            return end_id >= 0 && static_cast<double>(id) == static_cast<double>(end_id);
        else if constexpr (std::is_unsigned_v<T>)
            return end_id >= 0 && static_cast<uint64_t>(id) == static_cast<uint64_t>(end_id);
        else
            return end_id >= 0 && static_cast<int64_t>(id) == end_id;
    }

    template <typename T>
    bool outside(T id) const {
        if constexpr (std::is_floating_point_v<T>)
            return !(id >= 0) || (upper > 0 && id >= static_cast<T>(upper));
        else if constexpr (std::is_unsigned_v<T>)
            return upper > 0 && static_cast<uint64_t>(id) >= static_cast<uint64_t>(upper);
        else
            return id < 0 || (upper > 0 && static_cast<int64_t>(id) >= upper);
    }

    template <typename T, typename Bounds>
    bool rows(const ChunkRows<Bounds> &rows) {
        if constexpr (std::is_void_v<T>) {
            return true;  // ids of a type the model does not take either way: the trainer's to refuse
        } else {
            const T *data = rows.template data<T>();
            for (int64_t i = 0; i < rows.chunk.length; ++i) {
                const auto [start, end] = rows.bounds(i);
                if (!rows.fits(start, end)) return false;
                bool found = false;
                if constexpr (std::is_integral_v<T>) {  // the row's least and greatest id: a loop that vectorises
                    T least = start < end ? data[start] : T(0), greatest = least;
                    for (int64_t j = start; j < end; ++j) {
                        least = std::min(least, data[j]);
                        greatest = std::max(greatest, data[j]);
                    }
                    found = outside(least) || outside(greatest);
                } else {
                    for (int64_t j = start; j < end; ++j) found |= outside(data[j]);
                }
                if (!found || !rows.valid(i)) continue;
                bool ends = false;
                for (int64_t j = start; j < end; ++j) {
                    if (!outside(data[j]) || !rows.valid_id(rows.ids.offset + j)) continue;
                    if (is_end(data[j])) {
                        ends = true;
                        continue;
                    }
                    positions.push_back(rows.base + i);
                    if constexpr (std::is_floating_point_v<T>)
                        ids.push_back(vk::text(py::repr(py::float_(static_cast<double>(data[j])))));
                    else
                        ids.push_back(std::to_string(data[j]));
                    break;
                }
                if (ends) ended.push_back(rows.base + i);
            }
            return true;
        }
    }
};

// A boolean Arrow array of `length` flags, set at `positions`.
py::object flag_array(int64_t length, const std::vector<int64_t> &positions) {
    std::string bits(static_cast<size_t>((length + 7) / 8), '\0');
    for (int64_t at : positions) bits[static_cast<size_t>(at >> 3)] |= static_cast<char>(1 << (at & 7));
    const py::object &pa = VK_MODULE("pyarrow");
    py::list buffers;
    buffers.append(py::none());
    buffers.append(pa.attr("py_buffer")(py::bytes(bits)));
    return pa.attr("Array").attr("from_buffers")(pa.attr("bool_")(), length, buffers);
}

// The rows of a tokenized training set the trainer leaves out, counted in the set's own rows.
LeftOut token_rows_left_out(const py::object &dataset) {
    LeftOut out;
    py::object values = arrow_column(dataset, py::str("input_ids"));
    if (!values || !holds_lists(values)) return out;
    LeftOutReader positions;
    positions.limit = kept_ids();
    if (!read_list_column(values, positions)) return out;
    const auto rows = static_cast<int64_t>(vk::length(values));
    auto add = [&](const std::vector<int64_t> &at, long long &kind) {
        if (at.empty()) return;
        py::object flags = row_flags(dataset, flag_array(rows, at));
        kind = count_true(flags);
        out.count += kind;
        py::object named = VK_IMPORT("pyarrow.compute", "indices_nonzero")(flags).attr("slice")(0, kNamedRows);
        for (const py::object &position : vk::items(named.attr("to_pylist")()))
            out.first.push_back(vk::arg_int(position, "row"));
    };
    add(positions.empty, out.empty);
    add(positions.masked, out.masked);
    std::sort(out.first.begin(), out.first.end());
    if (out.first.size() > kNamedRows) out.first.resize(kNamedRows);
    return out;
}

// Whether the ids of `piece` (a tensor), up to `limit` of them (0: all), are all the masked id.
bool only_masked_ids(const py::object &piece, long long limit) {
    py::object ids = piece.attr("flatten")();
    if (limit > 0) ids = ids[VK_IMPORT("builtins", "slice")(0, limit)];
    return !vk::truthy(VK_IMPORT("operator", "ne")(ids, kMaskedId).attr("any")());
}

// The (input, label) pairs the trainer leaves out; a pair's record is its input and its label's last id. A pair
// whose first id is not the masked one is kept at once, only the others are read further.
LeftOut pairs_left_out(const py::object &dataset) {
    LeftOut out;
    const long long limit = kept_ids();
    const size_t count = vk::length(dataset);
    for (size_t i = 0; i < count; ++i) {
        auto [input, last] = pair_pieces(dataset, py::int_(i));  // the record's `input_ids`, not yet joined
        const long long inputs = vk::arg_int(input.attr("numel")(), "numel");
        const bool empty = inputs == 0 && !vk::truthy(last.attr("numel")());
        if (!empty) {
            py::object first = (inputs > 0 ? input : last).attr("reshape")(-1)[py::int_(0)].attr("item")();
            if (vk::compare(first, py::int_(kMaskedId), Py_NE)) continue;
            if (!only_masked_ids(input, limit) || ((limit == 0 || inputs < limit) && !only_masked_ids(last, 0)))
                continue;
        }
        if (out.first.size() < kNamedRows) out.first.push_back(static_cast<long long>(i));
        ++(empty ? out.empty : out.masked);
        ++out.count;
    }
    return out;
}

LeftOut left_out_rows(const py::object &dataset, Shape shape) {
    if (shape == Shape::Tokenized) return token_rows_left_out(dataset);
    return shape == Shape::Pairs ? pairs_left_out(dataset) : LeftOut();
}

// "only the masked label id -100 in their first 1024 token ids": what a row of masked ids alone holds.
std::string masked_ids(bool one) {
    const long long limit = kept_ids();
    return "only the masked label id -100" +
           (limit > 0 ? " in " + std::string(one ? "its" : "their") + " first " + std::to_string(limit) + " token ids"
                      : std::string());
}

// How a training set whose every row the trainer leaves out holds nothing to learn from; "" when a row is kept.
std::string no_tokens(const LeftOut &left, size_t rows, Shape shape) {
    if (rows == 0 || left.count < static_cast<long long>(rows)) return "";
    const bool one = rows == 1;
    const std::string what = shape == Shape::Pairs ? (one ? "(input, label) pair" : "(input, label) pairs")
                                                   : (one ? "row in the column \"input_ids\"" : "rows in the column \"input_ids\"");
    std::string state, rule;
    if (left.masked == 0) {
        state = one ? "is empty" : "are empty";
        rule = "without tokens";
    } else if (left.empty == 0) {
        state = (one ? "holds " : "hold ") + masked_ids(one);
        rule = "whose labels are all masked";
    } else {
        state = "are empty or hold " + masked_ids(false);
        rule = "without tokens or whose labels are all masked";
    }
    return "holds no tokens: " + (one ? std::string("its one ") : "its " + std::to_string(rows) + " ") + what + " " +
           state + " (the trainer leaves out a row " + rule + ")";
}

// ", which holds no token": why the rows `left` names are left out.
std::string left_out_reason(const LeftOut &left) {
    const bool one = left.count == 1;
    if (left.masked == 0) return std::string(", which ") + (one ? "holds" : "hold") + " no token";
    if (left.empty == 0) return std::string(", which ") + (one ? "holds " : "hold ") + masked_ids(one);
    return ", which hold no token or " + masked_ids(false);
}

// "a", "a and b", "a, b and c".
std::string and_list(const std::vector<std::string> &parts) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
    return out;
}

// "row 2", "rows 2 and 7", "rows 2, 7, 9 and 4 more (counted from 0)": the rows the trainer leaves out; "3 rows"
// when their positions are not known.
std::string named_rows(const LeftOut &left) {
    if (left.first.empty()) return std::to_string(left.count) + (left.count == 1 ? " row" : " rows");
    std::vector<std::string> parts;
    for (long long row : left.first) parts.push_back(std::to_string(row));
    const long long more = left.count - static_cast<long long>(left.first.size());
    if (more > 0) parts.push_back(std::to_string(more) + " more");
    return (left.count == 1 ? "row " : "rows ") + and_list(parts) + " (counted from 0)";
}

// The training set of the configuration's data, read without building a loader (torch's sampler refuses an empty
// set with a message that names no split): the data module's `train_dataset`, else the training loader's dataset.
py::object training_set(const py::object &smash_config) {
    py::object data = vk::getattr_or_null(smash_config, "data");
    py::object dataset = !data || data.is_none() ? py::object() : vk::getattr_or_null(data, "train_dataset");
    return dataset ? dataset : smash_config.attr("train_dataloader")().attr("dataset");
}

// The optimiser steps of a training on `items` items of the training set.
long long training_steps(const py::object &smash_config, long long items) {
    return finetuner_frame::optimiser_steps(
        items, vk::arg_int(smash_config["training_batch_size"], "training_batch_size"),
        vk::arg_int(smash_config["gradient_accumulation_steps"], "gradient_accumulation_steps"),
        vk::arg_float(smash_config["num_epochs"], "num_epochs"));
}

// Refuses a training set so small that the trainer makes one optimiser step: the first step of the warm-up, at
// learning rate 0. The trainer makes a step per `gradient_accumulation_steps` batches of `training_batch_size`
// items and one for an epoch's last batches, and rounds a fraction of epochs up to whole steps; it trains on the
// rows of the `rows` given that it keeps (`left`: those that `who` leaves out, for `reason`).
void require_learning_step(const py::object &smash_config, long long rows, const LeftOut &left,
                           const std::string &who = "the trainer", const std::string &reason = "") {
    const long long items = rows - left.count;
    py::object batch = smash_config["training_batch_size"], accumulation = smash_config["gradient_accumulation_steps"];
    py::object epochs = smash_config["num_epochs"];
    auto key = [&](const char *name) { return finetuner_frame::config_key(smash_config, name); };
    std::string counted = std::to_string(items) + (items == 1 ? " training item" : " training items");
    if (left.count > 0)
        counted += ": of the " + std::to_string(rows) + " rows given, " + who + " leaves out " + named_rows(left) +
                   reason + ";";
    else
        counted += ",";
    finetuner_frame::require_learning_step(
        training_steps(smash_config, items), kWarmupSteps,
        counted + " " + key("training_batch_size") + " " + vk::text(batch) + ", " + key("gradient_accumulation_steps") +
            " " + vk::text(accumulation) + ", " + key("num_epochs") + " " + vk::text(epochs),
        "more training items than " + key("training_batch_size") + " times " + key("gradient_accumulation_steps") +
            ", a smaller " + key("training_batch_size") + " or " + key("gradient_accumulation_steps") +
            ", or a larger " + key("num_epochs"));
}

// Refuses, before anything changes, what finetune would fail on: settings that train nothing, a training set that
// is missing, empty, of a shape the finetuner cannot read, with rows that hold no text or None for token ids, whose
// texts are all empty, whose rows the trainer all leaves out, or so small (counting the rows the trainer keeps) that
// its one optimiser step runs at learning rate 0.
void validate(py::object, py::object model, py::object smash_config) {
    (void)model;
    finetuner_frame::require_training(smash_config);
    py::object dataset = training_set(smash_config);
    LeftOut left;
    finetuner_frame::require_items(dataset, "training", kTrainsOn, [&]() -> std::string {
        py::str text_field = vk::arg_str(smash_config["dataset_text_field"], "dataset_text_field");
        const Shape shape = recognise(dataset, text_field);
        if (shape == Shape::Text) {
            require_texts(dataset, text_field);
            return no_text(dataset, text_field);
        }
        if (shape == Shape::Tokenized) require_token_lists(dataset);
        left = left_out_rows(dataset, shape);
        return no_tokens(left, vk::length(dataset), shape);
    });
    require_learning_step(smash_config, static_cast<long long>(vk::length(dataset)), left, "the trainer",
                          left_out_reason(left));
}

// Which rows of the table of the trainer's prepared set it keeps, as trl's filter tells them (it keeps the table of
// the rows it was given, in their order, and the positions of those it keeps); empty when it does not tell.
std::vector<char> prepared_rows_kept(const py::object &prepared) {
    py::object indices = vk::getattr_or_null(prepared, "_indices");
    py::object table = vk::getattr_or_null(prepared, "data");
    if (!indices || indices.is_none() || !table) return {};
    std::vector<char> keeps(vk::length(table), 0);
    for (const py::object &position : vk::items(indices.attr("column")(0).attr("to_pylist")())) {
        const long long at = vk::arg_index(position, "row");
        if (at >= 0 && at < static_cast<long long>(keeps.size())) keeps[static_cast<size_t>(at)] = 1;
    }
    return keeps;
}

// The rows of the `rows` given that the trainer's prepared set `prepared` (of `kept` rows) leaves out, named where it
// tells them.
LeftOut prepared_left_out(const py::object &prepared, long long rows, long long kept) {
    LeftOut out;
    out.count = rows - kept;
    py::object table = vk::getattr_or_null(prepared, "data");
    if (!table || static_cast<long long>(vk::length(table)) != rows) return out;
    const std::vector<char> keeps = prepared_rows_kept(prepared);
    if (keeps.empty()) return out;
    for (long long i = 0; i < rows && out.first.size() < kNamedRows; ++i)
        if (!keeps[static_cast<size_t>(i)]) out.first.push_back(i);
    return out;
}

// Refuses, before it trains, a training that the trainer's own prepared set leaves without a step that learns:
// `validate` counts the rows by the trainer's rules it knows, the prepared set by all of them.
void require_prepared_step(const py::object &smash_config, const py::object &dataset, const py::object &trainer) {
    py::object prepared = vk::getattr_or_null(trainer, "train_dataset");
    if (!prepared || !vk::hasattr(prepared, "__len__")) return;
    const auto rows = static_cast<long long>(vk::length(dataset)), kept = static_cast<long long>(vk::length(prepared));
    if (kept >= rows || (kept > 0 && training_steps(smash_config, kept) > 1)) return;
    const LeftOut left = prepared_left_out(prepared, rows, kept);
    if (kept == 0)
        throw py::value_error("The training set holds no tokens: the trainer's own preparation of the data leaves "
                              "out its " + std::to_string(rows) + (rows == 1 ? " row" : " rows") + "; " + kTrainsOn +
                              ".");
    require_learning_step(smash_config, rows, left, "the trainer's own preparation of the data");
}

// The ids the model's input embeddings take, 0 to the number returned less 1; 0 when the model does not tell.
long long embedded_ids(const py::object &model) {
    py::object get = vk::getattr_or_null(model, "get_input_embeddings");
    py::object embeddings;
    try {
        if (get) embeddings = get();
    } catch (py::error_already_set &error) {
        // transformers' models without input embeddings of their own say so with NotImplementedError
        if (!error.matches(PyExc_NotImplementedError) && !error.matches(PyExc_AttributeError)) throw;
    }
    py::object count = embeddings && !embeddings.is_none() ? vk::getattr_or_null(embeddings, "num_embeddings")
                                                           : py::object();
    return count && vk::is_exact_int(count) ? std::max(vk::arg_index(count, "num_embeddings"), 0LL) : 0;
}

// "its embeddings take the ids 0 to 599": the ids a model of `upper` input embeddings takes (0: not told).
std::string embedded_range(long long upper) {
    return upper > 0 ? "its embeddings take the ids 0 to " + std::to_string(upper - 1) : "it takes no negative id";
}

// Whether the model has no embedding for `id`, of a model of `upper` input embeddings (0: not told).
bool foreign_id(const py::object &id, long long upper) {
    return vk::compare(id, py::int_(0), Py_LT) || (upper > 0 && vk::compare(id, py::int_(upper), Py_GE));
}

// "\"<my_pad>\" ": the token of `id` as the configuration's tokenizer names it, quoted, a space after; "" when it
// cannot name it (the id alone says it).
std::string token_name(const py::object &smash_config, const py::object &id) {
    try {
        return "\"" + vk::text(smash_config.attr("tokenizer").attr("convert_ids_to_tokens")(id)) + "\" ";
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) throw;
        return "";
    }
}

// Whether the trainer keeps row `at` of its prepared set's table (`keeps`: as `prepared_rows_kept` tells; empty: all).
bool row_kept(const std::vector<char> &keeps, int64_t at) {
    return keeps.empty() || (at >= 0 && static_cast<size_t>(at) < keeps.size() && keeps[static_cast<size_t>(at)]);
}

// Refuses, before it trains, rows of the trainer's prepared set that hold an id the model has no embedding for: label
// padding (-100) put in the inputs, or an id of a tokenizer larger than the model's vocabulary. The first forward
// would fail on them with torch's bare "index out of range in self". The rows are named as the set given counts them
// (the prepared set keeps their order), with the first such id of each, under the column they come from. In texts,
// the tokenizer's end token, which the trainer appends to each text, is told apart: an end token the model has no
// embedding for is named as such when the texts themselves tokenize to ids it has.
void require_embedded_ids(const py::object &model, const py::object &trainer, const py::object &smash_config,
                          Shape shape, const py::str &text_field) {
    py::object prepared = vk::getattr_or_null(trainer, "train_dataset");
    py::object values = prepared ? arrow_column(prepared, py::str("input_ids")) : py::object();
    if (!values || !holds_lists(values)) return;
    ForeignIdReader found;
    found.upper = embedded_ids(model);
    py::object end;
    if (shape == Shape::Text) {
        end = vk::getattr_or_null(smash_config.attr("tokenizer"), "eos_token_id");
        if (end && vk::is_exact_int(end) && foreign_id(end, found.upper) && vk::compare(end, py::int_(0), Py_GE))
            found.end_id = vk::arg_index(end, "eos_token_id");
    }
    if (!read_list_column(values, found) || (found.positions.empty() && found.ended.empty())) return;
    const std::vector<char> keeps = prepared_rows_kept(prepared);
    std::vector<std::string> named;
    long long count = 0;
    for (size_t k = 0; k < found.positions.size(); ++k) {
        if (!row_kept(keeps, found.positions[k])) continue;  // left out by the trainer
        if (named.size() < kNamedRows) {
            const std::string row = std::to_string(found.positions[k]);
            named.push_back(shape == Shape::Pairs  ? "pair " + row + " holds " + found.ids[k]
                            : shape == Shape::Text ? "row " + row + " tokenizes to " + found.ids[k]
                                                   : "row " + row + " holds " + found.ids[k]);
        }
        ++count;
    }
    const std::string range = embedded_range(found.upper);
    const std::string field = py::cast<std::string>(text_field);
    if (count == 0) {
        const auto ended = static_cast<long long>(std::count_if(
            found.ended.begin(), found.ended.end(), [&](int64_t at) { return row_kept(keeps, at); }));
        if (ended == 0) return;
        throw py::value_error(
            "The trainer appends the tokenizer's end token " + token_name(smash_config, end) + "(id " + vk::text(end) +
            ") to each text of the training set, and the model has no embedding for it (" + range +
            "): the texts in the column \"" + field + "\" tokenize to ids the model has, but " +
            std::to_string(ended) + (ended == 1 ? " of their rows holds" : " of their rows hold") +
            " the end token, so the first forward would fail on it. Resize the model's token embeddings to the "
            "tokenizer (`model.resize_token_embeddings(len(tokenizer))`) or give the tokenizer an end token the model "
            "has; " + kTrainsOn + ".");
    }
    const long long more = count - static_cast<long long>(named.size());
    const std::string where = shape == Shape::Pairs ? "of the (input, label) pairs, "
                              : shape == Shape::Text ? "in the column \"" + field + "\", "
                                                     : "in the column \"input_ids\", ";
    const std::string remedy =
        shape == Shape::Text
            ? "The tokenizer gives ids beyond the model's embeddings: tokenize with the model's own tokenizer"
            : "Leave label padding (-100) out of the inputs (the finetuner builds the labels from them) and give the "
              "ids of the model's own tokenizer";
    throw py::value_error(std::string(shape == Shape::Text ? "The texts of the training set tokenize to"
                                                           : "The training set holds") +
                          " token ids the model has no embedding for (" + range + "): " + where + and_list(named) +
                          " (counted from 0)" +
                          (more > 0 ? ", and " + std::to_string(more) + (more == 1 ? " more row holds" : " more rows hold") +
                                          " such ids"
                                    : std::string()) +
                          "; the first forward would fail on " + (count == 1 ? "it. " : "them. ") + remedy + "; " + kTrainsOn + ".");
}

// Refuses, before it trains, a pad id the model has no embedding for, where the trainer pads: its collator fills
// the shorter rows of a batch with the tokenizer's pad token (its end token when it has none; `had_pad`: whether it
// had one before the trainer was made), so rows of different lengths in batches of more than one would make the first
// forward fail with torch's bare "index out of range in self". Checked as the rows' ids are, on the prepared set's
// rows the trainer keeps; finetune sets no `pad_to_multiple_of`. The end token is offered as the pad token only when
// the model has an embedding for it (with no pad token, it is the one refused).
void require_embedded_pad(const py::object &model, const py::object &trainer, const py::object &smash_config,
                          Shape shape, bool had_pad) {
    py::object collator = vk::getattr_or_null(trainer, "data_collator");
    py::object pad = collator ? vk::getattr_or_null(collator, "pad_token_id") : py::object();
    if (!pad || !vk::is_exact_int(pad)) return;
    py::object joined = vk::getattr_or_null(collator, "padding_free");
    if (joined && vk::truthy(joined)) return;  // the rows of a batch make one sequence: nothing is padded
    const long long upper = embedded_ids(model);
    if (!foreign_id(pad, upper)) return;
    py::object batch = smash_config["training_batch_size"];
    if (vk::arg_int(batch, "training_batch_size") <= 1) return;
    py::object prepared = vk::getattr_or_null(trainer, "train_dataset");
    py::object values = prepared ? arrow_column(prepared, py::str("input_ids")) : py::object();
    if (!values || !holds_lists(values)) return;
    const py::object &compute = VK_MODULE("pyarrow.compute");
    py::object lengths = row_flags(prepared, compute.attr("list_value_length")(values));
    py::object span = compute.attr("min_max")(lengths).attr("as_py")();
    py::object shortest = vk::dict_get(span, "min"), longest = vk::dict_get(span, "max");
    if (!shortest || !longest || shortest.is_none() || longest.is_none() || vk::compare(shortest, longest, Py_GE))
        return;
    const std::string token = token_name(smash_config, pad);
    const std::string rows = shape == Shape::Text    ? "its texts tokenize to "
                             : shape == Shape::Pairs ? "its (input, label) pairs make rows of "
                                                     : "its rows hold ";
    const std::string range = embedded_range(upper);
    auto key = [&](const char *name) { return finetuner_frame::config_key(smash_config, name); };
    py::object end = vk::getattr_or_null(smash_config.attr("tokenizer"), "eos_token_id");
    const bool end_pads = end && vk::is_exact_int(end) && !foreign_id(end, upper);
    throw py::value_error(
        "The trainer pads the training set's rows with the tokenizer's " +
        std::string(had_pad ? "pad token " : "end token ") + token + "(id " + vk::text(pad) +
        (had_pad ? "" : "; the tokenizer has no pad token") + "), which the model has no embedding for (" + range +
        "): " + rows + vk::text(shortest) + " to " + vk::text(longest) + " token ids, so in batches of " +
        vk::text(batch) + " the shorter rows are padded with it and the first forward would fail on it. Resize the "
        "model's token embeddings to the tokenizer (`model.resize_token_embeddings(len(tokenizer))`), give the "
        "tokenizer a pad token the model has" + (end_pads ? " (`tokenizer.pad_token = tokenizer.eos_token`)" : "") +
        ", or set " + key("training_batch_size") + " to 1; " + kTrainsOn + ".");
}

// The columns of a tokenized set that mask tokens, which the finetuner removes with every column but `input_ids`
// (and the text column): each with the value that masks a token and how the message calls it.
struct MaskColumn {
    const char *name;
    int value;
    const char *masked_as;
    bool signed_only;  // a label of an unsigned type is never -100
};
constexpr MaskColumn kMaskColumns[] = {
    {"labels", -100, "label -100", true},
    {"attention_mask", 0, "0 in the mask", false},
    {"completion_mask", 0, "0 in the mask", false},
    {"assistant_masks", 0, "0 in the mask", false},
};

// Warns, for each column of a tokenized training set that masks tokens and that the finetuner removes, how many
// tokens it masks (in the set's rows, a filtered set's own, within the first `kept_ids()` of each row, those the
// trainer keeps): the training counts every token of `input_ids`.
void warn_removed_masks(const py::object &dataset) {
    const py::object &compute = VK_MODULE("pyarrow.compute");
    const py::object &types = VK_MODULE("pyarrow.types");
    const long long limit = kept_ids();
    py::object names = vk::getattr_or_null(dataset, "column_names");
    for (const MaskColumn &column : kMaskColumns) {
        if (!names || !vk::contains(names, py::str(column.name))) continue;
        py::object values = arrow_column(dataset, py::str(column.name));
        if (!values || !holds_lists(values)) continue;
        py::object indices = vk::getattr_or_null(dataset, "_indices");
        if (indices && !indices.is_none()) values = values.attr("take")(indices.attr("column")(0));
        py::object flat = compute.attr("list_flatten")(values);
        const size_t given = vk::length(flat);
        py::object longest = compute.attr("max")(compute.attr("list_value_length")(values)).attr("as_py")();
        const bool cut = limit > 0 && !longest.is_none() && vk::arg_int(longest, "row length") > limit;
        if (cut)  // the trainer cuts every row to its first `limit` ids: the masks past them mask nothing it trains
            flat = compute.attr("list_flatten")(
                compute.attr("list_slice")(values, 0, limit, py::arg("return_fixed_size_list") = false));
        py::object type = flat.attr("type");
        const bool numeric = vk::truthy(types.attr("is_signed_integer")(type)) ||
                             vk::truthy(types.attr("is_floating")(type)) ||
                             (!column.signed_only && (vk::truthy(types.attr("is_unsigned_integer")(type)) ||
                                                      vk::truthy(types.attr("is_boolean")(type))));
        if (!numeric) continue;
        py::object mask = VK_IMPORT("pyarrow", "scalar")(column.value).attr("cast")(type);
        const long long masked = count_true(compute.attr("equal")(flat, mask));
        if (masked == 0) continue;
        const size_t tokens = vk::length(flat);
        const std::string counted =
            cut ? " of the " + std::to_string(tokens) + " tokens the trainer keeps of its " + std::to_string(given) +
                      " (" + column.masked_as + "; it keeps the first " + std::to_string(limit) +
                      " token ids of each row)"
                : " of its " + std::to_string(tokens) + (tokens == 1 ? " token (" : " tokens (") + column.masked_as + ")";
        bound("velka_logger")
            .attr("warning")("The column \"" + std::string(column.name) + "\" of the training set masks " +
                             std::to_string(masked) + counted +
                             "; the finetuner removes every column but \"input_ids\", so the training counts every "
                             "token of \"input_ids\", the masked ones included.");
    }
}

// The formatted training set as the trainer is to prepare it: its preparation (`map`, `filter`) writes each step's
// result beside the set's first Arrow file, so a set kept on disk (`load_from_disk`, a `load_dataset` cache) would
// get the trainer's caches in its own folder, for good. Such a set is copied into the run's working folder first
// (one Arrow write of the columns kept), so the caches are written there and go with it; a set in memory is
// prepared in memory, as before. A set with a custom transform goes as it is: the trainer refuses it.
py::object in_working_folder(const py::object &dataset, const py::object &folder) {
    py::object files = vk::getattr_or_null(dataset, "cache_files");
    if (!files || !vk::truthy(files)) return dataset;
    const py::object &path = VK_MODULE("os").attr("path");
    const std::string inside = vk::text(path.attr("join")(path.attr("realpath")(folder), ""));
    bool elsewhere = false;  // a set built in the folder (from (input, label) pairs) is there already
    for (const py::object &file : vk::items(files)) {
        const std::string name = vk::text(path.attr("realpath")(file[py::str("filename")]));
        elsewhere = elsewhere || name.rfind(inside, 0) != 0;
    }
    if (!elsewhere) return dataset;
    py::object format = vk::getattr_or_null(dataset, "format");
    py::object kind = format && PyDict_Check(format.ptr()) ? vk::dict_get(format, "type") : py::object();
    if (kind && vk::is_text(kind, "custom")) return dataset;
    return dataset.attr("map")(py::arg("batched") = true,
                               py::arg("cache_file_name") = path.attr("join")(folder, "training-set.arrow"),
                               py::arg("desc") = "Copying the training set into the run's working folder");
}

using vk::size_text;

// Where the trainer prepares the training set, for a write there that finds no room: the run's working folder, the
// training set as given, its shape and text column, and the tokenizer.
struct Preparation {
    py::object folder, dataset;
    Shape shape;
    py::str text_field;
    py::object tokenizer;
};

// The token ids a text column of `rows` rows (`text_bytes` of text) makes with `tokenizer`, the end token trl
// appends included: the ids every row gets (those of an empty text: the end token, a start token) and the ids per
// byte of text of up to 256 rows spread over the set. Counted by bytes alone (the end token's with them), the ids of
// short texts came out too few: half of those of one-word texts.
double estimated_text_ids(const Preparation &at, const py::object &values, double text_bytes, long long rows) {
    const long long count = std::min<long long>(rows, 256);
    py::object end = vk::getattr_or(at.tokenizer, "eos_token", py::none());
    py::str ending = end.is_none() ? py::str("") : py::str(end);
    py::list texts;
    texts.append(ending);
    double sample_bytes = 0;
    for (long long k = 0; k < count; ++k) {
        py::object text = values.attr("__getitem__")(k * rows / count).attr("as_py")();
        if (text.is_none()) continue;
        sample_bytes += static_cast<double>(py::len(py::str(text).attr("encode")("utf-8")));
        texts.append(py::str(text) + ending);
    }
    const size_t sampled = py::len(texts) - 1;
    if (sampled == 0) return 0;
    std::vector<py::object> counted = vk::items(at.tokenizer(texts)["input_ids"]);
    if (counted.size() != sampled + 1) return 0;
    const auto every_row = static_cast<double>(py::len(counted[0]));
    double ids = 0;
    for (size_t k = 1; k < counted.size(); ++k) ids += static_cast<double>(py::len(counted[k]));
    const double in_texts = std::max(0.0, ids - every_row * static_cast<double>(sampled));
    return every_row * static_cast<double>(rows) + (sample_bytes > 0 ? in_texts * text_bytes / sample_bytes : 0);
}

// The rows of a record batch datasets writes (its writer's default, which the trainer's `map` and `filter` keep).
constexpr double kWriterRows = 1000;

// The bytes of an Arrow file datasets writes of `rows` rows in `columns` columns whose buffers (values, offsets) hold
// `data` bytes: each record batch adds its metadata and the padding of its buffers, the file its schema (measured:
// about 100 bytes and 110 a column a batch, 90 and 170 a column a file).
double arrow_file(double data, double rows, int columns) {
    return data + std::ceil(rows / kWriterRows) * (100 + 110.0 * columns) + 90 + 170.0 * columns;
}

// The bytes of the buffers of the column `name` of `dataset`, over the set's own rows (a filtered set's alone); 0
// when it has no such Arrow column.
double column_bytes(const py::object &dataset, const py::str &name) {
    py::object names = vk::getattr_or_null(dataset, "column_names");
    py::object values = names && vk::contains(names, name) ? arrow_column(dataset, name) : py::object();
    return values ? static_cast<double>(vk::arg_int(row_flags(dataset, values).attr("nbytes"), "nbytes")) : 0;
}

// The room preparing the training set takes in the working folder at its peak, in bytes, and what makes it up; 0
// when the preparation writes nothing there (a set in memory) or it cannot be told (errors propagate). trl's
// preparation writes a whole new table at each of its `map` steps, beside the last and kept until the folder goes,
// after the copy of a set kept on disk (or the records built from (input, label) pairs), and its `filter` a file of
// the row positions it keeps (8 bytes a row). Each table carries every column of the one before: token ids get two
// (labels built from the ids, both cut to `max_length`), each the columns kept (the ids, and the text column beside
// them when the set has one) and 64-bit labels; texts get four (the end token appended, the texts tokenized, labels,
// cut), the texts with 32-bit ids from the second on and with 64-bit labels in the last two. Arrow lists and strings
// add their offsets (4 bytes a row, 8 for large ones), datasets' record batches of 1000 rows their metadata. Measured
// peaks: 0-7% under the estimate for every shape of 20,000 rows tried (the texts' ids are counted on a sample).
std::pair<double, std::string> preparation_room(const Preparation &at) {
    const py::object &compute = VK_MODULE("pyarrow.compute");
    auto kept_positions = [](double rows) { return arrow_file(8 * rows, rows, 1); };
    if (at.shape == Shape::Pairs) {
        double ids = 0;
        const size_t count = vk::length(at.dataset);
        for (size_t i = 0; i < count; ++i) {
            auto [input, last] = pair_pieces(at.dataset, py::int_(i));
            ids += static_cast<double>(vk::arg_int(input.attr("numel")(), "numel") + vk::arg_int(last.attr("numel")(), "numel"));
        }
        const auto rows = static_cast<double>(count);
        const double records = 5 * ids + 8 * rows;  // datasets keeps the ids in 32 bits and the mask in 8
        return {arrow_file(records, rows, 2) + 2 * arrow_file(records + 8 * ids + 4 * rows, rows, 3) + kept_positions(rows),
                "the records built from the " + std::to_string(count) + " (input, label) pairs, " +
                    size_text(arrow_file(records, rows, 2))};
    }
    py::object files = vk::getattr_or_null(at.dataset, "cache_files");
    if (!files || !vk::truthy(files)) return {0, ""};
    const bool text = at.shape == Shape::Text;
    py::object values = arrow_column(at.dataset, text ? at.text_field : py::str("input_ids"));
    if (!values) return {0, ""};
    values = row_flags(at.dataset, values);
    const auto rows = static_cast<double>(vk::length(values));
    if (!text) {
        py::object sum = compute.attr("sum")(compute.attr("list_value_length")(values)).attr("as_py")();
        if (sum.is_none()) return {0, ""};
        const double ids = static_cast<double>(vk::arg_int(sum, "ids"));
        const double texts = column_bytes(at.dataset, at.text_field);  // kept beside the ids
        const int columns = texts > 0 ? 2 : 1;
        const double kept = static_cast<double>(vk::arg_int(values.attr("nbytes"), "nbytes")) + texts;
        const double copy = arrow_file(kept, rows, columns);
        return {copy + 2 * arrow_file(kept + 8 * ids + 4 * rows, rows, columns + 1) + kept_positions(rows),
                "a copy of the set's token ids" +
                    (texts > 0 ? " and of its column \"" + py::cast<std::string>(at.text_field) + "\"" : std::string()) +
                    ", " + size_text(copy)};
    }
    py::object sum = compute.attr("sum")(compute.attr("binary_length")(values)).attr("as_py")();
    const double texts = sum.is_none() ? 0 : static_cast<double>(vk::arg_int(sum, "text bytes"));
    const double ids = estimated_text_ids(at, values, texts, static_cast<long long>(rows));
    if (ids <= 0) return {0, ""};
    py::object end = vk::getattr_or(at.tokenizer, "eos_token", py::none());
    const double column = static_cast<double>(vk::arg_int(values.attr("nbytes"), "nbytes"));
    const double ended = column + (end.is_none() ? 0 : rows * py::len(py::str(end).attr("encode")("utf-8")));
    const double tokenized = ended + 4 * ids + 4 * rows, labelled = tokenized + 8 * ids + 4 * rows;
    return {arrow_file(column, rows, 1) + arrow_file(ended, rows, 1) + arrow_file(tokenized, rows, 2) +
                2 * arrow_file(labelled, rows, 3) + kept_positions(rows),
            "a copy of the texts, " + size_text(arrow_file(column, rows, 1)) + ", which tokenize to about " +
                std::to_string(static_cast<long long>(ids)) + " token ids"};
}

// What a write in the preparation that found no room is named with (`vk::raise_out_of_room`): the working folder
// and the room the preparation takes there (the working folder is removed on the way out).
std::pair<std::string, std::string> preparation_without_room(const Preparation &at) {
    std::pair<double, std::string> estimate{0, ""};
    try {
        estimate = preparation_room(at);
    } catch (py::error_already_set &failed) {
        if (!failed.matches(PyExc_Exception)) throw;  // not told: the folder alone is named
    }
    const auto &[room, parts] = estimate;
    std::string what = "the trainer prepares the training set in the run's working folder " + vk::text(at.folder) +
                       " under cache_dir";
    if (room > 0)
        what += ", which takes about " + size_text(room) + " there at its peak (" + parts +
                ", then a new table at each of the trainer's preparation steps, kept until the run ends)";
    return {what, " The working folder is removed."};
}

// `step()`, a step of the training set's preparation; a write in it that finds no room names the working folder and
// the room the preparation takes there.
template <typename F>
py::object preparing(const Preparation &at, F &&step) {
    return vk::naming_room(std::forward<F>(step), [&] { return preparation_without_room(at); });
}

// One training step of the trainer through `step` (its own `training_step`), stopped when the loss is not finite:
// the body of the wrapper `finetune` installs on the trainer, before the optimiser applies the step.
py::object checked_training_step(py::object step, py::tuple args, py::dict kwargs) {
    py::object loss = vk::call(step, args, kwargs);
    if (vk::truthy(VK_IMPORT("torch", "isfinite")(loss.attr("detach")()).attr("all")())) return loss;
    py::object state = step.attr("__self__").attr("state");
    const std::string message =
        "The training loss is " +
        py::cast<std::string>(py::str(loss.attr("detach")().attr("float")().attr("mean")().attr("item")())) +
        " in epoch " + py::cast<std::string>(py::str(state.attr("epoch"))) + " (after " +
        py::cast<std::string>(py::str(state.attr("global_step"))) +
        " optimiser steps): the recovery stops before a non-finite value reaches the weights. Check the model's "
        "weights and the learning rate.";
    PyErr_SetString(PyExc_FloatingPointError, message.c_str());
    throw py::error_already_set();
}

// Makes the trainer stop at the first non-finite training loss. The wrapper reaches the trainer only through
// objects the garbage collector sees, so the trainer is collected as before.
void stop_at_non_finite_loss(const py::object &trainer) {
    py::object step = trainer.attr("training_step");
    py::object impl = VK_IMPORT("functools", "partial")(bound("_checked_training_step"), step);
    trainer.attr("training_step") =
        vk::wrapper_function(kModule, "TextToTextFinetuner.finetune.<locals>.training_step", impl, step);
}

// Sets a parameter's dtype, its gradient (if any) following.
void cast_parameter(const py::object &parameter, const py::object &dtype) {
    py::object grad = parameter.attr("grad");
    parameter.attr("grad") = py::none();
    parameter.attr("data") = parameter.attr("data").attr("to")(dtype);
    if (!grad.is_none()) parameter.attr("grad") = grad.attr("to")(dtype);
}

// Mixed precision for a float16 model: its trainable float16 parameters train in float32, since an optimiser step
// on float16 weights loses small updates and overflows Adam's second moments (the loss is NaN after the first step).
// They go back to float16, with their trained values, when `undo` rolls back. Returns whether any was cast.
bool train_in_float32(vk::Transaction &undo, const py::object &model) {
    const py::object torch = bound("torch");
    py::object half = torch.attr("float16");
    bool cast = false;
    for (const py::object &parameter : vk::items(model.attr("parameters")())) {
        if (!vk::truthy(parameter.attr("requires_grad")) || !equals(parameter.attr("dtype"), half)) continue;
        cast_parameter(parameter, torch.attr("float32"));
        undo.on_rollback([parameter, half] { cast_parameter(parameter, half); });
        cast = true;
    }
    return cast;
}

py::object finetune(py::object cls, py::object model, py::object smash_config, long long seed, py::str recoverer,
                    py::object report_every_n_samples) {
    if (!report_every_n_samples.is_none()) vk::arg_int(report_every_n_samples, "report_every_n_samples");
    const auto [seed_value, name] = finetuner_frame::start(cls, model, smash_config, seed, recoverer);
    py::str recoverer_name(name);

    py::object dtype = bound("get_dtype")(model);
    py::object dataset = training_set(smash_config);
    py::str text_field = vk::arg_str(smash_config["dataset_text_field"], "dataset_text_field");
    const Shape shape = recognise(dataset, text_field);
    py::str optim = trainer_optimizer(smash_config["optimizer"]);
    // The trainer runs where the model is; on a CPU it is told so (half-precision training refuses otherwise).
    const bool on_cpu = vk::is_text(bound("get_device_type")(model), "cpu");

    // The working folder lives under "recovery" in the cache directory and goes with everything written into it
    // (checkpoints, the Arrow files of built datasets), whether training returns, fails or is interrupted; one left
    // by a killed run is removed by the next.
    vk::Transaction working;  // never committed: the folder goes on every way out
    vk::RunFolder run = finetuner_frame::recovery_run(working, smash_config["cache_dir"], name);

    py::object trainer;
    vk::Transaction untrained;  // never committed: the trainer's leftovers go on every way out
    keep_untrained_state(untrained, model);
    py::object tokenizer = smash_config.attr("tokenizer");
    py::object pad_token = vk::getattr_or_null(tokenizer, "pad_token");
    vk::Transaction pad_settings;  // committed once trained
    keep_pad_settings(pad_settings, model, tokenizer);
    // The trainer's own mixed precision (`fp16`) casts the forward to float16 and scales the loss on an accelerator;
    // on a CPU it does neither, and the steps run under torch's CPU autocast instead.
    const bool mixed = equals(dtype, bound("torch").attr("float16")) && train_in_float32(untrained, model);
    {
        py::object folder = run.path();
        if (shape == Shape::Tokenized) warn_removed_masks(dataset);
        const Preparation preparation{folder, dataset, shape, text_field, tokenizer};
        py::tuple formatted = preparing(preparation, [&] { return format_dataset(dataset, text_field, shape, folder); });
        py::object train_dataset = preparing(preparation, [&] { return in_working_folder(formatted[0], folder); });
        py::object logging_steps = report_every_n_samples;
        if (logging_steps.is_none()) logging_steps = py::int_(std::max<long long>(static_cast<long long>(py::len(train_dataset)) / 8, 1));
        model.attr("train")();

        const py::object torch = bound("torch");
        py::list target_modules;
        target_modules.append("lora");
        py::object args = bound("SFTConfig")(
            py::arg("dataset_text_field") = formatted[1], py::arg("optim_target_modules") = target_modules,
            py::arg("per_device_train_batch_size") = smash_config["training_batch_size"],
            py::arg("gradient_accumulation_steps") = smash_config["gradient_accumulation_steps"],
            py::arg("warmup_steps") = kWarmupSteps, py::arg("num_train_epochs") = smash_config["num_epochs"],
            py::arg("learning_rate") = smash_config["learning_rate"], py::arg("lr_scheduler_type") = "cosine",
            py::arg("weight_decay") = 0.01, py::arg("fp16") = equals(dtype, torch.attr("float16")),
            py::arg("bf16") = equals(dtype, torch.attr("bfloat16")), py::arg("optim") = optim,
            py::arg("logging_strategy") = "steps", py::arg("logging_steps") = logging_steps,
            py::arg("disable_tqdm") = false, py::arg("report_to") = smash_config["report_to"],
            py::arg("run_name") = py::str("Recovery-") + recoverer_name, py::arg("output_dir") = folder,
            py::arg("save_strategy") = "no", py::arg("seed") = seed_value, py::arg("use_cpu") = on_cpu);
        // The trainer seeds the global random state; the caller's is kept aside.
        finetuner_frame::isolated(bound("isolate_rng"), [&]() {
            trainer = preparing(preparation, [&] {
                return bound("SFTTrainer")(py::arg("model") = model, py::arg("train_dataset") = train_dataset,
                                           py::arg("processing_class") = tokenizer, py::arg("args") = args);
            });
            require_prepared_step(smash_config, dataset, trainer);
            require_embedded_ids(model, trainer, smash_config, shape, text_field);
            require_embedded_pad(model, trainer, smash_config, shape, pad_token && !pad_token.is_none());
            stop_at_non_finite_loss(trainer);
            if (!mixed || !on_cpu) return trainer.attr("train")();
            py::object autocast = torch.attr("autocast")(py::arg("device_type") = "cpu",
                                                         py::arg("dtype") = torch.attr("float16"));
            return vk::with_context(autocast, [&](py::object) -> py::object { return trainer.attr("train")(); });
        });
    }
    py::object trained = trainer.attr("accelerator").attr("unwrap_model")(trainer.attr("model"));
    pad_settings.commit();
    untrained.rollback();
    trained.attr("eval")();
    return trained.attr("to")(py::arg("dtype") = dtype);
}

}  // namespace

PYBIND11_MODULE(prose_trainer, m) {
    m.doc() = "Text-to-text finetuner of recovery.";
    vk::bind_names(m, "typing", {"Any", "Iterator"});
    vk::bind_names(m, "pathlib", {"Path"});
    m.attr("torch") = py::module_::import("torch");
    vk::bind_names(m, "ConfigSpace",
                   {"CategoricalHyperparameter", "Constant", "UniformFloatHyperparameter",
                    "UniformIntegerHyperparameter"});
    vk::bind_names(m, "datasets", {"Dataset"});
    vk::bind_names(m, "trl", {"SFTConfig", "SFTTrainer"});
    vk::bind_names(m, "pytorch_lightning.utilities.seed", {"isolate_rng"});
    vk::bind_names(m, "velka.config.smash_config", {"SmashConfigPrefixWrapper"});
    vk::bind_names(m, "velka.engine.utils", {"get_device_type"});
    vk::bind_names(m, "velka.logging.logger", {"velka_logger"});
    vk::bind_names(m, "velka_pro.algorithms.recovery.finetuners", {"VelkaFinetuner"});
    vk::bind_names(m, "velka_pro.algorithms.recovery.utils", {"get_dtype", "split_defaults"});

    vk::def_function(m, "_checked_training_step", "(step, args: tuple, kwargs: dict) -> Any", &checked_training_step,
                     "Run a trainer's training step and raise FloatingPointError when its loss is not finite.\n\n"
                     "Parameters\n----------\nstep : Callable\n    The trainer's own bound `training_step`.\n"
                     "args : tuple\n    Its positional arguments.\nkwargs : dict\n    Its keyword arguments.\n\n"
                     "Returns\n-------\nAny\n    The step's loss.");

    vk::ClassBuilder(m, "TextToTextFinetuner", m.attr("VelkaFinetuner"), "Finetuner for text-to-text models.")
        .def_classmethod("get_hyperparameters", "(cls, **override_defaults) -> list", &get_hyperparameters,
                         "Declare the finetuner's hyperparameters.\n\n"
                         "Parameters\n----------\n**override_defaults\n    Defaults to use in place of the "
                         "finetuner's own (training_batch_size 1, gradient_accumulation_steps 1, num_epochs 1.0, "
                         "learning_rate 2e-4, dataset_text_field \"text\", report_to \"none\", optimizer "
                         "\"AdamW8bit\").\n\n"
                         "Returns\n-------\nlist\n    The seven hyperparameter declarations.")
        .def_classmethod("validate", "(cls, model: torch.nn.Module, smash_config: SmashConfigPrefixWrapper) -> None",
                         &validate,
                         "Refuse what finetuning would fail on, before anything changes.\n\n"
                         "`num_epochs` and `learning_rate` must be above 0; the training set must hold items, in a "
                         "shape `_format_dataset_for_causal_lm` reads, and a text column must hold text in every "
                         "row, an `input_ids` column a list in every row. The training must make at least 2 "
                         "optimiser steps, counted on the rows the trainer keeps (it leaves out a row without "
                         "tokens, or of the masked label id -100 alone in the ids it keeps): the first, that of the "
                         "100-step warm-up from learning rate 0, changes nothing.\n\n"
                         "Parameters\n----------\nmodel : torch.nn.Module\n    The causal language model.\n"
                         "smash_config : SmashConfigPrefixWrapper\n    The recoverer's configuration view.\n\n"
                         "Returns\n-------\nNone\n\nRaises\n------\nValueError\n    Naming what to change.")
        .def_classmethod("finetune",
                         "(cls, model: torch.nn.Module, smash_config: SmashConfigPrefixWrapper, seed: int, "
                         "recoverer: str, report_every_n_samples: int | None = None) -> torch.nn.Module",
                         &finetune,
                         "Finetune the model's previously activated parameters.\n\n"
                         "`validate` first; then trains once with trl's SFTTrainer on the configuration's training "
                         "dataset, on the model's device, in a working folder under \"recovery\" in the cache "
                         "directory that is removed afterwards (one left by a killed run goes with the next run). "
                         "The trainer prepares the data there: a training set kept on disk is copied into the folder "
                         "first, so nothing is written beside its own files. A removed `labels` or `attention_mask` "
                         "column that masks tokens within the ids the trainer keeps is named in a warning (the "
                         "training counts every token of `input_ids`). The steps are counted again on the trainer's "
                         "own prepared set before it trains: fewer than 2 are refused with ValueError, and so are rows "
                         "holding ids the model has no embedding for (label padding -100 in the inputs, a larger "
                         "tokenizer's ids), an end token it has none for in texts (the trainer appends it to each text) "
                         "and a pad token it has none for where the trainer pads (rows of different lengths, batches "
                         "of more than one). A write of the preparation that finds no room raises "
                         "OSError (its errno) naming the working folder and the room the preparation takes there. A "
                         "non-finite training loss stops it with FloatingPointError. A float16 model trains in mixed "
                         "precision: its trainable parameters are float32 while the trainer runs (on a CPU under "
                         "torch's float16 autocast) and float16 again afterwards. The caller's random state is "
                         "untouched.\n\n"
                         "Parameters\n----------\nmodel : torch.nn.Module\n    The causal language model.\n"
                         "smash_config : SmashConfigPrefixWrapper\n    The recoverer's configuration view.\n"
                         "seed : int\n    The trainer's seed.\nrecoverer : str\n    The calling recoverer's algorithm "
                         "name (run name \"Recovery-<recoverer>\").\nreport_every_n_samples : int | None\n    The "
                         "logging interval in steps; None: an eighth of the records, at least 1.\n\n"
                         "Returns\n-------\ntorch.nn.Module\n    The trained model in evaluation mode and its former "
                         "dtype.")
        .def_staticmethod("_format_dataset_for_causal_lm",
                          "(dataset: Dataset | torch.utils.data.Dataset, text_field: str) -> tuple[Dataset, str | None]",
                          &format_dataset_for_causal_lm,
                          "Format the dataset for causal language modelling.\n\n"
                          "A text field is only provided if the dataset is a huggingface dataset not yet tokenized.\n\n"
                          "Parameters\n----------\ndataset : Dataset | torch.utils.data.Dataset\n    A datasets "
                          "Dataset with a text or input_ids column, or a dataset of (input, label) pairs whose label "
                          "is the input shifted by one token.\ntext_field : str\n    Name of the text column.\n\n"
                          "Returns\n-------\ntuple\n    The dataset reduced to its text (or input_ids) column, or a "
                          "new Dataset of input_ids / attention_mask records, and the text field or None.")
        .finish();
}
