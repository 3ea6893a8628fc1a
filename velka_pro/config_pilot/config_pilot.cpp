// OptimizationAgent: the user-facing front of the optimisation agent. It owns one SmashConfig and asks the quick
// pick or the stochastic sweep for a configuration, returning it or the model smashed with it.
//
// The operations read the names the module binds at import from the module when they run, as a Python module's
// functions read their globals (so `torch.cuda.is_available` is looked up at every call).
#include "pilot_frame.hpp"

namespace {

// The import name handed to VK_MODULE_GLOBALS, which provides the `module()` and `bound(...)` used
// by the operations below.
constexpr const char *kModule = "velka_pro.config_pilot.config_pilot";
// The one message behind both CUDA refusals, so quick_pick and stochastic_sweep fail with the same
// RuntimeError text.
constexpr const char *kNoCuda = "CUDA is not available. OptimizationAgent is currently only supported on GPUs.";

VK_MODULE_GLOBALS(kModule)

bool cuda_available() { return vk::truthy(bound("torch").attr("cuda").attr("is_available")()); }

// Moves the model to "cuda" (when CUDA is there) and "cpu" with the framework's function, then back where it was;
// on a failure the model is moved back too, and the error names the custom device-cast function.
void test_default_device_cast(const py::object &self, const py::object &model) {
    // Declared outside the try so the handler can tell how far it got. A null `device` means
    // get_device itself failed, and then no move back is tried.
    py::object device;
    try {
        pilot::log(module(), "debug", "Testing if default device cast function is supported...");
        // The original device is read first, so both the final cast and the recovery move can
        // return the model to it.
        device = bound("get_device")(model);
        py::object move = bound("move_to_device");
        // With raise_error=true a failing move raises. Only a ValueError becomes the custom-device
        // message below; any other error type passes through untouched.
        if (cuda_available()) move(model, "cuda", py::arg("raise_error") = true);
        move(model, "cpu", py::arg("raise_error") = true);
        // The function is stored before the move back, and the move back goes through the stored
        // attribute. That exercises the `(model, device)` call form that stochastic_sweep later
        // uses.
        self.attr("device_cast_fn") = move;
        self.attr("device_cast_fn")(model, device);
    } catch (py::error_already_set &e) {
        // Errors other than ValueError, whether from get_device or a move, propagate as they are,
        // and no move back is attempted.
        if (!e.matches(PyExc_ValueError)) throw;
        if (device) {
            try {
                // raise_error=false plus the surrounding catch keep a failing recovery from
                // replacing the ValueError raised below.
                bound("move_to_device")(model, device, py::arg("raise_error") = false);
            } catch (py::error_already_set &) {
                // The model stays where the failed move left it; the error below says why.
            }
        }
        // The new ValueError carries only this fixed text; the message of the failed move is not
        // included.
        pilot::raise(PyExc_ValueError,
                     "Model does not support device movement. Please provide a custom device cast function.");
    }
}

// Stores model and task and gives the agent its own empty SmashConfig. The target metrics start as
// every metric name of the task. A supplied device_cast_fn is kept without being tried; only the
// default one is tested on the model.
py::object init(py::object self, py::object model, py::object task, py::object device_cast_fn) {
    self.attr("model") = model;
    self.attr("task") = task;
    py::list names;
    for (py::handle metric : task.attr("metrics")) names.append(metric.attr("metric_name"));
    // dict.fromkeys drops repeats and keeps first-seen order, so metric names ["acc", "latency",
    // "acc"] give target_metrics ["acc", "latency"].
    self.attr("target_metrics") = py::list(VK_IMPORT("builtins", "dict").attr("fromkeys")(names));
    // This is the configuration that the add_* methods extend and that both picks fill, so
    // anything added before a pick is part of it.
    self.attr("smash_config") = bound("SmashConfig")();
    if (!device_cast_fn.is_none()) {
        self.attr("device_cast_fn") = device_cast_fn;
        return py::none();
    }
    test_default_device_cast(self, model);
    return py::none();
}

// quick_pick fills self.smash_config in place and returns that same object, so after a pick the
// agent's configuration holds the recommendation.
py::object quick_pick(py::object self, py::object return_config, py::object verbose) {
    const bool want_config = vk::truthy(return_config);  // read once, before anything changes
    // CUDA is needed only for smashing. With no CUDA and return_config false, this raises before
    // any work; with return_config true, the pick still runs and its configuration is returned.
    if (!cuda_available() && !want_config) pilot::raise(PyExc_RuntimeError, kNoCuda);
    py::object config = bound("quick_pick")(py::arg("model") = self.attr("model"),
                                            py::arg("smash_config") = self.attr("smash_config"),
                                            py::arg("task") = self.attr("task"), py::arg("verbose") = verbose);
    if (want_config) return config;
    return bound("smash")(self.attr("model"), config);
}

// Validates first and mutates the task only afterwards. The sweep fills self.smash_config, and the
// model is finally moved to "cuda".
py::object stochastic_sweep(py::object self, long long n_trials, long long n_iterations, long long n_warmup_iterations,
                            py::object return_config, py::object verbose, long long seed, py::str log_dir) {
    // check_sweep_request refuses n_trials < 1 (n_trials=0 gives a ValueError) and a target list
    // with no name among the task's metrics. For log_dir it actually creates a trial run folder
    // and removes it again, so an unusable prefix fails here.
    pilot::check_sweep_request(n_trials, vk::arg_list(self.attr("target_metrics"), "target_metrics"),
                               self.attr("task"), log_dir);
    const bool want_config = vk::truthy(return_config);  // read once, before anything changes
    // Unlike quick_pick, the sweep needs CUDA even when only the configuration is wanted.
    if (!cuda_available()) pilot::raise(PyExc_RuntimeError, kNoCuda);
    py::object task = self.attr("task");
    // The comparison is Python `!=` against the string "cuda", so a string device such as "cuda:0"
    // is unequal and refused.
    if (py::object(task.attr("device")).not_equal(py::str("cuda")))
        pilot::raise(PyExc_RuntimeError, "Task device is not CUDA. OptimizationAgent is currently only supported on "
                                         "CUDA.");

    // The dataset limit and the new dataloader stay on self.task after the call, so later
    // evaluations of the same task see the reduced test data.
    py::object datamodule = task.attr("datamodule");
    datamodule.attr("limit_datasets")(py::int_(n_iterations));
    task.attr("dataloader") = datamodule.attr("test_dataloader")();
    for (py::handle metric : task.attr("metrics")) {
        // Only metrics that already carry these attributes are updated, and each count is set on
        // its own. A metric with only n_iterations gets only that one.
        if (vk::getattr_or_null(metric, "n_iterations")) metric.attr("n_iterations") = py::int_(n_iterations);
        if (vk::getattr_or_null(metric, "n_warmup_iterations"))
            metric.attr("n_warmup_iterations") = py::int_(n_warmup_iterations);
    }
    // The sweep receives the task as modified above and the agent's own device cast function.
    py::object config = bound("stochastic_sweep")(
        py::arg("model") = self.attr("model"), py::arg("smash_config") = self.attr("smash_config"),
        py::arg("task") = task, py::arg("device_cast_fn") = self.attr("device_cast_fn"), py::arg("verbose") = verbose,
        py::arg("seed") = py::int_(seed), py::arg("n_trials") = py::int_(n_trials),
        py::arg("target_metrics") = self.attr("target_metrics"), py::arg("log_dir") = log_dir);
    // Runs after every sweep, even when only the configuration is returned, so the model always
    // ends on "cuda" through the agent's cast function.
    self.attr("device_cast_fn")(self.attr("model"), "cuda");
    if (want_config) return config;
    return bound("smash")(self.attr("model"), config);
}

// Replaces the targets as a whole and never raises for a bad item. An empty list, or one where
// every item is refused, leaves no targets, and the next stochastic_sweep then fails in
// check_sweep_request with "the sweep has no objective".
py::object set_target_metrics(py::object self, py::list items) {
    py::object task_metrics = self.attr("task").attr("metrics");
    py::list names;
    for (py::handle item : items) {
        // The text of the item is built first, so both messages can name items of any kind.
        const std::string text = pilot::text(item);
        const std::string missing =
            "Metric `'" + text + "'` not found in the task metrics. Unable to set as target metric.";
        // A name is accepted when it equals the metric_name of some task metric; the search stops
        // at the first match.
        if (py::isinstance<py::str>(item)) {
            bool found = false;
            for (py::handle metric : task_metrics)
                if (pilot::eq(metric.attr("metric_name"), item)) {
                    found = true;
                    break;
                }
            if (found)
                names.append(item);
            else
                pilot::log(module(), "warning", missing);
        } else if (py::isinstance(item, bound("BaseMetric")) || py::isinstance(item, bound("StatefulMetric"))) {
            // A metric object must be among the task's metrics. Its name is what gets stored, so
            // target_metrics always holds names.
            if (vk::contains(task_metrics, item))
                names.append(item.attr("metric_name"));
            else
                pilot::log(module(), "warning", missing);
        } else {
            // An item of any other kind is only logged at error level; the remaining items are
            // still processed.
            pilot::log(module(), "error",
                       "Metric `'" + text + "'` can only be a `list[str|BaseMetric|StatefulMetric]`.");
        }
    }
    self.attr("target_metrics") = names;
    return py::none();
}

}  // namespace

// Binds every name the operations look up at run time. Importing this module therefore also
// imports the quick_pick and stochastic_sweep modules, and a failure there fails this import.
PYBIND11_MODULE(config_pilot, m) {
    vk::bind_names(m, "typing", {"Any", "Callable"});
    vk::bind_names(m, "velka.engine.utils", {"get_device", "move_to_device"});
    vk::bind_names(m, "velka.evaluation.metrics.metric_base", {"BaseMetric"});
    vk::bind_names(m, "velka.evaluation.metrics.metric_stateful", {"StatefulMetric"});
    vk::bind_names(m, "velka.evaluation.task", {"Task"});
    vk::bind_names(m, "velka.logging.logger", {"velka_logger"});
    vk::bind_names(m, "velka_pro", {"VelkaProModel", "SmashConfig"});
    vk::bind_names(m, "velka_pro.smash", {"smash"});
    // torch is bound as a module attribute, so cuda_available finds it through `bound("torch")`.
    m.attr("torch") = py::module_::import("torch");
    vk::bind_names(m, "velka_pro.config_pilot.quick_pick", {"quick_pick"});
    vk::bind_names(m, "velka_pro.config_pilot.stochastic_sweep", {"stochastic_sweep"});

    // The class derives from builtins.object; its methods are added to the builder below before
    // finish is called.
    vk::ClassBuilder cls(m, "OptimizationAgent", py::module_::import("builtins").attr("object"),
                         "Finds algorithms and hyperparameters for a model and an evaluation task.\n\n"
                         "`quick_pick` takes the first compatible candidate of a fixed ranking; `stochastic_sweep` "
                         "runs a multi-objective study over the compatible algorithms and returns its knee point. "
                         "Both return the configuration or the model smashed with it.");
    cls.def("__init__", "(self, model: Any, task: Task, device_cast_fn: Callable | None = None) -> None", &init,
            "Args:\n    model: The model to optimise; never copied.\n    task: The evaluation task.\n"
            "    device_cast_fn: Moves a model to a device, called as `(model, device)`; by default the framework's "
            "`move_to_device`, tested on the model first.\n\n"
            "Raises:\n    ValueError: The default device cast cannot move the model.")
        .def("quick_pick", "(self, return_config: bool = False, verbose: bool = False) -> SmashConfig | VelkaProModel",
             &quick_pick,
             "The first candidate of the speed or memory ranking that fits the model (by the task's efficiency "
             "metric).\n\n"
             "Returns:\n    The configuration when `return_config` is true, else the model smashed with it.\n\n"
             "Raises:\n    RuntimeError: CUDA is missing and the model would be smashed.")
        .def("stochastic_sweep",
             "(self, n_trials: int = 15, n_iterations: int = 15, n_warmup_iterations: int = 5, "
             "return_config: bool = False, verbose: bool = False, seed: int = 42, log_dir: str = \"\") -> "
             "SmashConfig | VelkaProModel",
             &stochastic_sweep,
             "The knee point of a multi-objective study over the compatible algorithms (see "
             "`velka_pro.config_pilot.stochastic_sweep`).\n\n"
             "Bounds every evaluation first: the task's datasets keep `n_iterations` samples, the task evaluates on "
             "the test loader, and metrics with `n_iterations` / `n_warmup_iterations` get these counts. The model "
             "ends on \"cuda\".\n\n"
             "Returns:\n    The configuration when `return_config` is true, else the model smashed with it.\n\n"
             "Raises:\n    ValueError: `n_trials` below 1, or no target metric among the task's metrics (before "
             "anything changes).\n    OSError: no run folder can be made under the prefix `log_dir` "
             "(NotADirectoryError when a path on the way is no folder, PermissionError, ...).\n"
             "    RuntimeError: CUDA is missing, or the task does not evaluate on \"cuda\".")
        .def("add_tokenizer", "(self, tokenizer: Any) -> None",
             [](py::object self, py::object tokenizer) {
                 // Every add_* method forwards to self.smash_config, the same object both picks
                 // fill, so additions made before a pick are included in its result.
                 self.attr("smash_config").attr("add_tokenizer")(tokenizer);
                 return py::none();
             },
             "Add a tokenizer to the agent's configuration.")
        .def("add_processor", "(self, processor: Any) -> None",
             [](py::object self, py::object processor) {
                 self.attr("smash_config").attr("add_processor")(processor);
                 return py::none();
             },
             "Add a processor to the agent's configuration.")
        .def("add_data", "(self, *args, **kwargs) -> None",
             [](py::object self, py::tuple args, py::dict kwargs) {
                 // Positional and keyword arguments are passed on as the received tuple and dict.
                 vk::call(self.attr("smash_config").attr("add_data"), args, kwargs);
                 return py::none();
             },
             "Add data to the agent's configuration; the arguments pass on unchanged.")
        .def("set_target_metrics", "(self, metrics: list) -> None", &set_target_metrics,
             "Set the metrics the stochastic sweep optimises: names or metric objects of the task.\n\n"
             "Items that name no task metric, or are metric objects outside the task, are skipped with a warning; "
             "items of another kind with an error line. Order and repeats are kept.");
    // Called after all methods have been defined.
    cls.finish();
}
