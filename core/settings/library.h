// Library settings: whether the library is on, where it lives, and the
// retention policy, read in every form older versions wrote and written in
// the version 2 form.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/json/json.h"
#include "core/util/error.h"

namespace kelo {

// One retention rule. `n` is used by Days and Count only.
struct RetentionValue {
    enum class Kind { Never, FollowItem, Forever, Days, Count, StarredOnly };
    Kind kind = Kind::Forever;
    std::uint32_t n = 0;

    static RetentionValue never() { return {Kind::Never, 0}; }
    static RetentionValue follow_item() { return {Kind::FollowItem, 0}; }
    static RetentionValue forever() { return {Kind::Forever, 0}; }
    static RetentionValue days(std::uint32_t n) { return {Kind::Days, n}; }
    static RetentionValue count(std::uint32_t n) { return {Kind::Count, n}; }
    static RetentionValue starred_only() { return {Kind::StarredOnly, 0}; }

    bool operator==(const RetentionValue&) const = default;
};

// A pair of rules, one per kind of item.
struct Stored {
    RetentionValue dictations;
    RetentionValue captures;
    bool operator==(const Stored&) const = default;
};

// Per kind: the audio goes when the transcript goes.
struct RetentionCoupling {
    bool dictations = false;
    bool captures = false;
    bool operator==(const RetentionCoupling&) const = default;
};

struct RetentionPolicy {
    Stored transcripts{RetentionValue::forever(), RetentionValue::forever()};
    Stored audio{RetentionValue::follow_item(), RetentionValue::follow_item()};
    RetentionCoupling audio_coupled_to_text;

    // A new install keeps audio for 30 days.
    static RetentionPolicy first_launch();

    // The policy argument of the retention commands, read like the
    // `retention` key of the settings.
    static Result<RetentionPolicy> from_json_value(const nlohmann::json& v);

    bool operator==(const RetentionPolicy&) const = default;
};

// "app_data" when `chosen` is empty, else the absolute folder the user picked.
struct VaultLocation {
    std::optional<std::string> chosen;
    bool operator==(const VaultLocation&) const = default;
};

struct VaultSettings {
    bool enabled = true;
    RetentionPolicy retention;
    VaultLocation location;
    bool operator==(const VaultSettings&) const = default;
};

namespace settings_json {

json::Read<RetentionPolicy> read_retention_policy(json::Cursor& c);
json::Read<VaultSettings> read_vault_settings(json::Cursor& c);

nlohmann::ordered_json to_json(const RetentionValue& v);
// The version 2 form.
nlohmann::ordered_json to_json(const RetentionPolicy& p);
nlohmann::ordered_json to_json(const VaultSettings& v);

}  // namespace settings_json
}  // namespace kelo
