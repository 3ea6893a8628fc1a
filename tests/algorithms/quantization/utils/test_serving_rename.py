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
    with pytest.raises(error):
        patch_quantization_name(str(tmp_path), "m")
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
