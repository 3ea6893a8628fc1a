// RingDistributer: the distributer "ring_attn". Every process of a distributed job (one per device) holds its own
// copy of a FLUX or Wan pipeline; the pipeline call shares one random seed over the processes, and the transformer
// runs each process's consecutive slice of the token sequence with ring attention across them, gathering the
// output, so that every process returns what one unsharded process would.
//
// The operations read the names the module binds at import (the attention context, the gather, the transformer
// classes, torch's context-parallel module) from the module when they run, as a Python module's functions read
// their globals.
#include "velka_algorithm.hpp"
#include "gather.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr const char *kModule = "velka_pro.algorithms.distributing.ring";
// Set on every replacement forward, so a second wrap of the same transformer is recognised.
constexpr const char *kMarker = "_ring_sharded";
// The pipeline attribute that keeps the owner of the shared-seed call hook (hooks hold their owners weakly).
constexpr const char *kSeedCall = "_ring_shared_seed";

VK_MODULE_GLOBALS(kModule)

using vk::call;

const py::object &torch() { return VK_MODULE("torch"); }
const py::object &dist() { return VK_MODULE("torch.distributed"); }

// Processes of the default process group, 0 when there is none.
long long process_count() {
    if (!vk::truthy(dist().attr("is_available")()) || !vk::truthy(dist().attr("is_initialized")())) return 0;
    return py::cast<long long>(dist().attr("get_world_size")());
}

bool cuda() { return vk::truthy(torch().attr("cuda").attr("is_available")()); }

// The device of process `rank`: its GPU, or the CPU on a machine without CUDA.
py::str process_device(long long rank) { return cuda() ? py::str("cuda:" + std::to_string(rank)) : py::str("cpu"); }


// `world_size` and `rank` as exact ints with 1 <= world_size and 0 <= rank < world_size.
std::pair<long long, long long> world_and_rank(const py::handle &world_size, const py::handle &rank) {
    const long long ws = vk::arg_index(world_size, "world_size");
    const long long r = vk::arg_index(rank, "rank");
    if (ws < 1) throw py::value_error("`world_size` must be at least 1, not " + vk::repr_text(world_size) + ".");
    if (r < 0 || r >= ws)
        throw py::value_error("`rank` must lie in [0, " + vk::repr_text(world_size) + "), not " + vk::repr_text(rank) + ".");
    return {ws, r};
}

// ---------------------------------------------------------------------------------------------------------------
// Slicing

long long axis_length(const py::object &tensor, const char *name, long long dim) {
    if (!py::isinstance(tensor, VK_IMPORT("torch", "Tensor")))
        throw py::type_error("`" + std::string(name) + "` must be a tensor, not " + vk::type_name(tensor) + ".");
    return py::cast<long long>(tensor.attr("size")(dim));
}

// Checked on every process before any collective: all hold the same shapes, so all raise together.
void check_divisible(const py::object &tensor, const char *name, long long dim, long long world_size) {
    const long long length = axis_length(tensor, name, dim);
    if (length % world_size != 0)
        throw py::value_error("Ring attention over " + std::to_string(world_size) + " processes needs `" + name +
                              "` to have a multiple of " + std::to_string(world_size) + " tokens along dimension " +
                              std::to_string(dim) + "; it has " + std::to_string(length) + ".");
}

// This process's consecutive piece: a view of the tensor.
py::object piece(const py::object &tensor, long long dim, long long world_size, long long rank) {
    return tensor.attr("chunk")(world_size, py::arg("dim") = dim)[py::int_(rank)];
}

// ---------------------------------------------------------------------------------------------------------------
// Agreement: before the first collective of a call, the processes exchange a fingerprint of it, and all of them
// refuse a call that differs anywhere, so that no collective pairs up with another process's different one.
//
// A fingerprint is a list of (name, description) pairs. Descriptions are exact where a value decides a call's
// collectives or results: numbers, strings and containers by value; a tensor by dtype and shape, with its values
// when it is small and a checksum of its bits otherwise; a generator by its seed. Devices are left out (each
// process runs on its own); other objects count by their type.

constexpr long long kShownElements = 16;  // tensors up to this many elements are described by their values
constexpr int kDepth = 8;                 // containers deeper than this are described by their type
constexpr long long kBudget = 100000;     // values one fingerprint describes; the rest of a container is "..."
constexpr size_t kShownText = 80;         // longer descriptions are cut in messages (with a digest of the whole)
constexpr size_t kShownFields = 6;        // differing entries a message names

using Fields = std::vector<std::pair<std::string, std::string>>;  // (name, description) pairs

std::uint64_t fnv1a(const std::string &text, std::uint64_t hash = 14695981039346656037ULL) {
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    return hash;
}

std::string hex(std::uint64_t value, int digits = 16) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out(static_cast<size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i, value >>= 4) out[static_cast<size_t>(i)] = kDigits[value & 15];
    return out;
}


std::string type_text(const py::handle &value) {
    py::handle type = py::type::handle_of(value);
    py::object module = vk::getattr_or(type, "__module__", py::str("?"));
    py::object name = vk::getattr_or(type, "__qualname__", py::str(vk::type_name(value)));
    return "<" + vk::text(module) + "." + vk::text(name) + ">";
}

// A tensor's bits as row sums, independent of how a reduction is split over threads: each row of the last
// dimension read as the widest integers its bytes divide into and summed with wrap-around (addition modulo 2**64
// comes out alike in any order). One int64 per row.
py::object row_sums(const py::object &tensor, const py::list &shape) {
    const py::object &t = torch();
    py::object flat = tensor.attr("detach")().attr("resolve_conj")().attr("resolve_neg")().attr("contiguous")();
    const long long last = shape.empty() ? 1 : py::cast<long long>(shape[shape.size() - 1]);
    if (shape.empty()) flat = flat.attr("reshape")(1);
    const long long row = last * py::cast<long long>(flat.attr("element_size")());
    const long long width = row % 8 == 0 ? 8 : row % 4 == 0 ? 4 : row % 2 == 0 ? 2 : 1;
    py::object type = t.attr(width == 8 ? "int64" : width == 4 ? "int32" : width == 2 ? "int16" : "uint8");
    py::object words;
    try {
        words = flat.attr("view")(type);
    } catch (py::error_already_set &e) {
        // A view that starts at an offset the wider integers do not align with: its copy does.
        if (!e.matches(PyExc_RuntimeError)) throw;
        words = flat.attr("clone")().attr("view")(type);
    }
    return words.attr("reshape")(-1, row / width).attr("sum")(1);
}

// The checksum of row sums: plain and weighted by position (the sum of their running sums).
std::string checksum_of_rows(const py::object &rows) {
    py::object running = rows.attr("cumsum")(0);
    py::list sums =
        torch().attr("stack")(py::make_tuple(running[py::int_(-1)], running.attr("sum")())).attr("tolist")();
    return hex(fnv1a(vk::text(sums[1]), fnv1a(vk::text(sums[0]) + '/')));
}

// Descriptions of values (see `fingerprint`).
struct Describer {
    // The values left to describe (a container that holds itself many times would take forever otherwise).
    long long budget = kBudget;
    // When set, tensors beyond `kShownElements` are described by dtype and shape, and their row sums kept here for
    // one checksum over all of them (`checksum_of_rows` of the joined sums).
    std::vector<py::object> *deferred = nullptr;

    std::string tensor(const py::object &value) {
        py::list shape(value.attr("shape"));
        std::string out = "tensor " + vk::text(value.attr("dtype")) + " " + vk::text(shape);
        const long long numel = py::cast<long long>(value.attr("numel")());
        if (numel == 0) return out;
        if (numel <= kShownElements) return out + " " + (*this)(value.attr("detach")().attr("tolist")(), 0);
        try {
            if (!deferred) return out + " #" + checksum_of_rows(row_sums(value, shape));
            deferred->push_back(row_sums(value, shape));
            return out + " #";
        } catch (py::error_already_set &e) {
            // Tensors without plain storage (sparse, meta): their dtype and shape only, alike on every process.
            if (!e.matches(PyExc_RuntimeError) && !e.matches(PyExc_TypeError) &&
                !e.matches(PyExc_NotImplementedError))
                throw;
            return out;
        }
    }

    std::string operator()(const py::handle &value, int depth) {
        if (--budget < 0) return "...";
        if (value.is_none()) return "None";
        if (PyBool_Check(value.ptr()) || PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()) ||
            PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()))
            return py::cast<std::string>(py::repr(value));
        if (py::isinstance(value, VK_IMPORT("torch", "Tensor")))
            return tensor(py::reinterpret_borrow<py::object>(value));
        if (py::isinstance(value, VK_IMPORT("torch", "Generator")))
            return "Generator(seed=" + vk::text(value.attr("initial_seed")()) + ")";
        if (py::isinstance(value, VK_IMPORT("torch", "dtype"))) return vk::text(value);
        if (py::isinstance(value, VK_IMPORT("torch", "device"))) return "device";
        const bool list = PyList_Check(value.ptr()), tuple = PyTuple_Check(value.ptr()),
                   dict = PyDict_Check(value.ptr());
        if ((list || tuple || dict) && depth >= kDepth) return type_text(value);
        if (list || tuple) {
            std::string out = list ? "[" : "(";
            bool first = true;
            for (const py::object &item : vk::items(value)) {
                out += (first ? "" : ", ") + (*this)(item, depth + 1);
                first = false;
            }
            return out + (list ? "]" : ")");
        }
        if (dict) {
            // Key order is how the caller happened to build the dict: sorted.
            std::vector<std::pair<std::string, std::string>> entries;
            for (auto item : py::reinterpret_borrow<py::dict>(value))
                entries.emplace_back((*this)(item.first, depth + 1), (*this)(item.second, depth + 1));
            std::sort(entries.begin(), entries.end());
            std::string out = "{";
            for (size_t i = 0; i < entries.size(); ++i)
                out += (i ? ", " : "") + entries[i].first + ": " + entries[i].second;
            return out + "}";
        }
        // Functions and classes by their qualified name; other objects by their type.
        if (!py::isinstance<py::type>(value) && vk::truthy(VK_IMPORT("builtins", "callable")(value))) {
            py::object name = vk::getattr_or_null(value, "__qualname__");
            if (name && py::isinstance<py::str>(name)) return "<function " + vk::text(name) + ">";
        }
        if (py::isinstance<py::type>(value)) {
            py::object name = vk::getattr_or_null(value, "__qualname__");
            if (name && py::isinstance<py::str>(name)) return "<class " + vk::text(name) + ">";
        }
        return type_text(value);
    }

    // `values` (names to values) as (name, description) pairs, in name order.
    Fields fields(const py::dict &values) {
        Fields out;
        for (auto item : values) {
            std::string name =
                py::isinstance<py::str>(item.first) ? py::cast<std::string>(item.first) : (*this)(item.first, 0);
            out.emplace_back(std::move(name), (*this)(item.second, 0));
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

// `values` (names to values) as a fingerprint, in name order.
py::list fingerprint(py::dict values) {
    py::list out;
    for (const auto &[name, text] : Describer().fields(values))
        out.append(py::make_tuple(py::str(name), py::str(text)));
    return out;
}

// The entries of a fingerprint, checked.
Fields fields_of(const py::object &fingerprint) {
    Fields fields;
    for (const py::object &entry : vk::items(vk::arg_list(fingerprint, "fingerprint"))) {
        if (!py::isinstance<py::tuple>(entry) || vk::length(entry) != 2 || !PyUnicode_Check(entry[py::int_(0)].ptr()) ||
            !PyUnicode_Check(entry[py::int_(1)].ptr()))
            throw py::type_error("Every entry of `fingerprint` must be a (name, description) tuple of two str, not " +
                                 vk::type_name(entry) + ".");
        fields.emplace_back(py::cast<std::string>(entry[py::int_(0)]), py::cast<std::string>(entry[py::int_(1)]));
    }
    return fields;
}

// A description as a message shows it: long ones cut at a character boundary, with a digest of the whole.
std::string shown(const std::string &text) {
    if (text.size() <= kShownText) return text;
    size_t cut = kShownText - 20;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut) + "... (" + std::to_string(text.size()) + " characters, #" + hex(fnv1a(text), 8) + ")";
}

std::string ranks_text(const std::vector<long long> &ranks) {
    std::string out = ranks.size() == 1 ? "rank " : "ranks ";
    for (size_t i = 0; i < ranks.size(); ++i) out += (i ? ", " : "") + std::to_string(ranks[i]);
    return out;
}

// What differs between the processes' fingerprints (each rank's (name, shown description) pairs).
std::string differences(const std::vector<Fields> &per_rank) {
    std::vector<std::string> names;
    for (const auto &fields : per_rank)
        for (const auto &field : fields)
            if (std::find(names.begin(), names.end(), field.first) == names.end()) names.push_back(field.first);
    std::vector<std::string> entries;
    for (const std::string &name : names) {
        std::vector<std::pair<std::string, std::vector<long long>>> groups;  // description -> ranks, first seen first
        for (size_t rank = 0; rank < per_rank.size(); ++rank) {
            std::string text;  // a name given more than once shows every description
            for (const auto &field : per_rank[rank])
                if (field.first == name) text += (text.empty() ? "" : " | ") + field.second;
            if (text.empty()) text = "(absent)";
            auto group = std::find_if(groups.begin(), groups.end(), [&](const auto &g) { return g.first == text; });
            if (group == groups.end()) groups.push_back({text, {static_cast<long long>(rank)}});
            else group->second.push_back(static_cast<long long>(rank));
        }
        if (groups.size() < 2) continue;
        std::string entry = "`" + name + "`: ";
        for (size_t i = 0; i < groups.size(); ++i)
            entry += (i ? ", " : "") + groups[i].first + " on " + ranks_text(groups[i].second);
        entries.push_back(entry);
    }
    if (entries.empty()) return "their fingerprints differ";
    std::string out;
    for (size_t i = 0; i < entries.size() && i < kShownFields; ++i) out += (i ? "; " : "") + entries[i];
    if (entries.size() > kShownFields) out += "; and " + std::to_string(entries.size() - kShownFields) + " more";
    return out;
}

// Every process's (name, shown description) pairs, after a mismatch: the lengths of the encoded lists, then the
// lists, padded to the longest.
std::vector<Fields> exchange_fields(const Fields &fields, const py::object &device, const py::object &group,
                                    long long world) {
    const py::object &t = torch();
    py::list mine;
    for (const auto &[name, text] : fields) mine.append(py::make_tuple(py::str(name), py::str(shown(text))));
    py::bytes payload = py::str(VK_IMPORT("json", "dumps")(mine)).attr("encode")("utf-8");
    const long long length = static_cast<long long>(vk::length(payload));
    py::list size;
    size.append(length);
    py::list lengths = ring_gather::all_gather(t.attr("tensor")(size, py::arg("dtype") = t.attr("int64"),
                                                                py::arg("device") = device),
                                               0, group)
                           .attr("tolist")();
    long long longest = 1;
    for (auto item : lengths) longest = std::max(longest, py::cast<long long>(item));
    py::object buffer = t.attr("zeros")(longest, py::arg("dtype") = t.attr("uint8"));
    if (length > 0)
        buffer[py::slice(0, length, 1)] = t.attr("frombuffer")(VK_IMPORT("builtins", "bytearray")(payload),
                                                                py::arg("dtype") = t.attr("uint8"));
    py::object all = ring_gather::all_gather(buffer.attr("to")(device), 0, group).attr("cpu")();
    std::vector<Fields> per_rank;
    for (long long rank = 0; rank < world; ++rank) {
        const long long n = py::cast<long long>(lengths[static_cast<size_t>(rank)]);
        py::object row = all[py::slice(rank * longest, rank * longest + n, 1)];
        py::object text = VK_IMPORT("builtins", "bytes")(row.attr("tolist")()).attr("decode")("utf-8");
        Fields fields_of_rank;
        for (const py::object &entry : vk::items(VK_IMPORT("json", "loads")(text)))
            fields_of_rank.emplace_back(py::cast<std::string>(entry[py::int_(0)]),
                                        py::cast<std::string>(entry[py::int_(1)]));
        per_rank.push_back(std::move(fields_of_rank));
    }
    return per_rank;
}

// One number for a whole fingerprint, exchanged in place of it; the descriptions travel only after a mismatch.
long long digest_of(const Fields &fields) {
    std::uint64_t digest = fnv1a(std::to_string(fields.size()));
    for (const auto &[name, text] : fields) digest = fnv1a(text, fnv1a(name + '\0', digest) ^ 0x9e3779b97f4a7c15ULL);
    return static_cast<long long>(digest);
}

// The digest of a fingerprint of `values` whose large tensors count by one checksum over all their bits: what the
// transformer's input is checked by on the way, without describing each tensor.
py::int_ input_digest(py::dict values) {
    std::vector<py::object> rows;
    Describer describer;
    describer.deferred = &rows;
    Fields fields = describer.fields(values);
    if (!rows.empty()) {
        py::list joined;
        for (const py::object &sums : rows) joined.append(sums.attr("to")(rows.front().attr("device")));
        fields.emplace_back("(bits)", checksum_of_rows(torch().attr("cat")(joined)));
    }
    return py::int_(digest_of(fields));
}

// The device of this process's exchanges.
py::object own_device() { return process_device(py::cast<long long>(dist().attr("get_rank")())); }

// After every process saw the digests of all (`words`: each process's list, the digest first): nothing when they
// are equal, else the fingerprints are exchanged and every process raises the same ValueError.
void refuse_on_mismatch(const py::list &words, const Fields &fields, const std::string &what, const char *when) {
    const long long world = static_cast<long long>(words.size());
    bool same = true;
    for (long long rank = 1; rank < world; ++rank)
        same = same && vk::compare(words[static_cast<size_t>(rank)][py::int_(0)], words[0][py::int_(0)], Py_EQ);
    if (same) return;
    const std::string differing =
        differences(exchange_fields(fields, own_device(), ring_gather::default_group(), world));
    throw py::value_error("Ring attention needs the same " + what +
                          " on every process, and every process refuses this one " + when + ": " + differing + ".");
}

// Exchanges the fingerprint with every process of the default process group (one all-gather of its digest and
// `seed`); returns process 0's seed. Differing fingerprints raise the same ValueError on every process.
py::object agree(py::object fingerprint, py::str what, long long own_seed) {
    const Fields fields = fields_of(fingerprint);
    const std::string subject = py::cast<std::string>(what);
    const long long world = process_count();
    if (world < 2) return py::int_(own_seed);

    const py::object &t = torch();
    py::list header;
    header.append(digest_of(fields));
    header.append(own_seed);
    py::object mine = t.attr("tensor")(header, py::arg("dtype") = t.attr("int64"), py::arg("device") = own_device());
    // The plain collective: a fixed size, no layout to restore.
    py::object all =
        t.attr("empty")(2 * world, py::arg("dtype") = t.attr("int64"), py::arg("device") = mine.attr("device"));
    dist().attr("all_gather_into_tensor")(all, mine);
    py::list words = all.attr("reshape")(world, 2).attr("tolist")();
    refuse_on_mismatch(words, fields, subject, "before it runs");
    return words[0][py::int_(1)];
}

// ---------------------------------------------------------------------------------------------------------------
// Shared-seed pipeline call

py::object sync_tensor(py::object tensor, py::object dim, py::object group) {
    const long long d = vk::arg_int(dim, "dim");
    ring_gather::check_gatherable(tensor);
    return ring_gather::all_gather(tensor, d, ring_gather::process_group(group));
}

long long world_size_of(const py::handle &value) {
    const long long ws = vk::arg_index(value, "world_size");
    if (ws < 1) throw py::value_error("`world_size` must be at least 1, not " + vk::repr_text(value) + ".");
    return ws;
}

void seed_call_init(py::object self, py::object world_size) {
    world_size_of(world_size);
    self.attr("world_size") = world_size;
    self.attr("_hook") = py::none();
}

// The signature of the hooked call: the head of the hook chain keeps the one of the call it replaced.
py::object call_signature(const py::object &record) {
    py::object chain = vk::getattr_or_null(record, "chain");
    py::object head = chain ? vk::getattr_or_null(chain, "head") : py::object();
    return VK_IMPORT("inspect", "signature")(head ? head : vk::hook_original(record));
}

// What decides the shapes and dtypes that the ring slices and gathers besides the call, as fingerprint entries:
// the class and configuration of the pipeline's transformer and autoencoder ("transformer.num_layers", ...; kept on
// the owner while the classes and configuration objects are the same) and the transformer's dtype.
py::list model_fields(const py::object &owner, const py::object &pipe) {
    py::list key;
    py::list models;
    for (const char *name : {"transformer", "vae"}) {
        py::object model = vk::getattr_or(pipe, name, py::none());
        py::object config = model.is_none() ? py::none() : vk::getattr_or(model, "config", py::none());
        key.append(py::type::handle_of(model));
        key.append(config);
        models.append(py::make_tuple(py::str(name), model, config));
    }
    py::object kept = vk::getattr_or_null(owner, "_model_of");
    bool same = kept && py::isinstance<py::tuple>(kept) && vk::length(kept) == 2 &&
                py::isinstance<py::list>(kept[py::int_(0)]) && vk::length(kept[py::int_(0)]) == key.size();
    for (size_t i = 0; same && i < key.size(); ++i) same = py::object(kept[py::int_(0)][py::int_(i)]).is(key[i]);
    py::list fields;
    if (same) {
        fields = kept[py::int_(1)].attr("copy")();
    } else {
        py::dict settings;
        for (const py::object &entry : vk::items(models)) {
            const std::string name = py::cast<std::string>(entry[py::int_(0)]);
            py::object model = entry[py::int_(1)], config = entry[py::int_(2)];
            settings[py::str(name + ".class")] = py::type::handle_of(model);
            if (!py::isinstance<py::dict>(config)) continue;
            for (auto item : py::reinterpret_borrow<py::dict>(config)) {
                if (!py::isinstance<py::str>(item.first)) continue;
                std::string setting = py::cast<std::string>(item.first);
                if (setting.rfind("_", 0) == 0) continue;  // where and by which version it was saved
                settings[py::str(name + "." + setting)] = item.second;
            }
        }
        for (const auto &[field, text] : Describer().fields(settings))
            fields.append(py::make_tuple(py::str(field), py::str(text)));
        owner.attr("_model_of") = py::make_tuple(key, fields.attr("copy")());
    }
    py::object transformer = vk::getattr_or(pipe, "transformer", py::none());
    if (py::isinstance(transformer, VK_IMPORT("torch.nn", "Module"))) {
        py::object first = VK_IMPORT("builtins", "next")(transformer.attr("parameters")(), py::none());
        if (!first.is_none())
            fields.append(py::make_tuple(py::str("transformer.dtype"), py::str(vk::text(first.attr("dtype")))));
    }
    return fields;
}

// The arguments of a pipeline call by parameter name (by position when they do not bind), the generator None when
// the call draws the shared seed.
py::dict call_arguments(const py::object &record, const py::tuple &args, const py::dict &kwargs, bool draw) {
    py::dict named;
    py::object arguments;
    py::object parameters;
    try {
        py::object signature = call_signature(record);
        parameters = signature.attr("parameters");
        arguments = vk::call(signature.attr("bind_partial"), args, kwargs).attr("arguments");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
    }
    if (arguments) {
        py::object var_keyword = VK_IMPORT("inspect", "Parameter").attr("VAR_KEYWORD");
        for (auto item : py::reinterpret_borrow<py::dict>(arguments)) {
            if (py::object(parameters[item.first].attr("kind")).is(var_keyword))
                for (auto extra : py::reinterpret_borrow<py::dict>(item.second)) named[extra.first] = extra.second;
            else
                named[item.first] = item.second;
        }
    } else {
        for (size_t i = 0; i < args.size(); ++i) named[py::str("argument " + std::to_string(i))] = args[i];
        for (auto item : kwargs) named[item.first] = item.second;
    }
    if (draw) named["generator"] = py::none();
    return named;
}

// The fingerprint of a pipeline call: its arguments, then its models.
py::list call_fingerprint(const py::object &owner, const py::object &record, const py::tuple &args,
                          const py::dict &kwargs, bool draw) {
    py::list fingerprint = bound("fingerprint")(call_arguments(record, args, kwargs, draw));
    py::object chain = vk::getattr_or_null(record, "chain");
    py::object pipe = chain ? vk::getattr_or_null(chain, "target") : py::object();
    if (pipe)
        for (const py::object &field : vk::items(model_fields(owner, pipe))) fingerprint.append(field);
    return fingerprint;
}

// The calls of ring pipelines in progress, innermost last. The transformer's input is checked once per call: its
// first forward describes it ("carried") and its digest travels with that forward's gather ("done").
py::object open_call() {
    py::object state = VK_IMPORT("types", "SimpleNamespace")(py::arg("input") = "due", py::arg("values") = py::none(),
                                                             py::arg("digest") = 0);
    bound("_calls").attr("append")(state);
    return state;
}

void close_call(const py::object &state) {
    py::object calls = bound("_calls");
    for (long long i = static_cast<long long>(vk::length(calls)) - 1; i >= 0; --i) {
        if (py::object(calls[py::int_(i)]).is(state)) {
            calls.attr("pop")(i);
            return;
        }
    }
}

py::object current_call() {
    py::object calls = bound("_calls");
    const size_t open = vk::length(calls);
    return open ? py::object(calls[py::int_(static_cast<long long>(open) - 1)]) : py::object();
}

bool input_is(const py::object &state, const char *stage) {
    return state && vk::is_text(state.attr("input"), stage);
}

// At the start of a transformer forward in a ring. Inside a pipeline call, whose arguments and models every process
// agreed on (so the shapes and dtypes of every collective agree), the first forward's input is described and its
// digest goes with the forward's gather (see `gather_output`): the check costs no collective of its own. A forward
// of its own, or one that records gradients, is agreed on before its first collective.
void check_input(const py::dict &named) {
    if (process_count() < 2) return;
    py::object state = current_call();
    if (state && !input_is(state, "due")) return;
    if (state && !vk::truthy(torch().attr("is_grad_enabled")())) {
        state.attr("values") = named;
        state.attr("digest") = bound("_input_digest")(named);
        state.attr("input") = "carried";
        return;
    }
    bound("agree")(bound("fingerprint")(named), "transformer input");
    if (state) state.attr("input") = "done";
}

// The forward's output of every process, joined along dimension -2 (the tokens); it carries the input's digest
// when `check_input` left one, and every process refuses a call whose processes' inputs differ.
py::object gather_output(const py::object &output) {
    py::object state = current_call();
    if (!input_is(state, "carried"))
        return bound("sync_tensor")(output, py::arg("dim") = -2, py::arg("group") = ring_gather::default_group());
    py::list words;
    words.append(state.attr("digest"));
    py::tuple out = bound("_gather_carrying")(output, -2, ring_gather::default_group(), words);
    state.attr("input") = "done";
    py::object values = state.attr("values");
    state.attr("values") = py::none();
    refuse_on_mismatch(out[1], fields_of(bound("fingerprint")(values)), "transformer input", "before it returns");
    return out[0];
}

py::tuple gather_carrying(py::object tensor, py::object dim, py::object group, py::object words) {
    const long long d = vk::arg_int(dim, "dim");
    py::list list = vk::arg_list(words, "words");
    for (const py::object &word : vk::items(list)) vk::arg_int(word, "words");
    auto [joined, carried] = ring_gather::all_gather_carrying(tensor, d, ring_gather::process_group(group), list);
    return py::make_tuple(joined, carried);
}

py::object shared_seed_call(py::object self, py::tuple args, py::dict kwargs) {
    // The keyword `rank` never reaches the pipeline.
    py::object rank_kw = vk::kw_get(kwargs, "rank") ? py::object(kwargs.attr("pop")("rank")) : py::object();
    py::handle generator = vk::kw_get(kwargs, "generator");
    // No generator, or None: every process seeds one with the value that process 0 draws.
    const bool draw = !generator || generator.is_none();
    py::object original = vk::hook_original(self.attr("_hook"));
    // In a ring every call is agreed on before anything runs; outside one, a caller's generator passes through.
    const bool ring = process_count() >= 2;
    if (draw || ring) {
        const long long rank =
            rank_kw ? vk::arg_index(rank_kw, "rank") : py::cast<long long>(dist().attr("get_rank")());
        if (rank < 0) throw py::value_error("`rank` must not be negative, not " + std::to_string(rank) + ".");
        const long long world_size = world_size_of(self.attr("world_size"));
        const long long processes = py::cast<long long>(dist().attr("get_world_size")());
        if (processes != world_size)
            throw py::value_error("The pipeline call was wrapped for " + vk::repr_text(self.attr("world_size")) +
                                  " processes, but the default process group has " + std::to_string(processes) + ".");
        const py::object &t = torch();
        py::object device = process_device(rank);
        py::object seed = py::int_(0);
        if (draw) {
            py::list size;
            size.append(1);
            py::object int64 = t.attr("int64");
            seed = t.attr("randint")(0, t.attr("iinfo")(int64).attr("max"), size, py::arg("dtype") = int64,
                                     py::arg("device") = device)
                       .attr("item")();
        }
        // One exchange: the call's fingerprint, and process 0's draw for every process.
        py::object first =
            bound("agree")(call_fingerprint(self, self.attr("_hook"), args, kwargs, draw), "pipeline call", seed);
        if (draw) {
            // Into [2**63, 2**64 - 2], the unsigned range that `manual_seed` takes.
            py::object shared = first.attr("__sub__")(t.attr("iinfo")(t.attr("int64")).attr("min"));
            py::object gen = t.attr("Generator")(py::arg("device") = device);
            gen.attr("manual_seed")(shared);
            kwargs["generator"] = gen;
        }
    }
    py::object state = open_call();
    vk::Transaction scope;  // never committed: the call is closed however it ends
    scope.on_rollback([state] { close_call(state); });
    return call(original, args, kwargs);
}

// The shared-seed call hook goes on the pipeline's `__call__` (so calls of the object itself reach it too); the
// pipeline keeps its owner. A pipeline wrapped again gets a new owner, and the old hook passes straight through.
void wrap_pipeline_call(py::object model, py::object world_size) {
    world_size_of(world_size);
    py::object owner = bound("_SharedSeedCall")(world_size);
    vk::Transaction tx;
    tx.setattr(model, kSeedCall, owner);
    py::object record = vk::install_hook(model, "__call__", owner, "_wrapped_pipe_call");
    tx.on_rollback([record] { vk::remove_hook(record); });
    owner.attr("_hook") = record;
    tx.commit();
}

// The owner of the pipeline's shared-seed call hook, or a null object.
py::object seed_call(const py::object &model) {
    py::object owner = vk::instance_attr(model, VK_STR(kSeedCall));
    return owner && py::isinstance(owner, bound("_SharedSeedCall")) ? owner : py::object();
}

// ---------------------------------------------------------------------------------------------------------------
// Replacement forwards

bool is_sharded(const py::object &forward) {
    py::object flag = vk::getattr_or_null(forward, kMarker);
    return flag && vk::truthy(flag);
}

// The replacement `fn` made to look like the forward it replaces: its name, documentation and `__wrapped__` (as
// functools.wraps gives them), and a signature that reports the replaced forward's parameters once `fn` is bound
// (inspect drops the first parameter of a bound method).
void dress(py::object fn, const py::object &previous) {
    VK_IMPORT("functools", "update_wrapper")(fn, previous);
    const py::object &inspect = VK_MODULE("inspect");
    py::object sig;
    try {
        sig = inspect.attr("signature")(previous);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    }
    if (sig) {
        py::list params;
        params.append(inspect.attr("Parameter")("__vk_self", inspect.attr("Parameter").attr("POSITIONAL_ONLY")));
        for (auto p : sig.attr("parameters").attr("values")()) params.append(p);
        fn.attr("__signature__") = sig.attr("replace")(py::arg("parameters") = params);
    }
    fn.attr(kMarker) = true;
}

// What `model.forward(...)` calls, as Python would call it: a bound method (the class's forward, or the backbone
// hook that a cache helper installed as a method bound to its hook record) or a callable stored on the instance,
// which Python never binds. Binding again with `__get__` would rebind a bound method's function to another
// object.
py::object inner_of(const py::object &previous) { return previous; }

// `out` with element 0 replaced by `sample`, in the same type: a tuple, a named tuple, or an output object (a
// dataclass whose first field holds the sample); anything else indexable becomes a tuple.
bool is_exactly(const py::object &value, const char *builtin) {
    return py::type::handle_of(value).is(VK_MODULE("builtins").attr(builtin));
}

py::object replace_first(const py::object &out, const py::object &sample) {
    if (py::isinstance<py::tuple>(out)) {
        if (!is_exactly(out, "tuple") && vk::hasattr(out, "_fields") && vk::hasattr(out, "_replace")) {
            py::dict change;
            change[vk::to_tuple(out.attr("_fields"))[0]] = sample;
            return call(out.attr("_replace"), py::tuple(), change);
        }
    } else if (vk::truthy(VK_IMPORT("dataclasses", "is_dataclass")(out)) && vk::hasattr(out, "keys")) {
        py::list keys = vk::to_list(out.attr("keys")());
        if (!keys.empty()) {
            py::dict change;
            change[keys[0]] = sample;
            return call(VK_IMPORT("dataclasses", "replace"), py::make_tuple(out), change);
        }
    }
    py::list result;
    result.append(sample);
    for (const py::object &item : vk::items(out[py::slice(1, {}, {})])) result.append(item);
    return vk::to_tuple(result);
}

py::object flux_forward(long long world_size, long long rank, const py::object &mesh, const py::object &smash_config,
                        py::object self, py::object hidden_states, py::object encoder_hidden_states,
                        py::object img_ids, py::object txt_ids, py::tuple args, py::dict kwargs) {
    struct Cut {
        py::object *value;
        const char *name;
        long long dim;
    };
    // Position ids: tokens on the second-from-last axis (the first of the usual two-dimensional ids).
    std::vector<Cut> cuts{{&hidden_states, "hidden_states", 1}};
    if (!encoder_hidden_states.is_none()) cuts.push_back({&encoder_hidden_states, "encoder_hidden_states", 1});
    if (!img_ids.is_none()) cuts.push_back({&img_ids, "img_ids", -2});
    if (!txt_ids.is_none()) cuts.push_back({&txt_ids, "txt_ids", -2});
    // The input is checked first (see `check_input`): every check below comes out alike on every process.
    py::dict named = kwargs.attr("copy")();
    named["hidden_states"] = hidden_states;
    named["encoder_hidden_states"] = encoder_hidden_states;
    named["img_ids"] = img_ids;
    named["txt_ids"] = txt_ids;
    for (size_t i = 0; i < args.size(); ++i) named[py::str("argument " + std::to_string(i + 4))] = args[i];
    check_input(named);
    for (const Cut &cut : cuts) check_divisible(*cut.value, cut.name, cut.dim, world_size);
    for (const Cut &cut : cuts) *cut.value = piece(*cut.value, cut.dim, world_size, rank);

    py::object inner = self.attr("inner_forward");
    py::tuple call_args = py::make_tuple(hidden_states, encoder_hidden_states) + args;
    py::dict call_kwargs;
    call_kwargs["img_ids"] = img_ids;
    call_kwargs["txt_ids"] = txt_ids;
    for (auto item : kwargs) call_kwargs[item.first] = item.second;

    py::object context = bound("RingDistributedContext")(mesh, smash_config);
    py::object out = vk::with_context(context, [&](py::object) { return call(inner, call_args, call_kwargs); });
    return replace_first(out, gather_output(out[py::int_(0)]));
}

// `cache_helper` is accepted for the callers that hand it on; the previous forward already is its hook when it hooks
// the transformer (see `inner_of`).
void wrap_flux(py::object model, py::object world_size, py::object smash_config, py::object rank, py::object mesh,
               py::object /*cache_helper*/) {
    const auto [ws, r] = world_and_rank(world_size, rank);
    py::object previous = model.attr("forward");
    if (is_sharded(previous)) throw py::value_error("The transformer's forward is already sequence-sharded.");
    py::object inner = inner_of(previous);

    py::object impl = py::cpp_function([ws, r, mesh, smash_config](py::object self, py::object hidden_states,
                                                                   py::object encoder_hidden_states, py::object img_ids,
                                                                   py::object txt_ids, py::tuple args,
                                                                   py::dict kwargs) {
        return flux_forward(ws, r, mesh, smash_config, std::move(self), std::move(hidden_states),
                            std::move(encoder_hidden_states), std::move(img_ids), std::move(txt_ids),
                            std::move(args), std::move(kwargs));
    });
    py::object fn = vk::make_function(
        kModule, "new_forward",
        "(self, hidden_states, encoder_hidden_states=None, img_ids=None, txt_ids=None, *args, **kwargs)", impl,
        "Run this process's slice of the tokens through `inner_forward` under ring attention; gather the sample.");
    dress(fn, previous);
    py::object replacement = fn.attr("__get__")(model);

    // Both attributes or neither.
    vk::Transaction tx;
    tx.setattr(model, "forward", replacement);
    tx.setattr(model, "inner_forward", inner);
    tx.commit();
}

// `rotary_emb`'s tensors cut to this process's tokens, along the axis of the sequence length `total`: the
// second-from-last for one tensor of positions x features, the position axis of each tensor of a (cos, sin) pair.
py::object cut_rotary_tensor(const py::object &tensor, long long total, long long world_size, long long rank) {
    if (!py::isinstance(tensor, VK_IMPORT("torch", "Tensor")))
        throw py::type_error("`rotary_emb` must be a tensor or a tuple of tensors, not " + vk::type_name(tensor) +
                             ".");
    const long long dims = py::cast<long long>(tensor.attr("dim")());
    for (long long dim = -2; dim >= -dims; --dim)
        if (py::cast<long long>(tensor.attr("size")(dim)) == total) return piece(tensor, dim, world_size, rank);
    throw py::value_error("`rotary_emb` has no axis of the sequence length " + std::to_string(total) + ".");
}

py::object cut_rotary(const py::object &rotary, long long total, long long world_size, long long rank) {
    const bool tuple = is_exactly(rotary, "tuple");
    if (tuple || is_exactly(rotary, "list")) {
        py::list cut;
        for (const py::object &item : vk::items(rotary)) cut.append(cut_rotary_tensor(item, total, world_size, rank));
        return tuple ? py::object(vk::to_tuple(cut)) : py::object(cut);
    }
    return cut_rotary_tensor(rotary, total, world_size, rank);
}

py::object wan_block_forward(long long world_size, long long rank, const py::object &mesh,
                             const py::object &smash_config, py::object self, py::object hidden_states,
                             py::object encoder_hidden_states, py::object temb, py::object rotary_emb,
                             py::object block_ref, py::object original_forward, py::object layer_id,
                             py::object num_layers) {
    const long long layer = vk::arg_index(layer_id, "_layer_id");
    const long long layers = vk::arg_index(num_layers, "_num_layers");
    long long total;
    if (layer == 0) {
        // The input is checked first (see `check_input`): every check below comes out alike on every process.
        py::dict named;
        named["hidden_states"] = hidden_states;
        named["encoder_hidden_states"] = encoder_hidden_states;
        named["temb"] = temb;
        named["rotary_emb"] = rotary_emb;
        check_input(named);
        check_divisible(hidden_states, "hidden_states", -2, world_size);
        total = axis_length(hidden_states, "hidden_states", -2);
    } else {
        total = axis_length(hidden_states, "hidden_states", -2) * world_size;
    }
    rotary_emb = cut_rotary(rotary_emb, total, world_size, rank);
    if (layer == 0) hidden_states = piece(hidden_states, -2, world_size, rank);

    // In a deep copy of the model the block is a copy: it runs its own saved forward, with its own weights.
    py::object block = block_ref;
    py::object forward = original_forward;
    if (!self.is(block_ref)) {
        block = self;
        forward = self.attr("original_forward");
    }
    py::object compiled = vk::getattr_or_null(block, "compiled_forward");
    if (compiled && !compiled.is_none()) forward = compiled;

    py::object context = bound("RingDistributedContext")(mesh, smash_config);
    hidden_states = vk::with_context(
        context, [&](py::object) { return forward(hidden_states, encoder_hidden_states, temb, rotary_emb); });
    if (layer == layers - 1) hidden_states = gather_output(hidden_states);
    return hidden_states;
}

void wrap_wan(py::object model, py::object world_size, py::object smash_config, py::object rank, py::object mesh) {
    const auto [ws, r] = world_and_rank(world_size, rank);
    py::object blocks_attr = model.attr("blocks");
    const long long count = static_cast<long long>(vk::length(blocks_attr));
    py::list blocks = vk::to_list(blocks_attr);
    if (static_cast<long long>(blocks.size()) != count)
        throw py::value_error("`blocks` reports " + std::to_string(count) + " blocks but yields " +
                              std::to_string(blocks.size()) + ".");

    // Every replacement is built before the first block changes.
    struct Plan {
        py::object block, previous, replacement;
    };
    std::vector<Plan> plans;
    for (long long i = 0; i < count; ++i) {
        py::object block = blocks[i];
        py::object previous = block.attr("forward");
        if (is_sharded(previous))
            throw py::value_error("Block " + std::to_string(i) + "'s forward is already sequence-sharded.");
        py::object impl = py::cpp_function(
            [ws, r, mesh, smash_config](py::object self, py::object hidden_states, py::object encoder_hidden_states,
                                        py::object temb, py::object rotary_emb, py::object block_ref,
                                        py::object original_forward, py::object layer_id, py::object num_layers) {
                return wan_block_forward(ws, r, mesh, smash_config, std::move(self), std::move(hidden_states),
                                         std::move(encoder_hidden_states), std::move(temb), std::move(rotary_emb),
                                         std::move(block_ref), std::move(original_forward), std::move(layer_id),
                                         std::move(num_layers));
            });
        py::dict env;
        env["__vk_block"] = block;
        env["__vk_previous"] = previous;
        const std::string signature =
            "(self, hidden_states, encoder_hidden_states, temb, rotary_emb, _block_ref=__vk_block, "
            "_original_forward=__vk_previous, _layer_id=" +
            std::to_string(i) + ", _num_layers=" + std::to_string(count) + ")";
        py::object fn = vk::make_function(
            kModule, "block_forward", signature, impl,
            "Run the block on this process's slice of the video tokens under ring attention; the first block cuts "
            "the sequence, the last one gathers it.",
            env);
        dress(fn, previous);
        plans.push_back({block, previous, fn.attr("__get__")(block)});
    }

    // Either every block is wrapped or none: a failing assignment puts back what the earlier ones held.
    vk::Transaction tx;
    for (const Plan &plan : plans) {
        tx.setattr(plan.block, "original_forward", plan.previous);
        tx.setattr(plan.block, "forward", plan.replacement);
    }
    tx.commit();
}

// ---------------------------------------------------------------------------------------------------------------
// RingDistributer

constexpr const char *kGpuMessage = "RingDistributer requires at least 2 GPUs";

py::object get_hyperparameters(py::object) {
    py::list out;
    out.append(bound("Boolean")(
        "convert_to_f32", py::arg("default") = true,
        py::arg("meta") = vk::meta("Allowing intermediate computations in the attention mechanism to be upcast to "
                                   "32-bit.")));
    out.append(bound("CategoricalHyperparameter")(
        "rotate_method", py::arg("default_value") = "ALL_TO_ALL",
        py::arg("meta") = vk::meta("The method to use for rotating the computations."),
        py::arg("choices") = vk::str_list({"ALL_TO_ALL", "ALL_GATHER"})));
    return std::move(out);
}

// "flux", "wan" or nullptr.
const char *transformer_kind(const py::object &transformer) {
    if (py::isinstance(transformer, bound("FluxTransformer2DModel"))) return "flux";
    if (py::isinstance(transformer, bound("WanTransformer3DModel"))) return "wan";
    return nullptr;
}

bool model_check(py::object, py::object model) {
    // The processes of the job, one per device: the default process group, not a count of visible devices.
    if (process_count() < 2) throw py::value_error(kGpuMessage);
    py::object transformer = vk::getattr_or_null(model, "transformer");
    return transformer && transformer_kind(transformer) != nullptr;
}

// The resamplers list ring_attn, which does not list them: the pair passes the compatibility rule and is refused
// here, before anything changes (chosen in the same smash, or already running on the pipeline).
void validate_smash(py::object, py::object model, py::object smash_config) {
    py::object chosen = smash_config.attr("_base_config")["resampler"];
    py::object helper = vk::getattr_or(model, "resampling_helper", py::none());
    const bool running = !helper.is_none() && vk::truthy(vk::getattr_or(helper, "enabled", py::bool_(false)));
    if (!chosen.is_none() || running)
        throw py::value_error("ring_attn cannot run with a resampler (" +
                              (running ? std::string("one runs on the pipeline") :
                                         "'" + py::cast<std::string>(py::str(chosen)) + "' is chosen") +
                              "): it rewrites the transformer's arguments in a hook that the ring forward would feed "
                              "with slices.");
}

py::dict import_packages(py::object) {
    py::module_::import("torch.distributed.tensor.experimental._attention");
    return py::dict();
}

// ---------------------------------------------------------------------------------------------------------------
// Process groups at exit
//
// A gloo process group still alive when the interpreter shuts down is torn down inside that shutdown, where it now
// and then aborts the process after its work is done ("terminate called without an active exception", signal 6);
// a group released by `destroy_process_group`, or before shutdown, never does. Besides the mesh (`ring_mesh`),
// torch.distributed.nn.functional keeps the default group: its collectives take `group=group.WORLD` as a default
// argument, evaluated on import, and torch imports that module (with torch._dynamo) at the first functional
// collective, the ring kernel's, that is while the group exists. At exit, defaults that hold a group other than
// the current default group (a destroyed one) are set back to None, what an import without a group gives, so the
// group goes before shutdown.
void release_destroyed_groups() {
    py::object functional = VK_IMPORT("sys", "modules").attr("get")("torch.distributed.nn.functional");
    if (functional.is_none()) return;
    const py::object &process_group = VK_IMPORT("torch.distributed", "ProcessGroup");
    const py::object &function_type = VK_IMPORT("types", "FunctionType");
    py::object current = process_count() > 0 ? py::object(dist().attr("group").attr("WORLD")) : py::none();
    for (const py::object &fn : vk::items(functional.attr("__dict__").attr("values")())) {
        if (!py::isinstance(fn, function_type)) continue;
        py::object defaults = fn.attr("__defaults__");
        if (!py::isinstance<py::tuple>(defaults)) continue;
        py::list kept;
        bool stale = false;
        for (const py::object &value : vk::items(defaults)) {
            const bool destroyed = py::isinstance(value, process_group) && !value.is(current);
            stale = stale || destroyed;
            kept.append(destroyed ? py::none() : value);
        }
        if (stale) fn.attr("__defaults__") = vk::to_tuple(kept);
    }
}

// The one-dimensional mesh "ring_dim" over every process, holding no process group. torch's mesh keeps its groups
// themselves (`_pg_registry`, for code compiled through the mesh) and the wrapped forwards keep the mesh as long as
// the pipeline lives, which kept the default group past `destroy_process_group` (see `release_destroyed_groups`).
// The ring looks its group up by name at each use (`get_group()`).
py::object ring_mesh(long long world_size) {
    py::object mesh = VK_IMPORT("torch.distributed.device_mesh", "init_device_mesh")(
        cuda() ? "cuda" : "cpu", py::make_tuple(world_size), py::arg("mesh_dim_names") = py::make_tuple("ring_dim"));
    py::object registry = vk::getattr_or_null(mesh, "_pg_registry");
    if (registry && py::isinstance<py::dict>(registry)) registry.attr("clear")();
    return mesh;
}

py::object apply(py::object, py::object model, py::object smash_config) {
    // Everything is checked before the first change.
    py::object transformer = model.attr("transformer");
    const char *kind = transformer_kind(transformer);
    if (!kind)
        throw py::value_error("Unsupported transformer type: " +
                              py::cast<std::string>(py::str(py::type::handle_of(transformer))));
    py::object ring = bound("ring_attention");
    if (ring.is_none())
        throw py::import_error(
            "Ring attention needs torch.distributed.tensor.experimental._attention, which this torch lacks.");
    const long long world_size = process_count();
    if (world_size < 2) throw py::value_error(kGpuMessage);
    if (seed_call(model) || is_sharded(transformer.attr("forward")))
        throw py::value_error("ring_attn was already applied to this pipeline.");
    if (std::string(kind) == "wan") {
        for (const py::object &block : vk::items(transformer.attr("blocks")))
            if (is_sharded(block.attr("forward")))
                throw py::value_error("ring_attn was already applied to this pipeline.");
    }
    py::object options = ring.attr("_cp_options");
    const py::bool_ convert_to_f32(vk::truthy(smash_config["convert_to_f32"]));
    py::object rotate_method = ring.attr("_RotateMethod").attr(smash_config["rotate_method"]);
    py::object base_config = smash_config.attr("_base_config");
    py::object cache_helper = vk::getattr_or(model, "cache_helper", py::none());
    py::object rank = dist().attr("get_rank")();
    py::object mesh = ring_mesh(world_size);

    // The options, the call hook and the transformer wrap are kept together or not at all.
    vk::Transaction tx;
    tx.setattr(options, "convert_to_f32", convert_to_f32);
    tx.setattr(options, "enable_load_balance", py::bool_(false));
    tx.setattr(options, "rotate_method", rotate_method);
    tx.on_rollback([model] {
        if (py::object owner = seed_call(model)) {
            vk::remove_hook(owner.attr("_hook"));
            py::delattr(model, kSeedCall);
        }
    });
    bound("wrap_pipeline_call")(model, py::int_(world_size));
    if (std::string(kind) == "flux")
        bound("wrap_flux2d_transformer_forward")(transformer, py::int_(world_size), base_config, rank, mesh,
                                                 py::arg("cache_helper") = cache_helper);
    else
        bound("wrap_wan3d_transformer_forward")(transformer, py::int_(world_size), base_config, rank, mesh);
    tx.commit();
    return model;
}

constexpr const char *kWrapDoc = "Wrap the transformer forward pass to chunk the inputs and intercept the torch attention function.";

}  // namespace

PYBIND11_MODULE(ring, m) {
    m.doc() = "Ring-attention distribution of FLUX and Wan transformers over the processes of a distributed job.";

    vk::bind_names(m, "typing", {"Any"});
    vk::bind_names(m, "ConfigSpace", {"CategoricalHyperparameter"});
    vk::bind_names(m, "diffusers", {"FluxTransformer2DModel", "WanTransformer3DModel"});
    vk::bind_names(m, "velka.config.hyperparameters", {"Boolean"});
    vk::bind_names(m, "velka.config.smash_config", {"SmashConfigPrefixWrapper"});
    vk::bind_names(m, "velka_pro.algorithms.distributing", {"VelkaDistributer"});
    vk::bind_names(m, "velka_pro.algorithms.distributing.utils.ring_utils", {"RingDistributedContext"});
    m.attr("ring_attention") = py::none();
    try {
        m.attr("ring_attention") = py::module_::import("torch.distributed.tensor.experimental._attention");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }

    // The ring pipeline calls in progress (see `agree`).
    m.attr("_calls") = py::list();

    vk::def_function(m, "_release_destroyed_groups", "() -> None", &release_destroyed_groups,
                     "Drop torch.distributed.nn.functional's default arguments that hold a destroyed process group "
                     "(set back to None), so the group is released before interpreter shutdown; run at exit.");
    VK_IMPORT("atexit", "register")(m.attr("_release_destroyed_groups"));

    vk::def_function(m, "fingerprint", "(values: dict) -> list", &fingerprint,
                     "Describe named values for `agree`.\n\n"
                     "Descriptions are exact where a value decides a call's collectives or results: numbers, "
                     "strings and containers by value (dicts in key order); a tensor by dtype and shape, with its "
                     "values up to 16 elements and a checksum of its bits beyond (the same on every device and "
                     "thread count); a generator by its seed; functions and classes by qualified name. Devices are "
                     "left out, other objects count by their type.\n\n"
                     "Args:\n"
                     "    values (dict): Names and values, e.g. the arguments of a call.\n\n"
                     "Returns:\n"
                     "    A new list of (name, description) tuples of str, in name order.");

    vk::def_function(m, "agree", "(fingerprint: list, what: str, seed: int = 0) -> int", &agree,
                     "Agree with every process of the default process group on a call before its first "
                     "collective.\n\n"
                     "One all-gather carries a digest of the fingerprint and `seed`. Where the digests differ, the "
                     "processes exchange their fingerprints and every process raises the same ValueError naming "
                     "each differing entry with its value on each rank, so no process starts a collective that "
                     "another process's different call would meet. Without a process group of two or more "
                     "processes there is nothing to agree on.\n\n"
                     "Args:\n"
                     "    fingerprint (list): (name, description) tuples of str, as `fingerprint` makes them.\n"
                     "    what (str): What is agreed on, for the message (\"pipeline call\").\n"
                     "    seed (int): This process's draw of a shared seed, carried along.\n\n"
                     "Returns:\n"
                     "    Process 0's `seed` (this process's own without a ring).");

    vk::def_function(m, "_input_digest", "(values: dict) -> int", &input_digest,
                     "The digest of a fingerprint of `values` whose tensors beyond 16 elements count by one checksum "
                     "over all their bits; what a forward's input is checked by with its gather.");

    vk::def_function(m, "_gather_carrying", "(tensor, dim, group, words)", &gather_carrying,
                     "`sync_tensor` that carries a few int64 `words` of every process along in the same collective.\n\n"
                     "Returns:\n"
                     "    (the joined tensor, each process's words in rank order).");

    vk::def_function(m, "sync_tensor", "(tensor, dim, group)", &sync_tensor,
                     "Sync a tensor across a process group.\n\n"
                     "Args:\n"
                     "    tensor: This process's tensor; every process of the group passes the same shape.\n"
                     "    dim (int): The dimension to join along (negative counts from the end).\n"
                     "    group: A ProcessGroup, None for the default process group, or an object whose "
                     "`get_group()` returns one (a one-dimensional device mesh).\n\n"
                     "Returns:\n"
                     "    The tensors of all processes, joined along `dim` in rank order.");

    vk::ClassBuilder(m, "_SharedSeedCall", py::module_::import("builtins").attr("object"),
                     "The shared-seed call of a pipeline, installed by `wrap_pipeline_call` as its `__call__`.\n\n"
                     "In a ring, every call is first agreed on by all processes (`agree`: its arguments, the "
                     "models' configuration): a call that differs is refused on every process before it runs. A "
                     "call without a generator (or with `generator=None`) gets one seeded with the value that "
                     "process 0 draws plus 2**63, on this process's device, carried by the same exchange; the "
                     "keyword `rank` chooses that device and is not passed on.")
        .env("Any", m.attr("Any"))
        .def("__init__", "(self, world_size: int) -> None", &seed_call_init,
             "Keep the number of processes whose seeds are gathered.")
        .def("_wrapped_pipe_call", "(self, *args, **kwargs) -> Any", &shared_seed_call,
             "Agree on the call, then call the wrapped pipeline, with the shared generator when the call "
             "brings none.")
        .finish();

    vk::def_function(m, "wrap_pipeline_call", "(model, world_size: int) -> None", &wrap_pipeline_call,
                     "Wrap the model forward pass to set up a generator with rank-specific device.\n\n"
                     "From now on a call of the pipeline (through `__call__` or the object itself) is agreed on by "
                     "every process of a ring before it runs (a differing call raises ValueError on every "
                     "process), and a call without a generator runs with one seeded alike on every process.\n\n"
                     "Args:\n"
                     "    model: The pipeline; its call takes the keyword `generator`.\n"
                     "    world_size (int): The number of processes of the default process group.");

    vk::def_function(
        m, "wrap_flux2d_transformer_forward",
        "(model, world_size: int, smash_config, rank: int, mesh, cache_helper=None) -> None", &wrap_flux,
        (std::string(kWrapDoc) +
         "\n\nThe transformer's `forward` becomes a replacement that keeps this process's slice of `hidden_states`, "
         "`encoder_hidden_states`, `img_ids` and `txt_ids` (each axis a multiple of `world_size`), runs "
         "`inner_forward` (the previous forward as Python calls it: with a cache helper applied before, its "
         "backbone hook, so the cache holds this process's slices) on them inside "
         "`RingDistributedContext` and gathers the sample from every process. The output keeps its type. In a ring "
         "the input is checked first: a forward of its own is agreed on before its first collective; inside a "
         "pipeline call the first forward's input digest travels with its gather.\n\n"
         "Args:\n"
         "    model: The FLUX transformer.\n"
         "    world_size (int): The number of processes.\n"
         "    smash_config: Handed to `RingDistributedContext`.\n"
         "    rank (int): This process's rank, the number of its slice.\n"
         "    mesh: The one-dimensional device mesh of the ring.\n"
         "    cache_helper: The pipeline's cache helper, or None.")
            .c_str());

    vk::def_function(
        m, "wrap_wan3d_transformer_forward", "(model, world_size: int, smash_config, rank: int, mesh) -> None",
        &wrap_wan,
        (std::string(kWrapDoc) +
         "\n\nEvery block of `model.blocks` gets a replacement forward (its previous one kept as `original_forward`): "
         "the first block keeps this process's slice of the video tokens, every block cuts `rotary_emb` alike and "
         "runs inside `RingDistributedContext`, and the last block gathers the tokens of every process. The "
         "transformer's own forward is left alone. The first block's input is checked as the FLUX wrap checks "
         "its forward's.\n\n"
         "Args:\n"
         "    model: The Wan transformer.\n"
         "    world_size (int): The number of processes.\n"
         "    smash_config: Handed to `RingDistributedContext`.\n"
         "    rank (int): This process's rank, the number of its slice.\n"
         "    mesh: The one-dimensional device mesh of the ring.")
            .c_str());

    py::dict references;
    references["Implementation"] = "https://pytorch.org/tutorials/prototype/context_parallel.html";
    references["Paper"] = "https://arxiv.org/abs/2310.01889";

    // Resamplers are not listed: they rewrite the transformer's arguments in a hook that the ring forward, applied
    // after them, would wrap and feed with slices.
    py::dict compatible;
    compatible["compiler"] = vk::str_list({"torch_compile"});
    compatible["cacher"] = vk::str_list({"auto", "taylor_auto"});
    compatible["quantizer"] = vk::str_list({"fp8"});
    compatible["factorizer"] = vk::str_list({"qkv_diffusers"});
    compatible["pruner"] = vk::str_list({"filler_trim"});

    vk::ClassBuilder cls = vk::algorithm_class(
        m, "RingDistributer", "VelkaDistributer",
        "Distributed attention on multiple GPUs computation by using the torch native ring attention "
        "implementation.\n\n"
        "Each GPU stores only its own slice of Q/K/V and participates in a Ring Attention shuffle that lets every "
        "query\n"
        "attend to every key/value. The result is lower KV-cache/activation memory per GPU and higher arithmetic "
        "intensity.",
        vk::algorithm_types(), "ring_attn", references, {"cuda"}, compatible);
    cls.def("get_hyperparameters", "(self) -> list", &get_hyperparameters,
            "Declare the distributer's hyperparameters.\n\n"
            "Returns:\n    A new list: `convert_to_f32` (a Boolean, default True), then `rotate_method` "
            "(\"ALL_TO_ALL\" or \"ALL_GATHER\", default \"ALL_TO_ALL\").")
        .def("model_check_fn", "(self, model: Any) -> bool", &model_check,
             "Check whether the distributer can treat a model.\n\n"
             "Raises ValueError unless the default process group has at least two processes.\n\n"
             "Returns:\n    True for a pipeline whose `transformer` is a FluxTransformer2DModel or a "
             "WanTransformer3DModel.")
        .def("_validate_smash", "(self, model: Any, smash_config: SmashConfigPrefixWrapper) -> None",
             &validate_smash,
             "Refuse a resampler chosen in the same smash or running on the pipeline; change nothing.\n\n"
             "Raises:\n    ValueError: A resampler is chosen or enabled.")
        .def("import_algorithm_packages", "(self) -> dict[str, Any]", &import_packages,
             "Import torch's experimental context-parallel attention module.\n\n"
             "Returns:\n    A new empty dict.")
        .def("_apply", "(self, model: Any, smash_config: SmashConfigPrefixWrapper) -> Any", &apply,
             "Spread the pipeline's transformer over the processes of the job with ring attention.\n\n"
             "Sets torch's process-wide context-parallel options from the configuration, makes the pipeline call "
             "share process 0's seed, builds the one-dimensional device mesh \"ring_dim\" over all processes and "
             "wraps the transformer (FLUX: its forward; Wan: its blocks). Nothing changes when a check fails.\n\n"
             "Args:\n    model: The pipeline; every process applies the same configuration to its own copy.\n"
             "    smash_config: The distributer's own view of the configuration.\n\n"
             "Returns:\n    The same model.");
    cls.finish();
}
