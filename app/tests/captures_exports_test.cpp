// Saving a capture: the segments document byte for byte, every failure that
// needs no user answered before the desktop's save dialog (the fake chooser
// records what it showed), a dismissed dialog, an overwritten file, a chosen
// item that is no local file, and the mixed WAV, RF64 once it outgrows a RIFF
// file.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "app/captures/exports.h"
#include "platform/fake/fake_setup_services.h"
#include "support/capture_commands_fixture.h"
#include "vault/wav.h"

namespace kelo {
namespace {

using nlohmann::json;
using testing::CaptureCommandsApp;
using testing::failure;
using testing::segment;

// Binary mode keeps the bytes as written, so documents and WAV headers can be compared exactly. A
// file that can't be opened reads as an empty string rather than failing here.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using Shown = platform::FakeFileChooser::Shown;

// The save dialog as the exports show it, with the desktop's own title.
Shown save_dialog(const std::string& name, const std::string& filter, const std::string& extension) {
    return {platform::FakeFileChooser::Kind::save_file,
            {.suggested_name = name, .filter_name = filter, .extensions = {extension}}};
}

class ExportsTest : public ::testing::Test {
protected:
    // Registers the same chooser the tests hold, so they can script its answer and afterwards read
    // which dialogs a command opened through the app.
    void SetUp() override { a.app->manage(std::shared_ptr<platform::FileChooser>(chooser)); }
    // `answer`: what the save dialog answers (none: closed without a choice).
    std::pair<bool, std::string> save(const std::string& command, const std::string& id,
                                      platform::FileChooser::Choice answer = std::optional<std::string>()) {
        // The answer is scripted before the command runs, because the command meets the dialog
        // while it is being answered. The default is a successful choice holding no item, which is
        // a dismissal and not an error.
        chooser->script(std::move(answer));
        return a.answer(command, {{"id", id}, {"name", "Standup.out"}});
    }
    // A choice has three outcomes: an item, no item (dismissed) or an error. The explicit optional
    // makes this the first of them.
    static platform::FileChooser::Choice chosen(const std::string& item) {
        return std::optional<std::string>(item);
    }
    // Exports land beside the library's folder, not inside it, so the tests remove what they wrote
    // themselves.
    std::filesystem::path target(const std::string& name) const {
        return a.vault->root().parent_path() / name;
    }

    CaptureCommandsApp a;
    std::shared_ptr<platform::FakeFileChooser> chooser = std::make_shared<platform::FakeFileChooser>();
};

// Compares the whole text instead of parsed JSON, so key order, the two-space indent, the escapes
// and the missing newline after the last bracket are all pinned.
TEST_F(ExportsTest, OneSegmentIsATwelveLineDocument) {
    const std::string id = a.add_capture();
    const auto mic = a.add_track(id, CaptureSource::Microphone, 0, 60000);
    auto s = segment(mic, 1500, 2750, "Say \"hi\"\\\n\t\x01\x1f caf\u00e9 \u2014 ok");
    // A fixed id lets the expected document be spelled out; the capture's and the track's ids are
    // spliced in below.
    s.id = "5d3e1a52-1111-4222-8333-444455556666";
    a.add_transcript(id, {s});
    const auto file = target(id + ".json");
    // The command's payload tells the outcomes apart: "true" once a file is written, "false" when
    // the dialog is dismissed.
    EXPECT_EQ(save("export_capture_segments", id, chosen(file.string())),
              std::make_pair(true, std::string("true")));
    const std::string expected =
        "[\n"
        "  {\n"
        "    \"id\": \"5d3e1a52-1111-4222-8333-444455556666\",\n"
        "    \"session_id\": \"" +
        id +
        "\",\n"
        "    \"track_id\": \"" +
        mic.id +
        "\",\n"
        "    \"source\": \"microphone\",\n"
        "    \"label\": \"Microphone\",\n"
        "    \"start_ms\": 1500,\n"
        "    \"end_ms\": 2750,\n"
        "    \"text\": \"Say \\\"hi\\\"\\\\\\n\\t\\u0001\\u001f caf\u00e9 \u2014 ok\"\n"
        "  }\n"
        "]";
    EXPECT_EQ(read_file(file), expected);
    std::filesystem::remove(file);
    // The suggested name reaches the dialog unchanged, even though its ending is not the filter's
    // extension.
    EXPECT_EQ(chooser->shown(), (std::vector<Shown>{save_dialog("Standup.out", "JSON", "json")}));
}

TEST_F(ExportsTest, LabelsFallBackForSegmentsOfRemovedTracks) {
    const std::string id = a.add_capture();
    const auto system = a.add_track(id, CaptureSource::SystemOutput, 0, 60000);
    // Both removed tracks are copies with fresh ids that are never inserted, so their segments
    // point at ids with no track row. Their labels then have to come from the source alone.
    vault::AudioTrack gone_mic = system;
    gone_mic.id = vault::new_uuid();
    gone_mic.source = CaptureSource::Microphone;
    vault::AudioTrack gone_system = system;
    gone_system.id = vault::new_uuid();
    a.add_transcript(
        id, {segment(system, 0, 1, "a"), segment(gone_mic, 2, 3, "b"), segment(gone_system, 4, 5, "c")});
    const auto file = target(id + ".json");
    ASSERT_EQ(save("export_capture_segments", id, chosen("file://" + file.string())),
              std::make_pair(true, std::string("true")));
    const json doc = json::parse(read_file(file));
    std::filesystem::remove(file);
    // Stops the test on a wrong count, since indexing a const JSON array past its end is
    // undefined.
    ASSERT_EQ(doc.size(), 3u);
    EXPECT_EQ(doc[0]["label"], "System audio");
    EXPECT_EQ(doc[1]["label"], "Microphone");
    EXPECT_EQ(doc[2]["label"], "System audio");
    EXPECT_EQ(doc[1]["source"], "microphone");
}

// Each refusal must arrive before the user is asked for a file name. The scripted dismissal would
// give success with "false", so a command that opened the dialog first would miss the expected
// failure as well as leave a record in the chooser.
TEST_F(ExportsTest, FailuresComeBeforeTheDialog) {
    const std::string untranscribed = a.add_capture();
    const std::string deleted_audio = a.add_capture();
    a.add_track(deleted_audio, CaptureSource::Microphone, 0, 1000);  // its file never written
    struct Case {
        std::string command, id, text;
    };
    // Ids holding a path or SQL text are answered like any unknown id. A capture that has no
    // tracks at all gets the same text as one whose track file is gone.
    for (const Case& c :
         {Case{"export_capture_segments", untranscribed, "This recording has no transcript yet."},
          Case{"export_capture_segments", "../../etc/passwd", "That recording no longer exists."},
          Case{"export_capture_audio", deleted_audio, "This recording's audio was deleted."},
          Case{"export_capture_audio", untranscribed, "This recording's audio was deleted."},
          Case{"export_capture_audio", "x' OR '1'='1", "That recording no longer exists."}})
        EXPECT_EQ(save(c.command, c.id), std::make_pair(false, failure(c.text))) << c.command << " " << c.id;
    EXPECT_TRUE(chooser->shown().empty());

    testing::CommandApp off;  // a closed library
    off.app->manage(std::shared_ptr<platform::FileChooser>(chooser));
    // With the library closed both commands give one answer, whatever the id, and again no dialog
    // is shown.
    for (const char* command : {"export_capture_segments", "export_capture_audio"})
        EXPECT_EQ(off.answer(command, {{"id", vault::new_uuid()}, {"name", "x"}}),
                  std::make_pair(false, failure("The Vault is unavailable.")));
    EXPECT_TRUE(chooser->shown().empty());

    // Everything in order but no dialog to show.
    CaptureCommandsApp bare;
    // This app has no chooser registered. The capture has a track and a transcript so that the
    // earlier checks pass and the absent dialog is what fails.
    const std::string id = bare.add_capture();
    const auto mic = bare.add_track(id, CaptureSource::Microphone, 0, 60000);
    bare.add_transcript(id, {segment(mic, 0, 1000, "hello")});
    EXPECT_EQ(bare.answer("export_capture_segments", {{"id", id}, {"name", "x"}}),
              std::make_pair(false, failure("kelo can't show a save dialog here.")));
}

TEST_F(ExportsTest, DismissingOverwritingAndChoicesThatAreNoLocalFile) {
    const std::string id = a.add_capture();
    const auto mic_samples = testing::sine(4800, 1, 440, 0.5f);
    // The samples are written as a real track file, because the audio export in the loop below
    // needs something to mix.
    const auto mic = a.add_track(id, CaptureSource::Microphone, 0, 100, 1, &mic_samples);
    a.add_transcript(id, {segment(mic, 0, 100, "words")});
    const auto file = target(id + ".wav");

    // Both commands go through the same five answers: dismissed, another scheme, a file URL naming
    // a host, a dialog error, and a path that already exists.
    for (const char* command : {"export_capture_segments", "export_capture_audio"}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(save(command, id), std::make_pair(true, std::string("false")));
        EXPECT_FALSE(std::filesystem::exists(file));

        EXPECT_EQ(save(command, id, chosen("sftp://server/home/me/x")),
                  std::make_pair(false, failure("URL is not a valid path")));
        EXPECT_EQ(save(command, id, chosen("file://server/home/me/x")),
                  std::make_pair(false, failure("URL is not a valid path")));
        // An error from the chooser itself reaches the caller with its text unchanged, unlike a
        // dismissal, which counts as success.
        EXPECT_EQ(save(command, id, fail(ErrorKind::unavailable, "the desktop's file dialog is not running")),
                  std::make_pair(false, failure("the desktop's file dialog is not running")));

        // The temporary stream closes at the end of the statement, so the old content is on disk
        // before the export starts. It outgrows both exports: 4800 frames of 16-bit audio take
        // 19,200 bytes plus a header even in stereo.
        std::ofstream(file) << std::string(100000, 'o');  // an older, longer file
        EXPECT_EQ(save(command, id, chosen(file.string())), std::make_pair(true, std::string("true")));
        const std::string written = read_file(file);
        EXPECT_LT(written.size(), 100000u);
        // No old tail may survive. Three such bytes in a row would need a sample of 0x6f6f,
        // 28,527, while a half-scale sine peaks near 16,384.
        EXPECT_EQ(written.find("ooo"), std::string::npos);
        std::filesystem::remove(file);
    }
    // Five dialogs for each of two commands: a failed or dismissed save doesn't stop the next one
    // from asking again.
    EXPECT_EQ(chooser->shown().size(), 10u);
    EXPECT_EQ(chooser->shown().back(), save_dialog("Standup.out", "WAV", "wav"));

    // The export doesn't create a missing parent folder; the system's own error is reported along
    // with the path.
    EXPECT_EQ(save("export_capture_segments", id, chosen((target("no-such-folder") / "x.json").string())),
              std::make_pair(false, failure("write " + (target("no-such-folder") / "x.json").string() +
                                            ": No such file or directory")));
}

// The microphone runs from 50 to 150 ms and the system audio from 0 to 100 ms, so a mix of the
// whole capture lasts 150 ms, longer than either track.
TEST_F(ExportsTest, TheAudioIsTheWholeCaptureMixedAndRf64PastTheRiffLimit) {
    const std::string id = a.add_capture();
    std::vector<float> mic(4800, 0.25f);
    // Interleaved stereo: 9600 values are 4800 frames, the same 100 ms as the 4800 mono values
    // above.
    std::vector<float> system(9600, 0.125f);
    a.add_track(id, CaptureSource::Microphone, 50, 100, 1, &mic);
    a.add_track(id, CaptureSource::SystemOutput, 0, 100, 2, &system);
    const auto file = target(id + ".wav");
    ASSERT_EQ(save("export_capture_audio", id, chosen(file.string())),
              std::make_pair(true, std::string("true")));
    std::string bytes = read_file(file);
    std::vector<std::uint8_t> head(bytes.begin(), bytes.end());
    auto layout = vault::parse_wav_header(head);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->channels, 2);
    EXPECT_EQ(layout->sample_rate, 48000u);
    EXPECT_EQ(layout->bits, 16);
    EXPECT_EQ(layout->data_len, 150u * 48u * 2u * 2u);  // 150 ms, stereo, 16-bit
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");

    // The same capture past a (lowered) RIFF limit.
    captures::MixOptions options;
    // Below the 28,800 bytes of sample data, so the header has to change form without a
    // multi-gigabyte file.
    options.riff_limit = 1000;
    chooser->script(chosen(file.string()));
    // Called directly because the command is given just an id and a name and so can't carry the
    // lowered limit. The chooser is scripted by hand here, as save() is bypassed.
    auto direct = captures::export_capture_audio(*a.capture.slot, chooser.get(), id, "x.wav", options);
    ASSERT_TRUE(direct) << direct.error();
    EXPECT_EQ(*direct, "true");
    bytes = read_file(file);
    EXPECT_EQ(bytes.substr(0, 4), "RF64");
    head.assign(bytes.begin(), bytes.end());
    layout = vault::parse_wav_header(head);
    ASSERT_TRUE(layout);
    // The length must come out the same from either header. In RF64 the 32-bit size fields no
    // longer hold it; a separate 64-bit chunk does.
    EXPECT_EQ(layout->data_len, 150u * 48u * 2u * 2u);
    std::filesystem::remove(file);
}

}  // namespace
}  // namespace kelo
