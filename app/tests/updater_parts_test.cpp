// The updater's parts without a network: version order, the manifest and
// its date, minisign checks, and unpacking archives, unsafe ones included.
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/updater/install.h"
#include "app/updater/manifest.h"
#include "app/updater/minisign.h"
#include "app/updater/version.h"
#include "support/update_fixture.h"

namespace kelo::updater {
namespace {

namespace fs = std::filesystem;
using testing::TarEntry;

// Feeds the updater hand-made versions, dates, manifests, signatures and archives, and compares
// results and errors with fixed expected values. Tests that touch the disk create a TempRoot and
// put their files under it, so its destructor clears them even when an ASSERT leaves the test
// early. Its folder is named after the process and the running test, so it works only inside a
// test, and two alive at once in one test would wipe each other. The install tests run
// install_archive over a small installed tree and then compare folder listings.
class TempRoot {
public:
    TempRoot() {
        path = fs::temp_directory_path() / ("kelo-updater-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempRoot() { fs::remove_all(path); }
    fs::path path;
};

std::vector<std::string> listing(const fs::path& root) {
    std::vector<std::string> out;
    // The iterator does not follow directory symlinks by default, so a link shows up as one entry
    // and its target is not walked.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        out.push_back(it->path().lexically_relative(root).string());
    // Directory order is unspecified, so the names are sorted to compare with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(UpdaterVersion, OrdersReleasesAndPreReleases) {
    // The pairs cover these rules: a pre-release comes before its release, fewer identifiers
    // before more, numbers before words, and numbers compare by value, so beta.2 is below beta.11
    // although "11" sorts first as text.
    const std::pair<const char*, const char*> ascending[] = {
        {"0.1.1-alpha", "0.1.1"},
        {"0.1.1-alpha", "0.1.1-alpha.1"},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
        {"1.0.0-beta.2", "1.0.0-beta.11"},
        {"1.0.0-rc.1", "1.0.0"},
        {"0.9.9", "0.10.0"},
        {"0.1.1", "0.1.2-alpha"},
    };
    for (const auto& [low, high] : ascending) {
        auto a = Version::parse(low), b = Version::parse(high);
        ASSERT_TRUE(a && b) << low << " " << high;
        EXPECT_LT(*a, *b) << low << " < " << high;
    }
    // A leading v is dropped, and build metadata after + has no part in equality.
    EXPECT_EQ(*Version::parse("v0.2.0"), *Version::parse("0.2.0"));
    EXPECT_EQ(*Version::parse("0.2.0+build.5"), *Version::parse("0.2.0"));
    // Refused are a missing or a fourth number, leading zeros (also in a numeric pre-release
    // part), letters for numbers, and empty parts after -, after + or between dots.
    for (const char* bad :
         {"", "1.2", "01.2.3", "1.2.3-", "1.2.3-a..b", "x.y.z", "1.2.3-01", "1.2.3+", "1.2.3.4"})
        EXPECT_FALSE(Version::parse(bad)) << bad;
}

TEST(UpdaterManifest, DatesRenderWithTheirOffset) {
    // The hour loses its leading zero while minutes and seconds keep two digits. Trailing zeros of
    // the fraction go, but one digit stays: .010 becomes .01 and no fraction becomes .0. A small t
    // or z, or a space for the T, is accepted too.
    const std::pair<const char*, const char*> cases[] = {
        {"2025-03-01T09:05:00Z", "2025-03-01 9:05:00.0 +00:00:00"},
        {"2025-03-01T00:00:00Z", "2025-03-01 0:00:00.0 +00:00:00"},
        {"2025-12-31T23:59:59.123456789+05:30", "2025-12-31 23:59:59.123456789 +05:30:00"},
        {"2024-02-29t12:00:00.5-08:00", "2024-02-29 12:00:00.5 -08:00:00"},
        {"0099-01-01 01:02:03.010z", "0099-01-01 1:02:03.01 +00:00:00"},
        {"2025-06-01T10:00:00.0000000001Z", "2025-06-01 10:00:00.0 +00:00:00"},  // past nanoseconds: cut
    };
    for (const auto& [in, out] : cases) {
        auto parsed = parse_rfc3339(in);
        ASSERT_TRUE(parsed) << in;
        EXPECT_EQ(render_date(*parsed), out) << in;
    }
    // Built by hand, since RFC 3339 has no negative years. The last field is the offset in
    // seconds, so -3600 gives -01:00:00, and the year is padded to four digits after its sign.
    PublishedAt ides{-44, 3, 15, 11, 0, 0, 0, -3600};
    EXPECT_EQ(render_date(ides), "-0044-03-15 11:00:00.0 -01:00:00");
    // 600 nanoseconds are 0.000000600 seconds, printed as .0000006.
    PublishedAt far{12345, 1, 2, 3, 4, 5, 600, 1};
    EXPECT_EQ(render_date(far), "12345-01-02 3:04:05.0000006 +00:00:01");
    // 2025 is no leap year, so its 29 February fails where 2024's passed above. The others lack a
    // part or a colon, or run past hour 23 or month 12.
    for (const char* bad :
         {"2025-02-29T00:00:00Z", "2025-03-01", "2025-03-01T09:05:00", "2025-03-01T24:00:00Z",
          "2025-03-01T09:05:00.Z", "2025-03-01T09:05:00+0100", "2025-13-01T00:00:00Z"})
        EXPECT_FALSE(parse_rfc3339(bad)) << bad;
}

TEST(UpdaterManifest, BadManifestsAnswerTheirText) {
    // A version of the wrong type reads as no version at all, while notes of the wrong type get an
    // error of their own. A platform entry that lacks its signature is named in the error.
    const std::pair<const char*, const char*> cases[] = {
        {"<html>not found</html>", "the update manifest is not valid JSON"},
        {"[1]", "the update manifest is not a JSON object"},
        {R"({"platforms": {}})", "the update manifest has no version"},
        {R"({"version": 2, "platforms": {}})", "the update manifest has no version"},
        {R"({"version": "0.2.0"})", "the update manifest has no platforms"},
        {R"({"version": "0.2.0", "notes": 3, "platforms": {}})", "the update manifest's notes are not text"},
        {R"({"version": "0.2.0", "pub_date": "yesterday", "platforms": {}})",
         "the update manifest's pub_date \"yesterday\" is not an RFC 3339 date"},
        {R"({"version": "0.2.0", "platforms": {"linux-x86_64": {"url": "https://x/a"}}})",
         "the update manifest's platform linux-x86_64 lacks its url or signature"},
    };
    for (const auto& [text, error] : cases) {
        auto m = parse_manifest(text);
        ASSERT_FALSE(m) << text;
        EXPECT_EQ(m.error().message(), error) << text;
        EXPECT_EQ(m.error().kind(), ErrorKind::corrupt) << text;
    }
    // Null notes count as absent, like the pub_date left out here, so both stay empty instead of
    // failing.
    auto m = parse_manifest(R"({"version": "0.2.0", "notes": null,
        "platforms": {"linux-x86_64": {"url": "https://h/k.tar.gz", "signature": "c2ln"}}})");
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->notes);
    EXPECT_FALSE(m->pub_date);
    EXPECT_EQ(m->platforms.at("linux-x86_64").url, "https://h/k.tar.gz");
}

TEST(UpdaterMinisign, OnlyTheKeysUntouchedSignaturesVerify) {
    TempRoot root;
    const fs::path file = root.path / "kelo.tar.gz";
    const std::string bytes = "the archive's bytes";
    testing::write_file(file, bytes);
    testing::TestKey key, other;
    auto pk = PublicKey::parse(key.public_setting());
    // The streamed error is evaluated only when the assertion fails, so it is not read from a key
    // that parsed.
    ASSERT_TRUE(pk) << pk.error();
    EXPECT_EQ(key.public_setting().size(), 152u);  // the size the build setting has

    // Parse and verify errors come back through one result, so the table below can hold both
    // kinds.
    auto check = [&](const std::string& sig_setting) -> Result<void> {
        auto sig = Signature::parse(sig_setting);
        if (!sig) return fail(sig.error());
        return verify_file(file, *sig, *pk);
    };
    EXPECT_TRUE(check(key.sign(bytes)));
    EXPECT_TRUE(check(key.sign(bytes, false)));  // legacy, over the file itself
    // The first has the right key but other bytes, the second the right bytes but another key, and
    // their texts tell them apart. The last two fail on their form alone; the final one is valid
    // Base64 around text that is no signature.
    const std::pair<std::string, const char*> refused[] = {
        {key.sign("other bytes"), "the signature does not match the downloaded archive"},
        {other.sign(bytes), "the signature was made with another key than the update key"},
        {"@@@", "the signature is not Base64"},
        {testing::base64("untrusted comment: x\nabc\n"), "the signature is not a minisign signature"},
    };
    for (const auto& [setting, text] : refused) {
        auto checked = check(setting);
        ASSERT_FALSE(checked) << text;
        EXPECT_EQ(checked.error().message(), text);
        EXPECT_EQ(checked.error().kind(), ErrorKind::corrupt) << text;
    }

    // The trusted comment changed after signing.
    auto sig = Signature::parse(key.sign(bytes));
    ASSERT_TRUE(sig);
    // The signature over the file stays good, so the error has to come from the check on the
    // trusted comment, which minisign signs separately.
    sig->trusted_comment += " (edited)";
    EXPECT_EQ(verify_file(file, *sig, *pk).error().message(), "the signature's trusted comment was altered");
    // sig still carries the edited comment, so the io kind shows that an unreadable file is
    // reported ahead of it.
    EXPECT_EQ(verify_file(root.path / "missing.tar.gz", *sig, *pk).error().kind(), ErrorKind::io);

    EXPECT_EQ(PublicKey::parse("not a key").error().kind(), ErrorKind::corrupt);
    EXPECT_FALSE(PublicKey::parse(testing::base64("untrusted comment: x\nRWQ=\n")));
}

TEST(UpdaterInstall, AWholeArchiveIsExchangedWithTheInstalledCopy) {
    TempRoot root;
    const fs::path install = root.path / "opt" / "kelo";
    testing::write_file(install / ".kelo-install", "");
    testing::write_file(install / "kelo", "old program");
    testing::write_file(install / "lib" / "old.so", "old");
    // This archive has no lib folder, so lib missing afterwards shows that the trees were
    // exchanged and not merged. The symlink's target counts from share/, so ../kelo stays inside,
    // while the hard link names its target from the archive's root.
    testing::write_file(root.path / "new.tar.gz",
                        testing::tar_gz({{TarEntry::File, ".kelo-install", ""},
                                         {TarEntry::File, "kelo", "#!/bin/sh\necho new\n", 0755},
                                         {TarEntry::Dir, "share", "", 0755},
                                         {TarEntry::File, "share/notes.txt", "notes"},
                                         {TarEntry::Symlink, "share/kelo", "../kelo"},
                                         {TarEntry::Hardlink, "kelo-again", "kelo"}}));
    ASSERT_TRUE(install_archive(root.path / "new.tar.gz", install, "kelo"));
    EXPECT_EQ(listing(install), (std::vector<std::string>{".kelo-install", "kelo", "kelo-again", "share",
                                                          "share/kelo", "share/notes.txt"}));
    // The mode 0755 from the archive must survive unpacking, or the new program could not be
    // started.
    EXPECT_TRUE(fs::status(install / "kelo").permissions() != fs::perms::none &&
                (fs::status(install / "kelo").permissions() & fs::perms::owner_exec) != fs::perms::none);
    // The replaced copy is kept until the new program has started.
    EXPECT_EQ(listing(previous_copy(install)),
              (std::vector<std::string>{".kelo-install", "kelo", "lib", "lib/old.so"}));
    discard_previous_copy(install);
    EXPECT_EQ(listing(root.path / "opt"),
              (std::vector<std::string>{"kelo", "kelo/.kelo-install", "kelo/kelo", "kelo/kelo-again",
                                        "kelo/share", "kelo/share/kelo", "kelo/share/notes.txt"}));
}

TEST(UpdaterInstall, UnsafeOrIncompleteArchivesChangeNothing) {
    // The program must stay last, since drop_program removes it with pop_back.
    const std::vector<TarEntry> base = {{TarEntry::File, ".kelo-install", ""},
                                        {TarEntry::File, "kelo", "new", 0755}};
    struct Case {
        const char* name;
        std::vector<TarEntry> extra;
        std::string error;
        bool drop_program = false;
    };
    // a/../../b goes into a, back to the root and then above it. d/up counts from d, so ../../x
    // ends above the root. The a/v link looks harmless as text, since a/u/../.. is the root
    // itself; but u points to the root, so following it makes u/../.. climb two levels out.
    const std::vector<Case> cases = {
        {"dot-dot", {{TarEntry::File, "../evil", "x"}}, "the update archive holds an unsafe entry: ../evil"},
        {"absolute",
         {{TarEntry::File, "/tmp/evil", "x"}},
         "the update archive holds an unsafe entry: /tmp/evil"},
        {"inner dot-dot",
         {{TarEntry::File, "a/../../b", "x"}},
         "the update archive holds an unsafe entry: a/../../b"},
        {"absolute link",
         {{TarEntry::Symlink, "etc", "/etc"}},
         "the update archive holds a link out of its folder: etc"},
        {"climbing link",
         {{TarEntry::Symlink, "d/up", "../../x"}},
         "the update archive holds a link out of its folder: d/up"},
        {"links through links",
         {{TarEntry::Dir, "a", "", 0755},
          {TarEntry::Symlink, "a/u", ".."},
          {TarEntry::Symlink, "a/v", "u/../.."}},
         "the update archive holds a link out of its folder: a/v"},
        {"hard link out",
         {{TarEntry::Hardlink, "h", "../outside"}},
         "the update archive holds an unsafe link: h"},
        {"fifo",
         {{TarEntry::Fifo, "pipe", ""}},
         "the update archive holds an entry that is no file or folder: pipe"},
        {"no program", {}, "the update archive has no program kelo", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh tree; the one before is deleted at the end of its turn, so the
        // shared folder name does not clash.
        TempRoot root;
        const fs::path install = root.path / "opt" / "kelo";
        testing::write_file(install / ".kelo-install", "");
        testing::write_file(install / "kelo", "old program");
        std::vector<TarEntry> entries = base;
        if (c.drop_program) entries.pop_back();
        entries.insert(entries.end(), c.extra.begin(), c.extra.end());
        testing::write_file(root.path / "bad.tar.gz", testing::tar_gz(entries));
        auto installed = install_archive(root.path / "bad.tar.gz", install, "kelo");
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().message(), c.error);
        EXPECT_EQ(installed.error().kind(), ErrorKind::corrupt);
        EXPECT_EQ(listing(root.path / "opt"),
                  (std::vector<std::string>{"kelo", "kelo/.kelo-install", "kelo/kelo"}));
        // The listing covers opt only; these look for entries that landed further out.
        EXPECT_FALSE(fs::exists(root.path / "evil") || fs::exists(root.path / "outside") ||
                     fs::exists("/tmp/evil"));
    }
    TempRoot root;
    testing::write_file(root.path / "junk.tar.gz", "not an archive");
    testing::write_file(root.path / "opt" / "kelo" / "kelo", "old");
    auto junk = install_archive(root.path / "junk.tar.gz", root.path / "opt" / "kelo", "kelo");
    ASSERT_FALSE(junk);
    EXPECT_TRUE(junk.error().message().starts_with("the update archive ")) << junk.error();
    EXPECT_EQ(junk.error().kind(), ErrorKind::corrupt);
    EXPECT_EQ(listing(root.path / "opt"), (std::vector<std::string>{"kelo", "kelo/kelo"}));
}

}  // namespace
}  // namespace kelo::updater
