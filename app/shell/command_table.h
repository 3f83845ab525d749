// The eighty commands the web pages may call: each name with its kind, the
// part of the application that carries it out, and its parameters (value
// arguments by wire key and type, shared states by key) in the order they are
// read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kelo::commands {

// Synchronous commands run on the thread that delivers page calls;
// asynchronous ones run as tasks.
enum class Kind : std::uint8_t { Sync, Async };

// Who carries a command out.
enum class Owner : std::uint8_t {
    Dispatcher,  // answered inside the dispatcher
    Settings,    // save_settings, save_retention_policy
    Updater,
    Setup,  // permissions, first-run setup, the set-up meter
    Models,
    Library,  // the library and its transcription jobs
    Captures,
    Detection,  // call detection and its notifications
};

// The words an unbuilt owner's answer uses for it.
std::string_view owner_name(Owner owner);

enum class ParamType : std::uint8_t {
    // value arguments
    Text,
    Bool,
    U32,
    Texts,
    OptText,
    OptBool,
    OptTexts,
    SettingsDocument,
    RetentionPolicy,
    BulkAction,
    ExportItems,
    TextStagePreviews,
    PrivacyPane,  // "microphone" or "system_audio", read as its text
    // shared states, looked up in the registry by type
    SettingsState,
    VaultState,
    JobQueue,
    CaptureState,
    DetectionState,
    Downloads,
    ModelProbes,
    MicCapture,
    LoginItem,
};

bool is_state(ParamType type);

struct Param {
    std::string_view key;
    ParamType type = ParamType::Text;
};

inline constexpr std::size_t kMaxParams = 5;

struct CommandRow {
    std::string_view name;
    Kind kind = Kind::Sync;
    Owner owner = Owner::Dispatcher;
    std::array<Param, kMaxParams> params{};
    std::size_t param_count = 0;
    // A synchronous command whose work may take long (a whole file, opening
    // a database): it runs as a task all the same, so the window never
    // freezes on it; its answers are those of the synchronous command.
    bool off_main_thread = false;
    // Commands that store the settings run one at a time, in the order the
    // calls arrived.
    bool in_arrival_order = false;

    std::span<const Param> parameters() const { return {params.data(), param_count}; }
};

inline constexpr std::size_t kCommandCount = 86;

// Every command, in the order of the table the interface is written against.
std::span<const CommandRow> command_table();

// The command called exactly `name` (byte for byte), or null.
const CommandRow* find_command(std::string_view name);

}  // namespace kelo::commands
