// Which application a stream belongs to, the application list, the probe,
// and the module's error texts, over the scripted sound server.
#include "system-audio/clients.h"

#include <gtest/gtest.h>

#include "platform/fake/fake_sound_server.h"
#include "system-audio/probe.h"
#include "system-audio/source.h"

namespace kelo::system_audio {
namespace {

using platform::AudioClientProps;
using platform::CaptureStream;
using platform::DesktopApp;
using platform::FakeAppCatalog;
using platform::FakeSoundServer;
using platform::PlaybackStream;
using platform::SoundOp;

// Checks how streams are matched to applications and what the application list, the activity
// sample and the capability report say about them. Tables drive the matching rules; other tests
// script a fake sound server with streams or failures and compare the answers, error texts
// included. The fixture joins a catalog, a hand-moved clock and a cache into one probe, so a test
// can age the cached list without waiting. Later checks in a test build on the server state left
// by earlier ones.
TEST(BundleIdMatchesTest, RulesInOrder) {
    struct Row {
        const char* app;
        const char* bundle;
        bool match;
    };
    // Near misses stand beside hits: an id matches itself or an extension that starts with a dot,
    // so `.Agent` passes and `apple` does not. The vendor rows match through a shared prefix,
    // which must also be followed by a dot. An empty id matches nothing, not even another empty
    // one.
    const Row rows[] = {
        {"", "", false},
        {"", "com.example.app", false},
        {"com.example.app", "com.example.app", true},
        {"com.example.app", "com.example.app.Agent", true},
        {"com.example.app", "com.example.apple", false},
        {"com.example.app", "com.example", false},
        {"us.zoom.xos", "us.zoom.CptHost", true},
        {"us.zoom.xos", "us.zoomer", false},
        {"com.microsoft.teams2", "com.microsoft.teams.helper", true},
        {"com.microsoft.teams2", "com.microsoft.team", false},
        {"zoom", "zoom.helper", true},  // shorter than 8 bytes: itself and dotted extensions
        {"zoom", "zoomy", false},
        {"us.zoom", "us.zoom.xos", true},  // a dotted extension
        {"us.zoo.", "us.zoo.x", false},    // 7 bytes: the zoom rule needs 8
        {"Firefox", "firefox", false},     // case-sensitive
    };
    for (const Row& r : rows)
        EXPECT_EQ(clients::bundle_id_matches(r.app, r.bundle), r.match) << r.app << " / " << r.bundle;
}

TEST(ProcessBundleIdTest, WhatAStreamSaysElseTheDesktopEntryElseItsProgram) {
    // One entry gives its executable as a full path, the other as a bare name; `firefox-esr` has
    // to match the last part of the path.
    const std::vector<DesktopApp> apps{
        {"org.mozilla.firefox", "Firefox", "/usr/lib/firefox-esr/firefox-esr"},
        {"org.gnome.Rhythmbox3", "Rhythmbox", "rhythmbox"},
    };
    struct Row {
        AudioClientProps client;
        std::optional<std::string> id;
    };
    auto props = [](std::string id, std::string name, std::string binary, std::string flatpak = "") {
        AudioClientProps p;
        p.app_id = std::move(id);
        p.app_name = std::move(name);
        p.process_binary = std::move(binary);
        p.flatpak_id = std::move(flatpak);
        return p;
    };
    // Rows follow the precedence. The first client carries an id as well as the name and program
    // of a catalog entry, and its own id wins. The fourth runs python3 yet resolves by name, once
    // the space and the U+200E mark are stripped. A name with neither a match nor a program yields
    // no id.
    const std::vector<Row> rows{
        {props("com.example.Player", "Rhythmbox", "rhythmbox"), "com.example.Player"},
        {props("", "x", "y", "org.flatpak.App"), "org.flatpak.App"},
        {props("", "Something", "firefox-esr"), "org.mozilla.firefox"},      // by executable
        {props("", " Rhythmbox\u200e", "python3"), "org.gnome.Rhythmbox3"},  // by name, trimmed
        {props("", "Unknown Tool", "paplay"), "paplay"},                     // its program
        {props("", "Nameless", ""), std::nullopt},
        {props("", "", ""), std::nullopt},
    };
    for (const Row& r : rows)
        EXPECT_EQ(clients::process_bundle_id(r.client, apps), r.id) << r.client.app_name;
}

PlaybackStream playing(std::uint32_t index, std::string app_id, std::string name = "",
                       std::string binary = "") {
    PlaybackStream p;
    p.index = index;
    p.client.app_id = std::move(app_id);
    p.client.app_name = std::move(name);
    p.client.process_binary = std::move(binary);
    return p;
}

TEST(ProcessObjectsTest, StreamsOfAnApplicationAscendingAndAFailedListIsAnAudioError) {
    FakeSoundServer server;
    server.put_playback(playing(31, "org.example.Meet.Renderer"));
    server.put_playback(playing(7, "org.example.Meet"));
    server.put_playback(playing(12, "org.example.Meeting"));
    server.put_playback(playing(3, "", "", ""));  // says nothing: skipped
    // Streams go in as 31 before 7 and come back as 7, 31. Stream 12 is left out because `Meeting`
    // extends the id without a dot. The application list is empty, so the ids come from the
    // streams themselves.
    auto ids = clients::process_objects_for(server, {}, "org.example.Meet");
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, (std::vector<std::uint32_t>{7, 31}));

    // The unfiltered list still has all four, so the two missing above were dropped by matching
    // and not by the server.
    auto all = server::get_object_list(server, server::ObjectKind::playback_streams);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 4u);

    server.fail_next(SoundOp::playback_streams,
                     Error(ErrorKind::timeout, "pa_context_get_sink_input_info_list", "Timeout"));
    // The text names the failing call and its cause. The `audio capture failed` lead is added by
    // display, as the next check shows.
    EXPECT_EQ(clients::process_objects_for(server, {}, "org.example.Meet").error(),
              CoreError::audio("could not list audio processes: sound server call "
                               "`pa_context_get_sink_input_info_list` failed: Timeout"));
    EXPECT_EQ(CoreError::audio("x").display(), "audio capture failed: x");
}

TEST(StreamFormatTest, OnlyFloatSamplesAtSomeRateInSomeChannelsPass) {
    using platform::SampleFormat;
    EXPECT_EQ(check_stream_format({48000, 2, SampleFormat::F32}), (StreamFormat{48000, 2}));
    // display puts a general sentence before the reason; detail, used in the next checks, is the
    // reason alone.
    EXPECT_EQ(
        check_stream_format({0, 2, SampleFormat::F32}).error().display(),
        "the sound server reported an unusable stream format: stream reported a non-positive sample rate (0)");
    EXPECT_EQ(check_stream_format({48000, 0, SampleFormat::F32}).error().detail(),
              "stream reported zero channels");
    EXPECT_EQ(check_stream_format({48000, 2, SampleFormat::I16}).error().detail(),
              "stream format is not 32-bit float (I16)");
    EXPECT_EQ(SystemAudioError::unsupported_os("Connection refused").display(),
              "system-audio capture needs a running PulseAudio or PipeWire sound server with an output "
              "(Connection refused)");
}

// Members are initialised in declaration order: the cache takes the catalog and the clock, and the
// probe takes the server and the cache. Moving a user above what it uses would hand it a pointer
// that is not set yet.
class AppListTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeSoundServer> server = std::make_shared<FakeSoundServer>();
    std::shared_ptr<FakeAppCatalog> catalog = std::make_shared<FakeAppCatalog>(std::vector<DesktopApp>{
        {"org.example.beta", "beta", "beta"},
        {"org.example.Alpha", "Alpha", "alpha"},
        {"org.example.beta", "beta (second copy)", "beta"},  // the first entry of an id wins
        {"", "No Id", "x"},
        {"com.microsoft.teams.one", "Teams One", ""},
        {"com.microsoft.teams.two", "Teams Two", ""},
        {"com.fernwick.kelo", "kelo", "kelo"},  // this program's own entry: never offered
    });
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<clients::InstalledAppCache> cache =
        std::make_shared<clients::InstalledAppCache>(catalog, clock);
    SoundServerAppAudioProbe probe{server, cache};
};

TEST_F(AppListTest, InstalledAppsSortedThenOtherClientsThatUseAudio) {
    server->set_default_output(platform::DefaultOutput{"sink", "sink.monitor"});
    server->put_playback(playing(1, "org.example.Alpha.Helper"));  // an auxiliary stream of Alpha
    auto muted = playing(2, "org.example.beta");
    muted.muted = true;
    server->put_playback(muted);
    auto corked = playing(3, "org.example.beta");
    corked.corked = true;
    server->put_playback(corked);
    server->put_playback(playing(4, "", " Speaker Test ", "speaker-test"));
    server->put_playback(playing(5, "com.microsoft.teams.helper"));  // both Teams entries claim it
    server->put_playback(playing(6, "", "kelo", "kelo"));            // the library's player
    server->put_playback(playing(7, "kelo"));
    CaptureStream monitor_reader;
    monitor_reader.index = 9;
    monitor_reader.from_monitor = true;
    monitor_reader.client.app_id = "org.example.beta";
    server->put_capture(monitor_reader);

    // Sorting goes by name and ignores case: by bytes, `Teams One` would come before `beta`. The
    // helper stream marks just the first of its two claimants. The client without a catalog entry
    // follows, under its trimmed name and with its program as id, and both streams of this program
    // are absent.
    const std::vector<clients::AppEntry> expected{
        {"org.example.Alpha", "Alpha", true},
        {"org.example.beta", "beta", false},  // muted, corked, or recording a monitor: not using audio
        {"com.microsoft.teams.one", "Teams One", true},
        {"com.microsoft.teams.two", "Teams Two", false},
        {"speaker-test", "Speaker Test", true},
    };
    EXPECT_EQ(*probe.list_applications(), expected);

    // A later entry shows only once the list is a minute old.
    catalog->set({{"org.example.Gamma", "Gamma", ""}});
    // At 59 s the old list still stands, and at 60 s it is read again. Three listings by then have
    // read the catalog twice, so the middle one came from the cache.
    clock->advance(std::chrono::seconds(59));
    EXPECT_EQ(probe.list_applications()->size(), expected.size());
    clock->advance(std::chrono::seconds(1));
    EXPECT_EQ(probe.list_applications()->front().id, "org.example.Gamma");
    EXPECT_EQ(catalog->reads(), 2u);

    // Without a server nothing is marked, and nothing is added.
    server->fail_next(SoundOp::playback_streams,
                      Error(ErrorKind::unavailable, "pa_context_connect", "Connection refused"), -1);
    // A failing server does not fail the listing; the catalog entries come back unmarked.
    EXPECT_EQ(*probe.list_applications(),
              (std::vector<clients::AppEntry>{{"org.example.Gamma", "Gamma", false}}));
}

TEST_F(AppListTest, SampleReportsRequestedIdsFirstThenOthersAndFailsWithoutAList) {
    auto zoom = playing(1, "us.zoom.CptHost");
    server->put_playback(zoom);
    CaptureStream mic;
    mic.index = 2;
    mic.client.app_id = "org.example.Alpha";  // records only
    server->put_capture(mic);
    server->put_playback(playing(3, "", "", "aplay"));
    // The first id repeats on purpose: the answer keeps one slot per requested position, so three
    // slots precede the two clients that were not asked for.
    const std::vector<std::string> ids{"us.zoom.xos", "org.example.Quiet", "us.zoom.xos"};
    auto sampled = probe.sample(ids);
    ASSERT_TRUE(sampled) << sampled.error().display();
    std::vector<AppActivity> got = *sampled;
    ASSERT_EQ(got.size(), 5u);
    // The two flags are recording and playing, in that order: this playback stream sets the
    // second, and the capture stream of Alpha sets the first.
    EXPECT_EQ(got[0], (AppActivity{"us.zoom.xos", false, true}));
    EXPECT_EQ(got[1], (AppActivity{"org.example.Quiet", false, false}));
    EXPECT_EQ(got[2], (AppActivity{"us.zoom.xos", false, false}));  // only the first of a repeated id
    // The order of the unrequested clients is not part of the check, so the tail is sorted by id;
    // the three requested slots must keep their order.
    std::sort(got.begin() + 3, got.end(), [](auto& a, auto& b) { return a.id < b.id; });
    EXPECT_EQ(got[3], (AppActivity{"aplay", false, true}));
    EXPECT_EQ(got[4], (AppActivity{"org.example.Alpha", true, false}));
    EXPECT_EQ(catalog->reads(), 1u);

    // One failed listing fails the whole sample, although no failure is set for the playback list.
    server->fail_next(SoundOp::capture_streams,
                      Error(ErrorKind::timeout, "pa_context_get_source_output_info_list", "Timeout"));
    EXPECT_EQ(probe.sample(ids).error().text(),
              "could not list audio processes: sound server call `pa_context_get_source_output_info_list` "
              "failed: Timeout");
}

TEST_F(AppListTest, WhatCanBeRecordedFollowsTheServersDefaultOutput) {
    // The fixture sets no default output, so the first half sees a server without one. Both
    // reasons end in the same server text behind different leads.
    EXPECT_EQ(
        probe.unavailable_reason(),
        "detecting application audio needs a running PulseAudio or PipeWire sound server with an output — "
        "no default sink");
    auto caps = system_audio_capabilities(*server);
    EXPECT_FALSE(caps.system_output || caps.app_scope || caps.exclude_self);
    EXPECT_EQ(
        caps.unavailable_reason,
        "recording system audio needs a running PulseAudio or PipeWire sound server with an output — no "
        "default sink");
    // The same probe must now answer differently, so an earlier refusal may not be remembered.
    server->set_default_output(platform::DefaultOutput{"sink", "sink.monitor"});
    EXPECT_EQ(probe.unavailable_reason(), std::nullopt);
    caps = system_audio_capabilities(*server);
    EXPECT_EQ(caps, (capture_model::SourceCapabilities{std::nullopt, std::nullopt, true, false, true}));
}

}  // namespace
}  // namespace kelo::system_audio
