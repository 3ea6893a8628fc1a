// All-gather along one tensor dimension, shared by the ring module and its attention context.
#pragma once

#include "velka_core.hpp"

#include <string>
#include <utility>

namespace ring_gather {

// The default process group: every process of the job.
inline py::object default_group() { return VK_IMPORT("torch.distributed.distributed_c10d", "_get_default_group")(); }

// A `ProcessGroup` itself, the default group for None, else `group.get_group()` (a one-dimensional device mesh).
inline py::object process_group(const py::object &group) {
    if (group.is_none()) return default_group();
    if (py::isinstance(group, VK_IMPORT("torch.distributed", "ProcessGroup"))) return group;
    return group.attr("get_group")();
}

// A tensor with at least one element; returns its element count. Checked before any collective: every process
// holds the same shape, so all of them raise together.
inline long long check_gatherable(const py::object &tensor) {
    if (!py::isinstance(tensor, VK_IMPORT("torch", "Tensor")))
        throw py::type_error("Only tensors can be gathered, not " + vk::type_name(tensor) + ".");
    const long long numel = py::cast<long long>(tensor.attr("numel")());
    if (numel == 0) throw py::value_error("Cannot gather a tensor without elements.");
    return numel;
}

// The one-dimensional `flat` of every process of `pg`, one after the other in rank order.
inline py::object gather_flat(const py::object &flat, const py::object &pg) {
    // The functional all-gather (`all_gather_single`; torch deprecates its older name `all_gather_tensor`).
    py::object gathered = VK_IMPORT("torch.distributed._functional_collectives", "all_gather_single")(
        flat, py::arg("gather_dim") = 0, py::arg("group") = pg);
    if (py::isinstance(gathered, VK_IMPORT("torch.distributed._functional_collectives", "AsyncCollectiveTensor")))
        gathered = gathered.attr("wait")();
    return gathered;
}

// `parts` tensors shaped as `moved` (the gathered tensor with its joined dimension moved to the front), stacked
// flat in `flat`: joined along that dimension, moved back to `dim`.
inline py::object joined(const py::object &flat, py::list shape, long long parts, long long dim) {
    shape[0] = py::int_(py::cast<long long>(shape[0]) * parts);
    return flat.attr("reshape")(shape).attr("transpose")(0, dim);
}

// The equally shaped tensors of every process of `pg`, joined along `dim` in rank order.
inline py::object all_gather(const py::object &tensor, long long dim, const py::object &pg) {
    const long long numel = check_gatherable(tensor);
    // One collective along dimension 0 serves any dimension: move it to the front and flatten.
    py::object moved = tensor.attr("transpose")(0, dim).attr("contiguous")();
    py::object gathered = gather_flat(moved.attr("reshape")(-1), pg);
    return joined(gathered, py::list(moved.attr("shape")), py::cast<long long>(gathered.attr("numel")()) / numel,
                  dim);
}

// `all_gather` that carries a few int64 `words` of every process along, in the same collective: the tensor's bytes
// and the words' bytes travel together. Returns the joined tensor and the words of each process, in rank order.
inline std::pair<py::object, py::list> all_gather_carrying(const py::object &tensor, long long dim,
                                                           const py::object &pg, const py::list &words) {
    check_gatherable(tensor);
    const py::object &t = VK_MODULE("torch");
    py::object uint8 = t.attr("uint8");
    py::object moved = tensor.attr("transpose")(0, dim).attr("contiguous")();
    py::object bytes = moved.attr("reshape")(-1).attr("view")(uint8);
    const long long size = py::cast<long long>(bytes.attr("numel")());
    py::object extra =
        t.attr("tensor")(words, py::arg("dtype") = t.attr("int64"), py::arg("device") = moved.attr("device"))
            .attr("view")(uint8);
    py::object payload = t.attr("cat")(py::make_tuple(bytes, extra));
    const long long width = py::cast<long long>(payload.attr("numel")());
    py::object gathered = gather_flat(payload, pg);
    const long long parts = py::cast<long long>(gathered.attr("numel")()) / width;
    py::object rows = gathered.attr("reshape")(parts, width);
    py::slice all(0, parts, 1);
    py::object data = rows[py::make_tuple(all, py::slice(0, size, 1))].attr("contiguous")().attr("view")(
        moved.attr("dtype"));
    py::list carried = rows[py::make_tuple(all, py::slice(size, width, 1))]
                           .attr("contiguous")()
                           .attr("view")(t.attr("int64"))
                           .attr("tolist")();
    return {joined(data, py::list(moved.attr("shape")), parts, dim), carried};
}

}  // namespace ring_gather
