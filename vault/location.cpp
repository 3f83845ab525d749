// The rules a picked library folder passes, in order.
#include "vault/location.h"

namespace kelo::vault {
namespace {

LocationChoice refused(LocationProblem p) {
    return {LocationChoice::Kind::Refused, {}, false, p};
}

// The comparison is purely textual and follows no symbolic links. The second test adds a trailing
// slash to both sides, so "/data/kelo" and "/data/kelo/" count as the same folder although their
// normal forms differ.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    return a.lexically_normal().compare(b.lexically_normal()) == 0 ||
           (a / "").lexically_normal().compare((b / "").lexically_normal()) == 0;
}

}  // namespace

LocationChoice evaluate_location_choice(const std::filesystem::path& current,
                                        const std::filesystem::path& picked, const FolderProbe& probe) {
    using Kind = FolderInspection::Kind;
    if (picked.empty() || !picked.native().starts_with('/')) return refused(LocationProblem::NotFullPath);
    // This has to come before the is_folder test: a path on a drive that is away may not exist,
    // and would otherwise be reported as a file. An Unusable folder with another reason falls
    // through to the last return.
    if (probe.inspection.kind == Kind::Unusable && probe.inspection.reason == 0)
        return refused(LocationProblem::DriveNotConnected);
    if (!probe.is_folder) return refused(LocationProblem::IsFile);
    if (probe.cloud_synced) return refused(LocationProblem::CloudSynced);
    if (probe.network) return refused(LocationProblem::NetworkVolume);
    if (probe.inspection.kind == Kind::Library) {
        const std::filesystem::path library = probe.inspection.nested ? picked / "kelo" : picked;
        // A default LocationChoice is Unchanged.
        if (same_path(library, current)) return {};
        return refused(LocationProblem::HoldsLibrary);
    }
    if (probe.inspection.kind == Kind::Empty) {
        const std::filesystem::path target = picked / "kelo";
        if (same_path(target, current)) return {};
        return {LocationChoice::Kind::Move, target, probe.same_device, {}};
    }
    return refused(LocationProblem::HoldsOtherFiles);
}

}  // namespace kelo::vault
