// Picking a model file and choosing a catalog model during setup.
#include "app/setup/model_setup.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "app/models/model_download.h"
#include "app/models/model_files.h"
#include "app/models/model_install.h"
#include "app/models/model_switch.h"
#include "core/catalog/model_choice.h"
#include "core/json/json.h"
#include "core/util/log.h"
#include "core/util/try.h"

namespace kelo::setup {
namespace {

constexpr std::string_view kTarget = "kelo_app_lib::setup";

PickModelResult refused() {
    return {PickModelResult::Kind::refused, "", std::string(kRefusedReason)};
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool catalog_has_size(const models::ModelHost& host, std::uint64_t size) {
    for (const auto& e : host.models())
        if (e.size_bytes == size) return true;
    return false;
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
            break;
    }
    return "downloading";
}

std::expected<std::filesystem::path, std::string> local_path_from_uri(std::string_view uri) {
    const std::string shown(uri);
    if (!uri.empty() && uri.front() == '/') return std::filesystem::path(shown);
    constexpr std::string_view scheme = "file://";
    if (uri.size() < scheme.size() ||
        !std::equal(scheme.begin(), scheme.end(), uri.begin(),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); }))
        return std::unexpected("the chosen item is not a local file: " + shown);
    std::string_view rest = uri.substr(scheme.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos)
        return std::unexpected("the chosen item is not a local file: " + shown);
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost")
        return std::unexpected("the chosen item is on another computer (" + std::string(host) +
                               "): " + shown);
    rest.remove_prefix(slash);
    if (rest.find_first_of("?#") != std::string_view::npos)
        return std::unexpected("the chosen item is not a local file: " + shown);
    std::string path;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            path += rest[i];
            continue;
        }
        const int hi = i + 2 < rest.size() ? hex_value(rest[i + 1]) : -1;
        const int lo = i + 2 < rest.size() ? hex_value(rest[i + 2]) : -1;
        if (hi < 0 || lo < 0) return std::unexpected("the chosen item's address is malformed: " + shown);
        const char c = static_cast<char>(hi * 16 + lo);
        if (c == '\0') return std::unexpected("the chosen item's address is malformed: " + shown);
        path += c;
        i += 2;
    }
    return std::filesystem::path(path);
}

std::expected<PickModelResult, std::string> pick_model_file_task(const models::ModelHost& host,
                                                                 platform::FileChooser& chooser,
                                                                 const found_models::Hasher& hash) {
    auto chosen = chooser.choose_file(std::string(kChooserTitle));
    if (!chosen) return std::unexpected(std::move(chosen).error());
    if (!*chosen) return PickModelResult{PickModelResult::Kind::cancelled, "", ""};
    KELO_TRY_ASSIGN(const std::filesystem::path path, local_path_from_uri(**chosen));

    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec) return std::unexpected("could not read " + path.string() + ": " + ec.message());
    if (!std::filesystem::is_regular_file(status)) {
        log::info(kTarget, "refused {}: it is not a regular file", path.string());
        return refused();
    }
    const std::uint64_t size = std::filesystem::file_size(path, ec);
    if (ec) return std::unexpected("could not read " + path.string() + ": " + ec.message());
    if (!catalog_has_size(host, size)) {
        log::info(kTarget, "refused {}: no catalog model is {} bytes", path.string(), size);
        return refused();
    }
    auto digest = hash(path);
    if (!digest) return std::unexpected("could not read " + path.string() + ": " + digest.error());
    const auto id = model_choice::identify_file(host.models(), size, *digest);
    if (!id) {
        log::info(kTarget, "refused {}: its checksum matches no catalog model", path.string());
        return refused();
    }
    if (models::is_model_installed(host, *id))
        return PickModelResult{PickModelResult::Kind::installed, *id, ""};
    auto entry = catalog::find(host.models(), *id);
    if (!entry) return std::unexpected("unknown model '" + *id + "'");
    KELO_TRY(models::install_copy(host, *entry, path));
    log::info(kTarget, "model '{}' installed from the picked file {}", *id, path.string());
    models::spawn_probe(host, *id);
    return PickModelResult{PickModelResult::Kind::installed, *id, ""};
}

std::expected<ChooseOutcome, std::string> choose_model_task(const models::ModelHost& host,
                                                            const models::FoundModels* found,
                                                            std::string_view id) {
    std::optional<std::filesystem::path> copy;
    if (found)
        if (auto f = found->find(id)) copy = f->path;
    auto entry = catalog::find(host.models(), id);
    if (!entry) return std::unexpected("unknown model '" + std::string(id) + "'");
    const std::string chosen = host.settings ? host.settings->active_model() : std::string();

    if (models::is_model_installed(host, id)) {
        if (chosen != id) KELO_TRY(models::switch_active_model(host, id));
        return ChooseOutcome::ready;
    }
    if (chosen != id) KELO_TRY(models::persist_active_model(host, id));
    if (!copy) {
        KELO_TRY(models::spawn_download(host, *entry));
        return ChooseOutcome::downloading;
    }
    KELO_TRY(models::spawn_import(host, *entry, *copy));
    return ChooseOutcome::importing;
}

}  // namespace kelo::setup
