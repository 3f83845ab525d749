// The list_models answer: every catalog model with what is known about it on
// this machine (installed, in use, being fetched, found elsewhere, its folder's
// size, its effective capabilities), and the order hints for the windows.
// On the side it starts one capability probe per installed model that has
// never reported, at most once per model and run.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/models/model_host.h"

namespace kelo::models {

// The ids whose probe the list started during this run. Threads: any;
// `mutex_` guards both members.
class ModelProbes {
public:
    // Records `id`; true when it was not recorded before.
    bool mark(std::string_view id);
    bool contains(std::string_view id) const;
    // How many probe threads the list has started.
    std::size_t launches() const;
    void count_launch();

private:
    mutable std::mutex mutex_;
    std::set<std::string, std::less<>> ids_;
    std::size_t launches_ = 0;
};

// Position among the featured models, or none.
std::optional<int> featured_rank(std::string_view id);

// Bytes of the regular files directly in `dir`, links not followed; none
// when the folder cannot be read.
std::optional<std::uint64_t> disk_bytes(const std::filesystem::path& dir);

// The model setup starts with: the chosen model when it is installed, else
// the first installed one, else the first with a found copy, else the
// recommended one when this build can fetch it; none when nothing would
// arrive.
std::optional<std::string> preselected_model(const ModelHost& host);

// The compact JSON array of the list, one object per catalog entry.
std::string list_models(const ModelHost& host);

}  // namespace kelo::models
