// The library view's reads through their command handlers, to the JSON the
// page receives, beside the library's own calls with the same query and
// limit, over the 100,000 items of the library's search benchmark. Each case
// reports both times and their ratio (goal: the handler at most 1.5 times
// the library call).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>

#include "app/library/commands.h"
#include "app/library/vault_slot.h"

namespace fs = std::filesystem;
using namespace kelo;

namespace {

constexpr int kRecordings = 100'000;
const char* const kWords[] = {"meeting", "budget", "project", "review",   "call",    "notes",
                              "client",  "design", "team",    "plan",     "quarter", "update",
                              "launch",  "issue",  "report",  "schedule", "email",   "draft",
                              "follow",  "idea",   "market",  "sales",    "agenda",  "deadline"};

struct BenchLibrary {
    fs::path root = fs::temp_directory_path() / ("kelo-library-bench-" + std::to_string(::getpid()));
    std::shared_ptr<library::VaultSlot> slot;

    // A leftover folder under the same process id is cleared first. The slot must open before
    // fill() runs, because opening it creates the tables that fill() inserts into. A setup failure
    // aborts, since no benchmark state exists yet to report it to.
    BenchLibrary() {
        fs::remove_all(root);
        fs::create_directories(root);
        slot = std::make_shared<library::VaultSlot>(root, RetentionPolicy{});
        slot->open(true);
        if (!slot->vault_arc()) std::abort();
        fill();
    }
    ~BenchLibrary() { fs::remove_all(root); }

    // The same items as the library's search benchmark (same words, seed and
    // rare word), and the tag "work" on every seventh.
    void fill() {
        sqlite3* db = nullptr;
        if (sqlite3_open((root / "vault.sqlite3").c_str(), &db) != SQLITE_OK) std::abort();
        // The slot still has this database open, so a lock it holds makes these writes wait up to
        // five seconds instead of failing at once.
        sqlite3_busy_timeout(db, 5000);
        auto exec = [&](const char* sql) {
            if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
        };
        auto prepare = [&](const char* sql) {
            sqlite3_stmt* s = nullptr;
            if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) std::abort();
            return s;
        };
        // One transaction spans every insert below; without it each statement would commit by
        // itself and the build would take far longer. The tag row goes in first because the
        // recording_tags rows refer to it.
        exec("BEGIN; INSERT INTO tags (id, name) VALUES ('work', 'Work');");
        sqlite3_stmt* rec = prepare(
            "INSERT INTO recordings (id, kind, created_at, duration_ms, audio_filepath, is_starred) VALUES (?1, ?2, "
            "?3, 5000, ?4, 0)");
        // The fourth parameter is bound once and fills both the raw and the cleaned transcript.
        sqlite3_stmt* ver = prepare(
            "INSERT INTO transcript_versions (id, recording_id, created_at, kind, model_used, raw_transcript, "
            "cleaned_transcript) VALUES (?1, ?2, ?3, 'capture', 'bench', ?4, ?4)");
        // A recording and its version refer to each other, so the recording is inserted without a
        // current version, then the version, and this update closes the loop.
        sqlite3_stmt* cur = prepare("UPDATE recordings SET current_version_id = ?2 WHERE id = ?1");
        sqlite3_stmt* tag = prepare("INSERT INTO recording_tags (recording_id, tag_id) VALUES (?1, 'work')");
        // The standard fixes this generator's sequence for a given seed, and the words are picked
        // with a plain remainder over the 24 entries, so the texts are the same on each run.
        std::mt19937 rng(7);
        auto text_at = [](sqlite3_stmt* s, int i, const std::string& v) {
            // SQLite takes its own copy of the text. Several callers pass a temporary string that
            // is gone before the statement is stepped.
            sqlite3_bind_text(s, i, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        };
        auto step = [](sqlite3_stmt* s) {
            if (sqlite3_step(s) != SQLITE_DONE) std::abort();
            // A reset leaves the old bindings in place, so each row has to bind all of its
            // parameters again.
            sqlite3_reset(s);
        };
        for (int i = 0; i < kRecordings; ++i) {
            const std::string id = vault::new_uuid(), vid = vault::new_uuid();
            std::string text;
            for (int w = 0; w < 40; ++w) text += std::string(kWords[rng() % std::size(kWords)]) + " ";
            // Matches i = 123, 40,123 and 80,123, so exactly three items hold the rare word. The
            // space after the last random word keeps it a word of its own.
            if (i % 40'000 == 123) text += "zeppelin";
            // Every tenth item is a capture: 10,000 captures and 90,000 dictations.
            const bool capture = i % 10 == 0;
            // Items lie one minute apart. The offset needs 64 bits: the last one is 99,999 *
            // 60,000 = 5,999,940,000 ms.
            const std::int64_t at = 1'700'000'000'000 + i * 60'000LL;
            text_at(rec, 1, id);
            text_at(rec, 2, capture ? "capture" : "dictation");
            sqlite3_bind_int64(rec, 3, at);
            text_at(rec, 4, capture ? "captures/" + id : "recordings/" + id + ".wav");
            step(rec);
            text_at(ver, 1, vid);
            text_at(ver, 2, id);
            sqlite3_bind_int64(ver, 3, at);
            text_at(ver, 4, text);
            step(ver);
            text_at(cur, 1, id);
            text_at(cur, 2, vid);
            step(cur);
            // Tags items 0, 7, 14 and so on, 14,286 in all.
            if (i % 7 == 0) {
                text_at(tag, 1, id);
                step(tag);
            }
        }
        // The statements must be finalized before the close, as sqlite3_close refuses a connection
        // that still has some.
        for (sqlite3_stmt* s : {rec, ver, cur, tag}) sqlite3_finalize(s);
        exec("COMMIT;");
        sqlite3_close(db);
    }
};

BenchLibrary& bench_library() {
    // Built on the first call and shared by the cases that follow. Callers fetch it before their
    // timing loop, so the build is not measured.
    static BenchLibrary lib;
    return lib;
}

struct Case {
    std::string query;
    std::vector<std::string> tag_ids;
};

// Times the handler and the library call in turns, so other work on the
// machine falls on both alike; reports both and their ratio.
void run_case(benchmark::State& state, const Case& c) {
    auto& lib = bench_library();
    auto vault = lib.slot->vault_arc();
    vault::RecordingFilter filter;
    filter.tag_ids = {c.tag_ids.begin(), c.tag_ids.end()};
    // The query is turned into its match form outside the timed part. Without a match expression
    // the loop below lists instead of searching.
    const auto match = vault::fts_match_query(c.query);
    using clock = std::chrono::steady_clock;
    clock::duration handler{}, direct{};
    std::size_t rows = 0;
    for (auto _ : state) {
        auto t0 = clock::now();
        auto listed = match ? vault->search_recordings(*match, filter, library::kListLimit, false)
                            : vault->list_recordings(filter, library::kListLimit, false);
        // This reading ends the library call and starts the handler, so no time falls between the
        // two.
        auto t1 = clock::now();
        auto reply = library::list_recordings(*lib.slot, c.query, false, {}, c.tag_ids);
        auto t2 = clock::now();
        if (!listed || !reply) state.SkipWithError("the read failed");
        rows = listed ? listed->size() : 0;
        benchmark::DoNotOptimize(reply);
        direct += t1 - t0;
        handler += t2 - t1;
    }
    const auto ms = [](clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    const double n = static_cast<double>(state.iterations());
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["handler_ms"] = ms(handler) / n;
    state.counters["vault_ms"] = ms(direct) / n;
    // Above 1 the handler is slower: 25 ms against 20 ms gives 1.25. A zero library time reports 0
    // instead of dividing by it.
    state.counters["ratio"] = ms(direct) > 0 ? ms(handler) / ms(direct) : 0;
}

void BM_ListRecordingsEmptyQuery(benchmark::State& state) {
    run_case(state, {"", {}});
}
void BM_ListRecordingsRareWord(benchmark::State& state) {
    run_case(state, {"zeppelin", {}});
}
// With 40 draws from 24 words, about 82% of the items hold any given word, so this search has far
// more matches than the rare one.
void BM_ListRecordingsCommonWord(benchmark::State& state) {
    run_case(state, {"meeting", {}});
}
void BM_ListRecordingsTagFilter(benchmark::State& state) {
    run_case(state, {"", {"work"}});
}

void BM_ListTags(benchmark::State& state) {
    auto& lib = bench_library();
    auto vault = lib.slot->vault_arc();
    using clock = std::chrono::steady_clock;
    clock::duration handler{}, direct{};
    for (auto _ : state) {
        auto t0 = clock::now();
        auto counted = vault->tag_counts({}, false);
        auto t1 = clock::now();
        // The same turn-by-turn timing as run_case, here for the tag counts.
        auto reply = library::list_tags(*lib.slot, std::nullopt, std::nullopt);
        auto t2 = clock::now();
        if (!counted || !reply) state.SkipWithError("the read failed");
        benchmark::DoNotOptimize(reply);
        direct += t1 - t0;
        handler += t2 - t1;
    }
    const auto ms = [](clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    const double n = static_cast<double>(state.iterations());
    state.counters["handler_ms"] = ms(handler) / n;
    state.counters["vault_ms"] = ms(direct) / n;
    state.counters["ratio"] = ms(direct) > 0 ? ms(handler) / ms(direct) : 0;
}

}  // namespace

// The framework's own time covers both sides of an iteration together; only the counters tell them
// apart.
BENCHMARK(BM_ListRecordingsEmptyQuery)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListRecordingsRareWord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListRecordingsCommonWord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListRecordingsTagFilter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListTags)->Unit(benchmark::kMillisecond);
