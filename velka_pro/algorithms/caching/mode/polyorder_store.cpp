// MultistepCache: predicts skipped steps as a linear multistep combination of the last stored predictions.
#include "velka_core.hpp"

#include <algorithm>

namespace {

// Rows of order 1 to 6, newest output first; each weight is the double nearest to its fraction.
const std::vector<double> kAdamsBashforth[6] = {
    {1.0},
    {3.0 / 2.0, -1.0 / 2.0},
    {23.0 / 12.0, -16.0 / 12.0, 5.0 / 12.0},
    {55.0 / 24.0, -59.0 / 24.0, 37.0 / 24.0, -9.0 / 24.0},
    {1901.0 / 720.0, -2774.0 / 720.0, 2616.0 / 720.0, -1274.0 / 720.0, 251.0 / 720.0},
    {4277.0 / 1440.0, -7923.0 / 1440.0, 9982.0 / 1440.0, -7298.0 / 1440.0, 2877.0 / 1440.0, -475.0 / 1440.0},
};
const std::vector<double> kBdf[6] = {
    {1.0},
    {4.0 / 3.0, -1.0 / 3.0},
    {18.0 / 11.0, -9.0 / 11.0, 2.0 / 11.0},
    {48.0 / 25.0, -36.0 / 25.0, 16.0 / 25.0, -3.0 / 25.0},
    {300.0 / 137.0, -300.0 / 137.0, 200.0 / 137.0, -75.0 / 137.0, 12.0 / 137.0},
    {360.0 / 147.0, -450.0 / 147.0, 400.0 / 147.0, -225.0 / 147.0, 72.0 / 147.0, -10.0 / 147.0},
};

void validate_method_type(const std::string &method) {
    if (method != "ab" && method != "bdf") throw py::value_error("`method_type` must be either 'ab' or 'bdf'.");
}

void validate_order(long long order) {
    if (order < 1 || order > 6) throw py::value_error("`order` must be an integer between 1 and 6.");
}

const std::vector<double> &coefficients_for_order(py::handle method_type, py::handle order) {
    std::string method = vk::arg_str(method_type, "method_type");
    long long k = vk::arg_int(order, "order");
    const bool in_table = k >= 1 && k <= 6;
    if (method == "ab") {
        if (!in_table)
            throw py::value_error("Adams-Bashforth coefficients not available for order " + std::to_string(k) + ".");
        return kAdamsBashforth[k - 1];
    }
    if (method == "bdf") {
        if (!in_table) throw py::value_error("BDF coefficients not available for order " + std::to_string(k) + ".");
        return kBdf[k - 1];
    }
    throw py::value_error("Unknown method type: " + method);
}

py::object new_history(py::object entries, py::handle order) {
    const py::object &deque = VK_IMPORT("collections", "deque");
    py::dict kwargs;
    kwargs[VK_STR("maxlen")] = order;
    return entries ? deque(entries, **kwargs) : deque(**kwargs);
}

py::object get(py::object self, py::dict) {
    py::object history = self.attr(VK_STR("cache"));
    const long long n = static_cast<long long>(py::len(history));
    if (n == 0) throw py::value_error("Multistep cache is empty");
    if (n == 1) return history[py::int_(-1)].attr("clone")();

    const long long order = py::cast<long long>(self.attr(VK_STR("order")));
    const long long k = std::min(n, order);
    const std::vector<double> &weights = coefficients_for_order(self.attr(VK_STR("method_type")), py::int_(k));
    py::object accumulator = VK_IMPORT("torch", "zeros_like")(history[py::int_(-1)]);
    py::object add = accumulator.attr(VK_STR("add_"));
    for (long long i = 0; i < k; ++i) add(py::float_(weights[i]) * history[py::int_(-1 - i)]);
    return accumulator;
}

void set_params(py::object self, py::dict kwargs) {
    py::handle method_type = vk::kw_get(kwargs, "method_type");
    py::handle order = vk::kw_get(kwargs, "order");
    const bool has_method = method_type && !method_type.is_none();
    const bool has_order = order && !order.is_none();
    if (!has_method && !has_order) return;
    // Both are checked before either is stored, so a refused call changes nothing.
    if (has_method) self.attr("_validate_method_type")(method_type);
    if (has_order) self.attr("_validate_order")(order);
    if (has_method) self.attr(VK_STR("method_type")) = method_type;
    if (has_order) {
        self.attr(VK_STR("order")) = order;
        self.attr(VK_STR("cache")) = new_history(self.attr(VK_STR("cache")), order);
    }
    self.attr("_compute_coefficients")();
}

}  // namespace

PYBIND11_MODULE(polyorder_store, m) {
    m.doc() = "Linear multistep (Adams-Bashforth, BDF) cache mode.";

    vk::ClassBuilder(m, "MultistepCache",
                     py::module_::import("velka_pro.algorithms.caching.mode.cache").attr("Cache"),
                     "Cache that predicts skipped steps with the weights of a linear multistep method.\n\n"
                     "method_type: \"ab\" (Adams-Bashforth) or \"bdf\" (backward differentiation formula).\n"
                     "order: the number of stored predictions combined, from 1 to 6.")
        .def("__init__", "(self, method_type: str, order: int = 2) -> None",
             [](py::object self, py::object method_type, long long order) {
                 self.attr("_validate_method_type")(method_type);
                 self.attr("_validate_order")(order);
                 self.attr(VK_STR("method_type")) = method_type;
                 self.attr(VK_STR("order")) = order;
                 self.attr(VK_STR("cache")) = new_history(py::object(), py::int_(order));
                 self.attr("_compute_coefficients")();
             },
             "Initialize an empty multistep cache.")
        .def("put", "(self, noise_pred: Tensor, **kwargs) -> None",
             [](py::object self, py::object noise_pred, py::dict) {
                 py::object copy = noise_pred.attr("detach")().attr("clone")();
                 self.attr(VK_STR("cache")).attr("append")(copy);
             },
             "Store a detached copy of the noise prediction.")
        .def("get", "(self, **kwargs) -> Tensor", &get,
             "Return the multistep prediction from the stored noise predictions.")
        .def("reset", "(self) -> None",
             [](py::object self) {
                 self.attr(VK_STR("cache")) = new_history(py::object(), self.attr(VK_STR("order")));
                 self.attr("_compute_coefficients")();
             },
             "Drop every stored prediction.")
        .def("set_params", "(self, **kwargs) -> None", &set_params,
             "Set `method_type` and/or `order`; other keys are ignored.")
        .def("__len__", "(self) -> int",
             [](py::object self) {
                 return vk::result_int(py::int_(py::len(self.attr(VK_STR("cache")))), "__len__");
             },
             "Return the number of stored predictions.")
        .def("is_ready", "(self) -> bool",
             [](py::object self) { return py::bool_(py::len(self.attr(VK_STR("cache"))) >= 2); },
             "Return whether at least two predictions are stored.")
        .def("_validate_method_type", "(self, method_type: str) -> None",
             [](py::object, py::str method_type) { validate_method_type(method_type); },
             "Validate the method type.")
        .def("_validate_order", "(self, order: int) -> None",
             [](py::object, long long order) { validate_order(order); }, "Validate the order.")
        .def("_compute_coefficients", "(self) -> None",
             [](py::object self) {
                 self.attr(VK_STR("coefficients")) = self.attr("_get_coefficients_for_order")(
                     self.attr(VK_STR("method_type")), self.attr(VK_STR("order")));
             },
             "Set `coefficients` to the weights of the configured method and order.")
        .def("_get_coefficients_for_order", "(self, method_type: str, order: int) -> List[float]",
             [](py::object, py::object method_type, py::object order) {
                 return vk::result_list(py::cast(coefficients_for_order(method_type, order)),
                                        "_get_coefficients_for_order");
             },
             "Return a new list of the weights of `method_type` for `order`, newest output first.")
        .finish();
}
