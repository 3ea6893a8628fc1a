// JanusZipARGenerator: row-parallel (ZipAR) decoding of a Janus model's image tokens.
//
// A Janus model generates an H x W grid of image tokens one by one in raster order, one forward pass of its
// language model per token. ZipAR decodes rows in parallel: row r starts once the row above holds `window_size`
// tokens, and every pass decodes the next token of every started row, so a grid takes W + (H - 1) * window passes
// instead of H * W. The generator hooks the model's `generate`; calls with `generation_mode="image"` decode so, all
// others reach the model's own `generate`.
//
// Every image token sits at its raster position (RoPE position = prompt length + raster index) and attends to the
// prompt and to every token already fed at an earlier position, which is the raster order's causal attention over
// the tokens that exist. The input that predicts the first token of a row is the last token of the row above; while
// that token is not decoded yet, the latest token of the row above stands in for it at that position, seen only by
// its own query. The last token of each row, which no later pass would feed, is fed alongside the next pass. With a
// window of W or more every row starts after the row above is complete, and the decoding equals the model's own.
#include "velka_core.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace {

constexpr const char *kModule = "velka_pro.algorithms.decoding.utils";

long long checked_window(py::handle value) {
    const long long w = vk::arg_int(value, "window_size");
    if (w < 1) throw py::value_error("The parameter `window_size` must be at least 1.");
    return w;
}

// `obj.a.b...`, or a TypeError naming what the model lacks.
py::object model_part(py::handle model, std::initializer_list<const char *> path) {
    py::object current = py::reinterpret_borrow<py::object>(model);
    std::string dotted = "model";
    for (const char *name : path) {
        dotted += std::string(".") + name;
        current = vk::getattr_or_null(current, name);
        if (!current)
            throw py::type_error("JanusZipARGenerator needs a Janus image-generation model "
                                 "(JanusForConditionalGeneration): `" + dotted + "` is missing.");
    }
    return current;
}

// The token grid (height, width) of the model's image generation.
std::pair<long long, long long> token_grid(py::handle model) {
    py::object dims = model_part(model, {"model", "vqmodel", "quantize", "quant_state_dims"});
    py::object count = model_part(model, {"model", "vision_model", "config", "num_image_tokens"});
    if (py::len(dims) != 2) throw py::value_error("The model's `quant_state_dims` must hold two sizes.");
    const long long height = vk::arg_int(dims[py::int_(0)], "quant_state_dims[0]");
    const long long width = vk::arg_int(dims[py::int_(1)], "quant_state_dims[1]");
    const long long tokens = vk::arg_int(count, "num_image_tokens");
    if (height < 1 || width < 1 || height > (1LL << 20) || width > (1LL << 20) || height * width != tokens)
        throw py::value_error("The model's image token grid " + std::to_string(height) + " x " +
                              std::to_string(width) + " does not hold its " + std::to_string(tokens) +
                              " image tokens.");
    return {height, width};
}

// ---------------------------------------------------------------------------------------------------------------
// The schedule

// The inputs of one pass after the first: raster index of the fed token, its position, whether it stays visible,
// and which inputs predict which token.
struct Wave {
    std::vector<long long> source, position;
    std::vector<char> real;
    std::vector<long long> predicting_input, predicted;

    void feed(long long src, long long pos, bool visible) {
        source.push_back(src);
        position.push_back(pos);
        real.push_back(visible ? 1 : 0);
    }
};

// Pass t >= 1 of an H x W grid decoded with window w (1 <= w <= W) after a prompt of L tokens.
Wave wave(long long t, long long H, long long W, long long w, long long L) {
    Wave out;
    const long long first = std::max(0LL, (t - W) / w);
    const long long last = std::min(H - 1, t / w);
    for (long long r = first; r <= last; ++r) {
        if (r < H - 1 && w < W && t == r * w + W) out.feed(r * W + W - 1, L + r * W + W - 1, true);  // row end
        const long long c = t - r * w;
        if (c < 0 || c >= W) continue;
        if (c > 0)
            out.feed(r * W + c - 1, L + r * W + c - 1, true);
        else if (w == W)
            out.feed(r * W - 1, L + r * W - 1, true);  // the row above is complete
        else
            out.feed((r - 1) * W + (t - 1 - (r - 1) * w), L + r * W - 1, false);  // stand-in for the row end
        out.predicting_input.push_back(static_cast<long long>(out.source.size()) - 1);
        out.predicted.push_back(r * W + c);
    }
    return out;
}

// `[start:]`, and `[:]` for no start.
py::slice from(std::optional<py::ssize_t> start = std::nullopt) { return py::slice(start, std::nullopt, std::nullopt); }

py::list to_list(const std::vector<long long> &values) {
    py::list out;
    for (long long v : values) out.append(v);
    return out;
}

py::list to_bool_list(const std::vector<char> &values) {
    py::list out;
    for (char v : values) out.append(py::bool_(v != 0));
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// Decoding

struct Decoder {
    py::object model, lm, head, processors, input_ids, gen_config;
    py::object generated, cache, kv_pos, kv_real, prompt_mask, device, dtype;
    py::object minimum;  // the additive mask's blocked value; None where attention takes a boolean mask
    long long batch = 0, halves = 1, prompt_len = 0;
    bool sample = false;

    py::object tensor(const py::list &values) const {
        return VK_IMPORT("torch", "tensor")(values, py::arg("device") = device);
    }

    // Tokens for `count` predictions per sequence from hidden states (halves * batch, count, hidden).
    py::object predict(const py::object &hidden, long long count) {
        py::object scores = head(hidden);
        const long long vocab = py::cast<long long>(scores.attr("shape")[py::int_(-1)]);
        scores = scores.attr("reshape")(halves * batch * count, vocab);
        py::object ids = input_ids.attr("repeat_interleave")(count, py::arg("dim") = 0);
        scores = processors(ids, scores);
        py::object tokens;
        if (sample) {
            py::object probs = VK_IMPORT("torch", "softmax")(scores, py::arg("dim") = -1);
            tokens = VK_IMPORT("torch", "multinomial")(probs, py::arg("num_samples") = 1).attr("squeeze")(-1);
        } else {
            tokens = VK_IMPORT("torch", "argmax")(scores, py::arg("dim") = -1);
        }
        return tokens.attr("view")(batch, count);
    }

    void prefill(const py::object &embeds, const py::object &mask) {
        py::dict kwargs;
        kwargs["inputs_embeds"] = embeds;
        kwargs["attention_mask"] = mask;
        kwargs["cache"] = cache;
        kwargs["use_cache"] = true;
        py::object out = vk::call(lm, py::tuple(), kwargs);
        py::object last = out.attr("last_hidden_state")[py::make_tuple(from(), from(-1), from())];
        generated.attr("__setitem__")(py::make_tuple(from(), 0),
                                      predict(last, 1).attr("squeeze")(-1));
    }

    void step(const Wave &w) {
        const py::object &torch = VK_MODULE("torch");
        const long long K = static_cast<long long>(w.source.size());
        const py::slice all = from();
        py::object source = tensor(to_list(w.source));
        py::object qpos = tensor(to_list(w.position));
        const bool stand_in = std::find(w.real.begin(), w.real.end(), 0) != w.real.end();
        py::object qreal = stand_in ? tensor(to_bool_list(w.real))
                                    : torch.attr("ones")(K, py::arg("dtype") = torch.attr("bool"),
                                                         py::arg("device") = device);

        py::object tokens = generated.attr("index_select")(1, source);
        if (halves == 2) tokens = tokens.attr("repeat")(2, 1);
        py::object embeds = model.attr("prepare_embeddings_for_image_generation")(tokens);

        // Visible keys: the prompt (less its padding), every fed token at a position up to the query's, and the
        // query itself (which the rule covers for every input but a stand-in).
        const long long past = py::cast<long long>(kv_pos.attr("numel")());
        py::object all_pos = torch.attr("cat")(py::make_tuple(kv_pos, qpos));
        py::object all_real = torch.attr("cat")(py::make_tuple(kv_real, qreal));
        py::object allowed = all_real.attr("unsqueeze")(0).attr("__and__")(
            all_pos.attr("unsqueeze")(0).attr("__le__")(qpos.attr("unsqueeze")(1)));
        if (stand_in)
            allowed[py::make_tuple(all, from(past))].attr("logical_or_")(
                torch.attr("eye")(K, py::arg("dtype") = torch.attr("bool"), py::arg("device") = device));
        const long long rows = halves * batch;
        py::object prompt = prompt_mask.attr("expand")(rows, 1, K, prompt_len);
        py::object image = allowed.attr("expand")(rows, 1, K, past + K);
        py::object mask = torch.attr("cat")(py::make_tuple(prompt, image), py::arg("dim") = -1);
        // Attention that adds its mask to the scores takes it in additive form.
        if (!minimum.is_none()) mask = mask.attr("logical_not")().attr("to")(dtype).attr("mul")(minimum);

        py::dict kwargs;
        kwargs["inputs_embeds"] = embeds;
        kwargs["attention_mask"] = mask;
        kwargs["position_ids"] = qpos.attr("unsqueeze")(0).attr("expand")(rows, K);
        kwargs["cache"] = cache;
        kwargs["use_cache"] = true;
        py::object out = vk::call(lm, py::tuple(), kwargs);
        kv_pos = all_pos;
        kv_real = all_real;

        py::object slots = tensor(to_list(w.predicting_input));
        py::object hidden = out.attr("last_hidden_state").attr("index_select")(1, slots);
        py::object predicted = tensor(to_list(w.predicted));
        generated.attr("__setitem__")(py::make_tuple(all, predicted),
                                      predict(hidden, static_cast<long long>(w.predicted.size())));
    }
};

// The model's own generation settings, prepared as its `generate` prepares them for image generation.
py::object zipar_generate(py::object self, py::object inputs, py::object attention_mask, py::object logits_processor,
                          py::dict kwargs) {
    const long long window = checked_window(self.attr("window_size"));
    py::object model = self.attr("model");
    const auto grid = token_grid(model);
    const long long H = grid.first, W = grid.second, w = std::min(window, W);

    py::dict options(kwargs.attr("copy")());
    if (vk::kw_get(options, "generation_mode")) options.attr("pop")("generation_mode");
    for (const char *key : {"cache", "past_key_values"})
        if (py::handle given = vk::kw_get(options, key); given && !given.is_none())
            throw py::value_error(std::string("ZipAR decoding builds its own cache: do not pass `") + key + "`.");
    py::object config_arg = options.attr("pop")("generation_config", py::none());

    py::tuple prepared = vk::call(model.attr("_prepare_generation_config"), py::make_tuple(config_arg), options);
    py::object gen_config = prepared[0];
    py::dict model_kwargs = prepared[1];
    const py::object &modes = VK_IMPORT("transformers.generation.utils", "GenerationMode");
    py::object mode = gen_config.attr("get_generation_mode")();
    if (!mode.equal(modes.attr("SAMPLE")) && !mode.equal(modes.attr("GREEDY_SEARCH")))
        throw py::value_error(
            "Got incompatible mode for Image Generation, should be one of greedy or sampling. Ensure that beam "
            "search is de-activated by setting `num_beams=1`.");
    gen_config.attr("validate")();
    model.attr("_validate_model_kwargs")(model_kwargs.attr("copy")());

    const py::object &processor_list = VK_IMPORT("transformers", "LogitsProcessorList");
    const py::object &guidance = VK_IMPORT("transformers", "ClassifierFreeGuidanceLogitsProcessor");
    // A copy: the caller's list is not extended.
    py::object processors = processor_list(logits_processor.is_none() ? py::list() : py::list(logits_processor));
    model_kwargs["use_cache"] = true;
    if (gen_config.attr("guidance_scale").is_none()) gen_config.attr("guidance_scale") = 5;
    model_kwargs["guidance_scale"] = gen_config.attr("guidance_scale");

    py::tuple model_inputs = model.attr("_prepare_model_inputs")(inputs, gen_config.attr("bos_token_id"), model_kwargs);
    py::object input_ids = model_inputs[0];
    model_kwargs = model_inputs[2];
    if (!py::isinstance(input_ids, VK_IMPORT("torch", "Tensor")) || py::cast<long long>(input_ids.attr("dim")()) != 2)
        throw py::value_error("Expected input ids of shape (batch_size, seq_len); passing `inputs_embeds` is not "
                              "supported.");
    py::object device = input_ids.attr("device");
    model.attr("_prepare_special_tokens")(gen_config, py::bool_(!attention_mask.is_none()), py::arg("device") = device);

    py::object scale = gen_config.attr("guidance_scale");
    if (vk::truthy(scale) && vk::truthy(scale.attr("__gt__")(1))) {
        processors.attr("append")(guidance(scale));
        gen_config.attr("guidance_scale") = py::none();
    }
    processors = model.attr("_get_logits_processor")(
        py::arg("generation_config") = gen_config,
        py::arg("input_ids_seq_length") = input_ids.attr("shape")[py::int_(1)],
        py::arg("encoder_input_ids") = input_ids, py::arg("prefix_allowed_tokens_fn") = py::none(),
        py::arg("logits_processor") = processors, py::arg("device") = device);
    py::dict expand_kwargs(model_kwargs.attr("copy")());
    expand_kwargs["input_ids"] = input_ids;
    expand_kwargs["attention_mask"] = attention_mask;
    expand_kwargs["expand_size"] = gen_config.attr("num_return_sequences");
    py::tuple expanded = vk::call(model.attr("_expand_inputs_for_generation"), py::tuple(), expand_kwargs);
    input_ids = expanded[0];
    model_kwargs = expanded[1];

    bool cfg = false;
    for (py::handle p : processors)
        if (py::isinstance(p, guidance)) cfg = true;

    const py::object &torch = VK_MODULE("torch");
    Decoder d;
    d.model = model;
    d.lm = model_part(model, {"model", "language_model"});
    d.head = model_part(model, {"model", "generation_head"});
    d.processors = processors;
    d.input_ids = input_ids;
    d.gen_config = gen_config;
    d.device = device;
    d.sample = vk::truthy(gen_config.attr("do_sample"));
    d.batch = py::cast<long long>(input_ids.attr("shape")[py::int_(0)]);
    d.prompt_len = py::cast<long long>(input_ids.attr("shape")[py::int_(1)]);
    d.halves = cfg ? 2 : 1;

    py::object mask = py::none();
    if (py::handle given = vk::kw_get(model_kwargs, "attention_mask")) mask = py::reinterpret_borrow<py::object>(given);
    if (mask.is_none()) mask = torch.attr("ones_like")(input_ids);
    py::object tokens = input_ids;
    if (cfg) {
        tokens = input_ids.attr("repeat")(2, 1);
        mask = mask.attr("repeat")(2, 1);
        py::object kwargs_map = gen_config.attr("generation_kwargs");
        py::object boi = py::dict(kwargs_map).attr("get")("boi_token_id");
        if (boi.is_none())
            throw py::value_error("The generation config needs `generation_kwargs['boi_token_id']` (the "
                                  "begin-of-image token) for image generation with guidance.");
        // The unconditional half keeps only its begin-of-sequence and begin-of-image tokens.
        py::object uncond = tokens[from(d.batch)];
        py::object keep_bos = uncond.attr("__ne__")(gen_config.attr("bos_token_id"));
        py::object drop = keep_bos.attr("__and__")(uncond.attr("__ne__")(boi));
        uncond.attr("masked_fill_")(drop, gen_config.attr("pad_token_id"));
    }
    py::object embeds = model.attr("get_input_embeddings")()(tokens);
    d.dtype = embeds.attr("dtype");
    py::object attention = vk::getattr_or(d.lm.attr("config"), "_attn_implementation", py::none());
    d.minimum = !attention.is_none() && py::str(attention).equal(py::str("sdpa"))
                    ? py::object(py::none())
                    : py::object(torch.attr("finfo")(d.dtype).attr("min"));
    d.generated = torch.attr("zeros")(py::make_tuple(d.batch, H * W), py::arg("dtype") = input_ids.attr("dtype"),
                                      py::arg("device") = device);
    d.cache = VK_IMPORT("transformers", "DynamicCache")(py::arg("config") = d.lm.attr("config"));
    d.kv_pos = torch.attr("empty")(0, py::arg("dtype") = torch.attr("long"), py::arg("device") = device);
    d.kv_real = torch.attr("empty")(0, py::arg("dtype") = torch.attr("bool"), py::arg("device") = device);
    d.prompt_mask = mask.attr("bool")().attr("reshape")(d.halves * d.batch, 1, 1, d.prompt_len);

    vk::with_context(torch.attr("no_grad")(), [&](py::object) -> py::object {
        d.prefill(embeds, mask);
        const long long passes = W + (H - 1) * w;
        for (long long t = 1; t < passes; ++t) d.step(wave(t, H, W, w, d.prompt_len));
        return py::none();
    });

    if (vk::truthy(gen_config.attr("return_dict_in_generate")))
        return VK_IMPORT("transformers.generation.utils", "GenerateDecoderOnlyOutput")(
            py::arg("sequences") = d.generated, py::arg("cache") = d.cache);
    return d.generated;
}

// ---------------------------------------------------------------------------------------------------------------
// JanusZipARGenerator

void init(py::object self, py::object model, py::object window_size) {
    checked_window(window_size);
    for (const char *name : {"generate", "prepare_embeddings_for_image_generation", "get_input_embeddings"})
        model_part(model, {name});
    model_part(model, {"model", "language_model"});
    model_part(model, {"model", "generation_head"});
    token_grid(model);
    self.attr("model") = model;
    self.attr("window_size") = window_size;
    self.attr("enabled") = false;
    self.attr("_hook") = py::none();
}

void enable(py::object self) {
    if (vk::truthy(self.attr("enabled"))) return;
    self.attr("_hook") =
        vk::install_hook(self.attr("model"), "generate", self, "_wrapped_generate", self.attr("_hook"));
    self.attr("enabled") = true;
}

void disable(py::object self) {
    if (!vk::truthy(self.attr("enabled"))) return;
    vk::remove_hook(self.attr("_hook"));
    self.attr("enabled") = false;
}

py::object wrapped_generate(py::object self, py::tuple args, py::dict kwargs) {
    py::handle mode = vk::kw_get(kwargs, "generation_mode");
    if (mode && PyUnicode_Check(mode.ptr()) && py::str(mode).equal(py::str("image")))
        return vk::call(self.attr("generate"), args, kwargs);
    return vk::call(vk::hook_original(self.attr("_hook")), args, kwargs);
}

py::object num_passes(py::object self, long long height, long long width) {
    if (height < 1 || width < 1) throw py::value_error("The grid sizes `height` and `width` must be at least 1.");
    const long long w = std::min(checked_window(self.attr("window_size")), width);
    return py::int_(width + (height - 1) * w);
}

}  // namespace

PYBIND11_MODULE(utils, m) {
    m.doc() = "Row-parallel (ZipAR) decoding of Janus image tokens.";

    vk::ClassBuilder(m, "JanusZipARGenerator", py::module_::import("builtins").attr("object"),
                     "ZipAR decoding for a Janus model's image generation.\n\n"
                     "Row r of the H x W token grid starts once row r - 1 holds `window_size` tokens, and every "
                     "forward pass decodes the next token of every started row: W + (H - 1) * window passes "
                     "instead of H * W. With a window of W or more the decoding equals the model's own. While "
                     "enabled, `model.generate(..., generation_mode=\"image\")` decodes so; other calls reach the "
                     "model's own `generate`.")
        .def("__init__", "(self, model, window_size: int = 8) -> None", &init,
             "Check that `model` is a Janus image-generation model and store it with the window (at least 1).")
        .def("enable", "(self) -> None", &enable, "Hook the model's `generate`; does nothing while enabled.")
        .def("disable", "(self) -> None", &disable, "Restore the model's own `generate`.")
        .def("generate", "(self, inputs=None, attention_mask=None, logits_processor=None, **kwargs)", &zipar_generate,
             "Generate image tokens with ZipAR decoding.\n\n"
             "Takes the arguments of the model's image generation (prompt ids, attention mask, generation "
             "settings such as `guidance_scale`, `do_sample`, `temperature`, `num_return_sequences`) and returns "
             "the tokens, shape (batch, H * W) in raster order, or a `GenerateDecoderOnlyOutput` holding them "
             "when `return_dict_in_generate` is set.")
        .def("num_passes", "(self, height: int, width: int) -> int", &num_passes,
             "Forward passes that decoding a `height` x `width` grid takes: width + (height - 1) * window, the "
             "window capped at the width.")
        .def("_wrapped_generate", "(self, *args, **kwargs)", &wrapped_generate,
             "Decode image generations with ZipAR; pass every other call to the model's own `generate`.")
        .finish();
}
