// Skip-rank tables: per pipeline, scheduler and step count, the order in which steps are given up to the cache.
//
// A list of length L describes a run of L + 1 steps (0 to L): it holds every index 1..L once and ends with L, so
// step 0 always runs the backbone. The tables are built once, at import, into plain Python dicts and lists.
#include "velka_core.hpp"

namespace {

// clang-format off
constexpr int k_fidelity_flux_flow_match_15[] = {
    12, 10, 8, 6, 13, 9, 5, 3, 7, 2, 11, 1, 4, 14};
// Each array is used only through entry() below, which pairs it with a pipeline name, a scheduler
// name and a step-count key; that key is passed separately and is not computed from the array's
// length.
constexpr int k_fidelity_flux_flow_match_28[] = {
    24, 21, 19, 17, 15, 26, 13, 22, 11, 18, 9, 14, 7, 23, 10, 5, 16, 6, 3, 12, 2, 25, 4, 20, 1, 8, 27};
constexpr int k_fidelity_flux_flow_match_50[] = {
    47, 43, 40, 37, 34, 45, 32, 30, 28, 26, 39, 21, 36, 42, 17, 24, 33, 22, 19, 29, 14, 44, 25, 38, 18, 12, 15, 10,
    31, 23, 48, 8, 13, 5, 20, 9, 3, 41, 7, 27, 4, 11, 1, 46, 35, 6, 2, 16, 49};
constexpr int k_fidelity_flux_flow_match_100[] = {
    96, 93, 91, 89, 85, 83, 80, 77, 98, 75, 87, 73, 70, 67, 82, 62, 60, 53, 49, 52, 64, 57, 78, 68, 71, 65, 46, 44,
    41, 37, 35, 50, 55, 58, 94, 31, 47, 86, 74, 61, 33, 79, 39, 29, 42, 56, 90, 27, 19, 66, 38, 22, 43, 72, 51, 95,
    26, 32, 24, 30, 45, 84, 13, 16, 20, 9, 11, 59, 36, 23, 76, 17, 15, 54, 88, 25, 6, 40, 69, 8, 18, 4, 28, 97, 12,
    48, 1, 81, 7, 21, 3, 10, 92, 63, 2, 34, 14, 5, 99};
constexpr int k_fidelity_sdxl_euler_50[] = {
    38, 34, 40, 31, 36, 28, 42, 26, 22, 24, 44, 32, 29, 19, 46, 17, 21, 25, 13, 15, 35, 39, 43, 11, 9, 18, 30, 7,
    14, 5, 47, 23, 10, 3, 1, 37, 16, 6, 45, 27, 4, 41, 12, 48, 2, 33, 20, 8, 49};
constexpr int k_fidelity_sdxl_dpm_multi_50[] = {
    48, 45, 46, 43, 39, 41, 47, 36, 33, 42, 30, 38, 35, 20, 24, 27, 15, 32, 18, 22, 26, 29, 10, 12, 16, 5, 7, 14,
    21, 44, 3, 1, 37, 23, 9, 6, 31, 17, 11, 28, 2, 40, 8, 19, 34, 25, 4, 13, 49};
constexpr int k_fidelity_sdxl_dpm_single_50[] = {
    42, 38, 40, 30, 36, 34, 32, 44, 24, 28, 26, 46, 22, 20, 16, 41, 18, 14, 33, 48, 10, 12, 29, 37, 8, 23, 19, 6,
    27, 45, 4, 15, 35, 2, 21, 43, 13, 7, 1, 31, 9, 5, 17, 39, 47, 3, 25, 11, 49};
constexpr int k_fidelity_sd_pndm_50[] = {
    38, 42, 44, 35, 48, 46, 40, 33, 30, 37, 28, 26, 47, 41, 32, 24, 45, 22, 29, 20, 36, 17, 19, 25, 16, 13, 34, 23,
    15, 43, 31, 12, 10, 21, 2, 7, 14, 6, 9, 39, 18, 3, 4, 8, 49, 11, 1, 5, 27, 50};
constexpr int k_fidelity_sana_dpm_multi_50[] = {
    42, 38, 45, 34, 36, 32, 40, 28, 47, 30, 43, 26, 23, 39, 35, 21, 25, 31, 46, 19, 6, 15, 41, 10, 17, 12, 3, 8, 27,
    22, 33, 48, 14, 18, 24, 11, 5, 37, 9, 20, 44, 4, 16, 29, 2, 7, 13, 1, 49};
constexpr int k_fidelity_hunyuan_flow_match_30[] = {
    24, 21, 26, 19, 17, 23, 15, 13, 28, 20, 11, 25, 16, 9, 14, 7, 22, 10, 5, 12, 3, 27, 6, 18, 4, 1, 8, 2, 29};
// The quality arrays share their pipeline, scheduler and step-count keys with fidelity arrays but
// order the steps differently, so one speed_factor caches a different set of steps depending on
// the objective.
constexpr int k_quality_flux_flow_match_28[] = {
    2, 8, 4, 24, 16, 23, 19, 13, 25, 20, 10, 15, 12, 18, 21, 14, 26, 5, 9, 6, 1, 22, 3, 11, 17, 7, 27};
constexpr int k_quality_flux_flow_match_50[] = {
    42, 45, 34, 47, 48, 17, 39, 13, 28, 32, 31, 24, 29, 37, 36, 41, 30, 44, 33, 19, 22, 26, 14, 23, 38, 10, 43, 21,
    15, 9, 18, 7, 25, 11, 40, 3, 5, 6, 2, 16, 27, 46, 1, 8, 4, 35, 12, 20, 49};
constexpr int k_midpoint_fidelity_flux_flow_match_28[] = {
    21, 24, 16, 26, 19, 22, 10, 13, 18, 15, 7, 23, 20, 8, 12, 11, 4, 14, 5, 3, 6, 25, 17, 9, 2, 1, 27};
constexpr int k_midpoint_fidelity_flux_flow_match_50[] = {
    23, 43, 42, 29, 39, 40, 22, 27, 33, 46, 36, 11, 37, 20, 17, 45, 48, 31, 26, 25, 34, 41, 14, 16, 30, 32, 19, 47,
    15, 35, 28, 24, 8, 12, 6, 13, 7, 3, 10, 38, 4, 5, 9, 44, 21, 18, 1, 2, 49};
// The two midpoint 28-step arrays agree on their first eleven entries. At speed_factor 0.7 the
// base plan of 28 steps computes trunc(28 × 0.7) = 19 and caches the first nine listed, so both
// objectives give the same plan there.
constexpr int k_midpoint_quality_flux_flow_match_28[] = {
    21, 24, 16, 26, 19, 22, 10, 13, 18, 15, 7, 8, 12, 5, 3, 23, 20, 11, 14, 4, 6, 25, 17, 9, 2, 1, 27};
// The two midpoint 50-step arrays agree on their first thirty entries. At speed_factor 0.5 the
// base plan of 50 steps computes 25 and caches the first 25 listed, so both objectives give the
// same plan until more than thirty steps are cached.
constexpr int k_midpoint_quality_flux_flow_match_50[] = {
    23, 43, 42, 29, 39, 40, 22, 27, 33, 46, 36, 11, 37, 20, 17, 45, 48, 31, 26, 25, 34, 41, 14, 16, 30, 32, 19, 47,
    15, 35, 24, 8, 12, 6, 4, 10, 28, 7, 3, 13, 38, 5, 9, 44, 21, 18, 1, 2, 49};

// clang-format on

constexpr const char *kFlux = "FluxPipeline";
// These strings become dictionary keys of the tables, so lookups match only on the exact spelling;
// series_tuned_memo compares them with the `__name__` of the pipeline's class and of its
// scheduler's class.
constexpr const char *kSdxl = "StableDiffusionXLPipeline";
constexpr const char *kSd = "StableDiffusionPipeline";
constexpr const char *kSana = "SanaPipeline";
constexpr const char *kHunyuan = "HunyuanVideoPipeline";

constexpr const char *kFlowMatch = "FlowMatchEulerDiscreteScheduler";
constexpr const char *kEuler = "EulerDiscreteScheduler";
constexpr const char *kDpmMulti = "DPMSolverMultistepScheduler";
constexpr const char *kDpmSingle = "DPMSolverSinglestepScheduler";
constexpr const char *kPndm = "PNDMScheduler";

// One table row: ranks points at one of the static arrays above and size is that array's element
// count, while num_steps is the key the list is stored under.
struct RankEntry {
    const char *model;
    const char *scheduler;
    int num_steps;
    const int *ranks;
    size_t size;
};

// A key-to-value pair for the default-name maps; both sides are pipeline or scheduler names.
struct NamePair {
    const char *key;
    const char *value;
};

// The array is taken by reference, so N is deduced from its declared length and size can never
// disagree with the array it describes.
template <size_t N>
constexpr RankEntry entry(const char *model, const char *scheduler, int num_steps, const int (&ranks)[N]) {
    return {model, scheduler, num_steps, ranks, N};
}

// Rows are inserted in this order, so the resulting dicts iterate pipelines, schedulers and step
// counts as written here; FluxPipeline is the only pipeline here with more than one step count
// (15, 28, 50, 100).
constexpr RankEntry kFidelityRanks[] = {
    entry(kFlux, kFlowMatch, 15, k_fidelity_flux_flow_match_15),
    entry(kFlux, kFlowMatch, 28, k_fidelity_flux_flow_match_28),
    entry(kFlux, kFlowMatch, 50, k_fidelity_flux_flow_match_50),
    entry(kFlux, kFlowMatch, 100, k_fidelity_flux_flow_match_100),
    entry(kSdxl, kEuler, 50, k_fidelity_sdxl_euler_50),
    entry(kSdxl, kDpmMulti, 50, k_fidelity_sdxl_dpm_multi_50),
    entry(kSdxl, kDpmSingle, 50, k_fidelity_sdxl_dpm_single_50),
    entry(kSd, kPndm, 50, k_fidelity_sd_pndm_50),
    entry(kSana, kDpmMulti, 50, k_fidelity_sana_dpm_multi_50),
    entry(kHunyuan, kFlowMatch, 30, k_fidelity_hunyuan_flow_match_30),
};
// Used when the pipeline is not in the table: the scheduler picks the pipeline whose list is
// borrowed. DPMSolverMultistepScheduler points at SanaPipeline although SDXL also has a list for
// it, and no scheduler points at HunyuanVideoPipeline, so its list is reached only by its own
// pipeline name.
constexpr NamePair kFidelityModelForScheduler[] = {
    {kFlowMatch, kFlux}, {kEuler, kSdxl}, {kDpmSingle, kSdxl}, {kPndm, kSd}, {kDpmMulti, kSana},
};
// Used when the pipeline is known but its scheduler is not; for example SDXL with an unlisted
// scheduler falls back to its Euler list.
constexpr NamePair kFidelitySchedulerForModel[] = {
    {kFlux, kFlowMatch}, {kSdxl, kEuler}, {kSd, kPndm}, {kSana, kDpmMulti}, {kHunyuan, kFlowMatch},
};

// Only 28- and 50-step lists exist here, so AutoSchedule.rescale takes the 50-step list for any
// other step count and scales it.
constexpr RankEntry kQualityRanks[] = {
    entry(kFlux, kFlowMatch, 28, k_quality_flux_flow_match_28),
    entry(kFlux, kFlowMatch, 50, k_quality_flux_flow_match_50),
};
constexpr RankEntry kMidpointFidelityRanks[] = {
    entry(kFlux, kFlowMatch, 28, k_midpoint_fidelity_flux_flow_match_28),
    entry(kFlux, kFlowMatch, 50, k_midpoint_fidelity_flux_flow_match_50),
};
constexpr RankEntry kMidpointQualityRanks[] = {
    entry(kFlux, kFlowMatch, 28, k_midpoint_quality_flux_flow_match_28),
    entry(kFlux, kFlowMatch, 50, k_midpoint_quality_flux_flow_match_50),
};
// The quality and midpoint families know FLUX only.
constexpr NamePair kFluxModelForScheduler[] = {{kFlowMatch, kFlux}};
constexpr NamePair kFluxSchedulerForModel[] = {{kFlux, kFlowMatch}};

// pipeline -> scheduler -> step count -> list, keys in entry order.
template <size_t N>
py::dict build_table(const RankEntry (&entries)[N]) {
    // Builds a three-level dict: pipeline, then scheduler, then step count, mapping to a list of
    // Python ints.
    py::dict table;
    for (const RankEntry &e : entries) {
        py::str model(e.model), scheduler(e.scheduler);
        // A sub-dict is created only the first time a pipeline appears, so later rows for the same
        // pipeline add to it instead of replacing it.
        if (!table.contains(model)) table[model] = py::dict();
        // The py::dict handle refers to the same Python object stored in table, so writes through
        // by_scheduler and by_steps land in the returned table.
        py::dict by_scheduler = table[model];
        if (!by_scheduler.contains(scheduler)) by_scheduler[scheduler] = py::dict();
        py::dict by_steps = by_scheduler[scheduler];
        // The list is created with e.size slots and the loop fills every slot before the list is
        // stored.
        py::list ranks(e.size);
        for (size_t i = 0; i < e.size; ++i) ranks[i] = py::int_(e.ranks[i]);
        // A second row with the same pipeline, scheduler and step count would replace the first
        // row's list.
        by_steps[py::int_(e.num_steps)] = ranks;
    }
    return table;
}

template <size_t N>
py::dict build_names(const NamePair (&pairs)[N]) {
    py::dict out;
    // With a repeated key the later pair wins.
    for (const NamePair &p : pairs) out[py::str(p.key)] = py::str(p.value);
    return out;
}

// One family: skip-rank table, default model per scheduler, default scheduler per model, default scheduler.
template <size_t R, size_t M, size_t S>
void add_family(py::module_ &m, const std::string &prefix, const RankEntry (&ranks)[R],
                const NamePair (&model_for_scheduler)[M], const NamePair (&scheduler_for_model)[S],
                const char *default_scheduler) {
    // The four attribute names are built from the prefix, e.g. FIDELITY_SKIP_RANKS; tuned_plan's
    // family_for and series_tuned_memo import them under exactly these names.
    m.attr((prefix + "_SKIP_RANKS").c_str()) = build_table(ranks);
    m.attr((prefix + "_DEFAULT_MODEL_FOR_SCHEDULER").c_str()) = build_names(model_for_scheduler);
    m.attr((prefix + "_DEFAULT_SCHEDULER_FOR_MODEL").c_str()) = build_names(scheduler_for_model);
    // Stored as a name, not a list: lookups resolve it through the model-for-scheduler map, so it
    // must be a key of that map.
    m.attr((prefix + "_DEFAULT_SCHEDULER").c_str()) = py::str(default_scheduler);
}

}  // namespace

// The fidelity family defaults to EulerDiscreteScheduler, which resolves to the SDXL Euler list;
// the three FLUX-only families default to FlowMatchEulerDiscreteScheduler and so to the FLUX
// lists.
PYBIND11_MODULE(skip_rank, m) {
    m.doc() = "Skip-rank tables of the automatic cache schedule, one family per objective and cache mode.";

    add_family(m, "FIDELITY", kFidelityRanks, kFidelityModelForScheduler, kFidelitySchedulerForModel, kEuler);
    add_family(m, "QUALITY", kQualityRanks, kFluxModelForScheduler, kFluxSchedulerForModel, kFlowMatch);
    add_family(m, "MIDPOINT_FIDELITY", kMidpointFidelityRanks, kFluxModelForScheduler, kFluxSchedulerForModel,
               kFlowMatch);
    add_family(m, "MIDPOINT_QUALITY", kMidpointQualityRanks, kFluxModelForScheduler, kFluxSchedulerForModel,
               kFlowMatch);
}
