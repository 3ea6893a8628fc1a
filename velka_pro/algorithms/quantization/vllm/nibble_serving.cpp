// vLLM plug-in for HQQ 4-bit checkpoints: importing the module registers the quantization method
// "hqq_velka_torchaoint4" with vLLM and lists its linear method among those loaded through the parameters' own
// loaders.
//
// Loading turns HQQ's packed bytes (two codes per byte, row r paired with row r + S of the flattened code matrix)
// into GPTQ row packing, which vLLM can cut per tensor-parallel rank; after loading the codes, scales and zero
// points are converted once for torch's int4 matrix-multiply kernel, and every forward runs on that kernel. The
// kernel ops are chosen by the device of the layer's weight (CPU ops on a CPU, the GPU ops elsewhere).
//
// The operations read the names the module binds at import from the module when they run.
#include "velka_core.hpp"

#include <array>

namespace {

// Serves HQQ 4-bit checkpoints in vLLM on torch's int4 matrix-multiply kernels. HqqVelkaConfig is
// built from a checkpoint's quantization settings. It gives each linear layer an HqqVelkaMethod,
// or vLLM's unquantized method when a skip_modules entry matches the layer's name. The method's
// create_weights registers int32 packed codes, zero points, scales and sixteen empty metadata
// parameters on the layer. The load methods of these parameters repack HQQ bytes and check zero
// and scale counts while vLLM cuts them per rank. process_weights_after_loading must run before
// apply: it stores the kernel weight and the combined scales and zero points on the layer, which
// apply then uses together with the partition sizes create_weights recorded and the configured
// group size.
constexpr const char *kModule = "velka_pro.algorithms.quantization.vllm.nibble_serving";
constexpr const char *kMethodName = "hqq_velka_torchaoint4";

// Gives the code below `bound(name)`, which reads a name that PYBIND11_MODULE binds on this module
// when the call runs. The vLLM classes, the logger and the loaders registered there are therefore
// found when weights are built, not when the extension loads.
VK_MODULE_GLOBALS(kModule)

const py::object &torch() { return VK_MODULE("torch"); }

// Looks up a torch attribute by name, e.g. dtype("uint8") is torch.uint8. The dtype checks below
// compare these objects by identity with `same`.
py::object dtype(const char *name) { return torch().attr(name); }

// The HQQ metadata entries of a quantized layer, each absorbed by an empty parameter.
constexpr std::array<const char *, 16> kIgnoredParameters = {
    "axis",    "channel_wise", "compute_dtype", "encoded_state_dict", "group_size",          "nbits",
    "offload_meta", "optimize", "packing",     "quant_scale",        "quant_zero",          "round_zero",
    "shape",   "stores_quant_config", "unpack_view_dtype", "view_as_float"};

// Calls `fn` with `args` and the entries of `kwargs` as keywords. The loaders use it to pass
// vLLM's shard keywords (shard_id, shard_size, ...) on to the base class unchanged.
py::object call(const py::object &fn, const py::tuple &args, const py::dict &kwargs) { return vk::call(fn, args, kwargs); }

// `super().<name>` inside the running method.
py::object super_attr(const py::object &self, const char *name) { return vk::super(self).attr(name); }

// `same` is Python's `is` and is used for dtypes. `equal` is `==` and is used for devices and
// shape entries, where two distinct objects can be equal.
bool same(const py::object &a, const py::object &b) { return a.is(b); }
bool equal(const py::object &a, const py::object &b) { return a.equal(b); }

using vk::text;

// Gives the shape as a plain tuple for error messages, so they show (4096, 512) rather than the
// torch.Size form.
std::string shape_text(const py::handle &tensor) { return text(VK_IMPORT("builtins", "tuple")(tensor.attr("shape"))); }

// Debug messages go through the velka_logger bound at import, which is looked up on every call.
void log_debug(const std::string &message) { bound("velka_logger").attr("debug")(message); }

// ---------------------------------------------------------------------------------------------------------------
// Configuration

// Whether the dot-separated names of `entry` occur as consecutive names of `prefix`.
bool matches_components(const std::vector<std::string> &names, const std::string &entry) {
    // The entry is split exactly as is_layer_skipped splits the prefix: "a..b" gives ["a", "",
    // "b"]. An empty name in an entry matches only an empty name of the prefix.
    std::vector<std::string> wanted;
    size_t start = 0;
    for (size_t dot; (dot = entry.find('.', start)) != std::string::npos; start = dot + 1)
        wanted.push_back(entry.substr(start, dot - start));
    wanted.push_back(entry.substr(start));
    // An entry with more names than the prefix can never occur in it. The loop condition alone
    // would also give false, so this check only returns early.
    if (wanted.size() > names.size()) return false;
    // Slides a window of wanted.size() names over the prefix. For names [model, layers, 3, mlp]
    // and entry "layers.3", the starts tried are 0, 1 and 2, and start 1 matches.
    for (size_t first = 0; first + wanted.size() <= names.size(); ++first) {
        size_t i = 0;
        while (i < wanted.size() && names[first + i] == wanted[i]) ++i;
        if (i == wanted.size()) return true;
    }
    return false;
}

void config_init(py::object self, long long bits, long long group, long long ax, py::object skip_modules) {
    py::list skip;
    // None stands for no skipped layers. Any other value goes through vk::arg_list, and the list
    // it yields is what is stored as skip_modules below.
    if (!skip_modules.is_none()) skip = vk::arg_list(skip_modules, "skip_modules");
    // The base QuantizationConfig is initialized without arguments before the checks below. A
    // refused setting therefore raises after the base state exists but before any attribute of
    // this class is set.
    vk::super(self).attr("__init__")();

    // From here on bits is 4, which makes pack_factor 32 / 4 = 8 and fixes the nibble arithmetic
    // of the loaders and of the kernel conversion.
    if (bits != 4) throw py::value_error("Only 4-bit weight quantization is supported for HQQVelkaConfig.");
    // The group size later divides k and serves as a reshape width, so zero and negative values
    // are refused here.
    if (group <= 0)
        throw py::value_error("The parameter `group_size` must be a positive integer, not " + std::to_string(group) +
                              ".");
    if (ax != 1)
        throw py::value_error("Only HQQ axis 1 (groups along the input features) is supported for HQQVelkaConfig, "
                              "not " + std::to_string(ax) + ".");
    // Each entry is type-checked. Empty entries are counted and warned about once, but they stay
    // in the list, where is_layer_skipped passes over them.
    size_t empty = 0;
    for (const py::object &entry : vk::items(skip)) {
        if (!py::isinstance<py::str>(entry))
            throw py::type_error("The entries of `skip_modules` must be of type str, not " + vk::type_name(entry) +
                                 ".");
        if (py::len(entry) == 0) ++empty;
    }
    // Two empty entries log "Ignoring 2 empty entries of `skip_modules`..."; a single one logs
    // "entry".
    if (empty)
        bound("velka_logger").attr("warning")(
            "Ignoring " + std::to_string(empty) + " empty entr" + (empty == 1 ? "y" : "ies") +
            " of `skip_modules`: an empty name selects no layer.");

    // The linear method reads these attributes back through config_int. group_size and pack_factor
    // size the parameters and the unpacking, and weight_bits drives the shifts and masks.
    self.attr("weight_bits") = bits;
    self.attr("group_size") = group;
    self.attr("axis") = ax;
    // Codes per 32-bit element: 32 / 4 = 8, the number of input rows packed into each W_q element.
    self.attr("pack_factor") = py::int_(32 / bits);
    self.attr("skip_modules") = skip;
    log_debug("HqqVelkaConfig initialized: bits=" + std::to_string(bits) + ", group_size=" + std::to_string(group) +
              ", axis=" + std::to_string(ax) + ", pack_factor=" + std::to_string(32 / bits));
}

py::object from_config(py::object cls, py::dict config) {
    // dict_get yields an empty handle, tested with `!`, when the key is absent. A present JSON
    // null arrives as None, is not a dict, and takes the "holds no object" branch.
    py::object quant_config = vk::dict_get(config, "quant_config");
    py::object params = quant_config && PyDict_Check(quant_config.ptr()) ? vk::dict_get(quant_config, "weight_quant_params")
                                                                          : py::object();
    if (!params || !PyDict_Check(params.ptr())) {
        // Names the first level that is missing. {"quant_config": {"weight_quant_params": 4}}
        // gives the "holds no object under weight_quant_params" text; a config without
        // "quant_config" gives "has no".
        const char *lacking = !quant_config ? "has no \"quant_config\""
                              : !PyDict_Check(quant_config.ptr()) ? "holds no object under \"quant_config\""
                              : !params ? "has no \"weight_quant_params\" in its \"quant_config\""
                                        : "holds no object under \"weight_quant_params\"";
        const std::string message =
            std::string("The quantization_config of an HQQ checkpoint needs \"quant_config\": {\"weight_quant_params\": "
                        "{\"nbits\": 4, \"group_size\": ..., \"axis\": 1}}; this one ") + lacking +
            ". patch_quantization_name adds it from an hqq checkpoint's own metadata.";
        // Raised as the HqqSettingsError class made at import, so a caller catching either
        // KeyError or ValueError receives it.
        PyErr_SetObject(bound("HqqSettingsError").ptr(), py::str(message).ptr());
        throw py::error_already_set();
    }
    // get_from_keys is looked up on `cls`, so a subclass's version is used. The three values reach
    // the constructor as they are, and config_init checks them.
    py::object get_from_keys = cls.attr("get_from_keys");
    py::object nbits = get_from_keys(params, vk::str_list({"nbits"}));
    py::object group_size = get_from_keys(params, vk::str_list({"group_size"}));
    py::object axis = get_from_keys(params, vk::str_list({"axis"}));
    py::object skip_modules = vk::dict_get(config, "skip_modules");
    // A missing "skip_modules" becomes None, which config_init turns into an empty list. Calling
    // `cls` builds the class that from_config was called on.
    return cls(nbits, group_size, axis, skip_modules ? skip_modules : py::object(py::none()));
}

py::object is_layer_skipped(py::object self, py::str prefix_arg) {
    const std::string prefix = py::cast<std::string>(prefix_arg);
    // Splits the dotted name, e.g. "model.layers.1.mlp" into [model, layers, 1, mlp]. An empty
    // prefix gives one empty name.
    std::vector<std::string> names;
    size_t start = 0;
    for (size_t dot; (dot = prefix.find('.', start)) != std::string::npos; start = dot + 1)
        names.push_back(prefix.substr(start, dot - start));
    names.push_back(prefix.substr(start));

    py::object skip = self.attr("skip_modules");
    // Types are checked again here because skip_modules holds the list handed to the constructor,
    // and entries can be added to it after config_init checked it.
    for (py::handle entry : py::iter(skip)) {
        if (!py::isinstance<py::str>(entry))
            throw py::type_error("The entries of `skip_modules` must be of type str, not " + vk::type_name(entry) +
                                 ".");
        const std::string name = py::cast<std::string>(entry);
        // Empty entries are passed over. Split, an empty entry gives one empty name, which would
        // match a prefix holding an empty name such as "a..b".
        if (!name.empty() && matches_components(names, name)) return py::bool_(true);
    }
    return py::bool_(false);
}

py::object get_quant_method(py::object self, py::object layer, py::object prefix) {
    // Only vLLM linear layers get a method; any other layer, e.g. an embedding, gets None.
    if (!py::isinstance(layer, bound("LinearBase"))) return py::none();
    // is_layer_skipped is called through the instance, so an override on a subclass decides.
    if (vk::truthy(self.attr("is_layer_skipped")(prefix))) {
        log_debug("Skipping HQQ quantization for layer: " + py::cast<std::string>(prefix));
        return bound("UnquantizedLinearMethod")();
    }
    // Each call builds a new method object. It keeps this configuration for create_weights, the
    // conversion and apply.
    return bound("HqqVelkaMethod")(self);
}

// ---------------------------------------------------------------------------------------------------------------
// Parameters

void error_loader(py::object, py::object) { throw py::value_error("No loader provided for HQQ parameter!"); }

// The metadata parameters load through this. Merged and qkv loads pass shard keywords, which are
// accepted and dropped; the plain variant below serves the loads made without keywords.
py::object ignore_load(py::object, py::object, py::dict) { return py::none(); }
py::object ignore_load_plain(py::object, py::object) { return py::none(); }

// Copies `loaded` whole into the parameter (a replicated layer holds the full tensor on every rank).
void copy_whole(const py::object &param, const py::object &loaded) {
    // Shapes are compared as tuples and must match exactly; e.g. a repacked weight of (512, 4096)
    // loads only into data of (512, 4096). copy_ then writes in place, keeping the parameter's
    // dtype and device.
    py::object data = param.attr("data");
    if (!py::tuple(data.attr("shape")).equal(py::tuple(loaded.attr("shape"))))
        throw py::value_error("Cannot load an HQQ tensor of shape " + shape_text(loaded) +
                              " into a replicated parameter of shape " + shape_text(data) + ".");
    data.attr("copy_")(loaded);
}

py::object unpack_4bit_u8(py::object self, py::object w_q) {
    // weight_bits is the parameter's own attribute, set in __init__. Any value but 4 raises
    // AssertionError before the tensor is looked at.
    if (!py::int_(self.attr("weight_bits")).equal(py::int_(4))) {
        py::set_error(PyExc_AssertionError, "Unsupported quant bitsize (must be 4)");
        throw py::error_already_set();
    }
    // The dtype is compared by identity with torch.uint8, so e.g. an int8 tensor is refused even
    // when its shape is right.
    if (!same(w_q.attr("dtype"), dtype("uint8")) ||
        py::int_(w_q.attr("ndim")).cast<long long>() != 2)
        throw py::type_error("HQQ packed codes must be a two-dimensional uint8 tensor, not " + text(w_q.attr("dtype")) +
                             " of shape " + shape_text(w_q) + ".");
    // Byte 0xA3 gives high nibble 10 and low nibble 3. Both halves stay uint8 with values 0 to 15.
    py::object high = (w_q & py::int_(0xF0)) >> py::int_(4);
    py::object low = w_q & py::int_(0x0F);
    // Concatenating along rows puts each byte row's high nibbles at row r and its low nibbles at r
    // + S. This undoes HQQ's pairing of code rows r and r + S.
    return torch().attr("cat")(py::make_tuple(high, low), py::arg("dim") = 0);
}

// HQQ bytes -> GPTQ row packing (K / 8, rows), the codes first laid out as (rows, K).
py::object repack_by_input_width(const py::object &self, const py::object &loaded) {
    // input_shape is this rank's K. reshape(-1, K) puts one output row per line, and t() turns the
    // codes into (K, rows), so gptq_pack packs eight consecutive input rows per int32.
    // Column-parallel example with K 4096 and N 8192: (8192, 4096) -> (4096, 8192) -> (512, 8192),
    // and the base loader keeps this rank's columns. This layout holds only where K is not split
    // across ranks.
    py::object codes = self.attr("unpack_4bit_u8")(loaded).attr("reshape")(-1, self.attr("input_shape")).attr("t")();
    py::tuple shape(codes.attr("shape"));
    return bound("gptq_pack")(codes, self.attr("weight_bits"), shape[0], shape[1]);
}

// HQQ bytes -> GPTQ row packing (full K / 8, N), the codes first laid out as (N, full K).
py::object repack_by_output_width(const py::object &self, const py::object &loaded) {
    // A row-parallel layer splits K but not N, so rows are cut by output_shape (N) instead. With N
    // 4096 and full K 8192 on two ranks: (4096, 8192) -> (8192, 4096) -> (1024, 4096), and the
    // base loader keeps 512 packed rows per rank. Reshaping by the rank's K of 4096 would mix
    // halves of different output rows.
    py::object codes = self.attr("unpack_4bit_u8")(loaded).attr("reshape")(self.attr("output_shape"), -1).attr("t")();
    py::tuple shape(codes.attr("shape"));
    return bound("gptq_pack")(codes, self.attr("weight_bits"), shape[0], shape[1]);
}

void weight_param_init(py::object self, long long packed_factor, long long packed_dim, long long weight_bits,
                       py::dict kwargs) {
    // The base is built first, so data, input_dim and output_dim exist when the shape is read
    // below. The base's third positional argument is passed as None.
    call(super_attr(self, "__init__"), py::make_tuple(packed_factor, packed_dim, py::none()), kwargs);
    py::tuple shape(self.attr("data").attr("shape"));
    self.attr("weight_bits") = weight_bits;
    // Packed rows times codes per element: data (512, 4096) with input_dim 0 and factor 8 gives
    // input_shape 4096, which is this rank's K.
    self.attr("input_shape") = py::object(shape[self.attr("input_dim")]) * py::int_(packed_factor);
    // This is N on this rank, which for a row-parallel layer equals the full N because its output
    // is not split.
    self.attr("output_shape") = shape[self.attr("output_dim")];
}

py::object weight_load_merged(py::object self, py::object loaded, py::dict kwargs) {
    // A fused layer's sub-projection, e.g. gate or up, covers the full K, so input-width repacking
    // applies. The base loader then places the result by vLLM's shard keywords.
    call(super_attr(self, "load_merged_column_weight"),
         py::make_tuple(repack_by_input_width(self, loaded)), kwargs);
    return py::none();
}

py::object weight_load_qkv(py::object self, py::object loaded, py::dict kwargs) {
    // Each of q, k and v is repacked on its own before the base loader places it in the fused
    // tensor.
    call(super_attr(self, "load_qkv_weight"), py::make_tuple(repack_by_input_width(self, loaded)),
         kwargs);
    return py::none();
}

py::object weight_load_row(py::object self, py::object loaded) {
    // This is the only weight loader that repacks by output width, because this layer's K is split
    // across ranks.
    super_attr(self, "load_row_parallel_weight")(repack_by_output_width(self, loaded));
    return py::none();
}

py::object weight_load_column(py::object self, py::object loaded) {
    // A column-parallel layer splits N, so the whole-K layout of repack_by_input_width holds.
    super_attr(self, "load_column_parallel_weight")(repack_by_input_width(self, loaded));
    return py::none();
}

py::object weight_load_replicated(py::object self, py::object loaded) {
    // A replicated layer keeps everything on every rank, so the repacked tensor must already have
    // the parameter's exact shape.
    copy_whole(self, repack_by_input_width(self, loaded));
    return py::none();
}

long long dim(const py::object &param, int i) {
    // One dimension of this rank's parameter as a plain int, e.g. dim(param, 1) of zero points
    // shaped (8192, 64) is 64.
    return vk::arg_int(py::tuple(param.attr("data").attr("shape"))[static_cast<size_t>(i)], "shape");
}

long long tp_size(const py::object &param) {
    // A parameter without a tp_size attribute counts as one rank, and values below one are raised
    // to one, so 0 becomes 1.
    py::object size = vk::getattr_or(param, "tp_size", py::int_(1));
    return std::max<long long>(1, vk::arg_int(size, "tp_size"));
}

// Refuses zero points or scales whose count does not match the weights they belong to: `rows` output rows of
// `groups` groups each at the configured group size. A checkpoint quantized with another group size would
// otherwise load, its values spread over the wrong weights.
void check_group_count(const py::object &param, const py::object &loaded, long long rows, long long groups) {
    // numel() counts the values whatever the checkpoint's shape, so an (N, groups) tensor and a
    // flat one are judged alike.
    const long long count = vk::arg_int(loaded.attr("numel")(), "numel()");
    if (count == rows * groups) return;
    // Names the layer and the entry in the message using the labels create_weights stores on zero
    // and scale parameters. Without those labels the message falls back to generic words.
    py::object label = vk::getattr_or(param, "hqq_layer", py::str("of this parameter"));
    py::object entry = vk::getattr_or(param, "hqq_entry", py::str("zero"));
    const long long group = vk::arg_int(vk::getattr_or(param, "hqq_group_size", py::int_(0)), "hqq_group_size");
    // Without a known group size the weight count cannot be rebuilt, so the message gives only the
    // loaded and expected counts.
    if (group <= 0)
        throw py::value_error("HQQ " + text(entry) + " values of layer " + text(label) + ": " + std::to_string(count) +
                              " loaded, " + std::to_string(rows * groups) + " expected.");
    // Input features the weights span: 64 groups of 64 cover 4096 inputs.
    const long long inputs = groups * group;
    std::string implied;
    // Suggests the group size the count fits. Rows 4096, inputs 4096 and 131072 loaded values give
    // 4096 * 4096 / 131072 = 128. count > 0 keeps the division defined, and a count that does not
    // divide evenly suggests nothing.
    if (count > 0 && (rows * inputs) % count == 0)
        implied = " (they fit a group size of " + std::to_string(rows * inputs / count) + ")";
    throw py::value_error("HQQ layer " + text(label) + " loads " + std::to_string(count) + " " + text(entry) +
                          " values for " + std::to_string(rows) + " x " + std::to_string(inputs) + " weights, where " +
                          std::to_string(rows) + " x " + std::to_string(inputs) + " / " + std::to_string(group) +
                          " = " + std::to_string(rows * groups) + " belong at the configured group size " +
                          std::to_string(group) + implied + ". Set \"group_size\" in the checkpoint's "
                          "quantization_config to the group size it was quantized with.");
}

// Zero points and scales arrive with N * K / group_size values in (output row, input group) order.
py::object by_output_rows(const py::object &self, const py::object &loaded) {
    // Rows of this parameter's group count. Layers not split along K hold the checkpoint's full
    // group count per row, so 8192 * 64 values become (8192, 64).
    return loaded.attr("reshape")(-1, py::tuple(self.attr("data").attr("shape"))[1]);
}

// The output rows of a fused layer's sub-projection in the checkpoint: every rank's share (k and v shares repeat
// over `num_heads` ranks when there are fewer key-value heads than ranks).
long long shard_rows(const py::object &self, const py::dict &kwargs, bool qkv) {
    // shard_size is the sub-projection's rows on one rank. Multiplied by the number of ranks
    // holding distinct shares, it gives the rows in the checkpoint.
    const long long size = vk::arg_int(py::object(kwargs["shard_size"]), "shard_size");
    long long ranks = tp_size(self);
    // q is split over all ranks. For k and v, num_heads is how often a share repeats: with 8 ranks
    // and num_heads 4 there are 8 / 4 = 2 distinct shares, so shard_size 128 gives 256 checkpoint
    // rows.
    if (qkv && !vk::is_text(py::object(kwargs["shard_id"]), "q")) {
        const long long replicas = std::max<long long>(1, vk::arg_int(py::object(kwargs["num_heads"]), "num_heads"));
        // Clamped to one, so more repeats than ranks still count as one share.
        ranks = std::max<long long>(1, ranks / replicas);
    }
    return size * ranks;
}

py::object zero_scale_load_merged(py::object self, py::object loaded, py::dict kwargs) {
    // A merged sub-projection spans the full K, so this rank's group count (dim 1) is the
    // checkpoint's count per row. Only the rows come from the shard.
    check_group_count(self, loaded, shard_rows(self, kwargs, false), dim(self, 1));
    call(super_attr(self, "load_merged_column_weight"),
         py::make_tuple(by_output_rows(self, loaded)), kwargs);
    return py::none();
}

py::object zero_scale_load_qkv(py::object self, py::object loaded, py::dict kwargs) {
    // Same count as for merged layers, with the rows of the q, k or v shard as shard_rows gives
    // them.
    check_group_count(self, loaded, shard_rows(self, kwargs, true), dim(self, 1));
    call(super_attr(self, "load_qkv_weight"), py::make_tuple(by_output_rows(self, loaded)),
         kwargs);
    return py::none();
}

py::object zero_scale_load_row(py::object self, py::object loaded) {
    // Row-parallel layers split K. The rows are this rank's, since N is unsplit, and the
    // checkpoint holds tp_size times this rank's groups per row.
    check_group_count(self, loaded, dim(self, 0), dim(self, 1) * tp_size(self));
    py::object rows = py::tuple(self.attr("data").attr("shape"))[0];
    // Reshaped to (N, full groups) so that the base loader can cut this rank's groups along the
    // input dimension. by_output_rows would use the rank's narrower group count.
    super_attr(self, "load_row_parallel_weight")(loaded.attr("reshape")(rows, -1));
    return py::none();
}

py::object zero_scale_load_column(py::object self, py::object loaded) {
    // Column-parallel layers split N. The checkpoint holds tp_size times this rank's rows, each
    // with all its groups.
    check_group_count(self, loaded, dim(self, 0) * tp_size(self), dim(self, 1));
    super_attr(self, "load_column_parallel_weight")(by_output_rows(self, loaded));
    return py::none();
}

py::object zero_scale_load_replicated(py::object self, py::object loaded) {
    check_group_count(self, loaded, dim(self, 0), dim(self, 1));
    // The shape comes from the parameter. The count check above makes sure the reshape fits, and
    // it reports a mismatch with the HQQ message instead.
    copy_whole(self, loaded.attr("reshape")(self.attr("data").attr("shape")));
    return py::none();
}

// The loader of the parameters of a replicated layer: the whole checkpoint tensor, repacked, on every rank.
void replicated_loader(py::object param, py::object loaded_weight) {
    // The parameter's own replicated load method does the work: it repacks W_q, reshapes zero and
    // scale, and keeps nothing for the metadata entries.
    py::object load = vk::getattr_or_null(param, "load_replicated_weight");
    // Any parameter type without a load_replicated_weight method is refused.
    if (!load) throw py::type_error("No HQQ loader for a replicated parameter of type " + vk::type_name(param) + ".");
    load(loaded_weight);
}

// ---------------------------------------------------------------------------------------------------------------
// Linear method: weight creation

void method_init(py::object self, py::object quant_config) { self.attr("quant_config") = quant_config; }

std::string layer_label(const py::object &layer) {
    // Gives the layer's prefix in backticks when it is a non-empty str, otherwise the layer's
    // type. Messages then read "HQQ layer `model.layers.0.mlp.down_proj` ..." or "HQQ layer of
    // type ...".
    py::object prefix = vk::getattr_or_null(layer, "prefix");
    if (prefix && py::isinstance<py::str>(prefix) && py::len(prefix) > 0)
        return "`" + py::cast<std::string>(prefix) + "`";
    return "of type " + vk::type_name(layer);
}

long long config_int(const py::object &config, const char *name) {
    // Read by name from the configuration on each call. vk::arg_int checks the value and names the
    // attribute in its error.
    py::object value = config.attr(name);
    return vk::arg_int(value, name);
}

// `k`: input_size_per_partition.
void create_weights(py::object self, py::object layer, long long k, py::object output_partition_sizes, long long,
                    long long, py::object params_dtype, py::dict extra_weight_attrs) {
    // Sums the sizes of the fused sub-projections: gate and up of 4096 each on this rank give n =
    // 8192.
    py::list sizes = vk::arg_list(output_partition_sizes, "output_partition_sizes");
    long long n = 0;
    for (py::handle size : sizes) {
        const long long part = vk::arg_int(size, "output_partition_sizes");
        if (part < 0) throw py::value_error("The parameter `output_partition_sizes` holds a negative size.");
        n += part;
    }

    py::object config = self.attr("quant_config");
    const long long group = config_int(config, "group_size");
    const long long pack = config_int(config, "pack_factor");
    const long long bits = config_int(config, "weight_bits");
    // Both values divide k below, so zero and negative values are refused before any division.
    if (group <= 0 || pack <= 0) throw py::value_error("The HQQ configuration needs a positive group size and pack factor.");
    // k must split into whole int32 rows of packed codes. k 4100 with pack 8 is refused; k 4096
    // gives 512 rows.
    if (k % pack != 0)
        throw py::value_error("HQQ layer " + layer_label(layer) + " holds " + std::to_string(k) +
                              " input features on this rank, not a multiple of " + std::to_string(pack) + ".");
    // k must also split into whole groups: k 4096 with group 64 gives 64 groups per output row.
    if (k % group != 0)
        throw py::value_error("HQQ layer " + layer_label(layer) + " holds " + std::to_string(k) +
                              " input features on this rank, not a multiple of the group size " +
                              std::to_string(group) + ".");

    // Every parameter gets the same loader: vLLM's from extra_weight_attrs if given, otherwise
    // error_loader, which raises as soon as anything is loaded.
    py::object loader = bound("error_loader");
    py::handle given = vk::kw_get(extra_weight_attrs, "weight_loader");
    if (given) loader = py::reinterpret_borrow<py::object>(given);
    // A replicated layer's own loader would copy the HQQ bytes as they are; its parameters repack the whole tensor.
    if (py::isinstance(layer, bound("ReplicatedLinear"))) loader = bound("replicated_loader");

    const py::object &empty = VK_IMPORT("torch", "empty");
    std::vector<std::pair<const char *, py::object>> params;
    // W_q for k 4096 and n 8192 is int32 (512, 8192), packed along input dimension 0 as the
    // repacking loaders produce.
    params.emplace_back(
        "W_q", bound("HQQweightParameter")(
                   py::arg("data") = empty(py::make_tuple(k / pack, n), py::arg("dtype") = dtype("int32")),
                   py::arg("input_dim") = 0, py::arg("output_dim") = 1, py::arg("packed_dim") = 0,
                   py::arg("packed_factor") = pack, py::arg("weight_bits") = bits, py::arg("weight_loader") = loader));
    // Zero points and scales are (n, k / group) in params_dtype, e.g. (8192, 64), with outputs
    // along dimension 0 and groups along dimension 1, the layout the zero and scale loaders
    // produce.
    for (const char *name : {"zero", "scale"}) {
        py::object param = bound("HQQZeroScaleParameter")(
            py::arg("data") = empty(py::make_tuple(n, k / group), py::arg("dtype") = params_dtype),
            py::arg("input_dim") = 1, py::arg("output_dim") = 0, py::arg("weight_loader") = loader);
        // What a refused load names: the layer, the entry and the group size the values are counted with.
        param.attr("hqq_layer") = py::str(layer_label(layer));
        param.attr("hqq_entry") = py::str(name);
        param.attr("hqq_group_size") = py::int_(group);
        params.emplace_back(name, param);
    }
    // Each HQQ metadata entry of the checkpoint gets an empty parameter, so its tensor finds a
    // target and is discarded.
    for (const char *name : kIgnoredParameters)
        params.emplace_back(name, bound("HQQEmptyParameter")(py::arg("data") = empty(0),
                                                             py::arg("weight_loader") = loader));

    // A name the layer already uses for something other than a parameter is refused before anything changes.
    py::object registered = layer.attr("_parameters");
    // A name already registered as a parameter passes, and torch's register_parameter replaces it.
    // A name held by any other attribute would make register_parameter raise partway through,
    // after earlier names were registered.
    for (const auto &item : params) {
        if (vk::hasattr(layer, item.first) && !vk::contains(registered, py::str(item.first)))
            throw py::key_error(std::string("attribute '") + item.first + "' already exists");
    }

    // Recorded per method, and so per layer. process_weights_after_loading checks the loaded codes
    // against (k / pack, n), and apply checks inputs against k and shapes outputs with n.
    self.attr("output_size_per_partition") = py::int_(n);
    self.attr("input_size_per_partition") = py::int_(k);
    self.attr("scales_and_zp_size") = py::int_(k / group);
    py::object register_parameter = layer.attr("register_parameter");
    // Registered in the order built: W_q, zero, scale, then the metadata entries.
    for (const auto &item : params) register_parameter(item.first, item.second);
}

// ---------------------------------------------------------------------------------------------------------------
// Linear method: conversion for the int4 kernel

bool on_cpu(const py::object &device) { return py::str(device.attr("type")).equal(py::str("cpu")); }

py::object transform(py::object self, py::object w, py::object scales, py::object zeros, py::object compute_dtype,
                     py::object device) {
    // Codes arrive as (out, in); process_weights_after_loading passes its unpacked codes
    // transposed to (n, k).
    py::tuple shape(w.attr("shape"));
    if (shape.size() != 2)
        throw py::value_error("HQQ codes must be a two-dimensional (out, in) tensor, not of shape " + shape_text(w) +
                              ".");
    const long long out = shape[0].cast<long long>();
    const long long in = shape[1].cast<long long>();
    py::object config = self.attr("quant_config");
    const long long group = config_int(config, "group_size");
    const long long bits = config_int(config, "weight_bits");
    if (group <= 0) throw py::value_error("The HQQ configuration needs a positive group size.");
    // Expected group layout, using integer division: out 8192, in 4096 and group 64 give (8192,
    // 64).
    py::tuple groups_shape = py::make_tuple(out, in / group);
    for (const py::object *t : {&scales, &zeros}) {
        if (!py::tuple(t->attr("shape")).equal(groups_shape))
            throw py::value_error("HQQ scales and zero points must have shape " + text(groups_shape) + ", not " +
                                  shape_text(*t) + ".");
    }

    // The kernel takes the loaded codes as they are: (q - 2^(b-1)) * s + (2^(b-1) - z) * s = (q - z) * s, so only
    // the zero point moves. It is computed in float32 and rounded to the compute dtype once.
    py::object codes = w.attr("to")(py::arg("device") = device, py::arg("dtype") = dtype("int32"));
    // An empty tensor has no range to check, so the check runs only when there is at least one
    // code.
    if (vk::truthy(codes.attr("numel")())) {
        py::tuple range = torch().attr("aminmax")(codes);
        // For 4 bits, codes outside 0 to 15 do not fit a nibble and are refused.
        if (range[0].attr("item")().cast<long long>() < 0 ||
            range[1].attr("item")().cast<long long>() > (1LL << bits) - 1)
            throw py::value_error("HQQ codes must lie between 0 and " + std::to_string((1LL << bits) - 1) + ".");
    }
    py::object s = scales.attr("to")(py::arg("device") = device, py::arg("dtype") = dtype("float32"));
    py::object z = zeros.attr("to")(py::arg("device") = device, py::arg("dtype") = dtype("float32"));
    // Worked example: s 0.02 and z 7.5 give kernel zero (8 - 7.5) * 0.02 = 0.01. Code 12 then
    // becomes (12 - 8) * 0.02 + 0.01 = 0.09, which equals HQQ's (12 - 7.5) * 0.02.
    py::object kernel_zeros = (s * py::int_(1LL << (bits - 1)) - z * s).attr("to")(compute_dtype);
    py::object kernel_scales = s.attr("to")(compute_dtype);

    // Input columns are paired two per byte, so an odd count would leave a code without a partner.
    if (in % 2 != 0) throw py::value_error("Input dimension k_in must be even for uint8 packing.");
    const py::object &slice = VK_IMPORT("builtins", "slice");
    py::object slice_even = slice(0, py::none(), 2);
    py::object slice_odd = slice(1, py::none(), 2);
    py::object all = slice(py::none());
    // Even input columns go to the high nibble and odd ones to the low: codes 3 and 12 pack to (3
    // << 4) | 12 = 60.
    py::object even = codes[py::make_tuple(all, slice_even)];
    py::object odd = codes[py::make_tuple(all, slice_odd)];
    py::object packed = ((even << py::int_(4)) | odd).attr("to")(dtype("uint8")).attr("contiguous")();
    // Only the GPU path of process_weights_after_loading uses the packed bytes; both paths use the
    // scales and zero points.
    return py::make_tuple(packed, kernel_scales, kernel_zeros);
}

void process_weights_after_loading(py::object self, py::object layer) {
    // These are the int32 (k / 8, n) codes the loaders wrote. Their device picks the kernel ops
    // and is where every result is placed.
    py::object packed = layer.attr("W_q").attr("data");
    py::object device = packed.attr("device");
    // The kernel tables are built in bfloat16 whatever params_dtype was; apply converts them when
    // the input is float16.
    py::object compute_dtype = dtype("bfloat16");
    const long long k = vk::arg_int(self.attr("input_size_per_partition"), "input_size_per_partition");
    const long long n = vk::arg_int(self.attr("output_size_per_partition"), "output_size_per_partition");
    py::object config = self.attr("quant_config");
    const long long group = config_int(config, "group_size");
    const long long bits = config_int(config, "weight_bits");
    const long long pack = config_int(config, "pack_factor");
    if (group <= 0) throw py::value_error("The HQQ configuration needs a positive group size.");
    // Checked against the sizes create_weights recorded: k 4096 and n 8192 need (512, 8192).
    if (!py::tuple(packed.attr("shape")).equal(py::make_tuple(k / pack, n)))
        throw py::value_error("The loaded HQQ codes have shape " + shape_text(packed) + ", expected " +
                              text(py::make_tuple(k / pack, n)) + ".");

    // Nibble t of packed row r is the code of input row pack * r + t; the mask drops the sign bits that the
    // arithmetic shift copies into negative elements.
    py::object shifts = torch().attr("arange")(0, pack * bits, bits, py::arg("dtype") = dtype("int32"),
                                               py::arg("device") = device);
    py::object codes = ((packed.attr("unsqueeze")(1) >> shifts.attr("view")(1, pack, 1)) & py::int_((1 << bits) - 1))
                           .attr("reshape")(k, n);
    // Scales and zero points are taken in float32 on the codes' device; the conversion rounds them
    // to bfloat16 once.
    py::object s = layer.attr("scale").attr("data").attr("to")(py::arg("device") = device,
                                                               py::arg("dtype") = dtype("float32"));
    py::object z = layer.attr("zero").attr("data").attr("to")(py::arg("device") = device,
                                                              py::arg("dtype") = dtype("float32"));
    // A torch.device built from the device's text, as the conversion's signature asks.
    py::object torch_device = torch().attr("device")(py::str(device));
    // Called through the instance, so a subclass's conversion is used. It receives the codes as
    // (n, k), outputs first.
    py::tuple converted =
        self.attr("_transform_hqq_to_torch_kernel_params")(codes.attr("t")(), s, z, compute_dtype, torch_device);

    py::object ops = torch().attr("ops").attr("aten");
    py::object kernel_weight;
    // The CPU op packs the int32 (n, k) codes directly, while the GPU op takes the uint8 (n, k /
    // 2) bytes from the conversion. Both ops get the same second argument.
    if (on_cpu(device))
        kernel_weight = ops.attr("_convert_weight_to_int4pack_for_cpu")(codes.attr("t")().attr("contiguous")(), 8);
    else
        kernel_weight = ops.attr("_convert_weight_to_int4pack")(converted[0], 8);

    const long long groups = k / group;
    // Scales and zero points become (n, groups, 1) each, then (n, groups, 2) side by side, then
    // (groups, n, 2) after the transpose. k 4096, group 64 and n 8192 give (64, 8192, 2), with the
    // scale at index 0 and the zero point at index 1.
    py::object scales = converted[1].attr("reshape")(n, groups, 1);
    py::object zeros = converted[2].attr("reshape")(n, groups, 1);
    py::object scales_and_zeros = torch()
                                      .attr("cat")(py::make_tuple(scales, zeros), py::arg("dim") = 2)
                                      .attr("transpose")(0, 1)
                                      .attr("contiguous")()
                                      .attr("to")(py::arg("device") = device, py::arg("dtype") = compute_dtype);

    // Both attributes are written together: a failure above leaves the layer as it was.
    layer.attr("kernel_weight_for_apply") = kernel_weight.attr("contiguous")();
    layer.attr("scales_and_zeros_for_kernel") = scales_and_zeros;
    // Drops this function's references to the intermediate tensors before safe_memory_cleanup
    // runs, so its locals do not keep them alive during the cleanup.
    codes = py::object();
    s = py::object();
    z = py::object();
    converted = py::tuple();
    kernel_weight = py::object();
    bound("safe_memory_cleanup")();
}

// ---------------------------------------------------------------------------------------------------------------
// Linear method: forward

py::object apply(py::object self, py::object layer, py::object x, py::object bias) {
    py::object in_dtype = x.attr(VK_STR("dtype"));
    py::tuple in_shape(x.attr(VK_STR("shape")));
    // Set by process_weights_after_loading; a layer that has not been converted raises
    // AttributeError here.
    py::object weight = layer.attr(VK_STR("kernel_weight_for_apply"));
    py::object device = weight.attr(VK_STR("device"));
    const py::object &bfloat16 = VK_IMPORT("torch", "bfloat16");
    const py::object &float16 = VK_IMPORT("torch", "float16");

    py::object compute_dtype = in_dtype;
    // Inputs in any dtype other than bfloat16 and float16, e.g. float32, are computed in bfloat16
    // and converted back at the end.
    if (!in_dtype.is(bfloat16) && !in_dtype.is(float16)) {
        compute_dtype = bfloat16;
        x = x.attr(VK_STR("to"))(bfloat16);
    }
    // Inputs move to the weight's device, and the result stays on that device.
    if (!equal(x.attr(VK_STR("device")), device)) x = x.attr(VK_STR("to"))(device);

    const size_t ndim = in_shape.size();
    py::object k = self.attr(VK_STR("input_size_per_partition"));
    py::object n = self.attr(VK_STR("output_size_per_partition"));
    // A 0-d input, or one whose last dimension is not k, is refused before the kernel runs.
    if (ndim == 0 || !equal(in_shape[ndim - 1], k))
        throw py::value_error("HQQ int4 layer expects inputs whose last dimension is " + text(k) + ", not shape " +
                              text(in_shape) + ".");
    // Leading dimensions are flattened: (2, 10, 4096) becomes (20, 4096).
    py::object x2d = ndim == 2 ? x : x.attr(VK_STR("reshape"))(-1, k);
    x2d = x2d.attr(VK_STR("contiguous"))();  // the kernels read rows densely; a no-op for dense inputs

    py::object scales_and_zeros = layer.attr(VK_STR("scales_and_zeros_for_kernel"));
    // The stored table is bfloat16. For float16 inputs it is converted on each call and not stored
    // back.
    if (!same(scales_and_zeros.attr(VK_STR("dtype")), compute_dtype) ||
        !equal(scales_and_zeros.attr(VK_STR("device")), device))
        scales_and_zeros = scales_and_zeros.attr(VK_STR("to"))(py::arg("device") = device,
                                                               py::arg("dtype") = compute_dtype);
    // The kernels take the configured group size, which is how scales_and_zeros is grouped along
    // k.
    py::object group = self.attr(VK_STR("quant_config")).attr(VK_STR("group_size"));

    py::object y;
    // The op is chosen by the weight's device, matching the packing done in
    // process_weights_after_loading.
    if (on_cpu(device)) {
        y = VK_ONCE(py::module_::import("torch").attr("ops").attr("aten").attr("_weight_int4pack_mm_for_cpu"))(
            x2d, weight, group, scales_and_zeros);
    } else {
        const py::object &int32 = VK_IMPORT("torch", "int32");
        // The GPU op receives the packed weight as int32; a weight held in another dtype is
        // converted on every call.
        if (!same(weight.attr(VK_STR("dtype")), int32)) weight = weight.attr(VK_STR("to"))(int32);
        y = VK_ONCE(py::module_::import("torch").attr("ops").attr("aten").attr("_weight_int4pack_mm"))(
            x2d, weight, group, scales_and_zeros);
    }

    // Restores the leading dimensions: (20, 8192) becomes (2, 10, 8192).
    if (ndim != 2) {
        py::list out_shape;
        for (size_t i = 0; i + 1 < ndim; ++i) out_shape.append(in_shape[i]);
        out_shape.append(n);
        y = y.attr(VK_STR("reshape"))(py::tuple(out_shape));
    }
    // Converts back to the input's dtype, so a float32 input returns float32 although bfloat16 was
    // computed.
    if (!same(y.attr(VK_STR("dtype")), in_dtype)) y = y.attr(VK_STR("to"))(in_dtype);
    // The bias is moved to the output's device and the input's dtype, then added in place to the
    // kernel's result.
    if (!bias.is_none())
        return y.attr(VK_STR("add_"))(bias.attr(VK_STR("to"))(py::arg("device") = device, py::arg("dtype") = in_dtype));
    return y;
}

// ---------------------------------------------------------------------------------------------------------------
// Documentation

constexpr const char *kConfigDoc =
    "Quantization configuration of HQQ 4-bit checkpoints served on torch's int4 kernels.\n\n"
    "Registered with vLLM as \"hqq_velka_torchaoint4\". Settings come from the checkpoint's \"quant_config\" / "
    "\"weight_quant_params\" (\"nbits\" 4, \"group_size\", \"axis\" 1) and \"skip_modules\": module names whose "
    "layers stay unquantized, matched against whole dot-separated names of a layer (\"layers.1\" matches "
    "\"model.layers.1.mlp\", not \"model.layers.12.mlp\").";

constexpr const char *kInitDoc =
    "Build the configuration.\n\n"
    "Parameters:\n"
    "    weight_bits (int): Bits per quantized weight; must be 4.\n"
    "    group_size (int): Consecutive input features sharing one scale and zero point; positive.\n"
    "    axis (int): HQQ quantization axis; must be 1.\n"
    "    skip_modules (list[str] | None): Names of layers that stay unquantized; the list itself is kept. Empty "
    "entries are ignored with a warning.\n\n"
    "Returns:\n"
    "    None.";

constexpr const char *kMethodDoc =
    "vLLM linear method of HQQ 4-bit layers: creates the checkpoint's parameters, converts them for torch's int4 "
    "kernel after loading and runs the forward pass on it.";

}  // namespace

// Binds the names the operations look up through bound, then the loaders and the error class, then
// the five classes. The configuration is registered with vLLM last in its own block.
PYBIND11_MODULE(nibble_serving, m) {
    // Typing names are bound for the signature text; the configuration class's env also receives
    // Optional and List.
    vk::bind_names(m, "typing", {"Any", "List", "Optional", "Tuple"});
    m.attr("torch") = py::module_::import("torch");
    vk::bind_names(m, "velka.engine.utils", {"safe_memory_cleanup"});
    vk::bind_names(m, "velka.logging.logger", {"velka_logger"});
    vk::bind_names(m, "vllm.model_executor.layers.linear",
                   {"WEIGHT_LOADER_V2_SUPPORTED", "LinearBase", "LinearMethodBase", "ReplicatedLinear",
                    "UnquantizedLinearMethod"});
    vk::bind_names(m, "vllm.model_executor.layers.quantization", {"register_quantization_config"});
    vk::bind_names(m, "vllm.model_executor.layers.quantization.base_config",
                   {"QuantizationConfig", "QuantizeMethodBase"});
    vk::bind_names(m, "vllm.model_executor.layers.quantization.utils.quant_utils", {"gptq_pack"});
    vk::bind_names(m, "vllm.model_executor.parameter",
                   {"BasevLLMParameter", "GroupQuantScaleParameter", "PackedvLLMParameter"});

    // vLLM passes its version-2 loaders to the methods listed by class name.
    py::list supported = m.attr("WEIGHT_LOADER_V2_SUPPORTED");
    // Checked first, so the name is added to the list once even if this runs again in the process.
    if (!supported.contains("HqqVelkaMethod")) supported.append("HqqVelkaMethod");

    // Bound as module functions, so create_weights finds both loaders by name through bound.
    vk::def_function(m, "error_loader", "(param, loaded_weight) -> None", &error_loader,
                     "Weight loader of HQQ parameters built without one.\n\n"
                     "Parameters:\n"
                     "    param (torch.nn.Parameter): The parameter to fill.\n"
                     "    loaded_weight (torch.Tensor): The checkpoint tensor.\n\n"
                     "Returns:\n"
                     "    None; always raises ValueError.");
    vk::def_function(m, "replicated_loader", "(param, loaded_weight) -> None", &replicated_loader,
                     "Weight loader of the HQQ parameters of a replicated layer: the whole tensor, repacked.\n\n"
                     "Parameters:\n"
                     "    param (torch.nn.Parameter): An HQQ parameter of the layer.\n"
                     "    loaded_weight (torch.Tensor): The checkpoint tensor.\n\n"
                     "Returns:\n"
                     "    None.");

    // This is the error from_config raises when a settings section is absent.
    vk::def_missing_entry_error(m, "HqqSettingsError",
                                "The quantization settings of an HQQ checkpoint lack a section they need.\n\n"
                                "A KeyError, as for any missing key, and a ValueError, as for other unusable "
                                "settings: a caller catching either gets it. Its text is the message as written.");

    // Configuration, registered under the method name.
    {
        vk::ClassBuilder cls(m, "HqqVelkaConfig", m.attr("QuantizationConfig"), kConfigDoc);
        cls.env("Optional", m.attr("Optional")).env("List", m.attr("List"));
        cls.def("__init__",
                "(self, weight_bits: int = 4, group_size: int = 64, axis: int = 1, "
                "skip_modules: Optional[List[str]] = None) -> None",
                &config_init, kInitDoc)
            .def_classmethod("get_name", "(cls) -> str", [](py::object) { return py::str(kMethodName); },
                             "The quantization method name.\n\nReturns:\n    str: \"hqq_velka_torchaoint4\".")
            .def_classmethod("get_supported_act_dtypes", "(cls) -> List[torch.dtype]",
                             [](py::object) {
                                 // A new list is built on every call.
                                 py::list out;
                                 out.append(dtype("bfloat16"));
                                 out.append(dtype("float16"));
                                 return out;
                             },
                             "Activation dtypes the method accepts.\n\nReturns:\n    List[torch.dtype]: A new list "
                             "[torch.bfloat16, torch.float16].")
            .def_classmethod("get_min_capability", "(cls) -> int", [](py::object) { return py::int_(80); },
                             "Lowest GPU compute capability supported (major * 10 + minor).\n\nReturns:\n    int: 80.")
            .def_classmethod("get_config_filenames", "(cls) -> List[str]",
                             [](py::object) { return vk::str_list({"quantize_config.json", "config.json"}); },
                             "Checkpoint files that may hold the settings.\n\nReturns:\n    List[str]: A new list "
                             "[\"quantize_config.json\", \"config.json\"].")
            .def_classmethod("from_config", "(cls, config: dict) -> HqqVelkaConfig", &from_config,
                             "Build a configuration from a checkpoint's quantization settings.\n\n"
                             "Parameters:\n"
                             "    config (dict): Holds \"quant_config\" -> \"weight_quant_params\" (\"nbits\", "
                             "\"group_size\", \"axis\"; HqqSettingsError, a KeyError and a ValueError, when a section is absent; "
                             "vLLM's ValueError for an absent entry) and optionally "
                             "\"skip_modules\" (a list, or None as when absent).\n\n"
                             "Returns:\n"
                             "    HqqVelkaConfig: A new configuration of the class it is called on.")
            .def("is_layer_skipped", "(self, prefix: str) -> bool", &is_layer_skipped,
                 "Whether a layer stays unquantized.\n\n"
                 "Parameters:\n"
                 "    prefix (str): The layer's dotted name.\n\n"
                 "Returns:\n"
                 "    bool: True when the dot-separated names of a non-empty `skip_modules` entry occur as "
                 "consecutive names of `prefix`.")
            .def("get_quant_method", "(self, layer: torch.nn.Module, prefix: str) -> Optional[QuantizeMethodBase]",
                 &get_quant_method,
                 "The linear method of one layer.\n\n"
                 "Parameters:\n"
                 "    layer (torch.nn.Module): The layer vLLM is building.\n"
                 "    prefix (str): Its dotted name.\n\n"
                 "Returns:\n"
                 "    Optional[QuantizeMethodBase]: A new HqqVelkaMethod for a linear layer, a new "
                 "UnquantizedLinearMethod for a skipped one, None for any other layer.");
        cls.finish();
        // register_quantization_config(name) returns a decorator. The class it returns replaces
        // the module's binding, so the module names exactly what vLLM registered.
        m.attr("HqqVelkaConfig") = m.attr("register_quantization_config")(kMethodName)(m.attr("HqqVelkaConfig"));
    }

    {
        vk::ClassBuilder cls(m, "HQQEmptyParameter", m.attr("BasevLLMParameter"),
                             "Parameter that absorbs an HQQ metadata entry (\"nbits\", \"group_size\", ...) and keeps "
                             "nothing.");
        const char *doc = "Accept a checkpoint tensor and keep nothing.\n\nParameters:\n    loaded_weight "
                          "(torch.Tensor): The tensor, ignored.\n\nReturns:\n    None.";
        // All five load paths ignore their tensor, so a metadata entry is absorbed whichever split
        // its layer uses; replicated_loader reaches the last one.
        cls.def("load_merged_column_weight", "(self, loaded_weight, **kwargs) -> None", &ignore_load, doc)
            .def("load_row_parallel_weight", "(self, loaded_weight) -> None", &ignore_load_plain, doc)
            .def("load_qkv_weight", "(self, loaded_weight, **kwargs) -> None", &ignore_load, doc)
            .def("load_column_parallel_weight", "(self, loaded_weight) -> None", &ignore_load_plain, doc)
            .def("load_replicated_weight", "(self, loaded_weight) -> None", &ignore_load_plain, doc);
        cls.finish();
    }

    {
        vk::ClassBuilder cls(m, "HQQweightParameter", m.attr("PackedvLLMParameter"),
                             "Packed 4-bit codes: HQQ bytes are unpacked and repacked in GPTQ row packing (int32 "
                             "(K / 8, N), eight input rows per element, the lowest row in the lowest bits) while "
                             "loading, so vLLM can cut them per tensor-parallel rank.");
        const char *merged_doc =
            "Load one sub-projection of a fused layer.\n\nParameters:\n    loaded_weight (torch.Tensor): HQQ packed "
            "codes, uint8.\n    **kwargs: vLLM's shard keywords, passed on.\n\nReturns:\n    None.";
        const char *plain_doc =
            "Load the codes of a layer.\n\nParameters:\n    loaded_weight (torch.Tensor): HQQ packed codes, uint8, "
            "of the whole layer.\n\nReturns:\n    None.";
        cls.def("unpack_4bit_u8", "(self, w_q: torch.Tensor) -> torch.Tensor", &unpack_4bit_u8,
                "Unpack HQQ bytes: high nibbles become the first rows, low nibbles the rows after them.\n\n"
                "Parameters:\n"
                "    w_q (torch.Tensor): uint8 (S, C).\n\n"
                "Returns:\n"
                "    torch.Tensor: uint8 (2 * S, C) codes 0 to 15, on `w_q`'s device.")
            .def("__init__", "(self, packed_factor: int, packed_dim: int, weight_bits: int, **kwargs) -> None",
                 &weight_param_init,
                 "Build the parameter.\n\n"
                 "Parameters:\n"
                 "    packed_factor (int): Codes per 32-bit element (8).\n"
                 "    packed_dim (int): The packed dimension (0).\n"
                 "    weight_bits (int): Bits per code (4).\n"
                 "    **kwargs: `data`, `input_dim`, `output_dim` and `weight_loader` of the base.\n\n"
                 "Returns:\n"
                 "    None.")
            .def("load_merged_column_weight", "(self, loaded_weight, **kwargs) -> None", &weight_load_merged,
                 merged_doc)
            .def("load_row_parallel_weight", "(self, loaded_weight) -> None", &weight_load_row, plain_doc)
            .def("load_qkv_weight", "(self, loaded_weight, **kwargs) -> None", &weight_load_qkv, merged_doc)
            .def("load_column_parallel_weight", "(self, loaded_weight) -> None", &weight_load_column, plain_doc)
            .def("load_replicated_weight", "(self, loaded_weight) -> None", &weight_load_replicated, plain_doc);
        cls.finish();
    }

    {
        vk::ClassBuilder cls(m, "HQQZeroScaleParameter", m.attr("GroupQuantScaleParameter"),
                             "Zero points or scales, (output rows, input groups), reshaped from HQQ's layout while "
                             "loading. A checkpoint tensor whose count is not the layer's rows x input features / "
                             "group size (a checkpoint quantized with another group size) is refused, naming the "
                             "layer.");
        const char *merged_doc =
            "Load one sub-projection of a fused layer.\n\nParameters:\n    loaded_weight (torch.Tensor): Its values "
            "in (output row, input group) order.\n    **kwargs: vLLM's shard keywords, passed on.\n\nReturns:\n"
            "    None.";
        const char *plain_doc =
            "Load the values of a layer.\n\nParameters:\n    loaded_weight (torch.Tensor): Its values in (output "
            "row, input group) order.\n\nReturns:\n    None.";
        cls.def("load_merged_column_weight", "(self, loaded_weight, **kwargs) -> None", &zero_scale_load_merged,
                merged_doc)
            .def("load_row_parallel_weight", "(self, loaded_weight) -> None", &zero_scale_load_row, plain_doc)
            .def("load_qkv_weight", "(self, loaded_weight, **kwargs) -> None", &zero_scale_load_qkv, merged_doc)
            .def("load_column_parallel_weight", "(self, loaded_weight) -> None", &zero_scale_load_column, plain_doc)
            .def("load_replicated_weight", "(self, loaded_weight) -> None", &zero_scale_load_replicated, plain_doc);
        cls.finish();
    }

    {
        vk::ClassBuilder cls(m, "HqqVelkaMethod", m.attr("LinearMethodBase"), kMethodDoc);
        // The same sixteen metadata names create_weights registers as empty parameters, given to
        // the method class as the tuple ignore_parameters.
        py::tuple ignored(kIgnoredParameters.size());
        for (size_t i = 0; i < kIgnoredParameters.size(); ++i) ignored[i] = py::str(kIgnoredParameters[i]);
        cls.attr("ignore_parameters", ignored)
            .def("__init__", "(self, quant_config: HqqVelkaConfig) -> None", &method_init,
                 "Build the method of one layer.\n\nParameters:\n    quant_config (HqqVelkaConfig): The model's "
                 "configuration.\n\nReturns:\n    None.")
            .def("create_weights",
                 "(self, layer: torch.nn.Module, input_size_per_partition: int, output_partition_sizes: List[int], "
                 "input_size: int, output_size: int, params_dtype: torch.dtype, **extra_weight_attrs) -> None",
                 &create_weights,
                 "Register the HQQ parameters on a layer and record its partition sizes.\n\n"
                 "Parameters:\n"
                 "    layer (torch.nn.Module): The vLLM linear layer.\n"
                 "    input_size_per_partition (int): Input features on this rank (K); a multiple of 8 and of the "
                 "group size.\n"
                 "    output_partition_sizes (List[int]): Output features per fused sub-projection on this rank.\n"
                 "    input_size (int): Unsplit input features (not used).\n"
                 "    output_size (int): Unsplit output features (not used).\n"
                 "    params_dtype (torch.dtype): dtype of zero points and scales.\n"
                 "    **extra_weight_attrs: \"weight_loader\" is given to every parameter (default: error_loader).\n\n"
                 "Returns:\n"
                 "    None.")
            .def("_transform_hqq_to_torch_kernel_params",
                 "(self, w_q_original_hqq_int_wt_form: torch.Tensor, hqq_scales: torch.Tensor, "
                 "hqq_zeros: torch.Tensor, target_compute_dtype: torch.dtype, target_device: torch.device) "
                 "-> Tuple[torch.Tensor, torch.Tensor, torch.Tensor]",
                 &transform,
                 "Convert HQQ codes, scales and zero points to the int4 kernel's convention.\n\n"
                 "The kernel computes (q - 8) * scale + zero; with the HQQ codes q unchanged, its zero point is "
                 "(8 - z) * s, computed in float32 and rounded once.\n\n"
                 "Parameters:\n"
                 "    w_q_original_hqq_int_wt_form (torch.Tensor): Codes 0 to 15, (out, in), in even.\n"
                 "    hqq_scales (torch.Tensor): (out, in // group_size).\n"
                 "    hqq_zeros (torch.Tensor): (out, in // group_size).\n"
                 "    target_compute_dtype (torch.dtype): dtype of the returned scales and zero points.\n"
                 "    target_device (torch.device): Device of the results.\n\n"
                 "Returns:\n"
                 "    Tuple[torch.Tensor, torch.Tensor, torch.Tensor]: uint8 (out, in / 2) bytes (even input in "
                 "the high nibble), the kernel scales and the kernel zero points.")
            .def("process_weights_after_loading", "(self, layer: torch.nn.Module) -> None",
                 &process_weights_after_loading,
                 "Convert a loaded layer for torch's int4 kernel.\n\n"
                 "Sets `kernel_weight_for_apply` and `scales_and_zeros_for_kernel` (bfloat16 (groups, N, 2)) on "
                 "the layer; the loaded parameters stay as they are.\n\n"
                 "Parameters:\n"
                 "    layer (torch.nn.Module): The layer whose HQQ parameters were loaded.\n\n"
                 "Returns:\n"
                 "    None.")
            .def("apply",
                 "(self, layer: torch.nn.Module, x: torch.Tensor, bias: Optional[torch.Tensor] = None) "
                 "-> torch.Tensor",
                 &apply,
                 "Run the layer on torch's int4 kernel.\n\n"
                 "Parameters:\n"
                 "    layer (torch.nn.Module): The converted layer.\n"
                 "    x (torch.Tensor): Activations of any rank, last dimension K; computed in bfloat16 unless "
                 "bfloat16 or float16.\n"
                 "    bias (Optional[torch.Tensor]): N values added after the matrix product.\n\n"
                 "Returns:\n"
                 "    torch.Tensor: `x.shape[:-1] + (N,)` in `x`'s dtype, on the weight's device.");
        cls.finish();
    }
}
