// How a take is reported: the listen reply, the delivery log line, the
// "dictation-result" event with its model check, and the pill's flash.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "app/dictation/results.h"
#include "app/models/downloads.h"
#include "support/dictation_fixture.h"
#include "support/vault_dir.h"

namespace kelo {
namespace {

using dictation::ListenReply;
using recorder::CopyReason;
using recorder::DeliveryOutcome;
using recorder::Transcript;

TEST(DictationResults, DeliveryLogLinesCarryTheLengthNeverTheWords) {
    // 12 characters, the line break and 11 more make the 24 in the expected lines.
    const std::string words = "secret words\nsecond line";
    const Transcript t{words, words};
    struct Row {
        DeliveryOutcome outcome;
        log::Level level;
        std::string line;
    };
    // One row per outcome, with the exact line and level. Failed is the one logged as an error,
    // and its message is printed in full, unlike a transcript.
    const std::vector<Row> rows = {
        {DeliveryOutcome::Pasted{t}, log::Level::info,
         "pasted at the cursor (24 chars) — your own clipboard is untouched"},
        {DeliveryOutcome::Copied{t, CopyReason::PasteDisabled}, log::Level::info,
         "copied to the clipboard (24 chars) — Ctrl+V pastes it (paste at cursor is off in Settings)"},
        {DeliveryOutcome::Stashed{t}, log::Level::info,
         "stashed to the library and copied to the clipboard (24 chars)"},
        {DeliveryOutcome::Silent{}, log::Level::info, "· silent take — nothing delivered"},
        {DeliveryOutcome::Failed{"transcription failed: no model"}, log::Level::error,
         "delivery failed (nothing was pasted or copied): transcription failed: no model"},
    };
    for (const auto& row : rows) {
        const auto line = dictation::delivery_log_line(row.outcome);
        EXPECT_EQ(line.level, row.level);
        EXPECT_EQ(line.text, row.line);
        // Kept apart from the exact comparison, so the rule still holds if someone changes the
        // format and the expected lines together.
        EXPECT_EQ(line.text.find("secret"), std::string::npos);
    }
    // Characters, not bytes.
    const Transcript accented{"é€😀", "é€😀"};
    // The three characters take 2, 3 and 4 bytes in UTF-8, so a byte count would print 9.
    EXPECT_EQ(dictation::delivery_log_line(DeliveryOutcome::Pasted{accented}).text,
              "pasted at the cursor (3 chars) — your own clipboard is untouched");
}

TEST(DictationResults, ThePayloadIsCompactWithOutcomeThenText) {
    // Compared as a string, not as parsed JSON, so key order and the absence of spaces count too.
    EXPECT_EQ(dictation::dictation_result_payload("silent", ""), R"({"outcome":"silent","text":""})");
    // The quotes and the line break must come out escaped; the raw literal holds a backslash and
    // an n, not a real line break.
    EXPECT_EQ(dictation::dictation_result_payload("pasted", "say \"hi\"\n"),
              R"({"outcome":"pasted","text":"say \"hi\"\n"})");
}

TEST(DictationResults, AListenGetsOneReplyForTheFirstTakeThatReports) {
    testing::DictationApp fx;
    auto listen = std::make_shared<dictation::ListenState>();
    fx.app->manage(listen);
    dictation::answer_listen(nullptr, ListenReply{ListenReply::Silent{}});       // no listen state: dropped
    dictation::answer_listen(listen.get(), ListenReply{ListenReply::Silent{}});  // nobody waits: dropped
    // The Silent reply sent before this point was not stored, or this waiter would receive it
    // instead of "one".
    auto waiting = testing::park_listen(fx.app);
    dictation::answer_listen(listen.get(), ListenReply{ListenReply::Delivered{"one"}});
    // The first answer used up the waiter, so this one finds nobody and is dropped.
    dictation::answer_listen(listen.get(), ListenReply{ListenReply::Delivered{"two"}});
    auto reply = waiting.recv();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, (ListenReply{ListenReply::Delivered{"one"}}));
    EXPECT_FALSE(waiting.recv().has_value());  // closed after the one reply
}

// The model check of a failed take, with the model installed, downloading or missing.
struct ModelCheckApp : testing::DictationApp {
    // Points the model host at the temporary folder and selects "alpha" without installing it, so
    // each block starts with the model missing.
    ModelCheckApp() {
        host = std::make_shared<models::ModelHost>();
        host->data_dir = [root = data.root]() -> Result<std::filesystem::path> { return root; };
        host->downloads = std::make_shared<models::Downloads>();
        host->settings = settings;
        (void)settings->update([](Settings& s) { s.model = "alpha"; });
    }
    // Replaces only the model host and the navigator in the fixture's parts. Navigation arrives
    // through the UI queue, so tests drain it before looking at navigated.
    void report(const DeliveryOutcome& outcome) {
        dictation::ResultParts parts = result_parts();
        parts.model_host = [host = host] { return host; };
        parts.navigator.navigate = [this](const dictation::Navigation& to) { navigated.push_back(to); };
        dictation::emit_dictation_result(parts, outcome);
    }
    std::string sent_outcome() {
        const auto sent = events->named("dictation-result");
        return sent.empty() ? "" : sent.back().payload["outcome"].get<std::string>();
    }
    // The words sent to the pill window, oldest first. Tests look at the front, because the end of
    // a flash adds the session's own state behind it.
    std::vector<std::string> flashes() {
        std::vector<std::string> out;
        for (const auto& e : events->named("pill-state"))
            if (e.window == "pill") out.push_back(e.payload.get<std::string>());
        return out;
    }

    // A folder named after the id with a model.bin in it is enough for the check to count the
    // model as installed.
    void install(const std::string& id) {
        std::filesystem::create_directories(data.root / "models" / id);
        std::ofstream(data.root / "models" / id / "model.bin") << "weights";
    }

    testing::VaultDir data;  // a temporary data folder
    std::shared_ptr<models::ModelHost> host;
    std::vector<dictation::Navigation> navigated;
};

TEST(DictationResults, AFailedTakeChecksTheModel) {
    // Every block reports this same failure; only the state of the model differs. The variable is
    // cleared first because an inherited value would turn the result into plain "failed", as in
    // the last block.
    const DeliveryOutcome failed = DeliveryOutcome::Failed{"transcription failed: no model"};
    ::unsetenv("KELO_MODEL_PATH");
    {
        ModelCheckApp fx;  // missing, setup finished
        fx.report(failed);
        // The event spells the outcome with an underscore, the pill's word has a hyphen.
        EXPECT_EQ(fx.sent_outcome(), "no_model");
        // The failure message is not passed on to the window.
        EXPECT_EQ(fx.events->named("dictation-result").back().payload["text"], "");
        EXPECT_EQ(fx.flashes().front(), "no-model");
        fx.ui->drain();
        EXPECT_EQ(fx.navigated, (std::vector<dictation::Navigation>{{"settings", "models", std::nullopt}}));
    }
    {
        ModelCheckApp fx;  // missing, setup not finished
        (void)fx.settings->update([](Settings& s) { s.setup_finished = false; });
        fx.report(failed);
        fx.ui->drain();
        // With setup unfinished the user is taken to the setup's model step instead of the
        // settings page.
        EXPECT_EQ(fx.navigated, (std::vector<dictation::Navigation>{{"setup", "model", std::nullopt}}));
    }
    {
        ModelCheckApp fx;  // downloading
        // Marks "alpha" as downloading; no transfer is needed for the check to see it.
        ASSERT_TRUE(fx.host->downloads->begin("alpha").has_value());
        fx.report(failed);
        EXPECT_EQ(fx.sent_outcome(), "model_downloading");
        EXPECT_EQ(fx.flashes().front(), "model-downloading");
        // Drained first, so an empty list means no navigation was queued, not that it is still
        // waiting.
        fx.ui->drain();
        EXPECT_TRUE(fx.navigated.empty());
    }
    {
        ModelCheckApp fx;  // installed
        fx.install("alpha");
        fx.report(failed);
        EXPECT_EQ(fx.sent_outcome(), "failed");
        EXPECT_TRUE(fx.flashes().empty());
    }
    {
        ModelCheckApp fx;  // the environment names the model file: never the model's fault
        ::setenv("KELO_MODEL_PATH", "/nowhere/model.bin", 1);
        // "alpha" is missing here too and the named path need not exist, yet the outcome stays
        // "failed". The variable is process-wide, so it is removed straight after the call.
        fx.report(failed);
        ::unsetenv("KELO_MODEL_PATH");
        EXPECT_EQ(fx.sent_outcome(), "failed");
    }
}

TEST(DictationResults, TheEventGoesOnlyToAnOpenMainWindow) {
    testing::DictationApp fx;
    dictation::emit_dictation_result(fx.result_parts(), DeliveryOutcome::Pasted{Transcript{"a b", "A b."}});
    const auto sent = fx.events->named("dictation-result");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].window, "main");
    // The event carries the transcript's second string, "A b.", not the first.
    EXPECT_EQ(sent[0].payload, (nlohmann::json{{"outcome", "pasted"}, {"text", "A b."}}));

    fx.windows->windows["main"].visible = false;
    dictation::emit_dictation_result(fx.result_parts(), DeliveryOutcome::Silent{});
    // The count still includes the event from the first call, so 1 means the hidden window got
    // nothing new.
    EXPECT_EQ(fx.events->named("dictation-result").size(), 1u);
}

// Sleeps last until the test opens the gate.
class Gate {
public:
    // Counts the caller in, blocks until the gate opens and counts it out, waking
    // wait_for_sleepers at both changes. The gate never closes again, so later sleeps return at
    // once.
    void sleep() {
        std::unique_lock lock(mu_);
        ++sleepers_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
        --sleepers_;
        cv_.notify_all();
    }
    void open() {
        std::unique_lock lock(mu_);
        open_ = true;
        cv_.notify_all();
    }
    // Waits for an exact number. Zero is also true before anyone has slept, so wait for the
    // sleepers to arrive before waiting for them to leave.
    void wait_for_sleepers(int n) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return sleepers_ == n; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int sleepers_ = 0;
    bool open_ = false;
};

TEST(DictationResults, AFlashIsSupersededByADictationStateOrANewerFlash) {
    testing::DictationApp fx;
    auto clock = std::make_shared<Gate>();
    // The requested time is ignored, so the durations below never really pass. The gate is
    // captured by shared pointer and stays alive for a timer thread still inside it.
    fx.clock->on_sleep = [clock](Clock::Duration) { clock->sleep(); };
    dictation::flash(fx.flash_parts(), "copied", std::chrono::milliseconds(1200));
    const auto generation = fx.loading->value.load();
    // An odd counter means a flash is showing, an even one that none is. Each timer can tell from
    // the value whether its flash is still the current one.
    EXPECT_EQ(generation % 2, 1u);
    // While it shows, an idle state changes nothing.
    fx.pill->set_state(recorder::SessionState::Idle);
    EXPECT_EQ(fx.loading->value.load(), generation);
    // A second flash moves on to the next odd value; a dictation state ends it.
    dictation::flash(fx.flash_parts(), "no-model", std::chrono::milliseconds(3500));
    // Adding 2 keeps the value odd while making it new: 1 becomes 3 here, and the Recording state
    // below makes it 4.
    EXPECT_EQ(fx.loading->value.load(), generation + 2);
    fx.pill->set_state(recorder::SessionState::Recording);
    const auto after = fx.loading->value.load();
    EXPECT_EQ(after, generation + 3);
    // Both timers must be asleep before the gate opens, or the wait for zero could pass before one
    // of them arrived.
    clock->wait_for_sleepers(2);
    fx.events->clear();
    clock->open();
    clock->wait_for_sleepers(0);
    // Both timers found the counter moved on: nothing more was sent.
    EXPECT_EQ(fx.loading->value.load(), after);
}

TEST(DictationResults, AFlashsEndPutsTheSessionBack) {
    testing::DictationApp fx;
    dictation::flash(fx.flash_parts(), "copied", std::chrono::milliseconds(1200));
    // No gate here, so the flash runs out by itself: the counter goes from 0 to 1 when it starts
    // and to 2 when it ends.
    testing::wait_until([&] { return fx.loading->value.load() == 2; });
    // The counter can move before the event is recorded, so the session's word is waited for
    // separately.
    testing::wait_until([&] {
        const auto words = fx.events->named("pill-state");
        return !words.empty() && words.back().payload == "idle";
    });
    EXPECT_EQ(fx.events->named("pill-state").front().payload, "copied");
}

}  // namespace
}  // namespace kelo
