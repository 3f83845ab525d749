/*
 * Supplies the fallbacks that let model code run on a partly filled host: without a catalog the
 * model list is empty, without a thread starter a named thread is spawned, and without a sink
 * events are dropped.
 */
#include "app/models/model_host.h"

#include "core/util/paths.h"
#include "core/util/thread.h"

namespace kelo::models {

ModelHost ModelHost::with_defaults() {
    ModelHost host;
    host.data_dir = [] { return paths::app_data_dir(); };
    host.catalog = std::make_shared<const std::vector<catalog::CatalogEntry>>(catalog::builtin_models());
    return host;
}

const std::vector<catalog::CatalogEntry>& ModelHost::models() const {
    // Static because a reference to it is returned and must outlive the call.
    static const std::vector<catalog::CatalogEntry> none;
    return catalog ? *catalog : none;
}

Result<void> ModelHost::start_detached(const std::string& name, std::size_t stack_bytes,
                                       std::move_only_function<void()> body) const {
    if (start_thread) return start_thread(name, stack_bytes, std::move(body));
    auto thread = spawn_named_thread(name, std::move(body), stack_bytes);
    if (!thread) return fail(Error(thread.error().kind(), thread.error().detail()));
    // Nobody joins the worker, so `body` must own whatever it uses.
    thread->detach();
    return {};
}

void ModelHost::emit(std::string_view name, std::string_view payload_json) const {
    if (events) events->emit_json_all(name, payload_json);
}

}  // namespace kelo::models
