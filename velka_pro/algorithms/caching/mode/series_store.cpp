// TaylorCache: extrapolates skipped steps by a truncated Taylor series in the step index.
#include "velka_core.hpp"

namespace {

const char *const kNoStep = "Taylor cache mode is not available for the given model.";

// Bounds the series: `put` keeps at most `max_order + 1` entries, orders 0 through `max_order`. A
// refused value raises before anything is stored.
void validate_max_order(long long max_order) {
    if (max_order < 1 || max_order > 4) throw py::value_error("`max_order` must be an integer between 1 and 4.");
}

// The keyword `step`; absent and None are both refused.
py::object required_step(const py::dict &kwargs) {
    // An empty handle means the keyword is missing, which the `!step` test catches.
    py::handle step = vk::kw_get(kwargs, "step");
    if (!step || step.is_none()) throw py::value_error(kNoStep);
    return py::reinterpret_borrow<py::object>(step);
}

// 1 / i! as a double, from the exact integer factorial.
double inverse_factorial(long long i) {
    if (i <= 18) {  // 18! < 2**53: exact as a double, so the quotient is correctly rounded
        long long f = 1;
        for (long long k = 2; k <= i; ++k) f *= k;
        return 1.0 / static_cast<double>(f);
    }
    // Above 18 the factorial is no longer exact as a double, and 21! overflows long long. Python's
    // unbounded int is used instead, and int / int gives the rounded float.
    py::object f = VK_IMPORT("math", "factorial")(i);
    return py::cast<double>(py::int_(1) / f);
}

void put(py::object self, py::object noise_pred, py::dict kwargs) {
    py::object step = required_step(kwargs);
    py::object cache = self.attr(VK_STR("cache"));
    // The distance from the step of the previous `put`. It divides each finite difference below.
    py::object step_diff = step - self.attr(VK_STR("last_activated_step"));
    const long long max_order = py::cast<long long>(self.attr(VK_STR("max_order")));

    py::dict updated;
    // Detached and cloned so that the stored term neither follows later in-place edits of
    // `noise_pred` nor keeps its autograd graph.
    py::object term = noise_pred.attr("detach")().attr("clone")();
    updated[py::int_(0)] = term;
    // This is true for repeated puts at one step. It is also true for a first put at step 0, since
    // `last_activated_step` starts at 0; the empty cache then ends the loop at once.
    const bool same_step = step_diff.equal(VK_ONCE(py::int_(0)));
    for (long long i = 0; i < max_order; ++i) {
        py::int_ key(i);
        // Order i+1 needs the order-i term of the previous put. A shorter history stops the
        // expansion here. Example with `max_order` 2: puts A@0, B@2, C@4 give {0:C, 1:(C-B)/2,
        // 2:((C-B)/2-(B-A)/2)/2}.
        if (!cache.contains(key)) break;
        py::int_ next(i + 1);
        if (same_step) {
            // No gap to difference over: the new prediction replaces the order-0 term only.
            if (!cache.contains(next)) break;
            updated[next] = cache[next];
            continue;
        }
        // A divided difference: the change of the order-i estimate per step becomes the
        // order-(i+1) estimate.
        term = (term - cache[key]) / step_diff;
        updated[next] = term;
    }
    // Commit only once every term exists.
    self.attr(VK_STR("cache")) = updated;
    self.attr(VK_STR("last_activated_step")) = step;
}

py::object get(py::object self, py::dict kwargs) {
    py::object step = required_step(kwargs);
    py::object cache = self.attr(VK_STR("cache"));
    // The cache is an empty dict after `__init__` and `reset`.
    if (py::len(cache) == 0) throw py::value_error("Taylor cache is empty.");
    py::object x = step - self.attr(VK_STR("last_activated_step"));

    py::object items = cache.attr("items")();
    py::object output;
    for (py::handle item : items) {
        py::object order = item[py::int_(0)];
        py::object value = item[py::int_(1)];
        // The accumulator takes the shape, dtype and device of the first stored term.
        if (!output) output = VK_IMPORT("torch", "zeros_like")(value);
        py::object coefficient = py::float_(inverse_factorial(py::cast<long long>(order)));
        py::object power = vk::power(x, order);
        // Adds value * x**order / order!. With {0:B, 1:D} and x = 3 the result is B + 3·D.
        output.attr(VK_STR("add_"))((coefficient * value) * power);
    }
    return output;
}

}  // namespace

PYBIND11_MODULE(series_store, m) {
    m.doc() = "Taylor-expansion cache mode.";

    vk::ClassBuilder(m, "TaylorCache", py::module_::import("velka_pro.algorithms.caching.mode.cache").attr("Cache"),
                     "Cache that predicts skipped steps by a Taylor expansion in the step index.\n\n"
                     "Each stored prediction updates finite-difference estimates of its derivatives up to "
                     "`max_order`; `get` evaluates the truncated series at the distance from the last stored step.")
        .def("__init__", "(self, max_order: int = 1) -> None",
             [](py::object self, long long max_order) {
                 // Called through the attribute, so an override of `_validate_max_order` is used.
                 // The check runs before any attribute is set.
                 self.attr("_validate_max_order")(max_order);
                 self.attr(VK_STR("max_order")) = max_order;
                 self.attr(VK_STR("cache")) = py::dict();
                 // Step 0 is the reference until the first `put` records its own step.
                 self.attr(VK_STR("last_activated_step")) = py::int_(0);
             },
             "Initialize an empty Taylor cache.")
        .def("_validate_max_order", "(self, max_order: int) -> None",
             [](py::object, long long max_order) { validate_max_order(max_order); }, "Validate the maximum order.")
        .def("put", "(self, noise_pred: Tensor, **kwargs) -> None", &put,
             "Store the noise prediction of step `step` and update the derivative estimates.")
        .def("get", "(self, **kwargs) -> Tensor", &get, "Return the Taylor prediction for step `step`.")
        .def("reset", "(self) -> None",
             [](py::object self) {
                 self.attr(VK_STR("cache")) = py::dict();
                 self.attr(VK_STR("last_activated_step")) = py::int_(0);
             },
             "Drop every stored term.")
        .def("set_params", "(self, **kwargs) -> None",
             [](py::object self, py::dict kwargs) {
                 // The value is validated before it is stored. Stored terms are kept, so after
                 // lowering the order `get` still sums the higher terms until the next `put`
                 // rebuilds the dict.
                 py::object max_order = vk::kw_or_attr(kwargs, "max_order", self);
                 self.attr("_validate_max_order")(max_order);
                 self.attr(VK_STR("max_order")) = max_order;
             },
             "Set the maximum order; other keys are ignored.")
        .finish();
}
