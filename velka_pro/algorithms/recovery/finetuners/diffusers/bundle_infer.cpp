// Per-pipeline denoiser calls: the denoiser of a Stable Diffusion, Stable Diffusion XL, Sana or FLUX pipeline run
// once on noised training latents, its prediction returned in the layout of the latents.
#include "velka_core.hpp"

#include <string>
#include <vector>

namespace {

constexpr const char *kModule = "velka_pro.algorithms.recovery.finetuners.diffusers.bundle_infer";

VK_MODULE_GLOBALS(kModule)

py::object floor_half(py::handle value) { return vk::floor_divide(value, py::int_(2)); }

// Pipeline kinds are tested in a fixed order (SD, SDXL, Sana, FLUX), and the first check that is
// truthy decides. The matching function is returned as a module attribute, so callers get the
// registered Python callable. Any other pipeline raises ValueError naming its class.
py::object get_bundle_infer_fn(py::object pipeline) {
    if (vk::truthy(bound("is_sd_pipeline")(pipeline))) return bound("_bundle_infer_stable_diffusion");
    if (vk::truthy(bound("is_sdxl_pipeline")(pipeline))) return bound("_bundle_infer_stable_diffusion_xl");
    if (vk::truthy(bound("is_sana_pipeline")(pipeline))) return bound("_bundle_infer_sana");
    if (vk::truthy(bound("is_flux_pipeline")(pipeline))) return bound("_bundle_infer_flux");
    throw py::value_error("Unknown pipeline: " + py::cast<std::string>(py::type::of(pipeline).attr("__name__")));
}

// `encoder_hidden_states` must unpack into exactly two items, and only the first goes to the unet.
// Index 0 of the unet result is the prediction.
py::object infer_stable_diffusion(py::object pipeline, py::object noisy_latents, py::object encoder_hidden_states,
                                  py::object timesteps) {
    std::vector<py::object> states = vk::unpack(encoder_hidden_states, 2);
    py::object output = pipeline.attr("unet")(noisy_latents, py::arg("encoder_hidden_states") = states[0],
                                              py::arg("timestep") = timesteps);
    return output[py::int_(0)];
}

// `encoder_hidden_states` must hold four items. Item 0 is passed as the prompt embeddings and item
// 2 as the pooled embeddings.
py::object infer_stable_diffusion_xl(py::object pipeline, py::object noisy_latents,
                                     py::object encoder_hidden_states, py::object timesteps) {
    std::vector<py::object> states = vk::unpack(encoder_hidden_states, 4);
    py::object prompt_embeds = states[0], pooled_prompt_embeds = states[2];
    py::tuple shape(noisy_latents.attr("shape"));
    py::object factor = pipeline.attr("vae_scale_factor");
    // Latent spatial sizes are scaled back to pixel sizes. For example, 128×128 latents with a
    // factor of 8 give 1024×1024, which is used as both the original and the target size with a
    // zero crop offset.
    py::object height = py::object(shape[2]) * factor, width = py::object(shape[3]) * factor;
    py::object projection_dim = pipeline.attr("text_encoder_2").attr("config").attr("projection_dim");
    py::object add_time_ids = pipeline.attr("_get_add_time_ids")(
        py::arg("original_size") = py::make_tuple(height, width),
        py::arg("crops_coords_top_left") = py::make_tuple(0, 0), py::arg("target_size") = py::make_tuple(height, width),
        py::arg("dtype") = prompt_embeds.attr("dtype"), py::arg("text_encoder_projection_dim") = projection_dim);
    // The time ids are moved to the latents' device and tiled once per batch row, so a batch of 4
    // gives 4 identical rows.
    add_time_ids = add_time_ids.attr("to")(py::arg("device") = noisy_latents.attr("device"))
                       .attr("repeat")(shape[0], 1);
    py::dict added_cond_kwargs;
    added_cond_kwargs["text_embeds"] = pooled_prompt_embeds;
    added_cond_kwargs["time_ids"] = add_time_ids;
    // With `return_dict=False` the unet returns an indexable result, and item 0 is taken as the
    // prediction.
    py::object output = pipeline.attr("unet")(noisy_latents, timesteps, py::arg("encoder_hidden_states") = prompt_embeds,
                                              py::arg("added_cond_kwargs") = added_cond_kwargs,
                                              py::arg("return_dict") = false);
    return output[py::int_(0)];
}

py::object infer_sana(py::object pipeline, py::object noisy_latents, py::object encoder_hidden_states,
                      py::object timesteps) {
    // Four items are required. Item 0 feeds the transformer as hidden states and item 1 as its
    // attention mask.
    std::vector<py::object> states = vk::unpack(encoder_hidden_states, 4);
    py::object output = pipeline.attr("transformer")(noisy_latents, py::arg("encoder_hidden_states") = states[0],
                                                     py::arg("encoder_attention_mask") = states[1],
                                                     py::arg("timestep") = timesteps);
    return output[py::int_(0)];
}

py::object infer_flux(py::object pipeline, py::object noisy_latents, py::object encoder_hidden_states,
                      py::object timesteps) {
    // Three items are required: item 0 is the encoder hidden states, item 1 the pooled projections
    // and item 2 the text ids.
    std::vector<py::object> states = vk::unpack(encoder_hidden_states, 3);
    py::tuple shape(noisy_latents.attr("shape"));
    py::object batch = shape[0], channels = shape[1], height = shape[2], width = shape[3];
    py::object device = noisy_latents.attr("device");

    // Image ids are built on a grid of half the latent height and width, rounded down. For
    // example, 128×128 latents give a 64×64 id grid, matching the packed sequence.
    py::object latent_image_ids = pipeline.attr("_prepare_latent_image_ids")(
        batch, floor_half(height), floor_half(width), device, noisy_latents.attr("dtype"));
    py::object packed = pipeline.attr("_pack_latents")(noisy_latents, py::arg("batch_size") = batch,
                                                       py::arg("num_channels_latents") = channels,
                                                       py::arg("height") = height, py::arg("width") = width);
    // Guidance stays None unless the transformer config enables guidance embeddings. In that case
    // a fixed 3.5 is expanded to one value per batch row.
    py::object guidance = py::none();
    if (vk::truthy(pipeline.attr("transformer").attr("config").attr("guidance_embeds"))) {
        py::list value;
        value.append(3.5);
        guidance = VK_IMPORT("torch", "tensor")(value, py::arg("device") = device).attr("expand")(batch);
    }
    // Timesteps are divided by 1000 before the call, so a timestep of 500 is passed as 0.5. Item 0
    // of the output is the packed prediction.
    py::object model_pred = pipeline.attr("transformer")(
        py::arg("hidden_states") = packed, py::arg("timestep") = timesteps / py::int_(1000),
        py::arg("guidance") = guidance, py::arg("pooled_projections") = states[1],
        py::arg("encoder_hidden_states") = states[0], py::arg("txt_ids") = states[2],
        py::arg("img_ids") = latent_image_ids, py::arg("return_dict") = false)[py::int_(0)];

    // The VAE scale factor is 2 raised to one less than the number of VAE block levels. For
    // example, four entries in `block_out_channels` give 8.
    py::object levels = py::int_(py::len(pipeline.attr("vae").attr("config").attr("block_out_channels")));
    py::object vae_scale_factor = vk::power(py::int_(2), levels - py::int_(1));
    // Unpacking takes pixel sizes, so the latent height and width are multiplied back by the
    // factor. A 128-high latent becomes 1024, and the result returns to the layout of
    // `noisy_latents`.
    return pipeline.attr("_unpack_latents")(model_pred, py::arg("height") = height * vae_scale_factor,
                                            py::arg("width") = width * vae_scale_factor,
                                            py::arg("vae_scale_factor") = vae_scale_factor);
}

}  // namespace

// The module binds the pipeline checks and torch by name, because the functions above look them up
// as module attributes.
PYBIND11_MODULE(bundle_infer, m) {
    m.doc() = "Per-pipeline denoiser calls of the text-to-image finetuner.";
    vk::bind_names(m, "typing", {"Any", "Callable"});
    m.attr("torch") = py::module_::import("torch");
    vk::bind_names(m, "velka.engine.model_checks",
                   {"is_flux_pipeline", "is_sana_pipeline", "is_sd_pipeline", "is_sdxl_pipeline"});

    // All four per-pipeline functions share this signature string, so `get_bundle_infer_fn` can
    // return any of them interchangeably.
    const char *signature = "(pipeline: Any, noisy_latents: torch.Tensor, encoder_hidden_states, "
                            "timesteps: torch.Tensor) -> torch.Tensor";
    vk::def_function(m, "get_bundle_infer_fn", "(pipeline: Any) -> Callable", &get_bundle_infer_fn,
                     "Get a function to call the denoiser with consistent arguments.\n\n"
                     "Parameters\n----------\npipeline : Any\n    The pipeline to get the predict noise function "
                     "from.\n\n"
                     "Returns\n-------\nCallable\n    `fn(pipeline, noisy_latents, encoder_hidden_states, "
                     "timesteps)`, returning the denoiser's prediction in the layout of `noisy_latents`.");
    vk::def_function(m, "_bundle_infer_stable_diffusion", signature, &infer_stable_diffusion,
                     "Format inputs for Stable Diffusion and apply unet.");
    vk::def_function(m, "_bundle_infer_stable_diffusion_xl", signature, &infer_stable_diffusion_xl,
                     "Format inputs for Stable Diffusion XL and apply unet.");
    vk::def_function(m, "_bundle_infer_sana", signature, &infer_sana, "Format inputs for Sana and apply transformer.");
    vk::def_function(m, "_bundle_infer_flux", signature, &infer_flux, "Format inputs for Flux and apply transformer.");
}
