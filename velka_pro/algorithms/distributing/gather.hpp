// All-gather along one tensor dimension, shared by the ring module and its attention context.
#pragma once

#include "velka_core.hpp"

#include <string>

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

// The equally shaped tensors of every process of `pg`, joined along `dim` in rank order.
inline py::object all_gather(const py::object &tensor, long long dim, const py::object &pg) {
    const long long numel = check_gatherable(tensor);
    // One collective along dimension 0 serves any dimension: move it to the front and flatten.
    py::object moved = tensor.attr("transpose")(0, dim).attr("contiguous")();
    py::list shape(moved.attr("shape"));
    // The functional all-gather (`all_gather_single`; torch deprecates its older name `all_gather_tensor`).
    py::object gathered = VK_IMPORT("torch.distributed._functional_collectives", "all_gather_single")(
        moved.attr("reshape")(-1), py::arg("gather_dim") = 0, py::arg("group") = pg);
    if (py::isinstance(gathered, VK_IMPORT("torch.distributed._functional_collectives", "AsyncCollectiveTensor")))
        gathered = gathered.attr("wait")();
    const long long parts = py::cast<long long>(gathered.attr("numel")()) / numel;
    shape[0] = py::int_(py::cast<long long>(shape[0]) * parts);
    return gathered.attr("reshape")(shape).attr("transpose")(0, dim);
}

}  // namespace ring_gather
