import json
import os
import pathlib

import pytest

from velka_pro.algorithms.quantization.utils.serving_rename import patch_quantization_name


def write(folder: pathlib.Path, document, raw: str | None = None) -> pathlib.Path:
    path = folder / "config.json"
    path.write_text(raw if raw is not None else json.dumps(document), encoding="utf-8")
    return path


def test_rewrites_the_method_with_an_indent_of_two(tmp_path):
    document = {"architectures": ["Llama"], "quantization_config": {"quant_method": "hqq", "bits": 4}, "n": 1e-05}
    path = write(tmp_path, document)
    assert patch_quantization_name(str(tmp_path), "hqq_velka_torchaoint4") is None
    expected = dict(document, quantization_config={"quant_method": "hqq_velka_torchaoint4", "bits": 4})
    assert path.read_text(encoding="utf-8") == json.dumps(expected, indent=2)
    patch_quantization_name(str(tmp_path), "hqq_velka_torchaoint4")  # same name: still rewritten, same text
    assert path.read_text(encoding="utf-8") == json.dumps(expected, indent=2)


@pytest.mark.parametrize(
    "section, keys",
    [({}, ["quant_method"]), ({"bits": 4, "group": 64}, ["bits", "group", "quant_method"]),
     ({"bits": 4, "quant_method": "x", "group": 64}, ["bits", "quant_method", "group"])],
)
def test_member_position(tmp_path, section, keys):
    path = write(tmp_path, {"quantization_config": section})
    patch_quantization_name(str(tmp_path), "any text, unchecked")
    written = json.loads(path.read_text(encoding="utf-8"))["quantization_config"]
    assert list(written) == keys and written["quant_method"] == "any text, unchecked"


def test_utf8_in_and_escapes_out(tmp_path):
    path = write(tmp_path, None, raw='{"name": "Modèle ünïcode ✓", "quantization_config": {}}')
    patch_quantization_name(str(tmp_path), "m")
    text = path.read_text(encoding="ascii")
    assert "\\u00e8" in text and "\\u2713" in text
    assert json.loads(text)["name"] == "Modèle ünïcode ✓"


def test_mode_kept_and_no_temporary_left(tmp_path):
    path = write(tmp_path, {"quantization_config": {}})
    os.chmod(path, 0o640)
    patch_quantization_name(str(tmp_path), "m")
    assert path.stat().st_mode & 0o7777 == 0o640
    assert sorted(p.name for p in tmp_path.iterdir()) == ["config.json"]


def test_a_symbolic_link_keeps_pointing_at_the_rewritten_file(tmp_path):
    real = tmp_path / "store"
    real.mkdir()
    target = write(real, {"quantization_config": {}})
    model = tmp_path / "model"
    model.mkdir()
    (model / "config.json").symlink_to(target)
    patch_quantization_name(str(model), "m")
    assert (model / "config.json").is_symlink()
    assert json.loads(target.read_text())["quantization_config"] == {"quant_method": "m"}


@pytest.mark.parametrize("model_path", [None, b"folder", 3])
def test_model_path_must_be_text(tmp_path, model_path):
    path = write(tmp_path, {"quantization_config": {}})
    with pytest.raises(TypeError):
        patch_quantization_name(model_path, "m")
    with pytest.raises(TypeError):
        patch_quantization_name(tmp_path, "m")  # a path object
    with pytest.raises(TypeError):
        patch_quantization_name(str(tmp_path), None)
    assert path.read_text() == json.dumps({"quantization_config": {}})


@pytest.mark.parametrize(
    "raw, error",
    [
        ("{not json", json.JSONDecodeError),
        ('{"other": {}}', KeyError),
        ('{"quantization_config": null}', TypeError),
        ('{"quantization_config": 3}', TypeError),
        ('{"quantization_config": "text"}', TypeError),
        ('{"quantization_config": [1]}', TypeError),
        ('[{"quantization_config": {}}]', TypeError),
    ],
)
def test_bad_documents_leave_the_file_untouched(tmp_path, raw, error):
    path = write(tmp_path, None, raw=raw)
    with pytest.raises(error) as raised:
        patch_quantization_name(str(tmp_path), "m")
    if raw.startswith('{"quantization_config"'):  # says what is there and what belongs there
        value = raw[len('{"quantization_config": '):-1]
        assert str(raised.value).startswith(f'The "quantization_config" in {path} is {value}, not an object holding '
                                            'the quantization settings')
        assert str(raised.value).endswith('"quantization_config": {"quant_method": "m", "quant_config": '
                                          '{"weight_quant_params": {"nbits": 4, "group_size": <its group size>, '
                                          '"axis": 1}}, "skip_modules": [<layers left unquantized>]}.')
    assert path.read_text(encoding="utf-8") == raw
    assert sorted(p.name for p in tmp_path.iterdir()) == ["config.json"]


def test_missing_file_creates_nothing(tmp_path):
    with pytest.raises(FileNotFoundError):
        patch_quantization_name(str(tmp_path), "m")
    assert list(tmp_path.iterdir()) == []
    with pytest.raises(FileNotFoundError):
        patch_quantization_name(str(tmp_path / "absent"), "m")


def test_a_failed_replace_keeps_the_old_file(tmp_path, monkeypatch):
    raw = json.dumps({"quantization_config": {"quant_method": "old"}})
    path = write(tmp_path, None, raw=raw)

    def refuse(*args, **kwargs):
        raise OSError("disk full")

    monkeypatch.setattr(os, "replace", refuse)
    with pytest.raises(OSError, match="disk full"):
        patch_quantization_name(str(tmp_path), "new")
    assert path.read_text(encoding="utf-8") == raw
    assert sorted(p.name for p in tmp_path.iterdir()) == ["config.json"]


def test_a_read_only_file_is_refused_by_its_name(tmp_path):
    raw = json.dumps({"quantization_config": {"quant_method": "old"}})
    path = write(tmp_path, None, raw=raw)
    os.chmod(path, 0o444)  # the folder stays writable: a rename would go around the file's own permission
    with pytest.raises(PermissionError) as raised:
        patch_quantization_name(str(tmp_path), "new")
    assert raised.value.filename == str(path) and raised.value.errno == 13
    assert path.read_text(encoding="utf-8") == raw and path.stat().st_mode & 0o777 == 0o444
    assert sorted(p.name for p in tmp_path.iterdir()) == ["config.json"]


@pytest.mark.parametrize("step", ["mkstemp", "replace"])
def test_an_os_error_names_config_json_not_the_temporary_file(tmp_path, monkeypatch, step):
    import tempfile

    path = write(tmp_path, {"quantization_config": {}})

    def refuse(*args, **kwargs):
        raise PermissionError(13, "Permission denied", str(tmp_path / ".config.json.abc.tmp"))

    monkeypatch.setattr(tempfile if step == "mkstemp" else os, step, refuse)
    with pytest.raises(PermissionError) as raised:
        patch_quantization_name(str(tmp_path), "m")
    assert raised.value.filename == str(path) and raised.value.strerror == "Permission denied"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["config.json"]


def test_a_byte_order_mark_is_accepted(tmp_path):
    path = tmp_path / "config.json"
    path.write_bytes(b"\xef\xbb\xbf" + json.dumps({"quantization_config": {}}).encode())
    patch_quantization_name(str(tmp_path), "m")
    assert json.loads(path.read_bytes()) == {"quantization_config": {"quant_method": "m"}}  # written without it


def test_names_are_looked_up_when_called(tmp_path, monkeypatch):
    path = write(tmp_path, {"quantization_config": {}})
    monkeypatch.setattr(json, "dumps", lambda document, indent=None: '{"replaced": true}')
    patch_quantization_name(str(tmp_path), "m")
    assert path.read_text() == '{"replaced": true}'
    monkeypatch.undo()  # the replacement does not stick
    write(tmp_path, {"quantization_config": {}})
    patch_quantization_name(str(tmp_path), "m")
    assert json.loads(path.read_text()) == {"quantization_config": {"quant_method": "m"}}


def test_without_a_quantization_config_the_message_says_what_to_add(tmp_path):
    path = write(tmp_path, {"architectures": ["Llama"]})
    with pytest.raises(KeyError) as raised:
        patch_quantization_name(str(tmp_path), "hqq_velka_torchaoint4")
    message = raised.value.args[0]
    assert message.startswith(f"quantization_config: {path} has no \"quantization_config\", and no safetensors file")
    assert '"quant_config": {"weight_quant_params": {"nbits": 4, "group_size": <its group size>, "axis": 1}}' in message
    assert json.loads(path.read_text()) == {"architectures": ["Llama"]}


def hqq_layers(folder, name, layers):
    """A safetensors file of hqq layers: {layer: (nbits, group_size, axis)} and an unquantized head."""
    import torch
    from safetensors.torch import save_file

    tensors = {"lm_head.weight": torch.zeros(4, 8), "model.norm.weight": torch.zeros(8)}
    for layer, (nbits, group, axis) in layers.items():
        tensors.update({f"{layer}.W_q": torch.zeros(4, 8, dtype=torch.uint8), f"{layer}.nbits": torch.tensor(nbits),
                        f"{layer}.group_size": torch.tensor(group), f"{layer}.axis": torch.tensor(axis)})
    save_file(tensors, str(folder / name))


def test_the_section_comes_from_the_hqq_layers_metadata(tmp_path):
    path = write(tmp_path, {"architectures": ["Llama"]})
    hqq_layers(tmp_path, "model-00001.safetensors", {"model.layers.0.q": (4, 32, 1)})
    hqq_layers(tmp_path, "model-00002.safetensors", {"model.layers.1.q": (4, 32, 1)})
    patch_quantization_name(str(tmp_path), "hqq_velka_torchaoint4")
    assert json.loads(path.read_text())["quantization_config"] == {
        "quant_method": "hqq_velka_torchaoint4",
        "quant_config": {"weight_quant_params": {"nbits": 4, "group_size": 32, "axis": 1}},
        "skip_modules": ["lm_head"],  # the matrices left unquantized, once each
    }


@pytest.mark.parametrize(
    "layers, match",
    [
        ({"a": (4, 32, 1), "b": (4, 64, 1)}, r"^The hqq layers `a` and `b` were quantized with different "
                                             r"\"group_size\" \(32 and 64\)"),
        ({"a": (4, 32, 1), "b": (2, 32, 1)}, r"different \"nbits\" \(4 and 2\)"),
    ],
)
def test_hqq_layers_that_disagree_are_refused(tmp_path, layers, match):
    raw = json.dumps({"architectures": ["Llama"]})
    path = write(tmp_path, None, raw=raw)
    hqq_layers(tmp_path, "model.safetensors", layers)
    with pytest.raises(ValueError, match=match):
        patch_quantization_name(str(tmp_path), "m")
    assert path.read_text() == raw
