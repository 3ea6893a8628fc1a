// Distillation data: a teacher pipeline's denoiser calls recorded to disk, one sample file per caption, and read
// back for training.
//
// - InternalStateCollectionHelper replaces the teacher denoiser's `forward` by a recording wrapper that keeps the
//   latent input and output of every call (references: the pipelines leave them unchanged, so nothing is copied).
// - DiffusionDistillationDataModule runs the teacher over every caption of a caption data module and writes
//   "<n>.pt" per caption and "parameters.json" under its save path; a recording that stopped resumes where it
//   stopped. Files are written through a temporary file of a unique name and a replace, so a killed recording
//   leaves no partial file under a final name; a folder recorded with another seed, other call arguments, other
//   captions or another teacher is refused (a recording of an earlier version by the captions its sample files
//   hold), and so are a folder another process is recording into and a folder without parameters.json that holds
//   sample files (not a recording: they are someone else's). A recording that stops before its first sample takes
//   back what it made; a folder whose recording did not get that far (killed) takes any settings.
// - DiffusionDistillationDataset serves one split folder; its `collate_fn` builds the distillation batches.
//
// Operations read the names the module binds at import from the module when they run, as a Python module's
// functions read their globals.
#include "velka_files.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr const char *kModule = "velka_pro.data.teacher_samples";
constexpr const char *kSplits[] = {"train", "val", "test"};

VK_MODULE_GLOBALS(kModule)

using vk::text;

// An AssertionError that also stands under `python -O`.
[[noreturn]] void raise_assertion(const char *message) {
    PyErr_SetString(PyExc_AssertionError, message);
    throw py::error_already_set();
}

// Adds `note` to an error on its way out (`BaseException.add_note`): the error stays what it was.
void add_note(py::error_already_set &error, const std::string &note) {
    py::object add = vk::getattr_or_null(error.value(), "add_note");
    if (add) add(py::str(note));
}

// ---------------------------------------------------------------------------------------------------------------
// Seeds

py::object get_random_seed(py::object generator) {
    if (!generator.is_none() && !py::isinstance(generator, bound("torch").attr("Generator")))
        vk::raise_type("generator", "torch.Generator or None", generator);
    return vk::draw_seed(generator);
}

py::object new_generator(py::handle seed) {
    py::object generator = bound("torch").attr("Generator")();
    generator.attr("manual_seed")(seed);
    return generator;
}

// ---------------------------------------------------------------------------------------------------------------
// Files

py::object join(const py::object &folder, const std::string &name) { return folder.attr("__truediv__")(name); }

// Writes `path` through ".<name>.<unique>.partial" in the same folder (created exclusively, so two writers never
// share one), flushed to disk, then moved over `path`: a reader (or a recording resumed after a kill) finds either
// no file or a complete one. A failed write removes the temporary file; one left by a killed process is removed
// when the recording of the folder resumes.
void write_atomically(const py::object &path, bool binary, const std::function<void(py::object)> &write) {
    py::object unique = VK_IMPORT("uuid", "uuid4")().attr("hex");
    py::object partial = join(path.attr("parent"), "." + text(path.attr("name")) + "." +
                                                      text(unique).substr(0, 12) + ".partial");
    py::object file = binary ? bound("open")(partial, "xb") : bound("open")(partial, "x", py::arg("encoding") = "utf-8");
    vk::Transaction cleanup;
    cleanup.on_rollback([partial] { partial.attr("unlink")(py::arg("missing_ok") = true); });
    vk::with_context(file, [&](py::object) -> py::object {
        write(file);
        file.attr("flush")();
        bound("os").attr("fsync")(file.attr("fileno")());
        return py::none();
    });
    bound("os").attr("replace")(partial, path);
    cleanup.commit();
}

// JSON text of a value with sorted keys: equal texts, equal recordings settings.
std::string canonical(py::handle value) {
    return text(bound("json").attr("dumps")(value, py::arg("sort_keys") = true));
}

[[noreturn]] void refuse_resume(const py::object &folder, const std::string &what, const std::string &was,
                                const std::string &now) {
    throw py::value_error("Cannot resume the recording in '" + text(folder) + "': " + what + " was " + was +
                          ", now " + now + ". Record into another save_path, or resume with the settings of the "
                          "recording.");
}

// A short text of a JSON value for messages: long values are cut.
std::string shown(py::handle value) {
    std::string out = text(bound("json").attr("dumps")(value));
    return out.size() > 120 ? out.substr(0, 117) + "..." : out;
}

// Refuses to resume unless `given` equals `kept` (JSON values; `kept` null when the stored file lacks it), naming the
// first difference: the entry of an object, then the item of a list or the number of items.
void refuse_difference(const py::object &folder, const std::string &what, const py::object &kept,
                       const py::object &given) {
    if (kept && canonical(kept) == canonical(given)) return;
    if (kept && PyList_Check(kept.ptr()) && PyList_Check(given.ptr())) {
        py::list was(kept), is(given);
        for (size_t i = 0; i < std::min(was.size(), is.size()); ++i)
            refuse_difference(folder, what + ", item " + std::to_string(i), was[i], is[i]);
        refuse_resume(folder, "the number of items of " + what, std::to_string(was.size()), std::to_string(is.size()));
    }
    if (!kept || !PyDict_Check(kept.ptr()) || !PyDict_Check(given.ptr()))
        refuse_resume(folder, what, kept ? shown(kept) : "absent", shown(given));
    py::dict before(kept), now(given);
    py::list keys = vk::to_list(before);
    for (auto key : now)
        if (!vk::contains(before, key.first)) keys.append(key.first);
    for (py::handle key : keys) {
        py::object a = vk::dict_get(before, key), b = vk::dict_get(now, key);
        if (a && b) {
            refuse_difference(folder, what + " entry " + shown(key), a, b);
            continue;
        }
        refuse_resume(folder, what + " entry " + shown(key), a ? shown(a) : "absent", b ? shown(b) : "absent");
    }
}

// The index `i` of a sample file named "<i>.pt" as the recording names them, else -1.
long long sample_index(const std::string &name) {
    const size_t digits = name.size() >= 3 ? name.size() - 3 : 0;
    if (digits == 0 || digits > 18 || name.compare(digits, 3, ".pt") != 0) return -1;
    if (name[0] == '0' && digits > 1) return -1;
    long long index = 0;
    for (size_t k = 0; k < digits; ++k) {
        if (name[k] < '0' || name[k] > '9') return -1;
        index = index * 10 + (name[k] - '0');
    }
    return index;
}

// The entries of the folder of split `split` under sample names ("<n>.pt"), the lowest number first; none when the
// split is no folder.
std::vector<std::pair<long long, py::object>> sample_entries(const py::object &folder, const char *split) {
    std::vector<std::pair<long long, py::object>> entries;
    py::object directory = join(folder, split);
    if (!vk::truthy(directory.attr("is_dir")())) return entries;
    for (const py::object &entry : vk::items(directory.attr("iterdir")())) {
        const long long index = sample_index(text(entry.attr("name")));
        if (index >= 0) entries.emplace_back(index, entry);
    }
    std::sort(entries.begin(), entries.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    return entries;
}

// Whether an entry is at `path`, a link that leads nowhere included (`Path.exists` follows links: such a link reads
// as no entry, and what is written there would replace it).
bool entry_exists(const py::object &path) { return vk::truthy(bound("os").attr("path").attr("lexists")(path)); }

// What a file that is not a regular one is, from its `os.stat` result: "a FIFO", "a character device", ...
std::string file_kind(const py::object &status) {
    const py::object &stat = VK_MODULE("stat");
    py::object mode = status.attr("st_mode");
    for (auto [test, kind] : {std::pair{"S_ISFIFO", "a FIFO (named pipe)"}, {"S_ISCHR", "a character device"},
                              {"S_ISBLK", "a block device"}, {"S_ISDIR", "a folder"}, {"S_ISSOCK", "a socket"}})
        if (vk::truthy(stat.attr(test)(mode))) return kind;
    return "not a regular file";
}

// "'<file>'", and for a link " (a link to '<target>')".
std::string named_file(const py::object &file) {
    const py::object &os = bound("os");
    std::string out = "'" + text(file) + "'";
    if (!vk::truthy(os.attr("path").attr("islink")(file))) return out;
    try {
        return out + " (a link to '" + text(os.attr("readlink")(file)) + "')";
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_OSError)) throw;
        return out + " (a link)";  // gone or changed since
    }
}

// What makes `file` no regular file to read ("'<file>' is a FIFO (named pipe), not a regular file", "'<file>' (a link
// to '<target>') leads to no file (its target does not exist)"), from its `os.stat` result `status` (null: stat it
// here, without opening it); "" when it is a regular file or a link to one. An error of the file's own (no entry, no
// permission) propagates.
std::string not_regular(const py::object &file, py::object status = py::object()) {
    const py::object &os = bound("os");
    if (!status) {
        try {
            status = os.attr("stat")(file);
        } catch (py::error_already_set &error) {
            if (!error.matches(PyExc_OSError) || !vk::truthy(os.attr("path").attr("islink")(file))) throw;
            py::object number = vk::getattr_or(error.value(), "errno", py::none());
            const py::object &codes = VK_MODULE("errno");
            const std::string why = vk::compare(number, codes.attr("ENOENT"), Py_EQ)  ? "its target does not exist"
                                    : vk::compare(number, codes.attr("ELOOP"), Py_EQ) ? "it leads back to itself"
                                                                                      : text(error.value());
            return named_file(file) + " leads to no file (" + why + ")";
        }
    }
    if (vk::truthy(VK_IMPORT("stat", "S_ISREG")(status.attr("st_mode")))) return "";
    return named_file(file) + " is " + file_kind(status) + ", not a regular file";
}

// Opens `file` for reading when it is a regular file or a link to one, without waiting: a FIFO would block the open
// or the read until a writer comes (none: for good), a device (a link to /dev/zero) would be read without end. It is
// opened without blocking and checked on the open descriptor, so it cannot be swapped between the check and the
// read. Anything else goes to `refuse` with what it is (see `not_regular`), which raises. Returns the open file (text
// as UTF-8 for mode "r") and the size it had when opened.
std::pair<py::object, long long> open_regular(const py::object &file, const char *mode,
                                              const std::function<void(const std::string &)> &refuse) {
    const py::object &os = bound("os");
    py::object descriptor;
    try {
        descriptor = os.attr("open")(file, os.attr("O_RDONLY") | os.attr("O_NONBLOCK") | os.attr("O_CLOEXEC"));
    } catch (py::error_already_set &error) {
        // A socket does not open (ENXIO), nor does a link that leads nowhere: refused as what they are; any other
        // failure is the file's own.
        if (!error.matches(PyExc_OSError)) throw;
        std::string what;
        try {
            what = not_regular(file);
        } catch (py::error_already_set &) {
            throw error;
        }
        if (what.empty()) throw;
        refuse(what);
        throw py::value_error(what);
    }
    vk::Transaction close;
    close.on_rollback([descriptor] { bound("os").attr("close")(descriptor); });
    py::object status = os.attr("fstat")(descriptor);
    const std::string what = not_regular(file, status);
    if (!what.empty()) {
        refuse(what);
        throw py::value_error(what);
    }
    py::object opened = std::string(mode) == "r" ? bound("open")(descriptor, mode, py::arg("encoding") = "utf-8")
                                                 : bound("open")(descriptor, mode);
    close.commit();  // the file object owns the descriptor
    return {opened, vk::arg_int(status.attr("st_size"), "st_size")};
}

// Refuses a sample file that is no regular file (`what`, see `not_regular`): loading it would wait or fail, and
// recording again would replace what the recorder did not write.
[[noreturn]] void refuse_sample(const std::string &what) {
    const std::string message = "The sample file " + what + ": it is not a distillation sample (a recording writes "
                                "regular files). Move it away, or record into another save_path.";
    PyErr_SetString(PyExc_ValueError, message.c_str());
    throw py::error_already_set();  // a Python error: a caller's note reaches it
}

// A sample file's contents, or a null object with `why` telling why it does not load (cut short by a kill, or not
// a sample file). One that is no regular file is refused unopened.
py::object load_sample(const py::object &file, std::string &why) {
    py::object opened = open_regular(file, "rb", refuse_sample).first;
    py::object sample;
    vk::with_context(opened, [&](py::object) -> py::object {
        try {
            sample = bound("torch").attr("load")(opened, py::arg("weights_only") = true);
        } catch (py::error_already_set &error) {
            if (!error.matches(PyExc_Exception)) throw;
            why = "it does not load (" + text(error.type().attr("__name__")) + ": " + text(error.value()) + ")";
        }
        return py::none();
    });
    return sample;
}

// Refuses a recording folder whose split folders hold, under a sample name, an entry that is no regular file (nor a
// link to one): a FIFO, a device, a folder, a link that leads nowhere. Checked before the teacher runs, without
// opening them.
void refuse_irregular_samples(const py::object &folder) {
    for (const char *split : kSplits)
        for (const auto &[index, entry] : sample_entries(folder, split)) {
            const std::string what = not_regular(entry);
            if (!what.empty()) refuse_sample(what);
        }
}

// Refuses to resume a recording of an earlier version, which stored no captions, when the captions its sample
// files hold differ from `captions` (the captions of each split, in order): file "<i>.pt" of a split holds item i
// of that split, and a split holds no file beyond its captions. The refusal reads as for a recording that stored
// them. A file that does not load or names no caption is left to the resume, which records it again.
void check_recorded_captions(const py::object &folder, const py::dict &captions) {
    for (const char *split : kSplits) {
        const auto files = sample_entries(folder, split);
        py::list asked(captions[split]);
        const std::string entry = "\"captions\" entry " + shown(py::str(split));
        const long long count = static_cast<long long>(asked.size());
        for (const auto &[index, file] : files) {
            if (index >= count) break;
            std::string why;
            py::object sample = load_sample(file, why);
            py::object caption = sample && PyDict_Check(sample.ptr()) ? vk::dict_get(sample, "caption") : py::object();
            if (caption) refuse_difference(folder, entry + ", item " + std::to_string(index), caption, asked[index]);
        }
        if (!files.empty() && files.back().first >= count)
            refuse_resume(folder, "the number of items of " + entry, std::to_string(files.back().first + 1),
                          std::to_string(count));
    }
}

// Refuses to resume a recording of other captions or another teacher. A recording of an earlier version stored
// neither: its captions are read from its sample files, and its teacher, which cannot be checked, is named in one
// warning.
void check_same_source(const py::object &folder, const py::dict &stored, const py::dict &now) {
    py::object kept_teacher = vk::dict_get(stored, "teacher");
    if (kept_teacher) refuse_difference(folder, "\"teacher\"", kept_teacher, now["teacher"]);
    py::object kept_captions = vk::dict_get(stored, "captions");
    if (kept_captions)
        refuse_difference(folder, "\"captions\"", kept_captions, now["captions"]);
    else
        check_recorded_captions(folder, now["captions"]);
    if (kept_teacher) return;
    bound("velka_logger")
        .attr("warning")("The recording in '" + text(folder) + "' was written before recordings stored their teacher "
                         "and captions: its teacher cannot be checked against this teacher. It is served as recorded, "
                         "with its seed, pipeline_kwargs and captions checked; record into another save_path to have "
                         "everything checked.");
}

// What identifies a teacher: its denoiser's class, configuration and a checksum of its weights (names, dtypes,
// shapes and bytes of its state).
py::dict teacher_fingerprint(const py::object &denoiser) {
    py::dict out;
    py::object cls = py::type::of(denoiser);
    out["class"] = text(cls.attr("__module__")) + "." + text(cls.attr("__qualname__"));
    py::object config = vk::getattr_or(denoiser, "config", py::none());
    py::object as_dict = py::none();
    if (!config.is_none() && vk::truthy(VK_IMPORT("builtins", "isinstance")(config, VK_IMPORT("collections.abc", "Mapping")))) {
        // The entries that describe the model; the private ones ("_name_or_path", "_use_default_values", ...) tell how
        // it was built or loaded, which differs for one model saved and loaded again.
        py::dict entries;
        for (const py::object &pair : vk::items(config.attr("items")())) {
            auto [key, value] = vk::unpack<2>(pair);
            if (py::isinstance<py::str>(key) && py::cast<std::string>(key).rfind("_", 0) == 0) continue;
            entries[key] = value;
        }
        as_dict = bound("json").attr("loads")(bound("json").attr("dumps")(
            entries, py::arg("sort_keys") = true, py::arg("default") = VK_IMPORT("builtins", "repr")));
    }
    out["config"] = as_dict;
    py::object digest = VK_IMPORT("hashlib", "sha256")();
    const py::object &torch = bound("torch");
    for (const py::object &pair : vk::items(denoiser.attr("state_dict")().attr("items")())) {
        auto [name, tensor] = vk::unpack<2>(pair);
        digest.attr("update")(py::str(text(name) + "|" + text(tensor.attr("dtype")) + "|" +
                                      text(VK_IMPORT("builtins", "tuple")(tensor.attr("shape"))) + "|")
                                  .attr("encode")());
        py::object plain = tensor.attr("detach")().attr("to")("cpu");
        py::object bytes;
        try {
            bytes = plain.attr("contiguous")().attr("reshape")(-1).attr("view")(torch.attr("uint8")).attr("numpy")();
        } catch (py::error_already_set &error) {
            // A tensor whose storage cannot be read as bytes (a quantized or wrapped one): its values in float32.
            if (!error.matches(PyExc_Exception)) throw;
            bytes = plain.attr("float")().attr("contiguous")().attr("reshape")(-1).attr("view")(torch.attr("uint8")).attr("numpy")();
        }
        digest.attr("update")(bytes);
    }
    out["weights"] = digest.attr("hexdigest")();
    return out;
}

// Refuses to resume a recording made with another seed or other pipeline arguments: its sample files would be mixed
// with samples of the settings in use.
void check_same_recording(const py::object &folder, const py::dict &stored, const py::object &seed,
                          const py::dict &pipeline_kwargs) {
    const py::object &dumps = bound("json").attr("dumps");
    py::object stored_seed = vk::dict_get(stored, "seed");
    if (!stored_seed || canonical(stored_seed) != canonical(seed))
        refuse_resume(folder, "\"seed\"", stored_seed ? text(dumps(stored_seed)) : "absent", text(dumps(seed)));
    // The arguments as JSON gives them back (tuples become lists, keys texts), as they were stored.
    refuse_difference(folder, "\"pipeline_kwargs\"", vk::dict_get(stored, "pipeline_kwargs"),
                      bound("json").attr("loads")(dumps(pipeline_kwargs)));
}

// ---------------------------------------------------------------------------------------------------------------
// InternalStateCollectionHelper

void recorder_init(py::object self, py::object pipeline) {
    py::object denoiser = bound("get_denoiser_attr")(pipeline)[py::int_(0)];
    if (denoiser.is_none()) throw py::value_error("Could not find a denoiser in the pipeline.");
    self.attr("denoiser") = denoiser;
    self.attr("latent_extractor_fn") = bound("get_latent_extractor_fn")(pipeline);
    self.attr("original_forward") = denoiser.attr("forward");
    // Whether the denoiser held its own `forward` (an instance attribute): `disable` puts back exactly that.
    self.attr("_forward_was_instance_attr") = py::bool_(static_cast<bool>(vk::instance_attr(denoiser, VK_STR("forward"))));
    self.attr("inputs") = py::list();
    self.attr("outputs") = py::list();
}

void new_sample(py::object self) {
    self.attr("inputs") = py::list();
    self.attr("outputs") = py::list();
}

py::tuple get_sample(py::object self) {
    const py::object &stack = bound("torch").attr("stack");
    return py::make_tuple(stack(self.attr("inputs")), stack(self.attr("outputs")));
}

// The recording wrapper's body: one denoiser call, its latent input and output kept on the side.
py::object record(py::object self, py::tuple args, py::dict kwargs) {
    py::object latent = self.attr("latent_extractor_fn")(args, kwargs);
    self.attr("inputs").attr("append")(latent);
    py::object output = vk::call(self.attr("original_forward"), args, kwargs);
    py::handle return_dict = vk::kw_get(kwargs, "return_dict");
    py::object latent_output = return_dict && vk::truthy(return_dict) ? py::object(output[py::str("sample")])
                                                                      : py::object(output[py::int_(0)]);
    self.attr("outputs").attr("append")(latent_output);
    return output;
}

void enable(py::object self) {
    py::object denoiser = self.attr("denoiser");
    py::object wrapper = vk::wrapper_function(kModule, "InternalStateCollectionHelper.forward",
                                              self.attr("_record"), denoiser.attr("forward"));
    denoiser.attr("forward") = wrapper;
}

void disable(py::object self) {
    py::object denoiser = self.attr("denoiser");
    if (vk::truthy(self.attr("_forward_was_instance_attr")))
        denoiser.attr("forward") = self.attr("original_forward");
    else if (vk::instance_attr(denoiser, VK_STR("forward")))
        py::delattr(denoiser, "forward");  // the class's forward serves again, as before the recorder
}

// ---------------------------------------------------------------------------------------------------------------
// DiffusionDistillationDataset

void dataset_init(py::object self, py::object path, py::object filenames) {
    if (!filenames.is_none()) vk::arg_list(filenames, "filenames");
    self.attr("path") = path;
    if (filenames.is_none()) {
        py::list names;
        for (auto entry : path.attr("iterdir")()) names.append(entry.attr("name"));
        filenames = names;
    }
    self.attr("filenames") = filenames;
}

py::tuple dataset_getitem(py::object self, py::object idx) {
    const long long index = vk::arg_index(idx, "idx");
    py::object name = vk::item(self.attr("filenames"), index);
    py::object file = self.attr("path").attr("__truediv__")(name);
    py::object sample;
    try {
        py::object opened = open_regular(file, "rb", refuse_sample).first;
        sample = vk::with_context(opened, [&](py::object) -> py::object {
            return bound("torch").attr("load")(opened, py::arg("weights_only") = true);
        });
    } catch (py::error_already_set &error) {
        add_note(error, "while loading the distillation sample '" + text(file) + "'");
        throw;
    }
    return py::make_tuple(sample[py::str("caption")], sample[py::str("inputs")], sample[py::str("outputs")],
                          sample[py::str("seed")]);
}

py::tuple collate_fn(py::object samples) {
    py::list items = vk::arg_list(samples, "samples");
    py::list captions, inputs, outputs, seeds;
    for (py::handle sample : items) {
        captions.append(sample[py::int_(0)]);
        inputs.append(sample[py::int_(1)]);
        outputs.append(sample[py::int_(2)]);
        seeds.append(sample[py::int_(3)]);
    }
    const py::object &stack = bound("torch").attr("stack");
    return py::make_tuple(captions, stack(inputs), stack(outputs), seeds);
}

// ---------------------------------------------------------------------------------------------------------------
// DiffusionDistillationDataModule

py::object parameters_file(const py::object &self) { return join(self.attr("save_path"), "parameters.json"); }

// Raises RecordingParametersError: the save path's parameters.json cannot be used. `cause`, when given, is the error
// that reading it raised.
[[noreturn]] void refuse_parameters(const std::string &message, py::error_already_set *cause = nullptr) {
    if (cause)
        py::raise_from(*cause, bound("RecordingParametersError").ptr(), message.c_str());
    else
        PyErr_SetObject(bound("RecordingParametersError").ptr(), py::str(message).ptr());
    throw py::error_already_set();
}

// The most a recording's parameters.json holds: its settings, its teacher's fingerprint and its captions (a recording
// whose parameters would be larger is refused before it writes them).
constexpr long long kMaxParametersBytes = 256LL << 20;

// The text of a parameters.json, read only when it is a regular file (or a link to one; see `open_regular`) of a
// recording's size at most: a larger one is no recording's and is refused before it is read (read whole, it ended in
// a bare MemoryError where memory is capped).
py::object read_regular_file(const py::object &file) {
    auto [opened, size] = open_regular(file, "r", [&](const std::string &what) {
        refuse_parameters("The file " + what + ": it is not the parameters of a recording. Record into another "
                          "save_path.");
    });
    const long long bytes = size;
    return vk::with_context(opened, [&](py::object) -> py::object {
        if (bytes > kMaxParametersBytes)
            refuse_parameters("The file '" + text(file) + "' holds " + std::to_string(bytes) + " bytes, more than the "
                              "parameters of a recording (its settings, its teacher's fingerprint and its captions) "
                              "ever hold: at most " + std::to_string(kMaxParametersBytes) + " bytes. It is not the "
                              "parameters of a recording. Record into another save_path.");
        return opened.attr("read")();
    });
}

// The JSON object a parameters.json holds. A file that is not a regular one, does not read (not UTF-8, not JSON,
// nested deeper than the parser goes) or holds no object is refused naming it.
py::dict read_parameters(const py::object &file) {
    py::object stored;
    try {
        stored = bound("json").attr("loads")(read_regular_file(file));
    } catch (py::error_already_set &error) {
        // JSONDecodeError and UnicodeDecodeError are ValueErrors, as the refusal is (and a file not regular's).
        if (error.matches(bound("RecordingParametersError")) ||
            (!error.matches(PyExc_ValueError) && !error.matches(PyExc_RecursionError)))
            throw;
        refuse_parameters("The file '" + text(file) + "' does not read as JSON (" +
                              text(error.type().attr("__name__")) + ": " + text(error.value()) +
                              "): it is not the parameters of a recording. Record into another save_path.",
                          &error);
    }
    if (!PyDict_Check(stored.ptr()))
        refuse_parameters("The file '" + text(file) + "' does not hold a JSON object: it is not the parameters of a "
                          "recording. Record into another save_path.");
    return py::reinterpret_borrow<py::dict>(stored);
}

// Whether `seed` is a seed a construction could be given: an int of 64 bits.
bool seed_in_range(py::handle seed) {
    return vk::is_exact_int(seed) && !vk::compare(seed, py::int_(std::numeric_limits<long long>::max()), Py_GT) &&
           !vk::compare(seed, py::int_(std::numeric_limits<long long>::min()), Py_LT);
}

// A `parameters.json` without "seed" is no recording's (every recording stores its seed): another tool's file.
[[noreturn]] void refuse_parameters_without_seed(const py::object &file, const py::dict &stored) {
    std::string lacks = "\"seed\"";
    if (!vk::dict_get(stored, "pipeline_kwargs")) lacks += " and no \"pipeline_kwargs\"";
    refuse_parameters("The file '" + text(file) + "' has no " + lacks + " entry (its entries: " +
                      shown(vk::to_list(stored)) + "): it is not the parameters of a recording, and no seed is given. "
                      "Record into another save_path.");
}

// The seed stored in a recording's parameters, for a construction given none; refused naming the file unless it is
// a seed a construction could be given.
py::object stored_seed(const py::object &file, const py::dict &stored) {
    py::object seed = vk::dict_get(stored, "seed");
    if (!seed) refuse_parameters_without_seed(file, stored);
    const std::string named = " That file is '" + text(file) + "': it is not the parameters of a recording. Record "
                              "into another save_path.";
    if (seed.is_none()) refuse_parameters("Seed must be an integer, but got None from the parameters.json file." + named);
    if (!vk::is_exact_int(seed))
        throw py::type_error("Seed must be of type int, but got " + vk::type_name(seed) +
                             " from the parameters.json file." + named);
    if (!seed_in_range(seed))
        refuse_parameters("Seed must be an integer from " + std::to_string(std::numeric_limits<long long>::min()) +
                          " to " + std::to_string(std::numeric_limits<long long>::max()) + ", but got " + text(seed) +
                          " from the parameters.json file." + named);
    return seed;
}

// Whether `stored` is the parameters of a recording, of this version or an earlier one: a seed a construction could
// be given, "pipeline_kwargs" (an object) and, where present, "captions" and "teacher" (objects), nothing else.
bool recording_parameters(const py::dict &stored) {
    py::object seed = vk::dict_get(stored, "seed"), kwargs = vk::dict_get(stored, "pipeline_kwargs");
    if (!seed || !seed_in_range(seed) || !kwargs || !PyDict_Check(kwargs.ptr())) return false;
    for (auto item : stored) {
        const bool object_entry = vk::is_text(item.first, "captions") || vk::is_text(item.first, "teacher");
        if (object_entry ? !PyDict_Check(item.second.ptr())
                         : !vk::is_text(item.first, "seed") && !vk::is_text(item.first, "pipeline_kwargs"))
            return false;
    }
    return true;
}

// The first entry of a recording folder's splits that a recording would count as a sample or write over: one under
// a sample name ("<n>.pt"; splits in order, the lowest number first), or a split that is no folder. Null when there
// is none.
py::object first_sample_entry(const py::object &folder) {
    for (const char *split : kSplits) {
        py::object directory = join(folder, split);
        if (vk::truthy(directory.attr("is_dir")())) {
            const auto entries = sample_entries(folder, split);
            if (!entries.empty()) return entries.front().second;
        } else if (vk::truthy(directory.attr("exists")()) || vk::truthy(directory.attr("is_symlink")())) {
            return directory;
        }
    }
    return py::object();
}

// Whether the folder holds a recording that stopped before its first sample (its parameters.json holds `stored`,
// a recording's, and its splits no sample): nothing there can be mixed with samples of other settings, so a
// construction with any settings records into it, its parameters replaced.
bool stopped_before_first_sample(const py::object &folder, const py::dict &stored) {
    return recording_parameters(stored) && !first_sample_entry(folder);
}

// The seed of the recording: the given one, else the stored one, else a draw from torch's global generator. A
// stored recording made with another seed or other pipeline arguments is refused, unless it holds no sample yet.
py::object resolve_seed(const py::object &save_path, py::object seed, const py::dict &pipeline_kwargs) {
    py::object file = join(save_path, "parameters.json");
    if (!entry_exists(file)) return seed.is_none() ? get_random_seed(py::none()) : seed;
    py::dict stored = read_parameters(file);
    if (seed.is_none()) seed = stored_seed(file, stored);
    if (!stopped_before_first_sample(save_path, stored)) check_same_recording(save_path, stored, seed, pipeline_kwargs);
    return seed;
}

// The final name of a temporary name `write_atomically` gives (".<name>.<12 hex digits>.partial"), else "".
std::string partial_target(const std::string &name) {
    const std::string suffix = ".partial";
    const size_t unique = 12, tail = 1 + unique + suffix.size();
    if (name.size() <= 1 + tail || name[0] != '.' || name.compare(name.size() - suffix.size(), suffix.size(), suffix))
        return "";
    const size_t dot = name.size() - tail;
    if (name[dot] != '.') return "";
    for (size_t k = dot + 1; k < dot + 1 + unique; ++k)
        if (!std::isdigit(static_cast<unsigned char>(name[k])) && (name[k] < 'a' || name[k] > 'f')) return "";
    return name.substr(1, dot - 1);
}

// Removes the temporary files that killed recordings of this folder left: the temporary names of its
// parameters.json and of the sample files of its split folders, nothing else. Called once the folder's
// parameters.json is known to be its recording's; the caller holds the folder's lock, so no living recording
// writes there.
void remove_stale_partials(const py::object &path) {
    std::vector<std::pair<py::object, bool>> folders = {{path, false}};  // (folder, holds samples)
    for (const char *split : kSplits) folders.emplace_back(join(path, split), true);
    for (const auto &[folder, samples] : folders) {
        if (!vk::truthy(folder.attr("is_dir")())) continue;
        for (const py::object &entry : vk::items(folder.attr("iterdir")())) {
            const std::string target = partial_target(text(entry.attr("name")));
            if (target.empty() || (samples ? sample_index(target) < 0 : target != "parameters.json")) continue;
            if (vk::truthy(entry.attr("is_symlink")()) || !vk::truthy(entry.attr("is_file")())) continue;
            entry.attr("unlink")(py::arg("missing_ok") = true);
        }
    }
}

// A folder without parameters.json holds no recording (a recording writes it before any sample): the entries of its
// split folders that a recording would write over (sample names), and a split that is no folder, are someone else's.
// Refuses such a folder before anything is written, naming the first of them.
void refuse_foreign_files(const py::object &folder) {
    py::object found = first_sample_entry(folder);
    if (found)
        throw py::value_error("Cannot record into '" + text(folder) + "': it holds no parameters.json, so it is "
                              "not a recording (a recording writes parameters.json before any sample), and '" +
                              text(found) + "' is not the recorder's file; recording would replace it. Record "
                              "into another save_path (a new or empty folder), or move the files away.");
}

void datamodule_init(py::object self, py::object pipeline, py::object caption_datamodule, py::object save_path,
                     py::object seed, py::object pipeline_kwargs) {
    if (!seed.is_none()) vk::arg_int(seed, "seed");
    // The declared default is one shared object: each module gets a fresh dict instead.
    if (pipeline_kwargs.is(bound("_NO_PIPELINE_KWARGS"))) pipeline_kwargs = py::dict();
    py::dict kwargs = vk::arg_dict(pipeline_kwargs, "pipeline_kwargs");
    py::object path = bound("Path")(save_path);

    // One recording at a time per folder: the folder is locked from reading its parameters to the last sample. The
    // folders made here (parents included) and left empty by a refusal go again.
    vk::Transaction created;
    vk::make_folders(created, path);
    vk::FolderLock lock;
    if (!lock.acquire(path, false))
        throw py::value_error("Another process is recording into '" + text(path) +
                              "' now. Wait until it ends (a construction then resumes or serves its recording), or "
                              "record into another save_path.");
    if (!entry_exists(join(path, "parameters.json"))) refuse_foreign_files(path);

    self.attr("pipeline") = pipeline;
    self.attr("pipeline_kwargs") = kwargs;
    self.attr("collection_helper") = bound("InternalStateCollectionHelper")(pipeline);
    self.attr("caption_datamodule") = caption_datamodule;
    self.attr("save_path") = path;
    seed = resolve_seed(path, seed, kwargs);
    self.attr("seed") = seed;

    py::object generator = new_generator(seed);
    py::dict loader_generators, seed_generators;
    for (const char *split : kSplits) loader_generators[split] = new_generator(get_random_seed(generator));
    for (const char *split : kSplits) seed_generators[split] = new_generator(get_random_seed(generator));
    self.attr("dataloader_generators") = loader_generators;
    self.attr("seed_making_generators") = seed_generators;

    auto [train, val, test] = vk::unpack<3>(self.attr("prepare_distillation_dataset")());
    py::object names[] = {train, val, test};
    py::dict base;
    const char *keywords[] = {"train_ds", "val_ds", "test_ds"};
    for (int i = 0; i < 3; ++i)
        base[keywords[i]] = bound("DiffusionDistillationDataset")(join(path, kSplits[i]), names[i]);
    base["collate_fn"] = bound("DiffusionDistillationDataset").attr("collate_fn");
    base["dataloader_args"] = py::dict();
    vk::super(self).attr("__init__")(**base);
    created.commit();
}

void restore_progress_bar(const py::object &pipeline, const py::dict &state) {
    pipeline.attr("set_progress_bar_config")(**state);
}

// Where a caption stands: its running number in its split, as the split's loader gives them. `order` says so when
// the loader shuffles (the number is then not the caption's place in the data set).
std::string caption_place(const std::string &split, size_t index, const std::string &order) {
    return "caption " + std::to_string(index) + " of the \"" + split + "\" split" + order;
}

// What `caption_place` adds for a loader: its order is shuffled unless it reads its data set in order, through
// torch's SequentialSampler (a batch sampler's, for a loader given one), or streams it (an iterable data set). Any
// other sampler (RandomSampler, SubsetRandomSampler, WeightedRandomSampler, one of the caller's) or batch sampler
// gives its own order. A loader with no sampler (a list of batches) gives its batches in the order they are.
std::string loader_order(const py::object &loader) {
    const py::object &data = bound("torch").attr("utils").attr("data");
    py::object dataset = vk::getattr_or_null(loader, "dataset");
    if (dataset && py::isinstance(dataset, data.attr("IterableDataset"))) return "";
    py::object order = vk::getattr_or_null(loader, "sampler");
    py::object batches = vk::getattr_or_null(loader, "batch_sampler");
    if (batches && !batches.is_none()) {
        py::object inner = py::isinstance(batches, data.attr("BatchSampler")) ? vk::getattr_or_null(batches, "sampler")
                                                                               : py::object();
        order = inner ? inner : batches;
    }
    if (!order) return "";
    return py::isinstance(order, data.attr("SequentialSampler")) ? "" : " (counted in its loader's shuffled order)";
}

bool is_mapping(py::handle value) { return py::isinstance(value, VK_IMPORT("collections.abc", "Mapping")); }

// A table (a pandas or polars DataFrame), which a collate_fn may give as a batch: iterating one gives its column
// names, not its rows.
bool is_table(py::handle value) { return !is_mapping(value) && vk::hasattr(value, "columns"); }

// A value that is one caption as it stands, not a sequence of captions: a text (a `UserString` too, which iterates
// by character), bytes, a mapping (a record) or a table.
bool one_value(py::handle value) {
    return py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value) ||
           py::isinstance(value, VK_IMPORT("builtins", "bytearray")) ||
           py::isinstance(value, VK_IMPORT("collections", "UserString")) || is_mapping(value) || is_table(value);
}

// The column names of a table: a pyarrow Table's or RecordBatch's `column_names` (its `columns` are the column
// arrays), else its `columns` (a pandas or polars DataFrame's names).
py::object column_names(const py::object &table) {
    py::object names = vk::getattr_or_null(table, "column_names");
    return names ? names : table.attr("columns");
}

// The items of `value` when it is iterable, else null.
std::optional<std::vector<py::object>> members(const py::object &value) {
    py::object iterator;
    try {
        iterator = VK_IMPORT("builtins", "iter")(value);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_TypeError)) throw;
        return std::nullopt;
    }
    return vk::items(iterator);
}

// Refuses what a caption loader gave in place of a caption (or of a batch, `what`), showing it as given: a mapping
// by its type and keys, a table by its type and columns, anything else by its representation.
[[noreturn]] void refuse_caption(const py::object &value, const std::string &what) {
    std::string shown_value;
    const bool records = is_mapping(value) || is_table(value);
    if (records) {
        const bool mapping = is_mapping(value);
        std::string names = text(py::repr(vk::to_list(mapping ? value : column_names(value))));
        if (names.size() > 80) names = names.substr(0, 77) + "...";
        shown_value = "a " + vk::type_name(value) + (mapping ? " with the keys " : " with the columns ") + names;
    } else {
        shown_value = text(py::repr(value));
        if (shown_value.size() > 80) shown_value = shown_value.substr(0, 77) + "...";
    }
    throw py::type_error("The parameter `caption` must be of type str, not " + vk::type_name(value) + ": " + what +
                         " is " + shown_value + ". The caption data module's loaders give batches of texts, or of "
                         "(text, ...) items." +
                         (records ? " Records need a collate_fn that gives their captions, e.g. `lambda "
                                              "items: [item[\"text\"] for item in items]`."
                                            : ""));
}

// The captions of a caption loader's batch. A text is one caption (a collate_fn that unwraps one-caption batches); a
// batch whose first entry is a text (or is no sequence of captions) lists captions; else its first entry does (a
// batch of (caption, label) items: [captions, labels]). A str subclass (numpy.str_) is a text, recorded as a str;
// an empty batch holds none. Anything else is refused naming its split, its running number there (`first` is the
// batch's first caption; `order` as `caption_place` takes it) and itself: bytes, None, a number, a record, or a
// batch of numbers collated into a tensor; a batch that is a mapping (a data set's columns) by its keys, a table by
// its columns.
py::list caption_batch(py::handle batch, const std::string &split, size_t first, const std::string &order) {
    const py::object given = py::reinterpret_borrow<py::object>(batch);
    if (is_mapping(given) || is_table(given)) refuse_caption(given, "the batch at " + caption_place(split, first, order));
    std::vector<py::object> captions = {given};
    if (!one_value(given)) {
        auto entries = members(given);
        if (entries) captions = std::move(*entries);
    }
    if (!captions.empty() && !one_value(captions[0])) {
        auto column = members(captions[0]);
        if (column) captions = std::move(*column);
    }
    py::list out;
    const py::object &as_str = VK_IMPORT("builtins", "str").attr("__str__");
    for (const py::object &caption : captions) {
        if (!py::isinstance<py::str>(caption)) refuse_caption(caption, caption_place(split, first + out.size(), order));
        out.append(as_str(caption));  // the text itself, a str subclass made a str
    }
    return out;
}

// Refuses a caption data module whose training split holds no caption (as far as its `train_dataset` tells): the
// distiller trains on the recorded training split, and torch's shuffling loader refuses an empty one naming no split.
void require_training_captions(const py::object &data) {
    py::object dataset = vk::getattr_or_null(data, "train_dataset");
    if (!dataset || dataset.is_none() || !vk::hasattr(dataset, "__len__") || vk::length(dataset) > 0) return;
    throw py::value_error("The \"train\" split of the caption data module holds no caption: the distiller trains on "
                          "the recorded \"train\" split. Give the caption data module a training set of captions.");
}

// The number of captions of every split.
size_t captions_count(const py::dict &captions) {
    size_t count = 0;
    for (auto item : captions) count += vk::length(item.second);
    return count;
}

py::tuple prepare_distillation_dataset(py::object self) {
    py::object pipeline = self.attr("pipeline"), helper = self.attr("collection_helper");
    if (pipeline.is_none() || helper.is_none())
        throw py::value_error("prepare_distillation_dataset() can only be called once.");

    // A failed recording unhooks the recorder and gives the teacher its progress bar back before the error leaves.
    vk::Transaction teacher;
    helper.attr("enable")();
    teacher.on_rollback([helper] { helper.attr("disable")(); });
    py::object config = vk::getattr_or_null(pipeline, "_progress_bar_config");
    py::dict progress_bar_state = config ? py::dict(VK_IMPORT("builtins", "dict")(config)) : py::dict();
    pipeline.attr("set_progress_bar_config")(py::arg("disable") = true);
    teacher.on_rollback([pipeline, progress_bar_state] { restore_progress_bar(pipeline, progress_bar_state); });

    py::object path = self.attr("save_path");
    path.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);

    // The captions of every split, in the order their loaders give them; with the teacher's fingerprint they identify
    // the recording, stored beside the settings and compared when a recording resumes.
    py::object data = self.attr("caption_datamodule");
    py::dict generators = self.attr("dataloader_generators");
    const char *loaders[] = {"train_dataloader", "val_dataloader", "test_dataloader"};
    py::dict captions;
    for (int i = 0; i < 3; ++i) {
        const std::string split = kSplits[i];
        if (i == 0) require_training_captions(data);
        py::object loader;
        try {
            loader = data.attr(loaders[i])(py::arg("generator") = generators[kSplits[i]]);
        } catch (py::error_already_set &error) {
            if (error.matches(PyExc_Exception))
                add_note(error, "while the distillation recorder built the loader of the \"" + split + "\" split");
            throw;
        }
        const std::string order = loader_order(loader);
        py::object batches = VK_IMPORT("builtins", "iter")(loader), end = VK_IMPORT("builtins", "object")();
        py::list texts;
        for (;;) {
            py::object batch;
            try {
                batch = VK_IMPORT("builtins", "next")(batches, end);
            } catch (py::error_already_set &error) {
                // A loader that fails to give a batch (torch's collation of a None caption, a data set's error) is
                // named with the batch's place.
                if (error.matches(PyExc_Exception))
                    add_note(error, "while the distillation recorder read the batch that starts at " +
                                        caption_place(split, texts.size(), order));
                throw;
            }
            if (batch.is(end)) break;
            for (py::handle caption : caption_batch(batch, split, texts.size(), order)) texts.append(caption);
        }
        captions[kSplits[i]] = texts;
    }
    py::dict parameters;
    parameters["pipeline_kwargs"] = self.attr("pipeline_kwargs");
    parameters["seed"] = self.attr("seed");
    parameters["captions"] = captions;
    parameters["teacher"] = teacher_fingerprint(helper.attr("denoiser"));
    // Encoded first: arguments JSON cannot encode are refused before anything is written. A folder that holds its
    // parameters already keeps them as they are (they passed the checks), so reading a recording writes nothing;
    // one whose recording stopped before its first sample gets these.
    py::object encoded = bound("json").attr("dumps")(parameters);
    const size_t encoded_bytes = vk::length(encoded);  // ASCII: JSON escapes the rest
    if (encoded_bytes > static_cast<size_t>(kMaxParametersBytes))
        throw py::value_error("The parameters of this recording (its settings, its teacher's fingerprint and its " +
                              std::to_string(captions_count(captions)) + " captions) take " +
                              std::to_string(encoded_bytes) + " bytes, more than a recording's parameters.json holds: "
                              "at most " + std::to_string(kMaxParametersBytes) + " bytes. Record the captions in "
                              "several recordings.");
    py::object file = parameters_file(self);
    // What this recording makes is undone when it stops before its first sample (an error, an interrupt): the folder
    // is left as it was, and the next construction is free to use other settings. The folders it makes go whenever
    // they are left empty.
    vk::Transaction unstarted;
    if (entry_exists(file)) {
        py::dict stored = read_parameters(file);
        refuse_irregular_samples(path);
        py::object now = bound("json").attr("loads")(encoded);
        if (!stopped_before_first_sample(path, stored)) {
            check_same_source(path, stored, now);
        } else if (canonical(stored) != canonical(now)) {
            bound("velka_logger")
                .attr("warning")("The recording in '" + text(path) + "' holds no sample: its parameters.json is "
                                 "replaced by this recording's.");
            write_atomically(file, false, [&](py::object opened) { opened.attr("write")(encoded); });
        }
        remove_stale_partials(path);  // the folder holds this recording's parameters
    } else {
        write_atomically(file, false, [&](py::object opened) { opened.attr("write")(encoded); });
        unstarted.on_rollback([path, file] {
            if (!first_sample_entry(path)) file.attr("unlink")(py::arg("missing_ok") = true);
        });
    }

    py::list names;
    for (int i = 0; i < 3; ++i) {
        py::list batches;  // one caption per batch: the progress bar counts captions
        for (py::handle caption : py::list(captions[kSplits[i]])) {
            py::list one;
            one.append(caption);
            batches.append(one);
        }
        vk::make_folders(unstarted, join(path, kSplits[i]));
        names.append(self.attr("_prepare_one_dataset")(batches, kSplits[i]));
    }

    unstarted.commit();
    teacher.commit();
    restore_progress_bar(pipeline, progress_bar_state);
    helper.attr("disable")();
    self.attr("collection_helper") = py::none();
    self.attr("pipeline") = py::none();
    return vk::to_tuple(names);
}

py::list prepare_one_dataset(py::object self, py::object dataloader, py::str subdir_name) {
    const std::string split = py::cast<std::string>(subdir_name);
    join(self.attr("save_path"), split).attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    py::list names;
    py::object bar = bound("tqdm")(dataloader, py::arg("desc") = "Prepare " + split + " distillation dataset");
    vk::with_context(bar, [&](py::object) -> py::object {
        for (py::handle batch : bar) {
            for (py::handle caption : caption_batch(batch, split, names.size(), "")) {
                py::str filename(std::to_string(names.size()) + ".pt");
                self.attr("_prepare_one_sample")(filename, caption, subdir_name);
                names.append(filename);
            }
        }
        return py::none();
    });
    return names;
}

// What is wrong with a sample file found on resume ("" when it is the complete sample of this caption and seed): a
// file that does not load (cut short by a kill, or not a sample), lacks an entry, or holds another caption or seed.
std::string sample_flaw(const py::object &file, const py::object &caption, const py::object &seed) {
    std::string why;
    py::object sample = load_sample(file, why);
    if (!sample) return why;
    if (!PyDict_Check(sample.ptr())) return "it holds " + vk::type_name(sample) + ", not a sample";
    for (const char *key : {"caption", "inputs", "outputs", "seed"})
        if (!vk::dict_get(sample, key)) return std::string("it has no \"") + key + "\" entry";
    const py::object &tensor = bound("torch").attr("Tensor");
    for (const char *key : {"inputs", "outputs"})
        if (!py::isinstance(vk::dict_get(sample, key), tensor)) return std::string("its \"") + key + "\" are no tensor";
    if (!vk::compare(vk::dict_get(sample, "caption"), caption, Py_EQ)) return "it holds another caption";
    py::object stored_seed = vk::dict_get(sample, "seed");
    if (!vk::is_exact_int(stored_seed) || !vk::compare(stored_seed, seed, Py_EQ)) return "it holds another seed";
    return "";
}

void prepare_one_sample(py::object self, py::str filename, py::object caption, py::str subdir_name) {
    const std::string name = py::cast<std::string>(filename);
    const std::string split = py::cast<std::string>(subdir_name);
    py::object pipeline = self.attr("pipeline"), helper = self.attr("collection_helper");
    if (pipeline.is_none() || helper.is_none())
        raise_assertion("prepare_one_sample() can only be called once.");

    vk::with_context(bound("torch").attr("no_grad")(), [&](py::object) -> py::object {
        // Drawn before the skip test: a caption's seed does not depend on which files exist.
        py::object seed = get_random_seed(self.attr("seed_making_generators")[subdir_name]);
        py::object target = join(join(self.attr("save_path"), split), name);
        if (vk::truthy(target.attr("exists")())) {
            const std::string flaw = sample_flaw(target, caption, seed);
            if (flaw.empty()) return py::none();
            bound("velka_logger").attr("warning")("Recording the distillation sample '" + text(target) +
                                                  "' again: " + flaw + ".");
        }

        helper.attr("new_sample")();
        py::dict kwargs;
        kwargs["generator"] = new_generator(seed);
        for (auto item : py::dict(self.attr("pipeline_kwargs"))) {
            if (kwargs.contains(item.first))
                throw py::type_error("The pipeline got multiple values for keyword argument '" + text(item.first) +
                                     "'");
            kwargs[item.first] = item.second;
        }
        pipeline(caption, **kwargs);
        auto [inputs, outputs] = vk::unpack<2>(helper.attr("get_sample")());

        py::dict sample;
        sample["caption"] = caption;
        sample["inputs"] = inputs;
        sample["outputs"] = outputs;
        sample["seed"] = seed;
        // Saved to an open file: the archive inside is named alike for every sample, wherever it is written.
        write_atomically(target, true, [&](py::object file) { bound("torch").attr("save")(sample, file); });
        return py::none();
    });
}

}  // namespace

PYBIND11_MODULE(teacher_samples, m) {
    m.doc() = "Distillation data: a teacher pipeline's denoiser calls recorded to disk and read back.";
    vk::bind_names(m, "typing", {"Any", "List", "Optional", "Tuple"});
    m.attr("functools") = py::module_::import("functools");
    m.attr("json") = py::module_::import("json");
    m.attr("os") = py::module_::import("os");
    vk::bind_names(m, "builtins", {"open"});
    vk::bind_names(m, "pathlib", {"Path"});
    m.attr("torch") = py::module_::import("torch");
    vk::bind_names(m, "tqdm", {"tqdm"});
    vk::bind_names(m, "velka.data.velka_datamodule", {"VelkaDataModule"});
    vk::bind_names(m, "velka.logging.logger", {"velka_logger"});
    vk::bind_names(m, "velka_pro.algorithms.recovery.finetuners.diffusers.utils", {"get_denoiser_attr"});
    vk::bind_names(m, "velka_pro.algorithms.recovery.finetuners.diffusers.teacher_args", {"get_latent_extractor_fn"});
    m.attr("_NO_PIPELINE_KWARGS") = py::dict();

    vk::def_function(m, "_get_random_seed", "(generator: Optional[torch.Generator] = None) -> int", &get_random_seed,
                     "Draw a seed from 0 (included) to 4294967295 (excluded).\n\n"
                     "Parameters\n----------\ngenerator : torch.Generator | None\n    The generator to draw from; "
                     "torch's global generator when None.\n\n"
                     "Returns\n-------\nint\n    The seed.");

    vk::def_missing_entry_error(m, "RecordingParametersError",
                                "A save path's parameters.json cannot be used: it lacks the seed every recording "
                                "stores (another tool's file), is not a regular file (a FIFO, a device, a folder, a "
                                "link that leads nowhere; a link to a regular file is followed), is larger than any "
                                "recording's parameters (256 MiB), does not read as JSON, holds no JSON object or a "
                                "seed out of range. The message names the file; the reading error, if any, is the cause."
                                "\n\nA KeyError, as for the missing entry it was, and a ValueError, as every refused "
                                "recording and the reading errors it replaces. Its text is the message as written.");

    vk::ClassBuilder(m, "InternalStateCollectionHelper", py::module_::import("builtins").attr("object"),
                     "Record the latent input and output of every call of a pipeline's denoiser.\n\n"
                     "While enabled, the denoiser's `forward` is a wrapper that passes every call through unchanged "
                     "and keeps references to the call's latent input and latent output.")
        .def("__init__", "(self, pipeline: Any) -> None", &recorder_init,
             "Build the recorder on the pipeline's denoiser (`ValueError` when it has none).")
        .def("new_sample", "(self) -> None", &new_sample, "Start new lists of recorded inputs and outputs.")
        .def("get_sample", "(self) -> Tuple[torch.Tensor, torch.Tensor]", &get_sample,
             "Return the recorded inputs and outputs, each stacked along a new leading dimension (one row per "
             "denoiser call).")
        .def("enable", "(self) -> None", &enable, "Install the recording wrapper as the denoiser's `forward`.")
        .def("disable", "(self) -> None", &disable,
             "Give the denoiser back the `forward` it had when the recorder was built.")
        .def("_record", "(self, args: tuple, kwargs: dict) -> Any", &record,
             "One recorded denoiser call: the body of the recording wrapper.")
        .finish();

    vk::ClassBuilder(m, "DiffusionDistillationDataset", py::module_::import("torch.utils.data").attr("Dataset"),
                     "The recorded distillation samples of one split folder, one sample file per item.")
        .def("__init__", "(self, path: Path, filenames: Optional[List[str]] = None) -> None", &dataset_init,
             "Serve the files `filenames` of the folder `path` (every entry of the folder when None).")
        .def("__len__", "(self) -> int", [](py::object self) { return py::int_(vk::length(self.attr("filenames"))); },
             "The number of sample files.")
        .def("__getitem__", "(self, idx: int) -> Tuple[str, torch.Tensor, torch.Tensor, int]", &dataset_getitem,
             "Load sample `idx`: (caption, latent inputs, latent outputs, seed).")
        .def_staticmethod("collate_fn", "(samples: List[Tuple[str, torch.Tensor, torch.Tensor, int]]) -> "
                                        "Tuple[List[str], torch.Tensor, torch.Tensor, List[int]]",
                          &collate_fn,
                          "Join samples into a batch: (captions, stacked inputs, stacked outputs, seeds).")
        .finish();

    vk::ClassBuilder(m, "DiffusionDistillationDataModule", m.attr("VelkaDataModule"),
                     "Data module of the distiller: a teacher pipeline's denoiser trajectories, recorded once.\n\n"
                     "Building it runs the teacher over every caption of the caption data module's three splits "
                     "(or resumes a recording that stopped) and writes one sample file per caption under "
                     "`save_path`; the module then serves the recording.")
        .env("_NO_PIPELINE_KWARGS", m.attr("_NO_PIPELINE_KWARGS"))
        .def("__init__",
             "(self, pipeline: Any, caption_datamodule: VelkaDataModule, save_path: str | Path = "
             "\"distillation_data\", seed: Optional[int] = None, pipeline_kwargs: dict[str, Any] = "
             "_NO_PIPELINE_KWARGS) -> None",
             &datamodule_init,
             "Record the teacher's trajectories, then serve them.\n\n"
             "Parameters\n----------\npipeline : Any\n    The teacher pipeline; released when the recording ends.\n"
             "caption_datamodule : VelkaDataModule\n    The captions (train, validation and test loaders).\n"
             "save_path : str | Path\n    The recording's folder, locked while the recording runs (a folder "
             "another process is recording into is refused). A folder without parameters.json whose split folders hold "
             "files under sample names, which a recording would replace, is no recording and is refused "
             "(`ValueError`) before anything is written; a new or empty folder is recorded into. What a recording "
             "makes (its parameters.json, split folders, the folders made for it with their parents) goes again when "
             "it stops before its first sample, also on an interrupt.\nseed : int | "
             "None\n    The master seed; the stored "
             "one (or a random one) when None (a parameters.json without \"seed\", one that is not a regular file, "
             "refused unread, or one that does not read, is not a recording's: `RecordingParametersError`, naming the "
             "file). A folder recorded with another seed, "
             "other `pipeline_kwargs`, other captions or another teacher (its denoiser's class, configuration and "
             "weights) is refused before the teacher runs (a recording of an earlier version, which stored no teacher or captions, is compared by "
             "the captions its sample files hold and served with a warning that its teacher cannot be checked); a sample file there that does not load or holds another "
             "caption or seed is recorded again, one that is no regular file (a FIFO, a folder, a link that leads nowhere) "
             "is refused (`ValueError`) before the teacher runs. A folder that holds the parameters of this recording "
             "is not written to; "
             "one whose recording stopped before its first sample (its parameters.json and no sample) takes any "
             "settings, its parameters.json replaced.\npipeline_kwargs : dict[str, Any]\n    Keyword arguments of every teacher call (JSON values); "
             "a new empty dict when not given.")
        .def("prepare_distillation_dataset", "(self) -> Tuple[List[str], List[str], List[str]]",
             &prepare_distillation_dataset,
             "Record the three splits (once) and return their file names: train, val, test.")
        .def("_prepare_one_dataset", "(self, dataloader: Any, subdir_name: str) -> List[str]", &prepare_one_dataset,
             "Record one split and return its file names, one per caption.")
        .def("_prepare_one_sample", "(self, filename: str, caption: str, subdir_name: str) -> None",
             &prepare_one_sample, "Record one caption, unless its file exists.")
        .finish();
}
