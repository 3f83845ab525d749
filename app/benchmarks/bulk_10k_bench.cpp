// Bulk actions over a selection of 10,000 dictations beside the per-item
// commands the library view would otherwise call once per item, over the
// same items in the same library: star, add a tag, delete, and queue a
// transcription. Each case restores the library before each side, times
// both and reports their ratio (goal: the bulk path at least 10 times
// faster than the per-item commands).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "app/bulk/commands.h"
#include "app/jobs/commands.h"
#include "app/library/commands.h"
#include "app/library/vault_slot.h"
#include "app/settings/settings.h"
#include "vault/vault.h"

namespace fs = std::filesystem;
using namespace kelo;
using kelo::bulk::BulkAction;
using kelo::bulk::BulkActionKind;

namespace {

constexpr int kItems = 10'000;

// The library of 10,000 dictations, each with a small WAV file and no
// transcript (so every one can be transcribed), built once; each timed run
// works on a fresh copy of it.
struct Template {
    fs::path base = fs::temp_directory_path() / ("kelo-bulk-bench-" + std::to_string(::getpid()));
    fs::path pristine = base / "pristine";
    fs::path work = base / "work";
    std::vector<std::string> ids;

    Template() {
        fs::remove_all(base);
        fs::create_directories(pristine / "recordings");
        {
            // Creates the schema, then lets go of the database.
            library::VaultSlot slot(pristine, RetentionPolicy{});
            slot.open(true);
            if (!slot.vault_arc()) std::abort();
        }
        sqlite3* db = nullptr;
        if (sqlite3_open((pristine / "vault.sqlite3").c_str(), &db) != SQLITE_OK) std::abort();
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* rec = nullptr;
        sqlite3_prepare_v2(
            db,
            "INSERT INTO recordings (id, kind, created_at, duration_ms, audio_filepath, is_starred) "
            "VALUES (?1, 'dictation', ?2, 1000, ?3, 0)",
            -1, &rec, nullptr);
        const std::string wav(44 + 64, '\0');
        for (int i = 0; i < kItems; ++i) {
            const std::string id = vault::new_uuid();
            const std::string rel = "recordings/" + id + ".wav";
            sqlite3_bind_text(rec, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(rec, 2, 1'700'000'000'000 + i);
            sqlite3_bind_text(rec, 3, rel.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(rec) != SQLITE_DONE) std::abort();
            sqlite3_reset(rec);
            std::ofstream(pristine / rel, std::ios::binary) << wav;
            ids.push_back(id);
        }
        sqlite3_finalize(rec);
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
        sqlite3_close(db);
    }
    ~Template() { fs::remove_all(base); }

    // A library slot over a fresh copy of the pristine library.
    std::shared_ptr<library::VaultSlot> fresh() const {
        fs::remove_all(work);
        fs::copy(pristine, work, fs::copy_options::recursive);
        auto slot = std::make_shared<library::VaultSlot>(work, RetentionPolicy{});
        slot->open(true);
        if (!slot->vault_arc()) std::abort();
        return slot;
    }
};

const Template& library_template() {
    static Template t;
    return t;
}

struct Side {
    // Runs over every id with the slot and an application handle.
    std::function<bool(const AppHandle&, library::VaultSlot&, const std::vector<std::string>&)> run;
};

AppHandle app_with_settings(std::shared_ptr<SettingsState>& settings) {
    settings::LoadResult loaded;
    loaded.settings = Settings::defaults();
    settings = std::make_shared<SettingsState>(std::move(loaded));
    auto app = std::make_shared<AppStates>();
    app->manage(settings);
    return app;
}

// One timed pass of `side` over a fresh library; the rest of the work (the
// copy, opening and closing the library) is not timed.
double timed_pass(const Side& side, benchmark::State& state) {
    const Template& t = library_template();
    std::shared_ptr<SettingsState> settings;
    const AppHandle app = app_with_settings(settings);
    auto slot = t.fresh();
    const auto start = std::chrono::steady_clock::now();
    const bool ok = side.run(app, *slot, t.ids);
    const auto end = std::chrono::steady_clock::now();
    if (!ok) state.SkipWithError("the action failed");
    return std::chrono::duration<double>(end - start).count();
}

void compare(benchmark::State& state, const Side& per_item, const Side& bulk) {
    double per_item_s = 0, bulk_s = 0;
    for (auto _ : state) {
        per_item_s += timed_pass(per_item, state);
        const double b = timed_pass(bulk, state);
        bulk_s += b;
        state.SetIterationTime(b);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["items"] = kItems;
    state.counters["per_item_ms"] = per_item_s * 1000 / n;
    state.counters["bulk_ms"] = bulk_s * 1000 / n;
    state.counters["speedup"] = bulk_s > 0 ? per_item_s / bulk_s : 0;
}

std::string profile_of(const AppHandle& app) {
    return app->try_state<SettingsState>()->snapshot().profiles.front().id;
}

Side apply(BulkAction action) {
    return {[action](const AppHandle&, library::VaultSlot& slot, const std::vector<std::string>& ids) {
        return bulk::apply_bulk_action(slot, ids, action).has_value();
    }};
}

Side each(std::function<bool(const AppHandle&, library::VaultSlot&, const std::string&)> one) {
    return {[one](const AppHandle& app, library::VaultSlot& slot, const std::vector<std::string>& ids) {
        for (const std::string& id : ids)
            if (!one(app, slot, id)) return false;
        return true;
    }};
}

void BM_Star(benchmark::State& state) {
    compare(state, each([](const AppHandle&, library::VaultSlot& slot, const std::string& id) {
                return library::set_recording_starred(slot, id, true).has_value();
            }),
            apply(BulkAction::of(BulkActionKind::Star)));
}

void BM_AddTag(benchmark::State& state) {
    compare(state, each([](const AppHandle&, library::VaultSlot& slot, const std::string& id) {
                return library::add_recording_tag(slot, id, "Work").has_value();
            }),
            apply(BulkAction::add_tag("Work")));
}

void BM_Delete(benchmark::State& state) {
    compare(state, each([](const AppHandle&, library::VaultSlot& slot, const std::string& id) {
                return library::delete_recording(slot, id).has_value();
            }),
            apply(BulkAction::of(BulkActionKind::Delete)));
}

void BM_BulkTranscribe(benchmark::State& state) {
    compare(state, each([](const AppHandle& app, library::VaultSlot& slot, const std::string& id) {
                return jobs::enqueue_transcription(app->try_state<EventSink>().get(),
                                                   app->try_state<jobs::JobQueue>().get(), slot, id,
                                                   profile_of(app))
                    .has_value();
            }),
            {[](const AppHandle& app, library::VaultSlot& slot, const std::vector<std::string>& ids) {
                return bulk::bulk_transcribe(
                           app->try_state<EventSink>().get(), app->try_state<jobs::JobQueue>().get(), slot,
                           *app->try_state<SettingsState>(), ids, BulkAction::of(BulkActionKind::Transcribe),
                           profile_of(app), 1'700'000'000'000)
                    .has_value();
            }});
}

}  // namespace

BENCHMARK(BM_Star)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddTag)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Delete)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BulkTranscribe)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
