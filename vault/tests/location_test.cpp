// The rules a picked library folder passes, each tried on probe records.
#include "vault/location.h"

#include <gtest/gtest.h>

namespace kelo::vault {
namespace {

using Kind = FolderInspection::Kind;
using Choice = LocationChoice::Kind;

// Passes hand-made probe records to evaluate_location_choice and checks whether it refuses, keeps
// or moves the library. The facts about a folder come from the record, so drives, network shares
// and cloud folders need not exist. This helper describes an ordinary folder on the same device,
// and a test changes just the fields its case depends on.
FolderProbe probe(Kind kind, bool nested = false, std::uint8_t reason = 0) {
    FolderProbe p;
    p.inspection.kind = kind;
    p.inspection.nested = nested;
    p.inspection.reason = reason;
    p.is_folder = true;
    p.same_device = true;
    return p;
}

TEST(LocationChoiceRules, TheFirstRuleThatHoldsDecides) {
    // The folder is not itself named kelo, so a nested library at picked/kelo cannot be this one:
    // "vault/.." leads to the parent, whose kelo subfolder is another path.
    const std::filesystem::path current = "/home/ann/.local/share/kelo/vault";
    struct Row {
        const char* what;
        std::filesystem::path picked;
        FolderProbe probe;
        Choice kind;
        // Compared for refusals only, so the Unchanged row can leave it out.
        LocationProblem problem = LocationProblem::NotFullPath;
    };
    // Takes the probe by value and returns the changed copy, which lets a table row adjust it
    // inside one expression.
    auto with = [](FolderProbe p, auto change) {
        change(p);
        return p;
    };
    // Some rows meet two rules at once to fix their order: with both cloud_synced and network set,
    // CloudSynced must win.
    const Row rows[] = {
        {"empty path", "", probe(Kind::Empty), Choice::Refused, LocationProblem::NotFullPath},
        {"relative", "Music", probe(Kind::Empty), Choice::Refused, LocationProblem::NotFullPath},
        {"drive gone beats a file", "/media/ann/disk/x",
         with(probe(Kind::Unusable, false, 0), [](FolderProbe& p) { p.is_folder = false; }), Choice::Refused,
         LocationProblem::DriveNotConnected},
        {"a file", "/home/ann/notes.txt",
         with(probe(Kind::Unusable, false, 1), [](FolderProbe& p) { p.is_folder = false; }), Choice::Refused,
         LocationProblem::IsFile},
        {"cloud beats network", "/home/ann/Dropbox/kelo",
         with(probe(Kind::Empty), [](FolderProbe& p) { p.cloud_synced = p.network = true; }), Choice::Refused,
         LocationProblem::CloudSynced},
        {"network", "/mnt/share", with(probe(Kind::Empty), [](FolderProbe& p) { p.network = true; }),
         Choice::Refused, LocationProblem::NetworkVolume},
        {"this library, nested", "/home/ann/.local/share/kelo", probe(Kind::Library, false), Choice::Refused,
         LocationProblem::HoldsLibrary},
        {"this library itself", current, probe(Kind::Library, false), Choice::Unchanged},
        {"this library in kelo", "/home/ann/.local/share/kelo/vault/..", probe(Kind::Library, true),
         Choice::Refused, LocationProblem::HoldsLibrary},
        {"another library", "/srv/other", probe(Kind::Library, true), Choice::Refused,
         LocationProblem::HoldsLibrary},
        {"other files", "/srv/full", probe(Kind::Unusable, false, 1), Choice::Refused,
         LocationProblem::HoldsOtherFiles},
    };
    for (const Row& row : rows) {
        const LocationChoice c = evaluate_location_choice(current, row.picked, row.probe);
        EXPECT_EQ(c.kind, row.kind) << row.what;
        if (row.kind == Choice::Refused) {
            EXPECT_EQ(c.problem, row.problem) << row.what;
        }
    }
}

TEST(LocationChoiceRules, AnEmptyFolderTakesTheLibraryInItsKeloSubfolder) {
    const LocationChoice same = evaluate_location_choice("/old/vault", "/data/E", probe(Kind::Empty));
    EXPECT_EQ(same.kind, Choice::Move);
    // The target is the picked folder plus "kelo"; the old folder's name, "vault", is not carried
    // over.
    EXPECT_EQ(same.target, std::filesystem::path("/data/E/kelo"));
    EXPECT_TRUE(same.rename);
    FolderProbe other = probe(Kind::Empty);
    // A rename cannot cross file systems, so a move to another device must not ask for one.
    other.same_device = false;
    EXPECT_FALSE(evaluate_location_choice("/old/vault", "/data/E", other).rename);
    // The trailing slash must not matter: "/data/E/" plus "kelo" is already the current folder, so
    // there is nothing to move.
    EXPECT_EQ(evaluate_location_choice("/data/E/kelo", "/data/E/", probe(Kind::Empty)).kind,
              Choice::Unchanged);
    // A nested library normally refuses the folder, as with "/srv/other", but here it is the
    // current library itself.
    EXPECT_EQ(evaluate_location_choice("/data/E/kelo", "/data/E", probe(Kind::Library, true)).kind,
              Choice::Unchanged);
}

}  // namespace
}  // namespace kelo::vault
