// The library slot: opening with storing on or off, unusable folders, moves,
// and confirmed retention plans.
#include <gtest/gtest.h>

#include <fstream>

#include "app/dictation/persistence.h"
#include "app/library/vault_slot.h"
#include "support/vault_dir.h"

namespace kelo {
namespace {

using library::LocationStatus;
using library::VaultSlot;

TEST(LibraryVaultSlot, StoringFollowsTheSettingAndAnOpenLibraryStaysOpen) {
    testing::VaultDir dir;
    VaultSlot slot(dir.root, RetentionPolicy{});
    EXPECT_FALSE(slot.is_ready());
    slot.open(false);
    EXPECT_EQ(slot.vault_arc(), nullptr);
    slot.open(true);
    ASSERT_NE(slot.vault_arc(), nullptr);
    EXPECT_TRUE(slot.is_ready());
    EXPECT_TRUE(std::filesystem::exists(dir.root / "vault.sqlite3"));
    const auto vault = slot.vault_arc();
    slot.open(false);
    EXPECT_FALSE(slot.is_ready());
    EXPECT_EQ(slot.vault_arc(), vault);
    slot.open(true);
    EXPECT_TRUE(slot.is_ready());
    EXPECT_EQ(slot.vault_arc(), vault);
}

TEST(LibraryVaultSlot, AnUnusableFolderKeepsTheLibraryClosed) {
    for (auto status :
         {LocationStatus::NotWritable, LocationStatus::NetworkDrive, LocationStatus::Unmounted}) {
        testing::VaultDir dir;
        VaultSlot slot(dir.root, RetentionPolicy{}, status);
        slot.open(true);
        EXPECT_EQ(slot.vault_arc(), nullptr);
        EXPECT_FALSE(slot.is_ready());
        EXPECT_EQ(slot.location_status(), status);
        EXPECT_FALSE(library::status_text(status).empty());
    }
    EXPECT_TRUE(library::status_text(LocationStatus::Usable).empty());
    // Linux words for a computer the library may live on.
    EXPECT_NE(library::status_text(LocationStatus::CloudSynced).find("this computer"),
              std::string_view::npos);
}

TEST(LibraryVaultSlot, AFolderThatVanishedCannotBeOpened) {
    testing::VaultDir dir;
    std::filesystem::create_directories(dir.root / "gone");
    VaultSlot slot(dir.root / "gone" / "file-not-folder", RetentionPolicy{});
    std::ofstream(dir.root / "gone" / "file-not-folder") << "x";
    slot.open(true);
    EXPECT_EQ(slot.vault_arc(), nullptr);
    EXPECT_FALSE(slot.is_ready());
}

TEST(LibraryVaultSlot, AMoveStopsStoringUntilItFailsOrForGoodWhenItSucceeds) {
    testing::VaultDir dir;
    VaultSlot slot(dir.root, RetentionPolicy{});
    slot.mark_relocating();
    slot.open(true);
    EXPECT_EQ(slot.vault_arc(), nullptr);  // nothing opens during a move
    slot.clear_relocation();
    slot.open(true);
    EXPECT_TRUE(slot.is_ready());
    EXPECT_NE(slot.open_vault(), nullptr);
    slot.mark_relocating();
    EXPECT_FALSE(slot.is_ready());
    EXPECT_EQ(slot.open_vault(), nullptr);
    EXPECT_NE(slot.vault_arc(), nullptr);
    slot.mark_relocated(dir.root / "elsewhere");
    EXPECT_FALSE(slot.is_ready());
}

TEST(LibraryVaultSlot, TotalsCountEachKind) {
    EXPECT_EQ(library::totals({}), (library::RetentionTotals{0, 0, 0}));
    const std::vector<PurgeItem> items = {{"a", PurgeKind::Item},
                                          {"b", PurgeKind::Transcripts},
                                          {"c", PurgeKind::Audio},
                                          {"d", PurgeKind::Item}};
    EXPECT_EQ(library::totals(items), (library::RetentionTotals{2, 1, 1}));
}

TEST(LibraryVaultSlot, AConfirmedPlanIsPurgedAndAChangedOneIsNot) {
    testing::VaultDir dir;
    auto slot = dir.open_slot();
    auto vault = slot->vault_arc();
    vault::Recording rec;
    rec.id = dictation::new_uuid_v4();
    rec.audio_filepath = "recordings/" + rec.id + ".wav";
    rec.created_at = 1000;
    auto inserted = vault->insert_recording(rec, std::vector<float>(160, 0.1f));
    ASSERT_TRUE(inserted.has_value()) << inserted.error().display();

    RetentionPolicy drop_all;
    drop_all.transcripts.dictations = RetentionValue::never();
    drop_all.audio.dictations = RetentionValue::never();

    auto changed = VaultSlot::apply_retention_plan("not-the-plan", drop_all, *vault);
    ASSERT_TRUE(changed.has_value());
    ASSERT_TRUE(std::holds_alternative<library::RetentionApply::Changed>(changed->kind));
    const auto preview = std::get<library::RetentionApply::Changed>(changed->kind).preview;
    EXPECT_EQ(preview.items, 1u);
    EXPECT_EQ(testing::VaultDir::entries(*slot).size(), 1u);

    auto applied = VaultSlot::apply_retention_plan(preview.plan_id, drop_all, *vault);
    ASSERT_TRUE(applied.has_value());
    ASSERT_TRUE(std::holds_alternative<library::RetentionApply::Applied>(applied->kind));
    EXPECT_EQ(std::get<library::RetentionApply::Applied>(applied->kind).items.size(), 1u);
    EXPECT_TRUE(testing::VaultDir::entries(*slot).empty());
}

}  // namespace
}  // namespace kelo
