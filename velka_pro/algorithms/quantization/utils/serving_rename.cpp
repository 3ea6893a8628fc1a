// patch_quantization_name: records a quantization method name in a saved model's "config.json".
//
// The file is read as UTF-8 (a byte-order mark is accepted) and written as UTF-8. The new document goes to a temporary
// file beside the real file, is flushed to disk and then moved over it, so a failure at any point leaves the old file
// whole; the file keeps its permission bits (and, where allowed, its owner), a file without write permission for the
// caller is refused, and a symbolic link keeps pointing at the rewritten file. A checkpoint saved by hqq, whose
// config.json has no "quantization_config", gets one built from the metadata its quantized layers carry. Library
// functions are looked up when the call runs.
#include "velka_core.hpp"

#include <string>
#include <vector>

namespace {

py::object module(const char *name) { return py::module_::import(name); }
py::object os_attr(const char *name) { return module("os").attr(name); }

using vk::text;

// Runs `fn`, letting an OSError pass silently (steps that only add durability).
template <typename F>
void unless_os_error(F &&fn) {
    try {
        fn();
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_OSError)) throw;
    }
}

// Runs `fn`; an OSError it raises is raised again naming `path` (the file the caller asked about) in place of the
// temporary file it may name.
template <typename F>
void naming(const py::object &path, F &&fn) {
    try {
        fn();
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_OSError)) throw;
        py::object value = error.value();
        py::object errno_value = value.attr("errno");
        if (errno_value.is_none()) throw;
        py::object renamed = error.type()(errno_value, value.attr("strerror"), path);
        PyErr_SetObject(error.type().ptr(), renamed.ptr());
        throw py::error_already_set();
    }
}

// Reads the whole JSON document of `path`.
py::object read_json(const py::object &path) {
    py::object file = module("builtins").attr("open")(path, "r", py::arg("encoding") = "utf-8-sig");
    return vk::with_context(file, [](py::object opened) { return module("json").attr("load")(opened); });
}

// Refuses a file the caller may not write: replacing it would go around its permission (a rename needs only the
// folder's). The superuser, whom the system lets write anything, is refused a file without any write bit.
void require_writable(const py::object &target, const py::object &shown) {
    bool writable;
    if (vk::compare(os_attr("geteuid")(), py::int_(0), Py_EQ)) {
        const long long mode = vk::arg_int(os_attr("stat")(target).attr("st_mode"), "st_mode");
        writable = (mode & 0222) != 0;
    } else {
        writable = vk::truthy(os_attr("access")(target, os_attr("W_OK")));
    }
    if (writable) return;
    py::object error = module("builtins").attr("PermissionError")(
        module("errno").attr("EACCES"), "Permission denied: the file is not writable (change its mode to patch it)",
        shown);
    PyErr_SetObject(PyExc_PermissionError, error.ptr());
    throw py::error_already_set();
}

// Writes `text` to a new file in `folder` and moves it over `target`, keeping `target`'s mode and owner. Errors name
// `shown`.
void replace_atomically(const py::object &target, const py::object &folder, const py::str &content,
                        const py::object &shown) {
    py::object st = os_attr("stat")(target);
    py::object temp;
    naming(shown, [&] {
        auto made = vk::unpack<2>(module("tempfile").attr("mkstemp")(py::arg("prefix") = ".config.json.",
                                                                      py::arg("suffix") = ".tmp", py::arg("dir") = folder));
        temp = made[1];
        os_attr("close")(made[0]);
    });
    // Unless the new file has replaced the old one, it is removed again.
    vk::Transaction pending;
    pending.on_rollback([temp] { unless_os_error([&] { module("os").attr("unlink")(temp); }); });

    naming(shown, [&] {
        py::object file = module("builtins").attr("open")(temp, "w", py::arg("encoding") = "utf-8");
        vk::with_context(file, [&](py::object opened) {
            opened.attr("write")(content);
            opened.attr("flush")();
            os_attr("fsync")(opened.attr("fileno")());
            return py::object(py::none());
        });
        os_attr("chmod")(temp, module("stat").attr("S_IMODE")(st.attr("st_mode")));
    });
    py::object uid = st.attr("st_uid");
    py::object gid = st.attr("st_gid");
    if (!uid.equal(os_attr("getuid")()) || !gid.equal(os_attr("getgid")()))
        unless_os_error([&] { os_attr("chown")(temp, uid, gid); });  // not permitted: the caller owns it now
    naming(shown, [&] { os_attr("replace")(temp, target); });
    pending.commit();

    // The rename itself reaches the disk with the folder's entry.
    unless_os_error([&] {
        py::object dir_fd = os_attr("open")(folder, os_attr("O_RDONLY"));
        vk::Transaction closing;  // never committed: the descriptor is closed on every path
        closing.on_rollback([dir_fd] { unless_os_error([&] { module("os").attr("close")(dir_fd); }); });
        os_attr("fsync")(dir_fd);
    });
}

// The "quantization_config" of an hqq checkpoint in `folder`, read from the metadata hqq saves with every quantized
// layer ("<layer>.nbits", ".group_size", ".axis" beside "<layer>.W_q"); the matrices it left unquantized are skipped.
// None when no safetensors file there holds an hqq layer.
py::object hqq_section(const py::object &folder, const py::str &method) {
    py::object files = module("builtins").attr("sorted")(module("glob").attr("glob")(os_attr("path").attr("join")(
        module("glob").attr("escape")(folder), "*.safetensors")));
    py::dict settings;  // entry -> value, as the first layer gives it
    std::string first_layer;
    py::list unquantized;
    std::vector<std::string> quantized;
    for (const py::object &file : vk::items(files)) {
        py::object reader = module("safetensors").attr("safe_open")(file, "pt");
        vk::with_context(reader, [&](py::object opened) -> py::object {
            std::vector<std::string> keys;
            for (const py::object &key : vk::items(opened.attr("keys")())) keys.push_back(text(key));
            auto has = [&](const std::string &key) {
                for (const std::string &k : keys)
                    if (k == key) return true;
                return false;
            };
            for (const std::string &key : keys) {
                const std::string suffix = ".W_q";
                if (key.size() > suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0) {
                    const std::string layer = key.substr(0, key.size() - suffix.size());
                    quantized.push_back(layer);
                    for (const char *entry : {"nbits", "group_size", "axis"}) {
                        const std::string name = layer + "." + entry;
                        if (!has(name))
                            throw py::value_error("The hqq layer `" + layer + "` in " + text(file) + " has no \"" +
                                                  entry + "\" entry, so its quantization settings are unknown.");
                        py::object value = opened.attr("get_tensor")(name).attr("item")();
                        py::object known = vk::dict_get(settings, entry);
                        if (!known) {
                            settings[entry] = value;
                            first_layer = layer;
                        } else if (!vk::compare(known, value, Py_EQ)) {
                            throw py::value_error("The hqq layers `" + first_layer + "` and `" + layer +
                                                  "` were quantized with different \"" + entry + "\" (" + text(known) +
                                                  " and " + text(value) + "); one configuration cannot serve both.");
                        }
                    }
                }
            }
            for (const std::string &key : keys) {
                const std::string suffix = ".weight";
                if (key.size() <= suffix.size() || key.compare(key.size() - suffix.size(), suffix.size(), suffix) != 0)
                    continue;
                py::object shape = opened.attr("get_slice")(key).attr("get_shape")();
                py::str layer(key.substr(0, key.size() - suffix.size()));
                if (vk::length(shape) == 2 && !vk::contains(unquantized, layer)) unquantized.append(layer);
            }
            return py::none();
        });
    }
    if (quantized.empty()) return py::none();
    py::dict params;
    for (const char *entry : {"nbits", "group_size", "axis"}) params[entry] = settings[entry];
    py::dict quant_config;
    quant_config["weight_quant_params"] = params;
    py::dict section;
    section["quant_method"] = method;
    section["quant_config"] = quant_config;
    section["skip_modules"] = unquantized;
    VK_IMPORT("velka.logging.logger", "velka_logger")
        .attr("info")("The config.json in " + text(folder) + " had no \"quantization_config\": added one from the "
                      "metadata of its " + std::to_string(quantized.size()) + " hqq layers (" +
                      text(params["nbits"]) + " bits, group size " + text(params["group_size"]) + ", axis " +
                      text(params["axis"]) + ").");
    return section;
}

// What to write in config.json for an hqq 4-bit checkpoint.
std::string hqq_section_example(const py::str &method) {
    return "\"quantization_config\": {\"quant_method\": \"" + py::cast<std::string>(method) + "\", "
           "\"quant_config\": {\"weight_quant_params\": {\"nbits\": 4, \"group_size\": <its group size>, "
           "\"axis\": 1}}, \"skip_modules\": [<layers left unquantized>]}";
}

void patch_quantization_name(py::str folder, py::str method) {
    py::object path = os_attr("path").attr("join")(folder, "config.json");

    py::object doc = read_json(path);
    if (!PyDict_Check(doc.ptr()))
        throw py::type_error("The document in " + text(path) + " must be a JSON object, not " + vk::type_name(doc) + ".");
    py::object section = vk::dict_get(doc, "quantization_config");
    if (!section) {
        section = hqq_section(folder, method);
        if (section.is_none())
            throw py::key_error(
                "quantization_config: " + text(path) + " has no \"quantization_config\", and no safetensors file "
                "beside it holds hqq layers to build one from. Add it to config.json, for an hqq 4-bit checkpoint: " +
                hqq_section_example(method) + ".");
        doc[py::str("quantization_config")] = section;
    } else if (!PyDict_Check(section.ptr())) {
        std::string value = text(module("json").attr("dumps")(section));
        if (value.size() > 60) value = value.substr(0, 57) + "...";
        throw py::type_error("The \"quantization_config\" in " + text(path) + " is " + value +
                             ", not an object holding the quantization settings, so there is no \"quant_method\" to "
                             "set. Write the settings there, for an hqq 4-bit checkpoint: " +
                             hqq_section_example(method) + ".");
    } else {
        section[py::str("quant_method")] = method;
    }
    py::str content = module("json").attr("dumps")(doc, py::arg("indent") = 2);

    py::object target = os_attr("path").attr("realpath")(path);
    require_writable(target, path);
    replace_atomically(target, os_attr("path").attr("dirname")(target), content, path);
}

constexpr const char *kDoc =
    "Record a quantization method name in the \"config.json\" of a saved model folder.\n\n"
    "Sets \"quant_method\" of the object under \"quantization_config\" and keeps every other key. A folder saved by "
    "hqq has no \"quantization_config\": one is added from the metadata of its quantized layers (\"nbits\", "
    "\"group_size\" and \"axis\", which must agree across layers; \"skip_modules\" names the matrices hqq left "
    "unquantized). The document is read as UTF-8 (a byte-order mark is accepted) and written back without one, with "
    "an indent of 2 (characters outside ASCII as \\u escapes). The new file replaces the old one atomically and "
    "keeps its permission bits.\n\n"
    "Parameters:\n"
    "    model_path (str): The folder of the saved model.\n"
    "    quant_method (str): The quantization method name to record, written unchanged.\n\n"
    "Returns:\n"
    "    None.\n\n"
    "Raises:\n"
    "    TypeError: an argument is not a str, or the document or its \"quantization_config\" is not an object (the "
    "message shows what to write there).\n"
    "    KeyError: the document has no \"quantization_config\" and no hqq layer metadata lies beside it (the message "
    "shows what to add).\n"
    "    ValueError: hqq layers whose metadata is missing or differs between layers.\n"
    "    PermissionError: config.json is not writable for the caller (for the superuser: it has no write bit); "
    "OSError: the file cannot "
    "be read or written, naming config.json; json.JSONDecodeError: it is not valid JSON. Nothing is written in any "
    "of these cases.";

}  // namespace

PYBIND11_MODULE(serving_rename, m) {
    vk::def_function(m, "patch_quantization_name", "(model_path: str, quant_method: str) -> None",
                     &patch_quantization_name, kDoc);
}
