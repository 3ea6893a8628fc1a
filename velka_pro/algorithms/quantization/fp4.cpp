// Fp4Quantizer: the quantizer "fp4"; replaces the targeted linear layers of a model by FP4 (e2m1) layers of
// fp_quant, which quantize weights and activations after a Hadamard transform.
//
// `_validate_smash` (which `_apply` runs first) refuses settings the chosen format cannot take, layers whose input
// width the Hadamard group does not divide and, without CUDA, kernels compiled for a GPU and bfloat16 layers, before
// the model changes; each FP4 layer is built completely before it replaces its linear layer, and an error part-way
// through puts every replaced layer back (the model undo of the call, or of the smash around it), so a failed call
// leaves the model as it was.
// fp_quant is imported only by `import_algorithm_packages`; the operations read the names the module binds at
// import from the module when they run.
#include "velka_algorithm.hpp"

namespace {

constexpr const char *kModule = "velka_pro.algorithms.quantization.fp4";

VK_MODULE_GLOBALS(kModule)

constexpr const char *kForwardDtypeHelp = "The float4 dtype to use for weight quantization.";
constexpr const char *kHadamardHelp = "The size for computing the hadamard transform.";

// Group sizes of the Hadamard transform each format takes (the scale groups are 32 values for mxfp4, 16 for
// nvfp4, and the transform must cover whole groups).
const std::vector<long long> kMxfp4Groups = {32, 64, 128};
const std::vector<long long> kNvfp4Groups = {16, 32, 64, 128};

// ---------------------------------------------------------------------------------------------------------------
// The layer builder

bool any_on_meta(const py::object &tensors) {
    for (py::handle tensor : tensors) {
        if (py::str(tensor.attr("device").attr("type")).equal(py::str("meta"))) return true;
    }
    return false;
}

// fp_quant's pseudo-quantized forward without master weights adds the bias both inside its matrix product and
// once more afterwards; the hook takes the second copy back out (detached, so the bias keeps its one gradient).
bool adds_bias_twice(const py::object &layer_class, const py::object &config) {
    py::object owner = vk::getattr_or_null(layer_class, "__module__");
    if (!owner || !py::isinstance<py::str>(owner)) return false;
    const std::string name = py::cast<std::string>(owner);
    if (name.rfind("fp_quant.", 0) != 0) return false;
    py::object master = vk::getattr_or_null(config, "store_master_weights");
    return vk::truthy(config.attr("pseudoquantization")) && !(master && vk::truthy(master));
}

py::object remove_repeated_bias(py::object layer, py::object, py::object output) {
    py::object bias = layer.attr("bias");
    if (bias.is_none()) return py::none();
    return output.attr("sub")(bias.attr("detach")());
}

void quantize_linear_layer_fp4(py::object parent, py::object child_name, py::object fp_quant_linear_class,
                               py::object fp_quant_linear_config) {
    py::object child = py::getattr(parent, child_name);
    py::object param_value = child.attr("weight");
    py::object param_device = child.attr("weight").attr("device");

    py::object layer;
    vk::with_context(bound("init_empty_weights")(), [&](py::object) {
        py::object in_features = child.attr("in_features");
        py::object out_features = child.attr("out_features");
        layer = fp_quant_linear_class(in_features, out_features, py::arg("config") = fp_quant_linear_config,
                                      py::arg("bias") = py::bool_(!child.attr("bias").is_none()));
        layer.attr("requires_grad_")(false);
        return py::object(py::none());
    });

    if (any_on_meta(layer.attr("parameters")()) || any_on_meta(layer.attr("buffers")()))
        layer = layer.attr("to_empty")(py::arg("device") = param_device);
    else
        layer = layer.attr("to")(param_device);

    const py::object &parameter = VK_IMPORT("torch.nn", "Parameter");
    layer.attr("weight") = parameter(param_value.attr("to")(param_device));
    py::object bias = child.attr("bias");
    if (!bias.is_none()) layer.attr("bias") = parameter(bias.attr("to")(param_device));
    layer.attr("pre_forward")();
    layer.attr("weight") = py::none();
    if (!layer.attr("bias").is_none() && adds_bias_twice(fp_quant_linear_class, fp_quant_linear_config))
        layer.attr("register_forward_hook")(bound("_remove_repeated_bias"));

    // The layer enters the model only once it is complete: an error above leaves the linear layer in place.
    py::setattr(parent, child_name, layer);
}

// ---------------------------------------------------------------------------------------------------------------
// The quantizer

py::object get_hyperparameters(py::object) {
    py::list out;
    out.append(bound("CategoricalHyperparameter")("forward_dtype", py::arg("choices") = vk::str_list({"mxfp4", "nvfp4"}),
                                                  py::arg("default_value") = "mxfp4",
                                                  py::arg("meta") = vk::meta(kForwardDtypeHelp)));
    py::list sequence;
    sequence.append(32);
    sequence.append(16);
    out.append(bound("OrdinalHyperparameter")("hadamard_group_size", py::arg("sequence") = sequence,
                                              py::arg("default_value") = 32,
                                              py::arg("meta") = vk::meta(kHadamardHelp)));
    py::object target_modules = bound("TargetModules");
    py::str link(target_modules.attr("documentation_name_with_link"));
    std::string help =
        "Precise choices of which modules to quantize, e.g. {include: ['transformer.*']} to quantize only the "
        "transformer in a diffusion pipeline. See the " +
        py::cast<std::string>(link) + " documentation for more details.";
    out.append(target_modules("target_modules", py::arg("default_value") = py::none(),
                              py::arg("meta") = vk::meta(help.c_str())));
    return std::move(out);
}

bool cuda_available();
std::string uninterpreted_kernels();

py::object model_check(py::object, py::object model) {
    // Kernels compiled for a GPU on a machine without CUDA: no model can be quantized.
    const std::string refusal = uninterpreted_kernels();
    if (!refusal.empty()) {
        bound("velka_logger").attr("warning")(refusal);
        return py::bool_(false);
    }
    if (py::isinstance(model, VK_IMPORT("torch.nn", "Module"))) return py::bool_(true);
    py::object result = bound("is_unet_pipeline")(model);
    if (vk::truthy(result)) return result;
    return bound("is_transformer_pipeline")(model);
}

// Why `model_check` refuses a model, for the framework's refusal; None when there is nothing to add.
py::object model_check_reason(py::object, py::object) {
    const std::string refusal = uninterpreted_kernels();
    return refusal.empty() ? py::object(py::none()) : py::object(py::str(refusal));
}

py::object default_targets(py::object, py::object model, py::object) {
    py::list include;
    if (vk::truthy(bound("is_unet_pipeline")(model)))
        include = vk::str_list({"unet.*"});
    else if (vk::truthy(bound("is_transformer_pipeline")(model)))
        include = vk::str_list({"transformer.*"});
    else
        include = vk::str_list({"*"});
    py::dict out;
    out["include"] = include;
    out["exclude"] = vk::str_list({"*embed*", "*norm*", "*.proj_out", "*lm_head"});
    return std::move(out);
}

bool cuda_available() { return vk::truthy(VK_IMPORT("torch", "cuda").attr("is_available")()); }

// The loaded modules of fp_quant, and with `language` Triton's standard library of kernel functions.
std::vector<py::object> kernel_modules(bool language) {
    std::vector<py::object> out;
    for (const py::object &pair : vk::items(VK_IMPORT("builtins", "list")(VK_IMPORT("sys", "modules").attr("items")()))) {
        auto [name, module] = vk::unpack<2>(pair);
        if (module.is_none() || !py::isinstance<py::str>(name)) continue;
        const std::string text = py::cast<std::string>(name);
        if (text == "fp_quant" || text.rfind("fp_quant.", 0) == 0 || (language && text == "triton.language.standard"))
            out.push_back(module);
    }
    return out;
}

// Without CUDA, fp_quant's Triton kernels run only under Triton's interpreter, which must be on when Triton's
// language and the kernels are defined (when each is first imported); and each autotuner can only run its first
// configuration (timing the others needs a GPU driver). Switches the interpreter on while Triton is not imported yet
// (unless TRITON_INTERPRET is set already), imports fp_quant and leaves each of its autotuners its first
// configuration.
void prepare_cpu_kernels() {
    if (cuda_available()) return;
    if (!vk::contains(VK_IMPORT("sys", "modules"), py::str("triton")))
        VK_IMPORT("os", "environ").attr("setdefault")("TRITON_INTERPRET", "1");
    py::module_::import("fp_quant");
    const py::object &autotuner = VK_IMPORT("triton.runtime.autotuner", "Autotuner");
    for (const py::object &module : kernel_modules(false)) {
        py::object namespace_ = vk::getattr_or(module, "__dict__", py::none());
        if (!PyDict_Check(namespace_.ptr())) continue;
        for (const py::object &value : vk::items(VK_IMPORT("builtins", "list")(namespace_.attr("values")()))) {
            if (!py::isinstance(value, autotuner)) continue;
            py::object configs = value.attr("configs");
            if (vk::length(configs) > 1) configs.attr("__delitem__")(VK_IMPORT("builtins", "slice")(1, py::none()));
        }
    }
}

// The kernel functions of fp_quant and of Triton's standard library that were defined for a GPU (not interpreted),
// by qualified name: none may run without CUDA.
std::vector<std::string> gpu_only_kernels() {
    std::vector<std::string> out;
    const py::object &autotuner = VK_IMPORT("triton.runtime.autotuner", "Autotuner");
    const py::object &jit = VK_IMPORT("triton.runtime.jit", "JITFunction");
    const py::object &interpreted = VK_IMPORT("triton.runtime.interpreter", "InterpretedFunction");
    for (const py::object &module : kernel_modules(true)) {
        py::object namespace_ = vk::getattr_or(module, "__dict__", py::none());
        if (!PyDict_Check(namespace_.ptr())) continue;
        for (const py::object &pair : vk::items(VK_IMPORT("builtins", "list")(namespace_.attr("items")()))) {
            auto [name, value] = vk::unpack<2>(pair);
            py::object fn = py::isinstance(value, autotuner) ? py::object(value.attr("fn")) : value;
            if (py::isinstance(fn, jit) && !py::isinstance(fn, interpreted))
                out.push_back(py::cast<std::string>(py::str(module.attr("__name__"))) + "." +
                              py::cast<std::string>(py::str(name)));
        }
    }
    return out;
}

// Why the FP4 kernels cannot run here ("" when they can): without CUDA, every kernel function must be interpreted.
std::string uninterpreted_kernels() {
    if (cuda_available()) return "";
    std::vector<std::string> kernels = gpu_only_kernels();
    if (kernels.empty()) return "";
    return "The FP4 kernels cannot run on this machine: it has no CUDA, and Triton was imported before its "
           "interpreter was switched on, so " + kernels.front() + " is compiled for a GPU. Start Python with the "
           "environment variable TRITON_INTERPRET=1 (Triton reads it when it is first imported, and torch imports it "
           "early).";
}

py::object import_packages(py::object) {
    prepare_cpu_kernels();
    py::module_ fp_quant = py::module_::import("fp_quant");
    py::object config = fp_quant.attr("FPQuantConfig");
    py::object dtype = fp_quant.attr("FPQuantDtype");
    py::object linear = fp_quant.attr("FPQuantLinear");
    py::object replace = fp_quant.attr("replace_with_fp_quant_linear");

    py::object cuda = VK_IMPORT("torch", "cuda");
    bool pseudoquant = true;
    if (vk::truthy(cuda.attr("is_available")())) {
        py::object device = cuda.attr("current_device")();
        py::object compute_cap = cuda.attr("get_device_capability")(device)[py::int_(0)];
        pseudoquant = !(compute_cap >= py::int_(12));
    }

    py::dict out;
    out["FPQuantLinear"] = linear;
    out["FPQuantConfig"] = config;
    out["FPQuantDtype"] = dtype;
    out["pseudoquant"] = py::bool_(pseudoquant);
    out["replace_with_fp_quant_linear"] = replace;
    return std::move(out);
}

// The FP4 format named by the setting: the member of fp_quant's dtype enumeration and the group sizes it takes.
py::object forward_dtype_member(const py::object &dtype_enum, const py::object &value,
                                const std::vector<long long> *&groups) {
    if (py::isinstance<py::str>(value)) {
        const std::string name = py::cast<std::string>(value);  // the text itself: no `__eq__` of a subclass
        if (name == "mxfp4") {
            groups = &kMxfp4Groups;
            return dtype_enum.attr("MXFP4");
        }
        if (name == "nvfp4") {
            groups = &kNvfp4Groups;
            return dtype_enum.attr("NVFP4");
        }
    }
    throw py::value_error("Unsupported forward_dtype: " + py::cast<std::string>(py::str(value)));
}

// The Hadamard group size as an int, refused unless the format takes it.
py::int_ checked_group_size(const py::object &value, const py::object &forward_dtype,
                            const std::vector<long long> &groups) {
    // An integral float is taken too: the configuration space accepts 16.0 for 16.
    long long size = 0;
    if (py::isinstance<py::float_>(value)) {
        const double number = py::cast<double>(value);
        if (std::isfinite(number) && number == std::floor(number) && std::fabs(number) < 1e15)
            size = static_cast<long long>(number);
    } else {
        size = vk::arg_index(value, "hadamard_group_size");
    }
    std::string allowed;
    for (long long g : groups) {
        if (g == size) return py::int_(size);
        allowed += (allowed.empty() ? "" : ", ") + std::to_string(g);
    }
    throw py::value_error("The parameter `hadamard_group_size` must be one of " + allowed + " for " +
                          py::cast<std::string>(py::str(forward_dtype)) + ", not " +
                          py::cast<std::string>(py::repr(value)) + ".");
}

// Whether `divisor` divides `value` (Python's `value % divisor == 0`).
bool divides(py::handle divisor, py::handle value) {
    return !vk::truthy(VK_IMPORT("operator", "mod")(value, divisor));
}

// The object at a dotted path below `root`, split as `dense_exchange` splits it.
py::object resolve(const py::object &root, const py::str &path) {
    py::object out = root;
    for (const py::object &name : vk::items(path.attr("split")("."))) out = py::getattr(out, name);
    return out;
}

// The FP4 settings of a configuration view, checked: the layer configuration, the group size and the targets.
struct Settings {
    py::object imported, layer_config, targets;
    py::int_ group_size;
};

Settings read_settings(const py::object &self, const py::object &model, const py::object &smash_config) {
    Settings out;
    out.imported = self.attr("import_algorithm_packages")();
    py::object forward_dtype_str = smash_config["forward_dtype"];
    py::object dtype_enum = out.imported[py::str("FPQuantDtype")];
    const std::vector<long long> *groups = nullptr;
    py::object forward_dtype = forward_dtype_member(dtype_enum, forward_dtype_str, groups);

    py::object config_class = out.imported[py::str("FPQuantConfig")];
    py::object pseudoquant = out.imported[py::str("pseudoquant")];
    out.group_size = checked_group_size(smash_config["hadamard_group_size"], forward_dtype_str, *groups);
    py::object backward_dtype = dtype_enum.attr("BF16");
    out.layer_config =
        config_class(py::arg("pseudoquantization") = pseudoquant, py::arg("forward_dtype") = forward_dtype,
                     py::arg("forward_method") = "abs_max", py::arg("hadamard_group_size") = out.group_size,
                     py::arg("backward_dtype") = backward_dtype);
    out.targets = smash_config["target_modules"];
    if (out.targets.is_none()) out.targets = self.attr("get_model_dependent_hyperparameter_defaults")(model, smash_config);
    return out;
}

// Everything `_apply` would refuse, checked without changing anything: the format and its Hadamard group, on a
// machine without CUDA kernels that run there, and every targeted linear layer: its input width, and without CUDA a
// dtype Triton's interpreter computes.
void validate(py::object self, py::object model, py::object smash_config) {
    Settings settings = read_settings(self, model, smash_config);
    const bool cpu = !cuda_available();
    const std::string refusal = uninterpreted_kernels();
    if (!refusal.empty()) throw py::value_error(refusal);

    const py::object &linear = VK_IMPORT("torch.nn", "Linear");
    const py::object &bfloat16 = VK_IMPORT("torch", "bfloat16");
    for (const py::object &entry : vk::items(bound("targeted_nn_roots")(model, settings.targets))) {
        auto [attr_name, root, subpaths] = vk::unpack<3>(entry);
        const std::string prefix = attr_name.is_none() ? "" : py::cast<std::string>(py::str(attr_name)) + ".";
        for (py::handle item : vk::arg_list(subpaths, "subpaths")) {
            py::str path = vk::arg_str(item, "subpaths");
            py::object layer = resolve(root, path);
            if (!py::isinstance(layer, linear)) continue;
            const std::string where = prefix + py::cast<std::string>(path);
            py::object in_features = layer.attr("in_features");
            if (!divides(settings.group_size, in_features))
                throw py::value_error("Cannot quantize `" + where + "` to FP4: its " +
                                      py::cast<std::string>(py::str(in_features)) +
                                      " input features are not a multiple of the Hadamard group size " +
                                      py::cast<std::string>(py::str(settings.group_size)) + ".");
            if (cpu && py::object(layer.attr("weight").attr("dtype")).is(bfloat16))
                throw py::value_error("Cannot quantize `" + where +
                                      "` to FP4 on this machine: it holds bfloat16 weights, and Triton's interpreter, "
                                      "which runs the FP4 kernels without CUDA, computes bfloat16 wrongly. Convert the "
                                      "model to float32 (or float16) first.");
        }
    }
}

py::object apply(py::object self, py::object model, py::object smash_config) {
    // Every targeted layer is checked before the first one is replaced.
    self.attr("_validate_smash")(model, smash_config);
    Settings settings = read_settings(self, model, smash_config);
    py::object imported = settings.imported, layer_config = settings.layer_config;
    py::cpp_function body([imported, layer_config](py::object attr_name, py::object root,
                                                   py::object subpaths_arg) -> py::object {
        if (!attr_name.is_none() && !py::isinstance<py::str>(attr_name))
            vk::raise_type("attr_name", "str | None", attr_name);
        py::list subpaths = vk::arg_list(subpaths_arg, "subpaths");
        for (py::handle item : subpaths) {
            py::dict kwargs;
            kwargs["fp_quant_linear_class"] = imported[py::str("FPQuantLinear")];
            kwargs["fp_quant_linear_config"] = layer_config;
            bound("dense_exchange")(root, py::arg("quantize_linear_layer_fn") = bound("quantize_linear_layer_fp4"),
                                    py::arg("path") = item, py::arg("kwargs") = kwargs);
        }
        return root;
    });
    py::object quantize_nn_module = vk::make_function(
        kModule, "Fp4Quantizer._apply.<locals>.quantize_nn_module",
        "(attr_name: str | None, module: torch.nn.Module, subpaths: list[str]) -> Any", body,
        "Replace the targeted linear layers below one root module by FP4 layers.\n\n"
        "Parameters:\n"
        "    attr_name (str | None): The model's attribute that holds `module` (None: the model itself).\n"
        "    module (torch.nn.Module): The root module.\n"
        "    subpaths (list[str]): Dotted paths, relative to `module`, of the targeted modules.\n\n"
        "Returns:\n"
        "    Any: `module` itself, changed in place.");

    // Unless the whole call succeeds, the model gets its linear layers back (inside a smash too: this undo restores
    // to its own start and shares the smash's spill file).
    vk::Transaction undo;
    vk::keep_model_state(undo, {model});
    // The linear layers about to be replaced wait in the undo's spill file, not in memory, so each one's weight goes
    // as soon as its FP4 layer replaces it.
    {
        std::vector<py::object> replaced;  // let go before the swap, so nothing here holds a replaced layer
        const py::object &linear = VK_IMPORT("torch.nn", "Linear");
        for (const py::object &entry : vk::items(bound("targeted_nn_roots")(model, settings.targets))) {
            auto [attr_name, root, subpaths] = vk::unpack<3>(entry);
            for (py::handle item : vk::arg_list(subpaths, "subpaths")) {
                py::object layer = resolve(root, vk::arg_str(item, "subpaths"));
                if (py::isinstance(layer, linear)) replaced.push_back(layer);
            }
        }
        vk::spill(replaced);
    }
    model = bound("map_targeted_nn_roots")(quantize_nn_module, model, settings.targets);
    undo.commit();
    bound("safe_memory_cleanup")();
    return model;
}

constexpr const char *kClassDoc =
    "Quantize the linear layers of a model to FP4 (e2m1) with fp_quant.\n\n"
    "Weights and activations of the targeted `torch.nn.Linear` layers are quantized after a Hadamard transform "
    "that tempers outliers. Native FP4 kernels need a GPU of compute capability 12 or more; everywhere else the "
    "layers run in pseudo-quantization (quantize, then compute in the original dtype).";

constexpr const char *kLayerDoc =
    "Replace one linear layer of `parent` by an FP4 layer.\n\n"
    "The FP4 layer is built without allocating weights, materialised on the linear layer's device, takes over "
    "its weight (without a copy) and bias, prepares its quantized weight with `pre_forward()` and drops the "
    "full-precision weight; only then does it replace the linear layer, so an error leaves `parent` unchanged.\n\n"
    "Parameters:\n"
    "    parent (torch.nn.Module): The module holding the linear layer.\n"
    "    child_name (str): The attribute under which `parent` holds it.\n"
    "    fp_quant_linear_class (type): The FP4 layer class (fp_quant's `FPQuantLinear`).\n"
    "    fp_quant_linear_config (FPQuantConfig): The FP4 layer configuration.\n\n"
    "Returns:\n"
    "    None.";

}  // namespace

PYBIND11_MODULE(fp4, m) {
    vk::bind_names(m, "typing", {"Any", "Dict"});
    m.attr("torch") = py::module_::import("torch");
    vk::bind_names(m, "accelerate", {"init_empty_weights"});
    vk::bind_names(m, "ConfigSpace", {"CategoricalHyperparameter", "OrdinalHyperparameter"});
    vk::bind_names(m, "velka.algorithms.quantization", {"VelkaQuantizer"});
    vk::bind_names(m, "velka.config.smash_config", {"SmashConfig", "SmashConfigPrefixWrapper"});
    vk::bind_names(m, "velka.config.target_modules",
                   {"TARGET_MODULES_TYPE", "TargetModules", "map_targeted_nn_roots", "targeted_nn_roots"});
    vk::bind_names(m, "velka.engine.model_checks", {"is_transformer_pipeline", "is_unet_pipeline"});
    vk::bind_names(m, "velka.engine.save", {"SAVE_FUNCTIONS"});
    vk::bind_names(m, "velka.engine.utils", {"safe_memory_cleanup"});
    vk::bind_names(m, "velka.logging.logger", {"velka_logger"});
    vk::bind_names(m, "velka_pro.algorithms.quantization.utils.dense_exchange", {"dense_exchange"});

    vk::def_function(m, "quantize_linear_layer_fp4",
                     "(parent, child_name, fp_quant_linear_class, fp_quant_linear_config) -> None",
                     &quantize_linear_layer_fp4, kLayerDoc);
    vk::def_function(m, "_remove_repeated_bias", "(module, args, output)", &remove_repeated_bias,
                     "Forward hook of an FP4 layer: subtract the bias that fp_quant's pseudo-quantized forward adds a "
                     "second time.\n\n"
                     "Parameters:\n"
                     "    module (torch.nn.Module): The FP4 layer.\n"
                     "    args (tuple): The forward's positional arguments.\n"
                     "    output (torch.Tensor): The forward's result.\n\n"
                     "Returns:\n"
                     "    torch.Tensor | None: The corrected output (None: unchanged).");

    py::dict compatible;
    compatible["factorizer"] = vk::str_list({"qkv_diffusers"});
    compatible["cacher"] = vk::str_list(
        {"legacy_block_memo", "periodic", "adaptive", "fora", "auto", "deepcache", "taylor", "taylor_auto"});
    compatible["distributer"] = vk::str_list({"ring_attn"});
    compatible["resampler"] = vk::str_list({"bottleneck", "ascendo"});
    py::dict references;
    references["Github"] = "https://github.com/IST-DASLab/FP-Quant";
    py::dict annotations = vk::algorithm_types();

    vk::ClassBuilder cls = vk::algorithm_class(m, "Fp4Quantizer", "VelkaQuantizer", kClassDoc, annotations, "fp4",
                                               references, {"cuda", "accelerate"}, compatible);
    cls.env("Dict", m.attr("Dict"))
        .attr("save_fn", m.attr("SAVE_FUNCTIONS").attr("save_before_apply"))
        .def("get_hyperparameters", "(self) -> list", &get_hyperparameters,
             "Declare the quantizer's hyperparameters.\n\n"
             "Returns:\n"
             "    list: New declarations of `forward_dtype`, `hadamard_group_size` and `target_modules`, unprefixed.")
        .def("model_check_fn", "(self, model: Any) -> bool", &model_check,
             "Check whether the quantizer can treat a model.\n\n"
             "Parameters:\n"
             "    model (Any): The model to check.\n\n"
             "Returns:\n"
             "    bool: True for a torch module, or a diffusion pipeline with a UNet or transformer backbone; False for "
             "any model on a machine without CUDA whose Triton kernels were compiled for a GPU (see `_validate_smash`).")
        .def("_model_check_reason", "(self, model: Any) -> str | None", &model_check_reason,
             "Why `model_check_fn` refuses a model, for the framework's refusal.\n\n"
             "Parameters:\n"
             "    model (Any): The model refused.\n\n"
             "Returns:\n"
             "    str | None: On a machine without CUDA whose Triton kernels were compiled for a GPU, what to set "
             "(TRITON_INTERPRET=1 before Python starts); otherwise None.")
        .def("get_model_dependent_hyperparameter_defaults",
             "(self, model: Any, smash_config: SmashConfig | SmashConfigPrefixWrapper) -> TARGET_MODULES_TYPE",
             &default_targets,
             "The default target modules for a model.\n\n"
             "Parameters:\n"
             "    model (Any): The model to treat.\n"
             "    smash_config (SmashConfig | SmashConfigPrefixWrapper): Accepted and not read.\n\n"
             "Returns:\n"
             "    TARGET_MODULES_TYPE: The pipeline's UNet or transformer (a plain module: everything), without "
             "embeddings, normalisations, `proj_out` and the language-model head.")
        .def("import_algorithm_packages", "(self) -> Dict[str, Any]", &import_packages,
             "Import fp_quant and decide whether the layers run in pseudo-quantization.\n\n"
             "Without CUDA, Triton's interpreter is switched on while Triton is not imported yet (the environment "
             "variable TRITON_INTERPRET is set to 1 unless set already) and each of fp_quant's autotuners keeps its "
             "first configuration only (timing the others needs a GPU).\n\n"
             "Returns:\n"
             "    Dict[str, Any]: \"FPQuantLinear\", \"FPQuantConfig\", \"FPQuantDtype\", \"pseudoquant\" (True unless "
             "the current CUDA device has compute capability 12 or more) and \"replace_with_fp_quant_linear\".")
        .def("_validate_smash", "(self, model: Any, smash_config: SmashConfigPrefixWrapper) -> None", &validate,
             "Refuse, without changing anything, what `_apply` would refuse.\n\n"
             "Imports fp_quant as `import_algorithm_packages` does, then checks the format and its Hadamard group "
             "size, the input width of every targeted linear layer and, without CUDA, that Triton's and fp_quant's "
             "kernel functions were defined for Triton's interpreter (TRITON_INTERPRET=1 before Triton's import) and "
             "that no targeted layer holds bfloat16 weights.\n\n"
             "Parameters:\n"
             "    model (Any): The model to quantize.\n"
             "    smash_config (SmashConfigPrefixWrapper): The quantizer's view of the configuration.\n\n"
             "Returns:\n"
             "    None.\n\n"
             "Raises:\n"
             "    ValueError: naming the setting or the layer, and what to change.")
        .def("_apply", "(self, model: Any, smash_config: SmashConfigPrefixWrapper) -> Any", &apply,
             "Replace the targeted linear layers of the model by FP4 layers.\n\n"
             "Parameters:\n"
             "    model (Any): The model to quantize, changed in place.\n"
             "    smash_config (SmashConfigPrefixWrapper): The quantizer's view of the configuration.\n\n"
             "Returns:\n"
             "    Any: The quantized model.\n\n"
             "Raises:\n"
             "    ValueError: an unsupported `forward_dtype`, a `hadamard_group_size` the format cannot take, or a "
             "targeted layer whose input width the group size does not divide; the model is unchanged.");
    cls.finish();
}
