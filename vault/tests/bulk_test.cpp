// Bulk item facts for a selection.
#include <fstream>
#include <map>

#include "support/vault_fixture.h"

namespace fs = std::filesystem;

namespace kelo::vault::testing {
namespace {

// Checks what bulk_items reports about a selection of recordings. The tests fill a vault through
// the fixture and the vault's own calls, then use RawDb or the file system to create states those
// calls would not leave behind. The results are compared by id or by position. The first test
// covers the single facts, an unknown id and an empty selection; the second covers a selection too
// large for one query.
class BulkTest : public VaultTest {};

TEST_F(BulkTest, FactsPerSelectedRecording) {
    add_dictation(uid(1), "text", 1);
    add_dictation(uid(2), "   ", 2);
    add_capture(uid(3), "finalizing", 3);
    add_capture(uid(4), "complete", 4);
    ASSERT_TRUE(vault_->add_tag(uid(1), "beta"));
    ASSERT_TRUE(vault_->add_tag(uid(1), "Alpha"));
    ASSERT_TRUE(vault_->set_starred(uid(1), true));
    Job j;
    j.id = "q";
    j.recording_id = uid(1);
    j.profile_id = "p";
    ASSERT_TRUE(vault_->insert_job(j));
    j.id = "d";
    j.recording_id = uid(2);
    j.state = JobState::Done;
    ASSERT_TRUE(vault_->insert_job(j));
    // The row stays while its file goes, so audio_present has to come from the disk.
    fs::remove(dir_.path() / "recordings" / (uid(2) + ".wav"));
    // Foreign keys are switched off for this connection because 'ghost' names no stored version
    // and the update would otherwise be refused.
    RawDb(db_path()).exec(
        "PRAGMA foreign_keys = 0; UPDATE recordings SET current_version_id = 'ghost' WHERE id = '" + uid(4) +
        "'");

    // Five ids go in and four items come out: an unknown id is dropped without an error.
    auto items = vault_->bulk_items({uid(1), uid(2), uid(3), uid(4), "missing"});
    ASSERT_TRUE(items) << items.error().display();
    ASSERT_EQ(items->size(), 4u);
    std::map<std::string, BulkItem> by;
    for (auto& b : *items) by[b.id] = b;
    // Tags come back ordered by their lower-case key, not in the order they were added.
    EXPECT_EQ(by[uid(1)].tags, (std::vector<Tag>{{"alpha", "Alpha"}, {"beta", "beta"}}));
    EXPECT_TRUE(by[uid(1)].is_starred && by[uid(1)].has_text && by[uid(1)].job_active &&
                by[uid(1)].audio_present);
    // Text of blanks alone counts as no text, although its version exists.
    EXPECT_FALSE(by[uid(2)].has_text);
    EXPECT_TRUE(by[uid(2)].has_version);
    EXPECT_FALSE(by[uid(2)].job_active);
    EXPECT_FALSE(by[uid(2)].audio_present);
    EXPECT_TRUE(by[uid(3)].is_capture && by[uid(3)].still_recording);
    EXPECT_FALSE(by[uid(3)].has_version);
    EXPECT_FALSE(by[uid(4)].still_recording);
    // has_version follows the pointer in the row, so the dangling 'ghost' still counts, while
    // has_text needs the version itself.
    EXPECT_TRUE(by[uid(4)].has_version);
    EXPECT_FALSE(by[uid(4)].has_text);
    EXPECT_TRUE(by[uid(1)].audio_filepath.empty());

    auto none = vault_->bulk_items({});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_F(BulkTest, LargeSelectionsAreQueriedInGroups) {
    {
        RawDb db(db_path());
        // One transaction spares a separate commit for each of the 1201 inserts.
        db.exec("BEGIN");
        for (int i = 0; i < 1201; ++i)
            db.exec("INSERT INTO recordings (id, created_at, duration_ms, audio_filepath) VALUES ('" +
                    uid(i) + "', 1, 1, 'recordings/" + uid(i) + ".wav')");
        db.exec("COMMIT");
    }
    std::vector<std::string> ids;
    for (int i = 0; i < 1201; ++i) ids.push_back(uid(i));
    ASSERT_TRUE(vault_->add_tag(uid(1200), "last"));
    auto items = vault_->bulk_items(ids);
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 1201u);
    // Groups keep the order of the selection: the last group holds the last ids.
    std::set<std::string> last_group;
    // Positions 1000 to 1200 are collected as a set, because the order inside a group is not
    // promised.
    for (std::size_t i = 1000; i < 1201; ++i) last_group.insert((*items)[i].id);
    EXPECT_TRUE(last_group.contains(uid(1200)));
    EXPECT_FALSE(last_group.contains(uid(999)));
    for (std::size_t i = 1000; i < 1201; ++i) {
        if ((*items)[i].id == uid(1200)) {
            EXPECT_EQ((*items)[i].tags.size(), 1u);
        }
    }
}

}  // namespace
}  // namespace kelo::vault::testing
