import numpy as np
import pytest
import torch
from PIL import Image

from tests.tiny_models import (
    PROMPTS,
    clip_tokenizer,
    gemma_tokenizer,
    llama_tokenizer,
    make_generator,
    qwen_tokenizer,
    reference_image,
    t5_tokenizer,
    tiny_flux_kontext_pipeline,
    tiny_flux_pipeline,
    tiny_hidream_pipeline,
    tiny_hunyuan_video_pipeline,
    tiny_qwen_image_pipeline,
    tiny_sana_pipeline,
    tiny_sd_pipeline,
    tiny_wan_i2v_pipeline,
    tiny_wan_pipeline,
)

pytestmark = pytest.mark.filterwarnings(
    # DPMSolverMultistepScheduler.set_timesteps calls np.array on a tensor; harmless under numpy 2.
    "ignore:__array__ implementation doesn't accept a copy keyword:DeprecationWarning"
)

STEPS = 3


@pytest.fixture(autouse=True, scope="module")
def one_thread():
    # Tiny models gain nothing from intra-op threads, and on a busy machine spin-waiting threads slow
    # every op down by orders of magnitude.
    before = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(before)

# name -> (builder, call options, backbone attribute, latent shape, image size)
PIPELINES = {
    "flux": (tiny_flux_pipeline, {}, "transformer", (1, 16, 64), 64),
    "sd": (tiny_sd_pipeline, {"guidance_scale": 7.5}, "unet", (1, 4, 8, 8), 64),
    "sana": (
        tiny_sana_pipeline,
        {"height": 128, "width": 128, "use_resolution_binning": False},
        "transformer",
        (1, 32, 4, 4),
        128,
    ),
}


@pytest.fixture(scope="module", params=list(PIPELINES))
def case(request):
    build, options, backbone, latent_shape, size = PIPELINES[request.param]
    return request.param, build(seed=0), options, backbone, latent_shape, size


def _run(pipe, options, prompt=PROMPTS[0], seed=0, output_type="latent", **extra):
    out = pipe(
        prompt,
        num_inference_steps=STEPS,
        generator=make_generator(seed),
        output_type=output_type,
        **{**options, **extra},
    )
    return out.images


def test_latents_have_the_right_shape_and_repeat_for_the_same_seed(case):
    _, pipe, options, _, latent_shape, _ = case
    first = _run(pipe, options)
    assert tuple(first.shape) == latent_shape
    assert torch.isfinite(first).all()
    assert torch.equal(first, _run(pipe, options))
    assert not torch.allclose(first, _run(pipe, options, seed=1))


def test_prompt_reaches_the_backbone(case):
    # A text encoder that ignored its tokens (all unknown, pooled at the wrong position) would make
    # every prompt give the same latents.
    _, pipe, options, _, _, _ = case
    a = _run(pipe, options, prompt=PROMPTS[0])
    b = _run(pipe, options, prompt=PROMPTS[1])
    assert not torch.allclose(a, b)


def test_flux_pooled_clip_embedding_depends_on_the_prompt():
    # CLIP pools at the first eos token: pooling at a fixed position would give every prompt the same vector.
    pipe = tiny_flux_pipeline()
    (embeds_a, pooled_a, _), (embeds_b, pooled_b, _) = (
        pipe.encode_prompt(prompt, prompt_2=None, max_sequence_length=32) for prompt in PROMPTS[:2]
    )
    assert pooled_a.shape == (1, pipe.transformer.config.pooled_projection_dim)
    assert embeds_a.shape == (1, 32, pipe.transformer.config.joint_attention_dim)
    assert not torch.allclose(pooled_a, pooled_b)
    assert not torch.allclose(embeds_a, embeds_b)


def test_decodes_to_an_image_of_the_requested_size(case):
    _, pipe, options, _, _, size = case
    images = _run(pipe, options, output_type="np")
    assert images.shape == (1, size, size, 3)
    assert images.dtype == np.float32
    assert np.isfinite(images).all() and images.min() >= 0 and images.max() <= 1
    assert np.array_equal(images, _run(pipe, options, output_type="np"))


def test_same_build_seed_gives_the_same_weights_and_leaves_global_rng_alone(case):
    name, pipe, _, backbone, _, _ = case
    build = PIPELINES[name][0]
    torch.manual_seed(1234)
    expected = torch.rand(3)
    torch.manual_seed(1234)
    again, other = build(seed=0), build(seed=1)
    assert torch.equal(torch.rand(3), expected)

    def weights(p, component):
        return torch.cat([t.flatten() for t in getattr(p, component).state_dict().values()])

    for component in (backbone, "vae", "text_encoder"):
        assert torch.equal(weights(pipe, component), weights(again, component)), component
        assert not torch.equal(weights(pipe, component), weights(other, component)), component


def test_components_are_cpu_float32_eval_and_quiet(case, capsys):
    _, pipe, options, _, _, _ = case
    capsys.readouterr()
    _run(pipe, options)
    assert "it/s" not in capsys.readouterr().err
    for name, component in pipe.components.items():
        if isinstance(component, torch.nn.Module):
            assert not any(m.training for m in component.modules()), name
            assert {p.dtype for p in component.parameters()} == {torch.float32}, name
            assert {p.device.type for p in component.parameters()} == {"cpu"}, name


def _backbone_batches(pipe, backbone, call):
    sizes = []
    handle = getattr(pipe, backbone).register_forward_pre_hook(
        lambda module, args, kwargs: sizes.append((args[0] if args else kwargs["hidden_states"]).shape[0]),
        with_kwargs=True,
    )
    try:
        call()
    finally:
        handle.remove()
    return sizes


@pytest.fixture(scope="module")
def sd():
    return tiny_sd_pipeline()


def test_sd_classifier_free_guidance_runs_both_branches(sd):
    options = PIPELINES["sd"][1]
    guided = _backbone_batches(sd, "unet", lambda: _run(sd, options, guidance_scale=7.5))
    plain = _backbone_batches(sd, "unet", lambda: _run(sd, options, guidance_scale=1.0))
    # PNDM's first step runs the backbone twice at one timestep.
    calls = len(sd.scheduler.timesteps)
    assert calls >= STEPS
    assert guided == [2] * calls
    assert plain == [1] * calls
    assert not torch.allclose(_run(sd, options, guidance_scale=7.5), _run(sd, options, guidance_scale=1.0))


@pytest.mark.parametrize("scheduler", ["pndm", "ddim"])
def test_sd_pil_output_with_either_scheduler(scheduler):
    pipe = tiny_sd_pipeline(scheduler=scheduler)
    images = _run(pipe, PIPELINES["sd"][1], output_type="pil", negative_prompt="blurry")
    assert len(images) == 1 and isinstance(images[0], Image.Image)
    assert images[0].size == (64, 64)
    again = _run(pipe, PIPELINES["sd"][1], output_type="pil", negative_prompt="blurry")
    assert np.array_equal(np.asarray(images[0]), np.asarray(again[0]))


@pytest.mark.parametrize(
    "build, size",
    [
        (lambda: tiny_flux_pipeline(sample_size=32), 32),
        (lambda: tiny_sd_pipeline(sample_size=32), 32),
        (lambda: tiny_sd_pipeline(sample_size=96, block_out_channels=(16, 32, 32)), 96),
    ],
    ids=["flux-32", "sd-32", "sd-3-levels-96"],
)
def test_default_image_size_follows_sample_size(build, size):
    pipe = build()
    images = pipe(PROMPTS[2], num_inference_steps=2, generator=make_generator(), output_type="np").images
    assert images.shape == (1, size, size, 3)


@pytest.mark.parametrize(
    "options",
    [
        {"attention_head_dim": 8},
        {"attention_head_dim": 32, "num_attention_heads": 4},
        {"attention_head_dim": 64, "num_layers": 2, "num_single_layers": 4, "guidance_embeds": False},
    ],
    ids=lambda o: "-".join(f"{k}={v}" for k, v in o.items()),
)
def test_flux_scales_up_for_benchmarks(options):
    pipe = tiny_flux_pipeline(**options)
    config = pipe.transformer.config
    assert sum(config.axes_dims_rope) == config.attention_head_dim
    for key, value in options.items():
        assert config[key] == value
    # FLUX packs 16 latent channels as 2x2 patches; the autoencoder compresses 8x.
    assert config.in_channels == 64 and pipe.vae.config.latent_channels == 16 and pipe.vae_scale_factor == 8
    latents = _run(pipe, {}, max_sequence_length=32)
    assert latents.shape == (1, 16, 64)


def test_flux_kontext_generates_from_a_prompt_and_a_reference_image():
    pipe = tiny_flux_kontext_pipeline()
    # Kontext rescales to `max_area` and, with `_auto_resize`, the reference to a full-size resolution.
    options = dict(height=64, width=48, max_area=64 * 48, _auto_resize=False, num_inference_steps=STEPS)

    def run(image, prompt=PROMPTS[0], output_type="latent"):
        return pipe(image=image, prompt=prompt, generator=make_generator(), output_type=output_type, **options).images

    image = reference_image(64, 64)
    assert image.size == (64, 64) and np.array_equal(np.asarray(image), np.asarray(reference_image(64, 64)))
    tokens = []
    handle = pipe.transformer.register_forward_pre_hook(
        lambda module, args, kwargs: tokens.append(kwargs["hidden_states"].shape[1]), with_kwargs=True
    )
    try:
        latents = run(image)
    finally:
        handle.remove()
    assert tokens == [12 + 16] * STEPS  # generated 4 x 3 tokens, then the reference's 4 x 4
    assert latents.shape == (1, 12, 64) and torch.isfinite(latents).all()
    assert torch.equal(latents, run(image))
    # Both the reference and the prompt reach the transformer; a call without a reference generates from text.
    assert not torch.allclose(latents, run(reference_image(64, 64, seed=1)))
    assert not torch.allclose(latents, run(image, prompt=PROMPTS[1]))
    assert not torch.allclose(latents, run(None))
    assert run(image, output_type="np").shape == (1, 64, 48, 3)


def test_sana_guidance_batches_and_sizes():
    pipe = tiny_sana_pipeline(num_layers=1)
    options = PIPELINES["sana"][1]
    assert pipe.vae_scale_factor == 32
    assert _backbone_batches(pipe, "transformer", lambda: _run(pipe, options)) == [2] * STEPS
    latents = _run(pipe, {**options, "height": 64, "width": 96}, guidance_scale=1.0)
    assert latents.shape == (1, 32, 2, 3)


# name -> (builder, token that opens every encoding, token that closes it, decode keeps case and spacing)
TOKENIZERS = {
    "clip": (clip_tokenizer, "<|startoftext|>", "<|endoftext|>", False),
    "t5": (t5_tokenizer, None, "</s>", True),
    "gemma": (gemma_tokenizer, "<bos>", None, True),
}


@pytest.mark.parametrize("name", list(TOKENIZERS))
def test_tokenizers_encode_prompts_in_words_and_round_trip(name):
    build, first, last, exact = TOKENIZERS[name]
    tok = build()
    for prompt in PROMPTS:
        ids = tok(prompt).input_ids
        tokens = tok.convert_ids_to_tokens(ids)
        # No unknown token: it is special, so only the opening / closing ones may show up.
        assert [t for t in tokens if t in tok.all_special_tokens] == [t for t in (first, last) if t]
        assert tokens[0] == first if first else tokens[-1] == last
        decoded = tok.decode(ids, skip_special_tokens=True)
        assert tok(decoded).input_ids == ids
        if exact:
            assert decoded == prompt
        # Mostly whole words: the vocabulary was trained on the prompts.
        assert len(ids) <= 2 * len(prompt.split()) + 2
    assert sorted(tok.get_vocab().values()) == list(range(len(tok)))


@pytest.mark.parametrize("name", ["clip", "gemma"])
def test_byte_level_tokenizers_cover_unseen_text(name):
    build, _, _, exact = TOKENIZERS[name]
    tok = build()
    text = "Zebra #42 über Ωmega!"
    ids = tok(text).input_ids
    body = ids[1:-1] if TOKENIZERS[name][2] else ids[1:]
    assert not set(tok.convert_ids_to_tokens(body)) & set(tok.all_special_tokens)
    decoded = tok.decode(ids, skip_special_tokens=True)
    assert tok(decoded).input_ids == ids
    assert decoded == text if exact else decoded.replace(" ", "") == text.lower().replace(" ", "")


def test_tokenizers_pad_to_fixed_length_and_are_independent_objects():
    tok = clip_tokenizer()
    batch = tok([PROMPTS[0], "a cat"], padding="max_length", max_length=tok.model_max_length, return_tensors="pt")
    assert batch.input_ids.shape == (2, 77)
    assert (batch.input_ids[1, 4:] == tok.pad_token_id).all()
    tok.padding_side = "left"
    assert clip_tokenizer().padding_side == "right"


# ---------------------------------------------------------------------------------------------------------------
# Qwen image, HiDream, Wan (text- and image-to-video), HunyuanVideo

VIDEO = dict(height=64, width=48, num_frames=9, max_sequence_length=16)
# name -> (builder, call options, needs an image, latent shape, decoded shape)
FAMILIES = {
    "qwen": (tiny_qwen_image_pipeline, dict(height=64, width=48, true_cfg_scale=1.0), False, (1, 12, 64),
             (1, 64, 48, 3)),
    "hidream": (tiny_hidream_pipeline, dict(height=64, width=64, max_sequence_length=16), False, (1, 16, 8, 8),
                (1, 64, 64, 3)),
    "wan": (tiny_wan_pipeline, VIDEO, False, (1, 16, 3, 8, 6), (1, 9, 64, 48, 3)),
    "wan_i2v": (tiny_wan_i2v_pipeline, VIDEO, True, (1, 16, 3, 8, 6), (1, 9, 64, 48, 3)),
    "hunyuan": (tiny_hunyuan_video_pipeline, VIDEO, False, (1, 16, 3, 8, 6), (1, 9, 64, 48, 3)),
}


@pytest.fixture(scope="module", params=list(FAMILIES))
def family(request):
    build, options, needs_image, latent_shape, decoded_shape = FAMILIES[request.param]

    def run(pipe, prompt=PROMPTS[0], seed=0, output_type="latent", image=None):
        args = (image or reference_image(64, 48),) if needs_image else ()
        return pipe(*args, prompt=prompt, num_inference_steps=STEPS, generator=make_generator(seed),
                    output_type=output_type, **options)[0]

    return request.param, build, build(seed=0), run, latent_shape, decoded_shape


def test_family_pipelines_generate_from_a_prompt(family):
    name, build, pipe, run, latent_shape, decoded_shape = family
    latents = run(pipe)
    assert tuple(latents.shape) == latent_shape and torch.isfinite(latents).all()
    assert torch.equal(latents, run(pipe))
    assert not torch.allclose(latents, run(pipe, seed=1))
    # The prompt (and the image) reach the transformer.
    assert not torch.allclose(latents, run(pipe, prompt=PROMPTS[1]))
    if name == "wan_i2v":
        assert not torch.allclose(latents, run(pipe, image=reference_image(64, 48, seed=1)))
    decoded = np.asarray(run(pipe, output_type="np"))
    assert decoded.shape == decoded_shape and np.isfinite(decoded).all()
    for component_name, component in pipe.components.items():
        if isinstance(component, torch.nn.Module):
            assert not any(m.training for m in component.modules()), component_name
            assert {p.dtype for p in component.parameters()} == {torch.float32}, component_name


def test_family_pipelines_are_seeded_and_leave_the_global_rng_alone(family):
    _, build, pipe, _, _, _ = family
    torch.manual_seed(1234)
    expected = torch.rand(3)
    torch.manual_seed(1234)
    again, other = build(seed=0), build(seed=1)
    assert torch.equal(torch.rand(3), expected)

    def weights(p):
        return torch.cat([t.flatten() for t in p.transformer.state_dict().values()])

    assert torch.equal(weights(pipe), weights(again)) and not torch.equal(weights(pipe), weights(other))


def test_chat_template_tokenizers():
    qwen, llama = qwen_tokenizer(), llama_tokenizer()
    for tok, specials in ((qwen, ["<|im_start|>", "<|im_end|>"]), (llama, ["<|start_header_id|>", "<|eot_id|>"])):
        ids = tok(f"{specials[0]}user {PROMPTS[0]}{specials[1]}").input_ids
        tokens = tok.convert_ids_to_tokens(ids)
        assert specials[0] in tokens and specials[1] in tokens  # each a single token
        assert tok.pad_token is not None and tok.decode(ids, skip_special_tokens=True).strip().endswith(PROMPTS[0])
    assert llama(PROMPTS[0]).input_ids[0] == llama.bos_token_id  # bos first, as Llama 3 encodes
    # The Qwen pipeline drops its template's leading tokens; the tiny pipeline knows how many there are.
    pipe = tiny_qwen_image_pipeline()
    prefix = pipe.prompt_template_encode.split("{}")[0]
    assert pipe.prompt_template_encode_start_idx == len(qwen(prefix).input_ids) < 64


def test_tokenizers_are_the_same_in_every_process():
    """Vocabularies trained in memory must not depend on the process (hash seeds, thread timing)."""
    import subprocess
    import sys

    code = (
        "import hashlib, json\n"
        "from tests import tiny_models as t\n"
        "out = {}\n"
        "for name in ('clip_tokenizer', 't5_tokenizer', 'gemma_tokenizer', 'lm_tokenizer', 'qwen_tokenizer',"
        " 'llama_tokenizer'):\n"
        "    tok = getattr(t, name)()\n"
        "    data = json.loads(tok.backend_tokenizer.to_str())['model']\n"
        "    out[name] = hashlib.sha256(json.dumps(data, sort_keys=True).encode()).hexdigest()\n"
        "print(json.dumps(out))\n"
    )
    root = __import__("pathlib").Path(__file__).resolve().parent.parent
    other = subprocess.run([sys.executable, "-c", code], cwd=root, capture_output=True, text=True, check=True,
                           env={**__import__("os").environ, "PYTHONHASHSEED": "12345"}).stdout.splitlines()[-1]
    here = {}
    exec(code.replace("print(json.dumps(out))", "here.update(out)"), {"here": here})
    assert __import__("json").loads(other) == here
