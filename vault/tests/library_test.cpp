// The library list, full-text search, one item, tag counts and counts.
#include "support/vault_fixture.h"
#include "vault/sqlite.h"

namespace fs = std::filesystem;

namespace kelo::vault::testing {
namespace {

// Stores a few recordings through the vault, then compares what listing, searching, tag counting
// and single-item lookup give back. The helpers reduce a result to its ids in the order returned,
// so one comparison checks membership, order and duplicates together. Raw SQL changes the database
// file directly, to set up stored values that the vault must cope with when it reads the rows.
class LibraryTest : public VaultTest {
protected:
    // A failed result is recorded as a test failure and gives an empty list, so even a test that
    // expects no ids cannot pass on an error.
    static std::vector<std::string> ids(const VaultResult<std::vector<LibraryEntry>>& r) {
        std::vector<std::string> out;
        EXPECT_TRUE(r) << r.error().display();
        if (r)
            for (auto& e : *r) out.push_back(e.recording.id);
        return out;
    }
    // The limit of 10000 is far above the few rows stored here, so it cannot hide a missing or
    // extra item.
    std::vector<std::string> list(const RecordingFilter& f = {}, bool starred = false) {
        return ids(vault_->list_recordings(f, 10000, starred));
    }
    std::vector<std::string> search(const std::string& typed, const RecordingFilter& f = {}) {
        auto q = fts_match_query(typed);
        if (!q) return {"<none>"};
        return ids(vault_->search_recordings(*q, f, 10000, false));
    }
    void sql(const std::string& s) { RawDb(db_path()).exec(s); }
};

TEST_F(LibraryTest, ListsNewestFirstUnderFilters) {
    // Times 100, 300 and 200 make the expected order 2, 3, 1 differ from the order of insertion.
    add_dictation(uid(1), "alpha", 100);
    add_dictation(uid(2), "beta", 300);
    add_capture(uid(3), "complete", 200);
    ASSERT_TRUE(vault_->add_tag(uid(1), "red"));
    ASSERT_TRUE(vault_->add_tag(uid(1), "blue"));
    ASSERT_TRUE(vault_->add_tag(uid(2), "red"));
    ASSERT_TRUE(vault_->add_tag(uid(3), "red"));
    ASSERT_TRUE(vault_->add_tag(uid(3), "blue"));
    ASSERT_TRUE(vault_->set_starred(uid(3), true));

    EXPECT_EQ(list(), (std::vector<std::string>{uid(2), uid(3), uid(1)}));
    // Naming both kinds must equal naming none: an empty set means no restriction.
    EXPECT_EQ(list({{RecordingKind::Dictation, RecordingKind::Capture}, {}}), list());
    EXPECT_EQ(list({{RecordingKind::Capture}, {}}), std::vector<std::string>{uid(3)});
    // Tags combine with AND, so uid(2), which carries only red, drops out.
    EXPECT_EQ(list({{}, {"red", "blue"}}), (std::vector<std::string>{uid(3), uid(1)}));
    EXPECT_EQ(list({{}, {"red", "blue"}}, true), std::vector<std::string>{uid(3)});
    // The limit applies after sorting: the one row left is the newest, not the first stored.
    EXPECT_EQ(ids(vault_->list_recordings({}, 1, false)), std::vector<std::string>{uid(2)});

    auto counts = vault_->tag_counts({}, false);
    ASSERT_TRUE(counts);
    ASSERT_EQ(counts->size(), 2u);
    // Blue comes first although red was added earlier and is used more, 3 against 2.
    EXPECT_EQ((*counts)[0].name, "blue");
    EXPECT_EQ((*counts)[0].usage_count, 2);
    EXPECT_EQ((*counts)[1].usage_count, 3);
    // Without the capture uid(3), which carries both tags, blue falls from 2 to 1 and red from 3
    // to 2.
    auto dict = vault_->tag_counts({RecordingKind::Dictation}, false);
    ASSERT_TRUE(dict);
    EXPECT_EQ((*dict)[0].usage_count, 1);
    EXPECT_EQ((*dict)[1].usage_count, 2);
    ASSERT_TRUE(vault_->add_tag(uid(1), "green"));
    auto starred = vault_->tag_counts({}, true);
    ASSERT_TRUE(starred);
    EXPECT_EQ(starred->size(), 2u);  // green is carried by an unstarred item only

    auto lc = vault_->library_counts();
    ASSERT_TRUE(lc);
    EXPECT_EQ(lc->dictations, 2);
    EXPECT_EQ(lc->captures, 1);
    EXPECT_EQ(lc->starred, 1);
}

TEST_F(LibraryTest, SearchCoversEveryVersionAndReturnsEachItemOnce) {
    add_dictation(uid(1), "the old wording about falcons", 100);
    auto v2 = version(uid(1), "new text", "new text", 150);
    ASSERT_TRUE(vault_->insert_version(v2));
    ASSERT_TRUE(vault_->set_current_version(uid(1), v2.id));
    // With the first version, three versions now match "falcons" and none of them is current, yet
    // the item may appear only once.
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(vault_->insert_version(version(uid(1), "falcons again", "falcons", 160)));

    auto r = vault_->search_recordings(*fts_match_query("falcons"), {}, 100, false);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    // The entry shows the current version's text, even though the match was found in other
    // versions.
    EXPECT_EQ(r->front().raw_transcript, "new text");

    add_dictation(uid(2), "kestrel", 100);
    add_dictation(uid(3), "kestrel", 200);
    EXPECT_EQ(search("kestrel"), (std::vector<std::string>{uid(3), uid(2)}));
    EXPECT_EQ(search("kestrel", {{RecordingKind::Capture}, {}}), std::vector<std::string>{});
}

TEST_F(LibraryTest, SearchTextIsNeverQuerySyntax) {
    add_dictation(uid(1), "near the river bank", 100);
    add_dictation(uid(2), "a quoted \"phrase\" with stars * and minus -signs (open", 200);
    // Operators must act as plain words or vanish. "-river" still finds uid(1) instead of
    // excluding it, NEAR matches the word "near" in its text, and "river AND" finds nothing
    // because no single item holds both words.
    struct Case {
        const char* typed;
        std::vector<std::string> want;
    } cases[] = {
        {"\"river", {uid(1)}},
        {"river\"", {uid(1)}},
        {"riv*", {uid(1)}},
        {"NEAR(river bank)", {uid(1)}},
        {"river NEAR bank", {uid(1)}},
        {"-river", {uid(1)}},
        {"river -bank", {uid(1)}},
        {"((open", {uid(2)}},
        {"phrase) OR (nothing", {}},
        {"river AND", {}},
        {"bank:river", {uid(1)}},
        {"^river", {uid(1)}},
        {"raw_transcript:river", {}},
        {"*", {"<none>"}},
        {"  \" ( ) - ", {"<none>"}},
    };
    for (const auto& c : cases) EXPECT_EQ(search(c.typed), c.want) << c.typed;
    // Punctuation splits words while "ö" stays inside one; each word is quoted and gets a star for
    // prefix matching.
    EXPECT_EQ(*fts_match_query("Hello, wörld-42!"), "\"Hello\"* \"wörld\"* \"42\"*");
    // A raw expression FTS5 refuses is the caller's error, reported not thrown.
    auto bad = vault_->search_recordings("\"unbalanced", {}, 10, false);
    ASSERT_FALSE(bad);
}

TEST_F(LibraryTest, EntriesCarryCaptureFactsAndAudioPresence) {
    add_dictation(uid(1), "x", 100);
    add_capture(uid(2), "complete", 200);
    add_capture(uid(3), "complete", 300);
    // The row stays while its file goes, so audio_present has to reflect the disk.
    fs::remove(dir_.path() / "recordings" / (uid(1) + ".wav"));
    sql("INSERT INTO audio_tracks (id, session_id, source, capture_scope, audio_filepath, sample_rate, "
        "channels, "
        "start_offset_ms, duration_ms) VALUES ('t1', '" +
        uid(2) +
        "', 'microphone', 'system', 'captures/a', 48000, 1, 0, 0),"
        "('t2', '" +
        uid(3) + "', 'system_output', 'client:zoom', 'captures/b', 48000, 2, 0, 0)");
    // Neither this trigger nor the kind set next is a usual value: the trigger must read as absent
    // and the kind as Capture.
    sql("UPDATE capture_sessions SET trigger = 'odd' WHERE id = '" + uid(3) + "'");
    sql("UPDATE recordings SET kind = 'meeting' WHERE id = '" + uid(3) + "'");

    auto all = vault_->list_recordings({}, 100, false);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 3u);
    const auto& c3 = (*all)[0];
    const auto& c2 = (*all)[1];
    const auto& d1 = (*all)[2];
    EXPECT_EQ(c3.recording.kind, RecordingKind::Capture);
    // Only the capture whose track has the scope 'client:zoom' reports an app; the one with
    // 'system' reports none.
    EXPECT_EQ(c3.started_by_app, "us.zoom.xos");
    EXPECT_EQ(c3.trigger, std::nullopt);
    EXPECT_EQ(c2.started_by_app, std::nullopt);
    EXPECT_EQ(c2.trigger, CaptureTrigger::Manual);
    EXPECT_EQ(c2.capture_profile_id, "microphone");
    EXPECT_TRUE(c2.audio_present);
    EXPECT_FALSE(d1.audio_present);
    EXPECT_EQ(d1.model_used, "whisper-base");

    // An unknown id is a success that holds an empty optional, so the two checks differ.
    auto none = vault_->get_recording("missing");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    // Text in place of the time fails the whole list, unlike the odd trigger above, which costs
    // only its own field.
    sql("UPDATE recordings SET created_at = 'soon' WHERE id = '" + uid(1) + "'");
    EXPECT_FALSE(vault_->list_recordings({}, 100, false));
}

}  // namespace
}  // namespace kelo::vault::testing
