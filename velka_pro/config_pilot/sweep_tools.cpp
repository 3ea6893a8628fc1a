// Utilities of the stochastic sweep: the search space and its sampling, the search's logging context, the study
// callbacks (trial limit, Pareto front kept on disk) and the knee point of the final front.
//
// The operations read the names the module binds at import from the module when they run, as a Python module's
// functions read their globals.
#include "pilot_frame.hpp"

#include <cmath>
#include <limits>
#include <vector>

namespace {

constexpr const char *kModule = "velka_pro.config_pilot.sweep_tools";
constexpr const char *kSeparator = "--------------------------------";
// Fresh run-folder names drawn before giving up when every drawn name is taken.
constexpr int kRunFolderAttempts = 64;

VK_MODULE_GLOBALS(kModule)

const py::object &complete_state() { return VK_ONCE(py::module_::import("optuna.trial").attr("TrialState").attr("COMPLETE")); }

// Returns a bool, which the trial counters below add up as 0 or 1.
bool is_complete(const py::handle &trial) { return pilot::eq(trial.attr("state"), complete_state()); }

// The study's trials in trial-number order, without the copies that `study.trials` makes.
py::list study_trials(const py::object &study) {
    // With deepcopy off the returned trials are the study's own objects; every caller in this file
    // only reads them, so nothing in the study changes.
    return py::list(study.attr("get_trials")(py::arg("deepcopy") = false));
}

// A trial with no parameters at all also gives true, because the loop never runs.
bool all_params_none(const py::handle &trial) {
    py::dict params = vk::arg_dict(trial.attr("params"), "trial.params");
    for (auto item : params)
        if (!item.second.is_none()) return false;
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Logging context

py::object context_init(py::object self, py::object verbose) {
    // One logger context is built per object and kept, so that __enter__ and __exit__ act on the
    // same instance.
    py::object context = bound("VelkaLoggerContext")(verbose);
    self.attr("verbose") = verbose;
    self.attr("velka_logger_context") = context;
    return py::none();
}

py::object context_enter(py::object self) {
    py::object logging = bound("optuna").attr("logging");
    // The level is set on entry and left as it is on exit, so a search run with verbose on leaves
    // optuna at DEBUG afterwards.
    logging.attr("set_verbosity")(vk::truthy(self.attr("verbose")) ? logging.attr("DEBUG") : logging.attr("ERROR"));
    bound("hf_logging").attr("disable_progress_bar")();
    // The framework logger's context is entered last. On exit it is left first, and only then are
    // the progress bars switched back on.
    self.attr("velka_logger_context").attr("__enter__")();
    return py::none();
}

py::object context_exit(py::object self, py::object exc_type, py::object exc_val, py::object exc_tb) {
    // The inner context's return value is dropped, and returning None (falsy) from __exit__ lets
    // any exception raised in the block propagate.
    self.attr("velka_logger_context").attr("__exit__")(exc_type, exc_val, exc_tb);
    bound("hf_logging").attr("enable_progress_bar")();
    return py::none();
}

// ---------------------------------------------------------------------------------------------------------------
// Trial filters and the Pareto-front callback

// Copies, as `study.trials` hands out: a caller who changes one leaves the study's record as it was.
py::list get_successful_trials(py::object trial) {
    // Only trials in the COMPLETE state are returned, so failed, pruned and running trials are
    // left out.
    return py::list(trial.attr("study").attr("get_trials")(py::arg("deepcopy") = true,
                                                            py::arg("states") = py::make_tuple(complete_state())));
}

bool is_base_trial(py::object trial) { return all_params_none(trial); }

// Creates the run folder "optagent_run_" + 4 hex digits inside the folder `log_dir` (the working directory when
// empty), exclusively: a name that exists already is drawn again, so an earlier run is never touched.
void create_run_folder(const py::object &study) {
    // `log_dir` must be a str. The checked value is used both for the path joins and, as a C++
    // string, for the emptiness test and the error text.
    py::str log_dir = vk::arg_str(study.attr("log_dir"), "study.log_dir");
    const std::string prefix = log_dir;
    py::object os = bound("os");
    // os.makedirs fails on an empty path, so an empty `log_dir` skips it, and the join below then
    // yields a folder relative to the working directory.
    if (!prefix.empty()) os.attr("makedirs")(log_dir, py::arg("exist_ok") = true);
    for (int attempt = 0; attempt < kRunFolderAttempts; ++attempt) {
        // The text of a uuid4 starts with 8 hex digits, so the first 4 are always hex and give
        // 65536 possible names per `log_dir`.
        const std::string tag = pilot::text(bound("uuid").attr("uuid4")()).substr(0, 4);
        // The trailing "/" lets callers append "trial_<n>/" or "trials.jsonl" by plain
        // concatenation.
        const std::string folder = pilot::text(os.attr("path").attr("join")(log_dir, "optagent_run_" + tag)) + "/";
        try {
            // os.mkdir raises FileExistsError on an existing name rather than reusing it, which is
            // what keeps two runs sharing one `log_dir` out of each other's folder.
            os.attr("mkdir")(folder);
        } catch (py::error_already_set &e) {
            // Only a name collision is retried. A missing parent, a permission error or any other
            // failure propagates at once.
            if (!e.matches(PyExc_FileExistsError)) throw;
            continue;
        }
        // The attribute is set only after a folder was actually made, so after a failure
        // run_folder still finds it missing and the next call tries again.
        study.attr("saved_trials_folder") = folder;
        return;
    }
    // This is reached only after kRunFolderAttempts collisions in a row.
    pilot::raise(PyExc_FileExistsError, "Every run folder name drawn in `" + prefix + "` exists already.");
}

// The study's run folder (ending in "/"), created by the first caller.
std::string run_folder(const py::object &study) {
    // Whichever callback runs first creates the folder, and every later call, from either
    // callback, reuses the stored path.
    if (!vk::hasattr(study, "saved_trials_folder")) create_run_folder(study);
    return py::cast<std::string>(vk::arg_str(study.attr("saved_trials_folder"), "study.saved_trials_folder"));
}

// The "trial_<n>" folder number of the study's trial `number`: 1 + the completed trials before it.
long long folder_number(const py::list &trials, long long number) {
    // The trials must be in trial-number order. For example, with states COMPLETE, FAIL, COMPLETE,
    // COMPLETE for trials 0 to 3, number 3 stops at itself after counting 2 completed trials and
    // gets folder 3.
    long long complete = 0;
    for (py::handle item : trials) {
        // The loop stops at the trial itself, so it is never counted. This matches
        // complete_before[number] + 1 in best_trial_callback, so both callbacks give a trial the
        // same folder number.
        if (vk::attr_int(item, "number") >= number) break;
        complete += is_complete(item);
    }
    return complete + 1;
}

// The number of a "trial_<digits>" entry, or None for any other name.
py::object trial_folder_number(const std::string &name) {
    static const std::string kPrefix = "trial_";
    // A bare "trial_" is rejected by the length test, and names that do not start with "trial_"
    // are rejected by the prefix test.
    if (name.size() <= kPrefix.size() || name.compare(0, kPrefix.size(), kPrefix) != 0) return py::none();
    // Only ASCII digits are accepted, so "trial_1a" and "trial_-1" give None.
    for (size_t i = kPrefix.size(); i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9') return py::none();
    // Python's int parses the digits, so "trial_007" gives 7 and is matched against folder number
    // 7.
    return py::int_(py::str(name.substr(kPrefix.size())));
}

py::object best_trial_callback(py::object study, py::object trial, py::object state) {
    (void)trial;
    // The run folder is created before the front is compared, so even a call that returns early
    // leaves the folder on disk.
    const std::string folder = run_folder(study);
    py::object smash_config = study.attr("smash_config");
    py::object objectives = study.attr("objectives");

    // The front's trial numbers as a set. Comparing it with the state's set skips all logging and
    // disk work when the front did not change.
    py::list front(study.attr("best_trials"));
    py::set current;
    for (py::handle item : front) current.add(item.attr("number"));
    // The state starts with an empty set, so a first call with an empty front also returns here.
    if (pilot::eq(current, state.attr("previous_pareto_trials"))) return py::none();

    pilot::log(module(), "info", kSeparator);
    // The front is logged and saved in descending order of the values lists, which Python compares
    // element by element, first objective first.
    py::list ordered = VK_IMPORT("builtins", "sorted")(front, py::arg("key") = VK_IMPORT("operator", "attrgetter")("values"),
                                                       py::arg("reverse") = true);
    // complete_before[i]: completed trials among the first i trials of the study.
    std::vector<long long> complete_before{0};
    // complete_before has one more entry than the study has trials. For states COMPLETE, FAIL,
    // COMPLETE it holds 0, 1, 1, 2, so trial 2 gets folder 1 + 1 = 2.
    for (py::handle item : study_trials(study)) complete_before.push_back(complete_before.back() + is_complete(item));

    py::list numbers;
    py::object os = bound("os");
    for (py::handle item : ordered) {
        const long long number = vk::arg_int(item.attr("number"), "trial.number");
        // This indexing treats a trial's number as its position in get_trials, and any number
        // outside the vector is rejected instead of read out of range.
        if (number < 0 || number >= static_cast<long long>(complete_before.size()))
            pilot::raise(PyExc_ValueError, "Trial number " + std::to_string(number) + " is not in the study.");
        const long long folder_number = complete_before[number] + 1;
        // The base model is logged without a number but is still saved under its own "trial_<n>"
        // folder.
        if (all_params_none(item))
            pilot::log(module(), "info", "Base model is on the pareto front with results:");
        else
            pilot::log(module(), "info",
                       "Trial " + std::to_string(folder_number) + " is on the pareto front with results:");
        pilot::log_named_values(module(), objectives, item.attr("values"));

        // Flushing before the load keeps values from the previous front trial out of this trial's
        // JSON. Flushing after it leaves the shared configuration empty once the callback returns.
        smash_config.attr("flush_configuration")();
        smash_config.attr("load_dict")(item.attr("params"));
        const std::string path = folder + "trial_" + std::to_string(folder_number) + "/";
        // exist_ok lets a trial that stays on the front be written again in the same folder each
        // time the front changes.
        os.attr("makedirs")(path, py::arg("exist_ok") = true);
        smash_config.attr("save_to_json")(path);
        smash_config.attr("flush_configuration")();
        numbers.append(py::int_(folder_number));
    }
    pilot::log(module(), "info", kSeparator);

    py::object isdir = os.attr("path").attr("isdir");
    // Only directories named "trial_<digits>" whose number is not on the current front are
    // removed. "trials.jsonl" and any other entry are left alone.
    for (py::handle entry : py::list(os.attr("listdir")(folder))) {
        const std::string name = pilot::text(entry);
        py::object number = trial_folder_number(name);
        if (number.is_none() || !vk::truthy(isdir(folder + name))) continue;
        if (!numbers.contains(number)) bound("shutil").attr("rmtree")(folder + name);
    }
    // The state is updated only after the disk work. If an exception is raised earlier, the next
    // call sees a changed front and redoes the work.
    state.attr("previous_pareto_trials") = current;
    return py::none();
}

// ---------------------------------------------------------------------------------------------------------------
// The trial record: one JSON line per finished trial in the run folder's "trials.jsonl", after a header line

constexpr const char *kRecordFile = "trials.jsonl";

// A trial that has not finished has no completion time, so None is kept as JSON null instead of
// calling isoformat on it.
py::object iso_or_none(const py::object &when) { return when.is_none() ? when : py::object(when.attr("isoformat")()); }

// Appends `record` as one line to the run folder's record, after the header line when the file is new.
void append_record(const std::string &folder, const py::object &study, const py::dict &record) {
    py::object os = bound("os");
    py::object dumps = bound("json").attr("dumps");
    py::object repr = VK_IMPORT("builtins", "repr");
    const std::string path = folder + kRecordFile;
    std::string text;
    // The header is written only when the file does not exist yet, so a folder reused through
    // load_run keeps its single header.
    if (!vk::truthy(os.attr("path").attr("exists")(path))) {
        py::dict header;
        header["study_name"] = study.attr("study_name");
        header["objectives"] = study.attr("objectives");
        py::list directions;
        // Each direction is stored by its enum name in lower case, such as "minimize", which is
        // the form create_study accepts when load_run reads it back.
        for (py::handle direction : study.attr("directions")) directions.append(direction.attr("name").attr("lower")());
        header["directions"] = directions;
        // With default=repr, a value json cannot encode is written as its repr string instead of
        // raising TypeError, so such values come back from load_run as strings.
        text += pilot::text(dumps(header, py::arg("default") = repr)) + "\n";
    }
    text += pilot::text(dumps(record, py::arg("default") = repr)) + "\n";
    // The header and the record go out in one write in append mode, so earlier lines are never
    // rewritten.
    py::object file = VK_IMPORT("builtins", "open")(path, "a", py::arg("encoding") = "utf-8");
    vk::with_context(file, [&](py::object opened) {
        opened.attr("write")(text);
        return py::none();
    });
}

py::object record_trial_callback(py::object study, py::object trial) {
    const std::string folder = run_folder(study);
    py::dict record;
    // The study's trial list may already hold this trial. folder_number stops at it, so only
    // earlier completed trials are counted.
    const long long number = vk::attr_int(trial, "number");
    record["trial"] = is_complete(trial) ? py::object(py::int_(folder_number(study_trials(study), number)))
                                         : py::object(py::none());
    record["number"] = py::int_(number);
    record["state"] = trial.attr("state").attr("name");
    record["values"] = trial.attr("values");
    py::dict chosen;  // the parameters that are not None (the distributions name every parameter)
    for (auto item : vk::arg_dict(trial.attr("params"), "trial.params"))
        if (!item.second.is_none()) chosen[item.first] = item.second;
    record["params"] = chosen;
    record["user_attrs"] = trial.attr("user_attrs");
    record["datetime_start"] = iso_or_none(trial.attr("datetime_start"));
    record["datetime_complete"] = iso_or_none(trial.attr("datetime_complete"));
    py::dict distributions;
    // distribution_to_json returns a JSON string. Parsing it here nests the distribution as an
    // object, not as a string within the line.
    py::object to_json = bound("optuna").attr("distributions").attr("distribution_to_json");
    py::object loads = bound("json").attr("loads");
    for (auto item : vk::arg_dict(trial.attr("distributions"), "trial.distributions"))
        distributions[item.first] = loads(to_json(item.second));
    record["distributions"] = distributions;
    append_record(folder, study, record);
    return py::none();
}

py::object load_run(py::str folder) {
    py::object os = bound("os");
    py::object json = bound("json");
    py::object optuna = bound("optuna");
    const std::string path = pilot::text(os.attr("path").attr("join")(folder, kRecordFile));
    py::list lines;
    vk::with_context(VK_IMPORT("builtins", "open")(path, py::arg("encoding") = "utf-8"), [&](py::object opened) {
        lines = py::list(opened.attr("read")().attr("splitlines")());
        return py::none();
    });
    if (py::len(lines) == 0) pilot::raise(PyExc_ValueError, path + " holds no header line.");
    // The first line must be the header that append_record writes, and a line that is not a JSON
    // object is rejected by arg_dict.
    py::dict header = vk::arg_dict(json.attr("loads")(lines[0]), "the header line");
    // No storage is passed, so the study lives in memory, and the file is only ever read.
    py::object study = optuna.attr("create_study")(py::arg("directions") = header["directions"],
                                                   py::arg("study_name") = header["study_name"]);
    py::object fromisoformat = bound("datetime").attr("datetime").attr("fromisoformat");
    // This reverses iso_or_none: null times stay None, and other times are parsed back to datetime
    // objects.
    auto when = [&](const py::object &text) { return text.is_none() ? text : py::object(fromisoformat(text)); };
    py::object from_json = optuna.attr("distributions").attr("json_to_distribution");
    const size_t count = py::len(lines);
    for (size_t i = 1; i < count; ++i) {
        py::str line = lines[i];
        // Blank lines are skipped and are never treated as cut-short records.
        if (!vk::truthy(line.attr("strip")())) continue;
        py::dict record;
        try {
            record = vk::arg_dict(json.attr("loads")(line), "a trial line");
        } catch (py::error_already_set &e) {
            // Errors other than a JSON decode error propagate unchanged.
            if (!e.matches(json.attr("JSONDecodeError").ptr())) throw;
            if (i + 1 == count) break;  // the last line, cut short by a kill while it was written
            // A line that fails to decode anywhere but at the end is re-raised, so a damaged
            // record in the middle stops the load.
            throw;
        }
        py::dict distributions, params;
        py::dict chosen = vk::arg_dict(record["params"], "params");
        for (auto item : vk::arg_dict(record["distributions"], "distributions")) {
            // json_to_distribution takes a JSON string, so the nested object written by
            // record_trial_callback is dumped back to text first.
            distributions[item.first] = from_json(json.attr("dumps")(item.second));
            py::object value = vk::dict_get(chosen, item.first);
            // Parameters that were None were dropped when recorded. Every distribution gets its
            // name back here with None, so params and distributions have the same keys.
            params[item.first] = value ? value : py::none();
        }
        // The state is looked up by its enum name, such as "COMPLETE" or "FAIL", as
        // record_trial_callback stored it.
        py::object state = optuna.attr("trial").attr("TrialState").attr("__getitem__")(record["state"]);
        // `value` stays None while `values` carries the list. The trial id is taken from the trial
        // number.
        study.attr("add_trial")(bound("FrozenTrial")(
            py::arg("number") = record["number"], py::arg("state") = state, py::arg("value") = py::none(),
            py::arg("values") = record["values"], py::arg("datetime_start") = when(record["datetime_start"]),
            py::arg("datetime_complete") = when(record["datetime_complete"]), py::arg("params") = params,
            py::arg("distributions") = distributions, py::arg("user_attrs") = record["user_attrs"],
            py::arg("system_attrs") = py::dict(), py::arg("intermediate_values") = py::dict(),
            py::arg("trial_id") = record["number"]));
    }
    // The objectives are taken from the header, so logging and construct_final_config can name the
    // values of the loaded study.
    study.attr("objectives") = header["objectives"];
    std::string saved = folder;
    // The trailing "/" is added so that string concatenation works. Since the attribute is now
    // set, later callbacks on this study write into the same folder and append to the same record.
    if (saved.empty() || saved.back() != '/') saved += "/";
    study.attr("saved_trials_folder") = saved;
    return study;
}

// ---------------------------------------------------------------------------------------------------------------
// Stop rules

py::object n_failed_trials_callback(py::object study, py::object trial, long long limit) {
    (void)trial;
    // The limit is checked on every call, before any trials are read.
    if (limit < 1) pilot::raise(PyExc_ValueError, "`n_failures` must be at least 1, got " + std::to_string(limit) + ".");
    py::list trials = study_trials(study);
    py::object fail = bound("optuna").attr("trial").attr("TrialState").attr("FAIL");
    long long failed = 0;
    py::object first;
    // Trials are walked from newest to oldest until a completed one. For example, with COMPLETE,
    // FAIL, PRUNED, FAIL, FAIL and a limit of 3, three failures are counted, and `first` ends on
    // the trial right after the completed one.
    for (size_t i = py::len(trials); i-- > 0;) {
        py::object item = trials[i];
        if (is_complete(item)) break;
        // States other than COMPLETE and FAIL, running ones included, are stepped over in the same
        // way.
        if (!pilot::eq(item.attr("state"), fail)) continue;  // pruned trials neither break nor extend the run
        ++failed;
        first = item;
    }
    // Once the check passes, failed is at least 1, so `first` is always set below.
    if (failed < limit) return py::none();
    // The error user attribute is optional, and a missing one is reported with fixed text instead.
    py::object error = vk::dict_get(vk::arg_dict(first.attr("user_attrs"), "trial.user_attrs"), "error");
    const std::string message = "Stopping the sweep: the last " + std::to_string(failed) +
                                " trials failed. The first of them failed with " +
                                (error ? pilot::text(error) : std::string("an error that was not recorded")) + ".";
    pilot::log(module(), "error", message);
    // The message is kept on the study before it is stopped, so a caller can read why the sweep
    // ended.
    study.attr("set_user_attr")("stop_reason", message);
    study.attr("stop")();
    return py::none();
}

py::object n_complete_trials_callback(py::object study, py::object trial, long long limit,
                                      double factor) {
    (void)trial;
    py::list trials = study_trials(study);
    long long complete = 0;
    // Every trial is counted on each call, so the cost grows with the study's length.
    for (py::handle item : trials) complete += is_complete(item);
    // The test is strict: with a limit of 10, the study stops once 11 trials have completed.
    if (complete > limit) study.attr("stop")();
    // The product is taken in floating point so that a fractional factor works. With a limit of 10
    // and a factor of 100.0, more than 1000 trials of any state stop the study.
    if (static_cast<double>(py::len(trials)) > static_cast<double>(limit) * factor) {
        pilot::log(module(), "error", "Trial limit reached. Stopping study.");
        study.attr("stop")();
    }
    return py::none();
}

// ---------------------------------------------------------------------------------------------------------------
// Knee point

// Index of the largest distance; the first not-a-number wins, as numpy's argmax has it.
size_t knee_index(const std::vector<double> &distances) {
    // An empty vector gives 0; construct_final_config never passes one.
    size_t best = 0;
    for (size_t i = 0; i < distances.size(); ++i) {
        // Returning at the first NaN mirrors numpy's argmax. Because a later distance has to be
        // strictly greater, ties go to the earliest point.
        if (std::isnan(distances[i])) return i;
        if (distances[i] > distances[best]) best = i;
    }
    return best;
}

// Distance of every point from the line through the column-wise minimum along (maximum - minimum).
std::vector<double> line_distances(const std::vector<std::vector<double>> &points) {
    // There must be at least one point, and all points must have the same length;
    // construct_final_config checks both.
    const size_t dims = points.front().size();
    std::vector<double> utopia = points.front(), nadir = points.front();
    for (const auto &point : points)
        for (size_t d = 0; d < dims; ++d) {
            // fmin and fmax ignore a NaN operand and return the other one, so a NaN coordinate
            // does not end up in the bounds unless every point has NaN in that column.
            utopia[d] = std::fmin(utopia[d], point[d]);
            nadir[d] = std::fmax(nadir[d], point[d]);
        }
    std::vector<double> ref(dims);
    double norm_sq = 0.0;
    for (size_t d = 0; d < dims; ++d) {
        ref[d] = nadir[d] - utopia[d];
        norm_sq += ref[d] * ref[d];
    }
    const double ref_norm = std::sqrt(norm_sq);
    std::vector<double> distances;
    // Example: for the points (0,0), (2,2) and (0,2) the line runs from (0,0) along (2,2). (0,2)
    // projects at scale 4/8 = 0.5, which leaves (-1,1) and a distance of about 1.414, while the
    // other two points lie on the line at distance 0.
    for (const auto &point : points) {
        double dot = 0.0;
        for (size_t d = 0; d < dims; ++d) dot += (point[d] - utopia[d]) * ref[d];
        const double scale = dot / (ref_norm * ref_norm);  // 0 / 0 for a zero-length diagonal: NaN, no error
        double sum = 0.0;
        for (size_t d = 0; d < dims; ++d) {
            const double diff = (point[d] - utopia[d]) - scale * ref[d];
            sum += diff * diff;
        }
        distances.push_back(std::sqrt(sum));
    }
    return distances;
}

py::object construct_final_config(py::object study, py::object smash_config) {
    pilot::log(module(), "info", "Determining knee point of pareto front...");
    py::list front(study.attr("best_trials"));
    // The front is empty when no trial completed, and raising here keeps line_distances from
    // reading a first point that does not exist.
    if (py::len(front) == 0) pilot::raise(PyExc_ValueError, "The Pareto front is empty: no trial completed.");
    std::vector<std::vector<double>> points;
    for (py::handle item : front) {
        std::vector<double> row;
        // Every value must convert to float, and a front trial whose values are None fails here.
        for (py::handle value : item.attr("values")) row.push_back(vk::arg_float(value, "trial value"));
        if (!points.empty() && row.size() != points.front().size())
            pilot::raise(PyExc_ValueError, "Front trials carry different numbers of values.");
        points.push_back(std::move(row));
    }
    if (points.front().empty()) pilot::raise(PyExc_ValueError, "Front trials carry no values.");
    // Two objectives with one direction: the second is negated, so that the line joins the front's two ends and
    // the knee is the balanced point rather than an extreme.
    py::object directions = vk::getattr_or_null(study, "directions");
    // Example with two minimised objectives and the front (1,4), (2,2), (4,1). Without negation
    // the line runs from (1,1) to (4,4) through (2,2), so an end point would be picked. After
    // negation the line joins (1,-4) and (4,-1), the ends lie on it, and (2,2) is the farthest at
    // about 0.707.
    if (points.front().size() == 2 && directions && py::len(directions) == 2 &&
        pilot::eq(py::list(directions)[0], py::list(directions)[1]))
        for (auto &point : points) point[1] = -point[1];

    // The index refers to the front in the order best_trials returned it, which is why points were
    // built in that same order.
    py::object best_trial = front[knee_index(line_distances(points))];
    // Flushing first means the loaded configuration holds only the knee trial's parameters.
    smash_config.attr("flush_configuration")();
    smash_config.attr("load_dict")(best_trial.attr("params"));
    smash_config.attr("reset_cache_dir")();
    smash_config.attr("_prepare_saving") = true;
    pilot::log(module(), "info", "Optimal configuration found: \n" + pilot::text(smash_config));
    pilot::log(module(), "info", "Optimal configuration results:");
    // The values are logged in the order of `study.objectives`, which must match the order of the
    // trial's values.
    pilot::log_named_values(module(), study.attr("objectives"), best_trial.attr("values"));
    return smash_config;
}

// ---------------------------------------------------------------------------------------------------------------
// Search space and sampling

py::object config_space(const py::object &smash_config) {
    // Both sampling helpers reach the declarations through this path.
    return smash_config.attr("_configuration").attr("config_space");
}

py::object sample_hyperparameters_with_trial(py::object trial, py::object smash_config) {
    py::object groups = bound("ALGORITHM_GROUPS");
    py::object space = config_space(smash_config);
    // The names are read when the call runs, so only the hyperparameters the configuration holds
    // at that point are drawn.
    py::list names(smash_config.attr("_configuration"));
    for (py::handle name : names) {
        // Group names are drawn by sample_configuration and are skipped here.
        if (groups.contains(name)) continue;
        py::object hp = space[name];
        py::object hp_name = hp.attr("name");
        py::object value;
        if (py::isinstance(hp, bound("CategoricalHyperparameter")))
            value = trial.attr("suggest_categorical")(hp_name, hp.attr("choices"));
        else if (py::isinstance(hp, bound("OrdinalHyperparameter")))
            value = trial.attr("suggest_categorical")(hp_name, hp.attr("sequence"));
        else if (py::isinstance(hp, bound("Constant")))
            value = hp.attr("value");
        else if (py::isinstance(hp, bound("UniformIntegerHyperparameter")))
            value = trial.attr("suggest_int")(hp_name, hp.attr("lower"), hp.attr("upper"));
        else if (py::isinstance(hp, bound("UniformFloatHyperparameter"))) {
            // Example: with lower 0.0 and upper 1.0, a drawn 0.0 becomes the smallest positive
            // double. The trial still records the drawn 0.0, and only the configuration gets the
            // adjusted value.
            value = trial.attr("suggest_float")(hp_name, hp.attr("lower"), hp.attr("upper"));
            // A declaration that excludes its lower bound (a share that must be positive): the bound itself, which a
            // sampler may well draw, becomes the next float above it.
            if (!vk::truthy(hp.attr("legal_value")(value)))
                value = py::float_(std::nextafter(vk::arg_float(hp.attr("lower"), "lower"),
                                                  vk::arg_float(hp.attr("upper"), "upper")));
        }
        else
            pilot::raise(PyExc_ValueError, "Incompatible " + pilot::text(hp_name));
        // Errors from this assignment propagate to the caller. The ForbiddenValueError handling in
        // sample_configuration covers only the group assignments.
        smash_config[hp_name] = value;
    }
    return py::none();
}

py::dict construct_possible_methods_dict(py::object model, py::object smash_config,
                                         py::object currently_supported_groups) {
    py::list groups = vk::arg_list(currently_supported_groups, "currently_supported_groups");
    py::object space = config_space(smash_config);
    py::object check = bound("check_configuration_compatibility");
    py::dict out;
    for (py::handle group : groups) {
        // The group's declared choices are copied into a new list, and list.remove raises
        // ValueError if None is not among them.
        py::list choices(space[group].attr("choices"));
        choices.attr("remove")(py::none());
        py::list accepted;
        // The list is stored before it is filled. Both names refer to the same Python list, so the
        // appends show up in `out`.
        out[group] = accepted;
        for (py::handle choice : choices) {
            // Each candidate is tested alone, not next to a candidate accepted before.
            smash_config.attr("flush_configuration")();
            py::dict single;
            single[group] = choice;
            if (vk::truthy(check(model, smash_config, single))) accepted.append(choice);
        }
    }
    // The configuration is left flushed, so the last tested choice does not remain in it.
    smash_config.attr("flush_configuration")();
    return out;
}

// The message is logged at debug level only. TrialPruned tells optuna to record the trial as
// pruned rather than failed.
[[noreturn]] void prune(const char *message) {
    pilot::log(module(), "debug", message);
    pilot::raise(bound("optuna").attr("TrialPruned"));
}

py::object sample_configuration(py::object trial, py::object currently_supported_groups,
                                py::object possible_methods_dict, py::object smash_config) {
    py::list groups = vk::arg_list(currently_supported_groups, "currently_supported_groups");
    py::dict possible = vk::arg_dict(possible_methods_dict, "possible_methods_dict");
    py::dict sampled;
    bool any = false;
    for (py::handle group : groups) {
        py::list choices;
        // None is always the first choice, so any group can be switched off.
        choices.append(py::none());
        // Sorting keeps each group's choice list in the same order on every trial, whatever order
        // possible_methods_dict lists it in.
        for (py::handle method : VK_IMPORT("builtins", "sorted")(possible[group])) choices.append(method);
        py::object method = trial.attr("suggest_categorical")(group, choices);
        sampled[group] = method;
        any = any || !method.is_none();
    }
    // A trial in which every group drew None is pruned before the configuration is touched.
    if (!any) prune("Skipping trial due to empty configuration...");
    try {
        // Groups that drew None are not written, so the configuration keeps whatever it held for
        // them.
        smash_config.attr("reset_cache_dir")();
        for (auto item : sampled)
            if (!item.second.is_none()) smash_config[item.first] = item.second;
    } catch (py::error_already_set &e) {
        // Only ForbiddenValueError becomes a pruned trial; any other error propagates.
        if (!e.matches(bound("ForbiddenValueError").ptr())) throw;
        prune("Skipping trial due to invalid configuration...");
    }
    // Hyperparameters are drawn after the group assignments and read the configuration as it
    // stands then.
    sample_hyperparameters_with_trial(trial, smash_config);
    return smash_config;
}

}  // namespace

PYBIND11_MODULE(sweep_tools, m) {
    // Every import runs when the module itself is imported, so a missing library, transformers
    // among them, makes the module import fail.
    for (const char *name : {"datetime", "json", "os", "shutil", "uuid"}) m.attr(name) = py::module_::import(name);
    vk::bind_names(m, "typing", {"Any"});
    m.attr("np") = py::module_::import("numpy");
    m.attr("optuna") = py::module_::import("optuna");
    vk::bind_names(m, "ConfigSpace",
                   {"CategoricalHyperparameter", "Constant", "OrdinalHyperparameter", "UniformFloatHyperparameter",
                    "UniformIntegerHyperparameter"});
    vk::bind_names(m, "ConfigSpace.exceptions", {"ForbiddenValueError"});
    vk::bind_names(m, "optuna.trial", {"FrozenTrial"});
    vk::bind_names(m, "velka", {"SmashConfig"});
    vk::bind_names(m, "velka.config.smash_space", {"ALGORITHM_GROUPS"});
    vk::bind_names(m, "velka.logging.logger", {"VelkaLoggerContext", "velka_logger"});
    m.attr("hf_logging") = py::module_::import("transformers.utils").attr("logging");
    vk::bind_names(m, "velka_pro.config_pilot.quick_pick", {"check_configuration_compatibility"});

    py::object object = py::module_::import("builtins").attr("object");
    // best_trial_callback reads and replaces the one attribute of this state, so the same instance
    // must be passed on every call for the unchanged-front check to work.
    vk::ClassBuilder state(m, "ParetoCBState", object, "State for the Pareto front callback.");
    state.attr("__annotations__", [] {
        py::dict out;
        out["previous_pareto_trials"] = "set[int]";
        return out;
    }());
    state.def("__init__", "(self) -> None", [](py::object self) {
        // Each instance starts with an empty set, so the first non-empty front always counts as
        // changed.
        self.attr("previous_pareto_trials") = py::set();
        return py::none();
    });
    state.finish();

    vk::ClassBuilder context(m, "OptimizationAgentLoggingContext", object,
                             "Quiets or opens the logging of optuna, the transformers progress bars and the "
                             "framework's logger for a search.\n\n"
                             "On entry optuna logs from DEBUG (verbose) or ERROR on, the transformers progress bars "
                             "are switched off and the framework logger's context is entered; on exit that context "
                             "is left and the progress bars are switched on. optuna keeps its level. Exceptions are "
                             "never suppressed.");
    context.def("__init__", "(self, verbose: bool) -> None", &context_init)
        .def("__enter__", "(self) -> None", &context_enter)
        .def("__exit__", "(self, exc_type, exc_val, exc_tb) -> None", &context_exit);
    context.finish();

    vk::def_function(m, "get_successful_trials", "(trial) -> list", &get_successful_trials,
                     "Copies of the completed trials of the trial's study, in trial order.");
    vk::def_function(m, "is_base_trial", "(trial) -> bool", &is_base_trial,
                     "Whether every parameter of the trial is None (the unchanged base model).");
    vk::def_function(
        m, "best_trial_callback", "(study, trial, state: ParetoCBState) -> None", &best_trial_callback,
        "Keep one folder per trial on the study's Pareto front in the run folder, and log the front when it "
        "changes.\n\n"
        "The first call creates the run folder \"optagent_run_\" + 4 hex digits + \"/\" in the folder "
        "`study.log_dir` (the working directory when empty; a name that exists is drawn again). Folders are named \"trial_\" + the trial's position among the completed "
        "trials; folders of trials that left the front are removed, other entries are left alone.");
    vk::def_function(m, "record_trial_callback", "(study, trial) -> None", &record_trial_callback,
                     "Append the finished trial to the run folder's \"trials.jsonl\": one JSON line (its \"trial_<n>\" "
                     "number when complete, state, values in objective order, the parameters that are not None, "
                     "user attributes such as the error of a failed trial, times, distributions), after a header "
                     "line naming the study, the objectives and their directions. The run folder is created by the "
                     "first call.");
    vk::def_function(m, "load_run", "(run_folder: str) -> optuna.Study", &load_run,
                     "The study recorded in a run folder's \"trials.jsonl\", in memory, with `objectives` and "
                     "`saved_trials_folder` set: a finished, interrupted or killed run (a last line cut short is "
                     "skipped).");
    vk::def_function(m, "n_failed_trials_callback", "(study, trial, n_failures: int = 10) -> None",
                     &n_failed_trials_callback,
                     "Stop the study once `n_failures` trials in a row failed (pruned trials aside; a completed "
                     "trial ends the run): the first failure's error is logged as an error and kept as the study's "
                     "user attribute \"stop_reason\".");
    vk::def_function(m, "n_complete_trials_callback",
                     "(study, trial, n_trials: int, trial_factor: float = 100.0) -> None", &n_complete_trials_callback,
                     "Stop the study after more than `n_trials` completed trials, or after more than "
                     "`n_trials * trial_factor` trials of any state (logged as an error).");
    vk::def_function(
        m, "construct_final_config", "(study, smash_config: SmashConfig) -> SmashConfig", &construct_final_config,
        "Load the knee point of the study's Pareto front into `smash_config` and return it.\n\n"
        "The knee is the front trial farthest from the line through the front's per-objective minimum along "
        "(maximum - minimum), in raw units. With two objectives of the same direction the second is negated first, "
        "so the line joins the front's ends. With three or more objectives this is a heuristic: directions are not "
        "used. A zero-length line gives the first front trial.");
    vk::def_function(m, "sample_hyperparameters_with_trial", "(trial, smash_config)",
                     &sample_hyperparameters_with_trial,
                     "Draw every hyperparameter the configuration holds (groups excepted) with the trial and write "
                     "it into the configuration.\n\n"
                     "Raises:\n    ValueError: A declaration of a kind that cannot be sampled.");
    vk::def_function(m, "construct_possible_methods_dict",
                     "(model: Any, smash_config: SmashConfig, currently_supported_groups: list[str]) -> "
                     "dict[str, list[str] | None]",
                     &construct_possible_methods_dict,
                     "For every group, the algorithms that the framework accepts for the model, each tested on its "
                     "own configuration (flushed before every test and at the end).");
    vk::def_function(m, "sample_configuration",
                     "(trial, currently_supported_groups, possible_methods_dict, smash_config) -> SmashConfig",
                     &sample_configuration,
                     "Draw one algorithm or none per group and its hyperparameters into `smash_config`, with a "
                     "fresh cache directory; return it.\n\n"
                     "Raises:\n    optuna.TrialPruned: Every group drew none, or the combination is forbidden.");
}
