#include "app/models/model_host.h"

#include "core/util/paths.h"

namespace kelo::models {

ModelHost ModelHost::with_defaults() {
    ModelHost host;
    host.data_dir = [] { return paths::app_data_dir(); };
    host.catalog = std::make_shared<const std::vector<catalog::CatalogEntry>>(catalog::builtin_models());
    return host;
}

const std::vector<catalog::CatalogEntry>& ModelHost::models() const {
    static const std::vector<catalog::CatalogEntry> none;
    return catalog ? *catalog : none;
}

void ModelHost::emit(std::string_view name, std::string_view payload_json) const {
    if (events) events->emit_json_all(name, payload_json);
}

}  // namespace kelo::models
