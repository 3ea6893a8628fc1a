// Test-only module: Python context managers and Lightning's hooks and hyperparameters from C++ bodies.
#include "velka_core.hpp"

#include <stdexcept>
#include <string>

PYBIND11_MODULE(context_probe, m) {
    // with manager as value: return action(value)
    m.def("run", [](py::object manager, py::object action) {
        return vk::with_context(manager, [&](py::object value) -> py::object { return action(value); });
    });
    // The body fails with a C++ exception of the kind named.
    m.def("run_failing", [](py::object manager, std::string kind) {
        return vk::with_context(manager, [&](py::object) -> py::object {
            if (kind == "runtime") throw std::runtime_error("failed in C++");
            if (kind == "value") throw py::value_error("bad value in C++");
            throw py::key_error("missing in C++");
        });
    });

    // A LightningModule whose constructor is C++ and records its hyperparameters through Lightning, which reads
    // them from the generated `__init__` frame.
    py::object lightning_module = py::module_::import("pytorch_lightning").attr("LightningModule");
    vk::ClassBuilder(m, "ProbeModule", lightning_module, "A tiny regression module.")
        .def("__init__", "(self, width: int, pipeline=None, rate: float = 0.1) -> None",
             [](py::object self, py::object width, py::object pipeline, py::object rate) {
                 const long long w = vk::arg_int(width, "width");
                 vk::arg_float(rate, "rate");
                 vk::super(self).attr("__init__")();
                 self.attr("save_hyperparameters")(py::arg("ignore") = vk::str_list({"pipeline"}));
                 self.attr("pipeline") = pipeline;
                 self.attr("layer") = VK_IMPORT("torch.nn", "Linear")(w, 1);
             })
        .def("forward", "(self, x)", [](py::object self, py::object x) { return self.attr("layer")(x); })
        .def("training_step", "(self, batch, batch_idx: int)",
             [](py::object self, py::object batch, py::object) {
                 py::object prediction = self.attr("forward")(batch[py::int_(0)]);
                 return VK_IMPORT("torch.nn.functional", "mse_loss")(prediction, batch[py::int_(1)]);
             })
        .def("configure_optimizers", "(self)",
             [](py::object self) {
                 return VK_IMPORT("torch.optim", "SGD")(self.attr("parameters")(),
                                                        py::arg("lr") = self.attr("hparams").attr("rate"));
             })
        .finish();
}
