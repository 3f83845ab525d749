// Picking a model file and choosing a catalog model during setup.
#include "app/setup/model_setup.h"

#include <system_error>

#include "app/models/models.h"
#include "core/catalog/model_choice.h"
#include "core/json/json.h"
#include "core/util/log.h"
#include "core/util/try.h"

namespace kelo::setup {
namespace {

constexpr std::string_view kTarget = "kelo_app_lib::setup";

// A refusal is returned as a result and not as an error, since the user may well pick an
// unsuitable file. The log gets the path and its own wording, the result the text meant for the
// user.
PickModelResult refused(const std::filesystem::path& path, const models::Refusal& refusal) {
    log::info(kTarget, "refused {}: {}", path.string(), models::refusal_log(refusal));
    return {PickModelResult::Kind::refused, "", models::refusal_text(refusal)};
}

}  // namespace

std::string to_json(const PickModelResult& result) {
    nlohmann::ordered_json out;
    switch (result.kind) {
        case PickModelResult::Kind::installed:
            out["kind"] = "installed";
            out["id"] = result.id;
            break;
        case PickModelResult::Kind::refused:
            out["kind"] = "refused";
            out["reason"] = result.reason;
            break;
        case PickModelResult::Kind::cancelled:
            out["kind"] = "cancelled";
            break;
    }
    return json::dump_compact(out);
}

std::string_view outcome_word(ChooseOutcome outcome) {
    switch (outcome) {
        case ChooseOutcome::ready:
            return "ready";
        case ChooseOutcome::importing:
            return "importing";
        case ChooseOutcome::downloading:
            // Leaves the switch for the final return, which also gives the compiler a value on
            // every path.
            break;
    }
    return "downloading";
}

Result<PickModelResult> pick_model_file_task(const models::ModelHost& host, platform::FileChooser& chooser,
                                             const found_models::Hasher& hash,
                                             const models::ArchitectureProbe& probe) {
    auto chosen = chooser.choose_file(std::string(kChooserTitle));
    if (!chosen) return fail(std::move(chosen).error());
    // A failed dialog was answered above as an error; an empty choice means the user closed it,
    // which is an ordinary result.
    if (!*chosen) return PickModelResult{PickModelResult::Kind::cancelled, "", ""};
    auto local = platform::file_path_to_path(**chosen);
    if (!local) return fail(ErrorKind::unsupported, "the chosen item is not a local file: " + **chosen);
    const std::filesystem::path path = *local;

    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec) return fail(Error::from_errno("could not read " + path.string(), ec.value()));
    // Directories, pipes and devices stop here, before a size is asked for that would mean nothing
    // for them.
    if (!std::filesystem::is_regular_file(status)) return refused(path, {models::Refusal::Why::not_a_file});
    const std::uint64_t size = std::filesystem::file_size(path, ec);
    if (ec) return fail(Error::from_errno("could not read " + path.string(), ec.value()));
    // Hashing and loading are wrapped in functions, so their cost arises only when the
    // identification calls for that evidence. Both capture by reference and must not outlive this
    // call.
    const models::FileEvidence evidence{[&] { return hash(path); }, [&] { return probe(path); }};
    auto identity = models::identify_local_file(host.models(), size, evidence);
    if (!identity) return fail(std::move(identity).error().within("could not read " + path.string()));
    // The identification yields either a refusal or a model id, so past this line the id can be
    // taken out without another check.
    if (const auto* refusal = std::get_if<models::Refusal>(&*identity)) return refused(path, *refusal);
    const std::string id = std::get<std::string>(*identity);
    // An installed model is reported as installed without copying the picked file over it and
    // without starting another probe.
    if (models::is_model_installed(host, id))
        return PickModelResult{PickModelResult::Kind::installed, id, ""};
    auto entry = catalog::find(host.models(), id);
    if (!entry) return fail(ErrorKind::not_found, "unknown model '" + id + "'");
    // A failed copy ends the task here, so neither the log line nor the probe below can refer to a
    // model that was not installed.
    KELO_TRY(models::install_copy(host, *entry, path, probe));
    log::info(kTarget, "model '{}' installed from the picked file {}", id, path.string());
    models::spawn_probe(host, id);
    return PickModelResult{PickModelResult::Kind::installed, id, ""};
}

Result<ChooseOutcome> choose_model_task(const models::ModelHost& host, const models::FoundModels* found,
                                        std::string_view id) {
    std::optional<std::filesystem::path> copy;
    if (found)
        if (auto f = found->find(id)) copy = f->path;
    // An unknown id is turned away before the active model is changed or a transfer started.
    auto entry = catalog::find(host.models(), id);
    if (!entry) return fail(ErrorKind::not_found, "unknown model '" + std::string(id) + "'");
    const std::string chosen = host.settings ? host.settings->active_model() : std::string();

    // An installed model wins over a found copy, so nothing is transferred for it. Choosing the
    // model that is already active does no switch and still answers ready.
    if (models::is_model_installed(host, id)) {
        if (chosen != id) KELO_TRY(models::switch_active_model(host, id));
        return ChooseOutcome::ready;
    }
    // Nothing would arrive: the choice is refused before it is recorded.
    if (!copy && !models::can_download(*entry))
        return fail(ErrorKind::unsupported, models::no_download_text(*entry));
    // The choice stays recorded even if starting the transfer below fails. For example, with "a"
    // active, "b" not installed and a copy of "b" found, "b" is recorded, its import is started
    // and the answer is importing.
    if (chosen != id) KELO_TRY(models::persist_active_model(host, id));
    // A copy on the disk is preferred to a download, even for a model that could be downloaded.
    if (!copy) {
        KELO_TRY(models::spawn_download(host, *entry));
        return ChooseOutcome::downloading;
    }
    KELO_TRY(models::spawn_import(host, *entry, *copy));
    return ChooseOutcome::importing;
}

}  // namespace kelo::setup
