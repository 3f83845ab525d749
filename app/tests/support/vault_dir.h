// A temporary library folder with its slot, removed with the fixture.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/library/vault_slot.h"

namespace kelo::testing {

struct VaultDir {
    VaultDir() {
        static std::atomic<int> n{0};
        root = std::filesystem::temp_directory_path() /
               ("kelo-vault-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
    }
    ~VaultDir() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    // A slot over this folder with `policy`, opened (storing on).
    std::shared_ptr<library::VaultSlot> open_slot(RetentionPolicy policy = {}) const {
        auto slot = std::make_shared<library::VaultSlot>(root, std::move(policy));
        slot->open(true);
        return slot;
    }

    // The dictations stored so far, newest first.
    static std::vector<vault::LibraryEntry> entries(library::VaultSlot& slot) {
        auto vault = slot.vault_arc();
        if (!vault) return {};
        auto listed = vault->list_recordings({}, 100, false);
        return listed ? *listed : std::vector<vault::LibraryEntry>{};
    }

    std::filesystem::path root;
};

}  // namespace kelo::testing
