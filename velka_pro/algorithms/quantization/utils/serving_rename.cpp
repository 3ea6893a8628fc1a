// patch_quantization_name: records a quantization method name in a saved model's "config.json".
//
// The file is read and written as UTF-8. The new document goes to a temporary file beside the real file, is
// flushed to disk and then moved over it, so a failure at any point leaves the old file whole; the file keeps its
// permission bits (and, where allowed, its owner), and a symbolic link keeps pointing at the rewritten file.
#include "velka_core.hpp"

namespace {

py::object os_attr(const char *name) { return py::module_::import("os").attr(name); }

// Runs `fn`, letting an OSError pass silently (steps that only add durability).
template <typename F>
void unless_os_error(F &&fn) {
    try {
        fn();
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_OSError)) throw;
    }
}

// Reads the whole JSON document of `path`.
py::object read_json(const py::object &path) {
    py::object file = VK_IMPORT("builtins", "open")(path, "r", py::arg("encoding") = "utf-8");
    return vk::with_context(file, [](py::object opened) { return VK_IMPORT("json", "load")(opened); });
}

// Writes `text` to a new file in `folder` and moves it over `target`, keeping `target`'s mode and owner.
void replace_atomically(const py::object &target, const py::object &folder, const py::str &text) {
    py::object st = os_attr("stat")(target);
    auto made = vk::unpack<2>(VK_IMPORT("tempfile", "mkstemp")(py::arg("prefix") = ".config.json.",
                                                               py::arg("suffix") = ".tmp", py::arg("dir") = folder));
    py::object temp = made[1];
    os_attr("close")(made[0]);
    // Unless the new file has replaced the old one, it is removed again.
    vk::Transaction pending;
    pending.on_rollback([temp] { unless_os_error([&] { os_attr("unlink")(temp); }); });

    py::object file = VK_IMPORT("builtins", "open")(temp, "w", py::arg("encoding") = "utf-8");
    vk::with_context(file, [&](py::object opened) {
        opened.attr("write")(text);
        opened.attr("flush")();
        os_attr("fsync")(opened.attr("fileno")());
        return py::object(py::none());
    });
    os_attr("chmod")(temp, VK_IMPORT("stat", "S_IMODE")(st.attr("st_mode")));
    py::object uid = st.attr("st_uid");
    py::object gid = st.attr("st_gid");
    if (!uid.equal(os_attr("getuid")()) || !gid.equal(os_attr("getgid")()))
        unless_os_error([&] { os_attr("chown")(temp, uid, gid); });  // not permitted: the caller owns it now
    os_attr("replace")(temp, target);
    pending.commit();

    // The rename itself reaches the disk with the folder's entry.
    unless_os_error([&] {
        py::object dir_fd = os_attr("open")(folder, os_attr("O_RDONLY"));
        vk::Transaction closing;  // never committed: the descriptor is closed on every path
        closing.on_rollback([dir_fd] { unless_os_error([&] { os_attr("close")(dir_fd); }); });
        os_attr("fsync")(dir_fd);
    });
}

void patch_quantization_name(py::object model_path, py::object quant_method) {
    py::str folder = vk::arg_str(model_path, "model_path");
    py::str method = vk::arg_str(quant_method, "quant_method");
    py::object path = os_attr("path").attr("join")(folder, "config.json");

    py::object doc = read_json(path);
    py::object section = doc[py::str("quantization_config")];
    section[py::str("quant_method")] = method;
    py::str text = VK_IMPORT("json", "dumps")(doc, py::arg("indent") = 2);

    py::object target = os_attr("path").attr("realpath")(path);
    replace_atomically(target, os_attr("path").attr("dirname")(target), text);
}

constexpr const char *kDoc =
    "Record a quantization method name in the \"config.json\" of a saved model folder.\n\n"
    "Sets \"quant_method\" of the object under \"quantization_config\" and keeps every other key; the document is "
    "written back with an indent of 2 (characters outside ASCII as \\u escapes). The new file replaces the old one "
    "atomically and keeps its permission bits.\n\n"
    "Parameters:\n"
    "    model_path (str): The folder of the saved model.\n"
    "    quant_method (str): The quantization method name to record, written unchanged.\n\n"
    "Returns:\n"
    "    None.\n\n"
    "Raises:\n"
    "    TypeError: an argument is not a str, or the document or its \"quantization_config\" is not an object.\n"
    "    KeyError: the document has no \"quantization_config\".\n"
    "    OSError: the file cannot be read or written; json.JSONDecodeError: it is not valid JSON. Nothing is "
    "written in either case.";

}  // namespace

PYBIND11_MODULE(serving_rename, m) {
    py::module_::import("json");
    py::module_::import("os");
    vk::def_function(m, "patch_quantization_name", "(model_path: str, quant_method: str) -> None",
                     &patch_quantization_name, kDoc);
}
