// Exporting one recording over a real temporary library with a scripted save
// dialog: the two targets, files the dialog never confirmed, links, targets
// inside the library, captures and chooser answers that are not paths.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <sstream>

#include "app/bulk/exports.h"
#include "app/library/location.h"
#include "platform/fake/fake_setup_services.h"
#include "support/command_fixture.h"
#include "support/library_fixture.h"
#include "vault/tracks.h"
#include "vault/wav.h"

namespace fs = std::filesystem;

namespace kelo {
namespace {

using testing::LibraryApp;

// Answers every dialog with the same scripted choice; records what was asked.
class ScriptedChoosers final : public platform::FileChooser {
public:
    // The "open|" prefix keeps file requests apart from folder requests, which share the same
    // list.
    Choice choose_file(const std::string& title) override {
        titles.push_back("open|" + title);
        return answer;
    }
    Choice choose_folder(const std::string& title) override {
        titles.push_back(title);
        return answer;
    }
    Choice save_file(const platform::SaveFileRequest& request) override {
        saves.push_back(request);
        return answer;
    }
    // A successful answer without a path, which is what a cancelled dialog gives. A test sets a
    // path or a failure in its place.
    Choice answer = std::optional<std::string>();
    std::vector<std::string> titles;
    std::vector<platform::SaveFileRequest> saves;
};

class ScriptedDialogs final : public platform::MessageDialogs {
public:
    // Answers before it returns, so an export that asks a question has its result by the time the
    // call comes back. The request is noted first, and a caller that passes no callback is
    // allowed.
    void show(platform::DialogRequest request, Answer on_answer) override {
        shown.push_back(request);
        if (on_answer) on_answer(choice);
    }
    platform::DialogButton choice = platform::DialogButton::ok;
    std::vector<platform::DialogRequest> shown;
};

// Reads in binary so that audio compares byte for byte. A missing file also gives an empty string,
// so a test that expects an empty file has to check separately that it exists.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A library with scripted dialogs and a folder to export to. `out` is computed from `a`, so `a`
// must stay declared before it.
struct ExportRig {
    LibraryApp a;
    ScriptedChoosers choosers;
    ScriptedDialogs dialogs;
    // Beside the library and not in it, because exports into the library are refused. The process
    // id keeps test processes running side by side out of each other's folder.
    fs::path out = a.dir.root.parent_path() / ("export-" + std::to_string(::getpid()));
    ExportRig() { fs::create_directories(out); }
    ~ExportRig() {
        // The form with an error code does not throw on a file system error, which would end the
        // program inside a destructor.
        std::error_code ec;
        fs::remove_all(out, ec);
    }
    bulk::ExportReply run(const std::string& id) {
        return bulk::export_recording(*a.slot, &choosers, &dialogs, id, "Suggested");
    }
};

TEST(LibraryExport, WritesTheAudioAndTheCleanedTextBesideEachOther) {
    ExportRig r;
    const auto id = r.a.add_dictation(1600, "hello there");
    const auto blank = r.a.add_dictation(1600);
    // Read up front, so that the exported files are compared with the audio as it was before any
    // export.
    const std::string stored = read(r.a.dir.root / "recordings" / (id + ".wav"));
    struct Row {
        std::string chosen;
        std::string stem;
    };
    // The chosen name gives just the stem: "talk.mp3" becomes talk.wav and talk.txt, and a name
    // without an extension gains both. A file URL is decoded first, so "%20" ends up as a space in
    // the name.
    const Row rows[] = {{(r.out / "talk.mp3").string(), "talk"},
                        {(r.out / "plain").string(), "plain"},
                        {"file://" + (r.out / "with%20space.wav").string(), "with space"}};
    for (const Row& row : rows) {
        r.choosers.answer = row.chosen;
        auto got = r.run(id);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, "true");
        EXPECT_EQ(read(r.out / (row.stem + ".wav")), stored) << row.chosen;
        EXPECT_EQ(read(r.out / (row.stem + ".txt")), "hello there") << row.chosen;
    }
    ASSERT_FALSE(r.choosers.saves.empty());
    EXPECT_EQ(r.choosers.saves.front(),
              (platform::SaveFileRequest{
                  .suggested_name = "Suggested", .filter_name = "WAV audio", .extensions = {"wav"}}));
    // One recording is exported through the save dialog alone; no folder or open dialog is shown.
    // The three stems were all new, so there was nothing to ask about replacing either.
    EXPECT_TRUE(r.choosers.titles.empty());
    EXPECT_TRUE(r.dialogs.shown.empty());
    r.choosers.answer = (r.out / "blank.wav").string();
    ASSERT_TRUE(r.run(blank));
    // A recording without a transcript still gets its text file, with nothing in it. The check
    // that it exists is needed because `read` gives "" for a missing file too.
    EXPECT_TRUE(fs::exists(r.out / "blank.txt"));
    EXPECT_EQ(read(r.out / "blank.txt"), "");

    r.choosers.answer = std::optional<std::string>();
    // Cancelling is not a failure: the reply is false and no error is set.
    EXPECT_EQ(*r.run(id), "false");
    // Neither a URL that is not a file URL nor a relative path names a place to write, and both
    // give the same message.
    r.choosers.answer = "smb://server/share/x.wav";
    EXPECT_EQ(r.run(id).error().message(), "URL is not a valid path");
    r.choosers.answer = "relative/x.wav";
    EXPECT_EQ(r.run(id).error().message(), "URL is not a valid path");
    // The chooser still holds the unusable relative path, yet the missing recording is what gets
    // reported, so the recording is looked up before the path is judged.
    EXPECT_EQ(r.run("nope").error(), Error(ErrorKind::not_found, "That recording no longer exists."));
    // A dialog that could not be shown fails the command with its reason.
    fs::remove(r.out / "talk.wav");
    r.choosers.answer = fail(ErrorKind::unavailable, "the file dialog cannot be shown");
    EXPECT_EQ(r.run(id).error().message(), "the file dialog cannot be shown");
    // With no chooser at all the command fails with a message of its own. talk.wav was removed
    // before these two calls, so its absence afterwards shows that neither of them wrote it.
    EXPECT_EQ(bulk::export_recording(*r.a.slot, nullptr, &r.dialogs, id, "x").error().message(),
              "kelo can't show a save dialog here.");
    EXPECT_FALSE(fs::exists(r.out / "talk.wav"));
}

TEST(LibraryExport, FilesTheDialogNeverConfirmedAreAskedForAndLinksAreReplaced) {
    ExportRig r;
    const auto id = r.a.add_dictation(1600, "new text");
    std::ofstream(r.out / "keep.txt") << "precious";
    std::ofstream(r.out / "elsewhere") << "link target";
    fs::create_symlink(r.out / "elsewhere", r.out / "keep.wav");
    // The dialog saw keep.mp3, but the export writes keep.wav and keep.txt. Both names are taken,
    // the first by a link, and the user has agreed to neither.
    r.choosers.answer = (r.out / "keep.mp3").string();
    r.dialogs.choice = platform::DialogButton::cancel;
    EXPECT_EQ(*r.run(id), "false");
    // One question covers both files, and a cancel there leaves them as they were.
    ASSERT_EQ(r.dialogs.shown.size(), 1u);
    EXPECT_EQ(r.dialogs.shown[0].title, "Replace existing files?");
    EXPECT_EQ(r.dialogs.shown[0].ok_label, "Replace");
    EXPECT_EQ(r.dialogs.shown[0].cancel_label, "Cancel");
    EXPECT_EQ(read(r.out / "keep.txt"), "precious");

    r.dialogs.choice = platform::DialogButton::ok;
    ASSERT_TRUE(r.run(id));
    EXPECT_EQ(read(r.out / "keep.txt"), "new text");
    // The link itself has to give way to a regular file. Opening keep.wav for writing would follow
    // the link and overwrite "elsewhere".
    EXPECT_FALSE(fs::is_symlink(r.out / "keep.wav"));
    EXPECT_EQ(read(r.out / "elsewhere"), "link target") << "the link's target is not written through";

    // The chosen file itself was confirmed by the save dialog.
    r.dialogs.shown.clear();
    std::error_code ec;
    // With the text file gone, the one name still taken is keep.wav, the very path chosen. The
    // save dialog has dealt with that one, so a second question must not appear.
    fs::remove(r.out / "keep.txt", ec);
    r.choosers.answer = (r.out / "keep.wav").string();
    ASSERT_TRUE(r.run(id));
    EXPECT_TRUE(r.dialogs.shown.empty());
}

TEST(LibraryExport, RefusesTheLibraryAndWritesNothingForACapture) {
    ExportRig r;
    const auto id = r.a.add_dictation(1600, "words");
    // Any target below the library root is refused, even under a name that is still free, so an
    // export cannot add files among the stored ones.
    r.choosers.answer = (r.a.dir.root / "recordings" / "copy.wav").string();
    EXPECT_EQ(r.run(id).error().message(), "That folder is inside the library. Pick a folder outside it.");
    EXPECT_FALSE(fs::exists(r.a.dir.root / "recordings" / "copy.wav"));
    // The stored file cannot be chosen as its own target either.
    r.choosers.answer = (r.a.dir.root / "recordings" / (id + ".wav")).string();
    EXPECT_EQ(r.run(id).error().message(), "That folder is inside the library. Pick a folder outside it.");

    const auto capture = r.a.add_capture();
    r.choosers.answer = (r.out / "meeting.wav").string();
    auto failed = r.run(capture);
    ASSERT_FALSE(failed);
    // A capture is stored as a folder, so copying it as one file fails. The message names the
    // target, and the text file is not written on its own either.
    EXPECT_EQ(failed.error().message(), "write " + (r.out / "meeting.wav").string() + ": Is a directory");
    EXPECT_TRUE(fs::is_empty(r.out)) << "no file and no leftover";
}

}  // namespace
}  // namespace kelo

namespace kelo {
namespace {

TEST(LibraryBulkExport, BaseNamesKeepToTheFileSystemsRules) {
    const std::string long_name(200, 'a');
    const std::string four_byte = [] {
        std::string s;
        // 120 characters of 4 bytes are 480 bytes: within a limit of 120 characters, but too long
        // for a file name limited to 255 bytes.
        for (int i = 0; i < 120; ++i) s += "\U0001F600";
        return s;
    }();
    struct Row {
        std::string display;
        std::string base;
    };
    // A slash turns into a dash and a colon into a dot. Leading dots go, so the file is not
    // hidden, and a name with nothing left becomes "Recording". The cut to 120 characters comes
    // after the leading part is removed, so ". " does not use any of it up. In the last row
    // character 120 is a space; it is trimmed after the cut, leaving 119.
    const Row rows[] = {
        {"Team sync", "Team sync"},
        {"a/b:c", "a-b.c"},
        {" . .\x01\t..\x7f \u0085", "Recording"},
        {"...hidden", "hidden"},
        {"  two   words\u00a0 ", "two words"},
        {". " + long_name, std::string(120, 'a')},
        {std::string(119, 'b') + " tail", std::string(119, 'b')},
    };
    for (const Row& row : rows) EXPECT_EQ(bulk::export_base_name(row.display), row.base) << row.display;
    const std::string emoji = bulk::export_base_name(four_byte);
    // " 99.wav" takes 7 bytes, so the base may have at most 248, which is 62 of these characters.
    // The room is kept for the number added to a repeated name.
    EXPECT_LE((emoji + " 99.wav").size(), 255u);
    EXPECT_EQ(emoji.size() % 4, 0u) << "cut at a character boundary";
    EXPECT_FALSE(emoji.empty());
}

TEST(LibraryBulkExport, NamesAreUniqueInAnyCaseAndFailedItemsLeaveNothing) {
    ExportRig r;
    const auto one = r.a.add_dictation(1600, "one");
    const auto two = r.a.add_dictation(1600, "two");
    const auto lost = r.a.add_dictation(1600, "three");
    const auto live = r.a.add_capture("recording");
    // Differs from "Team sync.wav" in case alone. On a file system that ignores case the two are
    // one file, so the plain name counts as taken and the exports start at "Team sync 2".
    std::ofstream(r.out / "TEAM SYNC.WAV") << "already here";
    // The stored file of `lost` is a folder now: its copy fails.
    fs::remove(r.a.dir.root / "recordings" / (lost + ".wav"));
    fs::create_directories(r.a.dir.root / "recordings" / (lost + ".wav") / "inner");
    r.choosers.answer = r.out.string();
    auto got = bulk::export_bulk_audio(
        *r.a.slot, &r.choosers, {{one, "Team sync"}, {two, "Team sync"}, {lost, "Lost"}, {live, "Live"}});
    ASSERT_TRUE(got) << got.error().message();
    const auto report = nlohmann::json::parse(*got);
    // The four items add up: two copied, the running capture skipped, and the one with unreadable
    // audio failed. One bad item does not stop the others, and the outcomes keep the order of the
    // request, so index 2 is `lost` and 3 is `live`.
    EXPECT_EQ(report["done"], 2);
    EXPECT_EQ(report["skipped"], 1);
    EXPECT_EQ(report["failed"], 1);
    EXPECT_EQ(report["outcomes"][2]["outcome"]["error"], "Could not copy its audio: Is a directory");
    EXPECT_EQ(report["outcomes"][3]["outcome"]["reason"], "still_recording");
    // The second "Team sync" must also avoid the name just given to the first, hence 3.
    EXPECT_EQ(read(r.out / "Team sync 2.wav"), read(r.a.dir.root / "recordings" / (one + ".wav")));
    EXPECT_EQ(read(r.out / "Team sync 3.wav"), read(r.a.dir.root / "recordings" / (two + ".wav")));
    EXPECT_EQ(read(r.out / "TEAM SYNC.WAV"), "already here");
    EXPECT_FALSE(fs::exists(r.out / "Lost.wav"));
    EXPECT_EQ(r.choosers.titles, std::vector<std::string>{"Choose a folder for the exported audio"});

    r.choosers.answer = std::optional<std::string>();
    // The folder is asked for even when there are no items, and a cancel replies null, where the
    // export of one recording replies false.
    EXPECT_EQ(*bulk::export_bulk_audio(*r.a.slot, &r.choosers, {}), "null");
    r.choosers.answer = "https://example.com/";
    EXPECT_EQ(bulk::export_bulk_audio(*r.a.slot, &r.choosers, {}).error().message(),
              "URL is not a valid path");
    // A folder that cannot be read fails the whole command before any item, with the system's
    // reason and a matching error kind.
    r.choosers.answer = (r.out / "missing").string();
    const auto unread = bulk::export_bulk_audio(*r.a.slot, &r.choosers, {});
    EXPECT_EQ(unread.error().message(),
              "Could not read " + (r.out / "missing").string() + ": No such file or directory");
    EXPECT_EQ(unread.error().kind(), ErrorKind::not_found);
    r.choosers.answer = (r.a.dir.root / "captures").string();
    EXPECT_EQ(
        bulk::export_bulk_audio(*r.a.slot, &r.choosers, {{one, "x"}}).error(),
        Error(ErrorKind::invalid_argument, "That folder is inside the library. Pick a folder outside it."));
}

TEST(LibraryExport, TheRoutedCommandsAskTheRegisteredChooser) {
    testing::CommandApp app;
    app.vault->open();
    const nlohmann::json no_items = {{"items", nlohmann::json::array()}};
    // No chooser is registered yet, so the command has to fail with a message instead of showing a
    // picker.
    EXPECT_EQ(app.answer("export_bulk_audio", no_items),
              std::make_pair(false, testing::failure("kelo can't show a folder picker here.")));

    auto chooser = std::make_shared<platform::FakeFileChooser>();
    // Registered under the interface type, while `chooser` keeps the fake's own type for scripting
    // answers and reading what was shown.
    app.app->manage(std::static_pointer_cast<platform::FileChooser>(chooser));
    chooser->script(fail(ErrorKind::unavailable, "the file dialog cannot be shown"));
    EXPECT_EQ(app.answer("export_bulk_audio", no_items),
              std::make_pair(false, testing::failure("the file dialog cannot be shown")));
    // The scripted failure was used up by the call before. Without a script the fake answers like
    // a cancelled picker, so the reply is null.
    EXPECT_EQ(app.answer("export_bulk_audio", no_items), std::make_pair(true, std::string("null")));
    using Kind = platform::FakeFileChooser::Kind;
    const platform::FakeFileChooser::Shown picker{Kind::pick_folder,
                                                  {.title = "Choose a folder for the exported audio"}};
    // Two pickers for three calls: the first call had no chooser to ask.
    EXPECT_EQ(chooser->shown(), (std::vector{picker, picker}));
}

}  // namespace
}  // namespace kelo

namespace kelo {
namespace {

// The strength of one frequency in a mono 48 kHz signal (Goertzel).
double strength(const std::vector<float>& x, double hz) {
    // The angle the tone advances per sample. s1 and s2 hold the last two states of the filter,
    // which builds up when the signal contains that tone.
    const double w = 2 * std::numbers::pi * hz / 48000;
    double s1 = 0, s2 = 0;
    for (float v : x) {
        const double s = v + 2 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    // Dividing by the length makes the result independent of duration: a steady sine of amplitude
    // 0.4 gives about 0.2 at its own frequency. The vector must not be empty.
    return std::sqrt(s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2) / double(x.size());
}

// Samples are interleaved, with the same value in every channel of a frame, so the result has
// frames times channels entries: 48000 frames in stereo give 96000.
std::vector<float> sine(std::size_t frames, int channels, double hz) {
    std::vector<float> out;
    for (std::size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            out.push_back(0.4f * float(std::sin(2 * std::numbers::pi * hz * double(i) / 48000)));
    return out;
}

TEST(LibraryBulkExport, ACaptureIsMixedDownFromItsFlacAndOpusTracks) {
    ExportRig r;
    const auto capture = r.a.add_capture();
    const auto mic = r.a.add_track(capture, "microphone", "ogg_opus");
    const auto sys = r.a.add_track(capture, "system_output", "flac");
    // Makes the stored rows agree with the files written below: one second each, the microphone
    // mono and the system output stereo.
    testing::raw_exec(r.a.dir.root / "vault.sqlite3",
                      "UPDATE audio_tracks SET duration_ms = 1000, channels = 1 WHERE id = '" + mic +
                          "'; UPDATE audio_tracks SET duration_ms = 1000, channels = 2 WHERE id = '" + sys +
                          "'");
    const fs::path folder = r.a.dir.root / "captures" / capture;
    {
        // The block closes the track before the export reads it. The writer works on `*f`, so `f`
        // is declared first and destroyed last.
        auto f = vault::open_track_file(folder / (mic + ".opus"));
        ASSERT_TRUE(f);
        vault::OpusTrackWriter w(*f, folder / (mic + ".opus"), vault::TrackEncoding::lossy(64000), false);
        ASSERT_TRUE(w.set_format(48000, 1));
        ASSERT_TRUE(w.write(sine(48000, 1, 440)));
        ASSERT_TRUE(w.finish());
    }
    {
        auto f = vault::open_track_file(folder / (sys + ".flac"));
        ASSERT_TRUE(f);
        vault::FlacTrackWriter w(*f, folder / (sys + ".flac"), vault::TrackEncoding::lossless(24));
        ASSERT_TRUE(w.set_format(48000, 2));
        ASSERT_TRUE(w.write(sine(48000, 2, 1000)));
        ASSERT_TRUE(w.finish());
    }
    r.choosers.answer = r.out.string();
    auto got = bulk::export_bulk_audio(*r.a.slot, &r.choosers, {{capture, "Standup"}});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(nlohmann::json::parse(*got)["done"], 1) << *got;
    const std::string bytes = read(r.out / "Standup.wav");
    auto samples = vault::decode_wav(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    ASSERT_TRUE(samples) << samples.error().display();
    // One second of mono at 48 kHz is about 48000 samples. The bound leaves some slack at the ends
    // but rules out a much shorter result, and `strength` relies on that rate.
    ASSERT_GT(samples->size(), 40000u);
    const double a = strength(*samples, 440);
    const double b = strength(*samples, 1000);
    // 700 Hz is in neither track. It has to be far weaker than the 440 Hz tone, which shows that
    // the mix holds the two tones and not just noise across the range.
    const double off = strength(*samples, 700);
    // An unscaled tone would measure about 0.2, so 0.05 lets the mix lower each track to a quarter
    // but not lose it.
    EXPECT_GT(a, 0.05);
    EXPECT_GT(b, 0.05);
    EXPECT_LT(off, a / 10);
}

}  // namespace
}  // namespace kelo

namespace kelo {
namespace {

TEST(LibraryLocation, SizesAndFoldersAreShownAsTheUserReadsThem) {
    // Units step by 1000, and digits are cut off, not rounded: 999,999 bytes stay at 999 KB and
    // 1,999,999,999 show as 1.9 GB. One decimal appears from GB upwards, none below.
    const std::pair<std::uint64_t, const char*> sizes[] = {
        {0, "0 B"},
        {999, "999 B"},
        {1000, "1 KB"},
        {999'999, "999 KB"},
        {1'999'999, "1 MB"},
        {1'500'000'000, "1.5 GB"},
        {1'999'999'999, "1.9 GB"},
        {12'340'000'000, "12.3 GB"},
    };
    for (const auto& [bytes, text] : sizes) EXPECT_EQ(library::format_size(bytes), text) << bytes;

    EXPECT_EQ(library::display_path("/home/ann/Music/kelo", "/home/ann"), "~/Music/kelo");
    // A slash at the end of the home folder makes no difference, and the home folder itself is a
    // bare "~".
    EXPECT_EQ(library::display_path("/home/ann", "/home/ann/"), "~");
    // Starting with the same letters is not enough: "/home/anna" is a different folder from
    // "/home/ann", so the match has to end at a slash or at the end of the path.
    EXPECT_EQ(library::display_path("/home/anna/kelo", "/home/ann"), "/home/anna/kelo");
    EXPECT_EQ(library::display_path("/srv/kelo", "/home/ann"), "/srv/kelo");
    // An empty home shortens nothing; taken as a prefix it would match every path.
    EXPECT_EQ(library::display_path("/srv/kelo", ""), "/srv/kelo");
    // The byte 0xff cannot occur in UTF-8. It is shown as the replacement character, so the text
    // can still go into a JSON reply.
    EXPECT_EQ(library::display_path("/srv/b\xffz", "/home/ann"), "/srv/b\uFFFDz");
}

}  // namespace
}  // namespace kelo
