// Routing the library commands: arguments out of the call, the handler's
// answer back.
#include "app/library/routes.h"

#include <exception>

#include "app/library/commands.h"
#include "app/library/held_retention.h"
#include "app/library/relocation.h"
#include "app/library/vault_slot.h"

namespace kelo::library {
namespace {

using commands::access;
using commands::Invocation;
using commands::text;

}  // namespace

// Binds each command name to a lambda that unpacks the call's arguments and returns the handler's
// answer. The lambdas capture nothing, so the library, settings and clipboard are looked up again
// on each call. Commands on recordings and tags go through access(inv), while those on storage,
// moving and held retention need the VaultSlot itself and answer with an error when none is
// registered.
void route_library_commands(commands::Routes& d) {
    d.route("list_recordings", [](Invocation& inv) {
        return list_recordings(access(inv), text(inv, "query"), inv.args.get<bool>("starred"),
                               inv.args.get<std::vector<std::string>>("kinds"),
                               inv.args.get<std::vector<std::string>>("tagIds"));
    });
    // Both filters are optional here, unlike in list_recordings: an absent one reaches the handler
    // as an empty optional, distinct from an empty list or false.
    d.route("list_tags", [](Invocation& inv) {
        return list_tags(access(inv), inv.args.get<std::optional<std::vector<std::string>>>("kinds"),
                         inv.args.get<std::optional<bool>>("starred"));
    });
    d.route("library_counts", [](Invocation& inv) { return library_counts(access(inv)); });
    d.route("get_recording_tags",
            [](Invocation& inv) { return get_recording_tags(access(inv), text(inv, "id")); });
    d.route("add_recording_tag", [](Invocation& inv) {
        return add_recording_tag(access(inv), text(inv, "id"), text(inv, "name"));
    });
    d.route("remove_recording_tag", [](Invocation& inv) {
        return remove_recording_tag(access(inv), text(inv, "id"), text(inv, "tagId"));
    });
    d.route("set_recording_starred", [](Invocation& inv) {
        return set_recording_starred(access(inv), text(inv, "id"), inv.args.get<bool>("starred"));
    });
    d.route("delete_recording",
            [](Invocation& inv) { return delete_recording(access(inv), text(inv, "id")); });
    d.route("delete_recording_audio",
            [](Invocation& inv) { return delete_recording_audio(access(inv), text(inv, "id")); });
    // Needs no library. The temporary shared pointer lives until the call returns, so the raw
    // pointer stays valid for the handler, which must cope with null when no clipboard is
    // registered.
    d.route("copy_to_clipboard", [](Invocation& inv) {
        return copy_to_clipboard(inv.app->try_state<recorder::Clipboard>().get(), text(inv, "text"));
    });
    d.route("list_recording_versions",
            [](Invocation& inv) { return list_recording_versions(access(inv), text(inv, "id")); });
    d.route("restore_version", [](Invocation& inv) {
        return restore_version(access(inv), text(inv, "id"), text(inv, "versionId"));
    });
    // Takes the settings as well, and the time is read here and handed in.
    d.route("reclean_recording", [](Invocation& inv) {
        return reclean_recording(access(inv), *inv.args.state<SettingsState>("settings"), text(inv, "id"),
                                 text(inv, "profileId"), now_ms());
    });
    // The return type is spelled out because the two returns differ in type and could not be
    // deduced; the same holds for the routes below.
    d.route("vault_storage", [](Invocation& inv) -> Reply {
        auto slot = try_vault_state(inv.app);
        if (!slot) return std::unexpected(commands::state_not_managed("vault", inv.row.name));
        return vault_storage(*slot);
    });
    // The local shared pointer keeps the slot alive for the whole move, which can last as long as
    // the user leaves a dialog open. The ports are built anew for each call.
    d.route("change_vault_location", [](Invocation& inv) -> Reply {
        auto slot = try_vault_state(inv.app);
        if (!slot) return std::unexpected(commands::state_not_managed("vault", inv.row.name));
        return change_vault_location(*slot, *inv.args.state<SettingsState>("settings"),
                                     relocation_ports(inv.app));
    });
    d.route("held_retention", [](Invocation& inv) -> Reply {
        auto slot = try_vault_state(inv.app);
        if (!slot) return std::unexpected(commands::state_not_managed("vault", inv.row.name));
        return held_retention(*slot);
    });
    // The id names the plan the page showed. VaultSlot::apply_retention_plan purges only if a plan
    // worked out afresh still has that id, and otherwise hands back the new preview.
    d.route("confirm_held_retention", [](Invocation& inv) -> Reply {
        auto slot = try_vault_state(inv.app);
        if (!slot) return std::unexpected(commands::state_not_managed("vault", inv.row.name));
        return confirm_held_retention(*slot, text(inv, "planId"));
    });
    // Items recorded as kept by the user are left out of the purge by later passes, until a plan
    // applied through apply_retention_plan clears that record.
    d.route("keep_held_retention", [](Invocation& inv) -> Reply {
        auto slot = try_vault_state(inv.app);
        if (!slot) return std::unexpected(commands::state_not_managed("vault", inv.row.name));
        return keep_held_retention(*slot, text(inv, "planId"));
    });
}

}  // namespace kelo::library
