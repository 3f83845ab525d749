// The library commands.
#include "app/library/commands.h"

#include <chrono>

#include "app/library/vault_slot.h"
#include "app/shell/core_failure.h"
#include "core/dsp/audio_chain.h"
#include "core/json/json.h"
#include "core/json/writer.h"
#include "core/text/chains.h"
#include "core/text/filter.h"
#include "core/text/unicode.h"

namespace kelo::library {
namespace {

// The returned std::unexpected converts to a Result of whatever value type, so the same helper
// serves functions answering a Reply, a version or nothing.
std::unexpected<Error> failed(ErrorKind kind, std::string_view text) {
    return fail(kind, std::string(text));
}
// Turns an error from the core or the vault into the application's Error through from_core, so
// that commands can pass it on.
std::unexpected<Error> failed(const CoreError& e) {
    return fail(from_core(e));
}

// The answer of commands that succeed with nothing to tell: the JSON text null, not an empty
// string, which would not be valid JSON.
Reply null_json() {
    return std::string("null");
}

// Keeps "no value" apart from "empty value": a missing text becomes JSON null, an empty one stays
// "".
nlohmann::ordered_json optional_text(const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json tag_json(const vault::TagCount& t) {
    nlohmann::ordered_json o;
    o["id"] = t.id;
    o["name"] = t.name;
    // Clamped before the cast, because a negative count would wrap around: -1 would come out as
    // 4294967295.
    o["usage_count"] = static_cast<std::uint32_t>(std::max(0, t.usage_count));
    return o;
}

// Takes the vault's result unopened, so list_tags and get_recording_tags share both the failure
// path and the record shape. No rows give "[]", not a failure.
Reply tags_reply(const vault::VaultResult<std::vector<vault::TagCount>>& rows) {
    if (!rows) return failed(rows.error());
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& t : *rows) out.push_back(tag_json(t));
    return json::dump_compact(out);
}

}  // namespace

std::int64_t now_ms() {
    // This is the wall clock, which can be set back, so later calls may give smaller values. Use
    // it to stamp records, not to measure durations.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : ms;
}

// Drops the reason the library cannot be used. Commands that must report that reason call
// require_vault themselves.
std::shared_ptr<vault::Vault> usable_vault(const VaultAccess& access) {
    auto v = access.require_vault();
    return v ? *v : nullptr;
}

// Repeated kinds are kept: "capture" and "meeting" together give Capture twice. If no word is
// known, the result is the same empty list as for no words at all.
std::vector<vault::RecordingKind> kinds_from_words(const std::vector<std::string>& words) {
    std::vector<vault::RecordingKind> out;
    for (const std::string& w : words) {
        if (w == "dictation" || w == "recording")
            out.push_back(vault::RecordingKind::Dictation);
        else if (w == "capture" || w == "meeting")
            out.push_back(vault::RecordingKind::Capture);
    }
    return out;
}

// Writes straight into the caller's text, so a long listing needs no JSON tree. Every key is
// written for every entry, with null where a value does not apply, so readers can rely on a fixed
// shape.
void write_list_item(json::Writer& w, const vault::LibraryEntry& e) {
    const vault::Recording& r = e.recording;
    // Title, trigger, capture profile and starting app are given for captures only; for a
    // dictation they are null even if the entry holds a value.
    const bool capture = r.kind == vault::RecordingKind::Capture;
    const std::optional<std::string> none;
    w.begin_object();
    w.member("id", r.id);
    w.member("kind", vault::recording_kind_word(r.kind));
    w.member("title", capture ? r.title : none);
    w.member("created_at", r.created_at);
    w.member("duration_ms", r.duration_ms);
    w.member("is_starred", r.is_starred);
    w.member("raw_transcript", e.raw_transcript);
    w.member("cleaned_transcript", e.cleaned_transcript);
    // Depends on whether a current version is set, not on its text, so a recording with an empty
    // transcript still counts as transcribed.
    w.member("is_transcribed", r.current_version_id.has_value());
    w.member("model_used", e.model_used);
    w.member("version_profile_id", e.version_profile_id);
    w.key("trigger");
    if (capture && e.trigger)
        w.value(vault::capture_trigger_word(*e.trigger));
    else
        w.null();
    w.member("capture_profile_id", capture ? e.capture_profile_id : none);
    // Named only for a capture that detection started, and only if something is left after
    // trimming: "  Player " gives "Player", while a name of blanks gives null. The trimmed view is
    // copied into a string of its own.
    std::optional<std::string> started_by;
    if (capture && e.trigger == vault::CaptureTrigger::Detected && e.started_by_app) {
        const std::string_view trimmed = text::trim(*e.started_by_app);
        if (!trimmed.empty()) started_by = std::string(trimmed);
    }
    w.member("started_by_app", started_by);
    w.member("audio_present", e.audio_present);
    w.end_object();
}

// Goes through the written text and parses it back, so write_list_item stays the only definition
// of the record. A field added there appears here too.
nlohmann::ordered_json entry_to_list_item(const vault::LibraryEntry& e) {
    std::string text;
    json::Writer w(text);
    write_list_item(w, e);
    return nlohmann::ordered_json::parse(text);
}

Result<nlohmann::ordered_json> load_list_item(vault::Vault& vault, const std::string& id) {
    // Two layers to test: the outer result fails when the read itself failed, the inner value is
    // empty when no recording has this id. Only the second is reported as not_found.
    auto entry = vault.get_recording(id);
    if (!entry) return failed(entry.error());
    if (!*entry) return failed(ErrorKind::not_found, kRecordingGone);
    return entry_to_list_item(**entry);
}

// A library that cannot be used gives an empty list, while a failed query on a usable one is still
// reported as a failure.
Reply list_recordings(const VaultAccess& access, const std::string& query, bool starred,
                      const std::vector<std::string>& kinds, const std::vector<std::string>& tag_ids) {
    auto vault = usable_vault(access);
    if (!vault) return std::string("[]");
    vault::RecordingFilter filter;
    filter.kinds = kinds_from_words(kinds);
    filter.tag_ids = {tag_ids.begin(), tag_ids.end()};
    // fts_match_query decides the route: when it makes no match expression from the query, the
    // plain listing is used. Both routes take the same filter, limit and star flag, so a change to
    // one should be made to the other.
    auto rows = [&] {
        if (auto match = vault::fts_match_query(query))
            return vault->search_recordings(*match, filter, kListLimit, starred);
        return vault->list_recordings(filter, kListLimit, starred);
    }();
    if (!rows) return failed(rows.error());
    std::string out;
    // Only a guess at 512 bytes an entry, to save repeated growth: 100 rows reserve 51200 bytes.
    // Longer transcripts simply make the string grow.
    out.reserve(rows->size() * 512);
    json::Writer w(out);
    w.begin_array();
    for (const auto& e : *rows) write_list_item(w, e);
    w.end_array();
    return out;
}

Reply list_tags(const VaultAccess& access, const std::optional<std::vector<std::string>>& kinds,
                std::optional<bool> starred) {
    auto vault = usable_vault(access);
    if (!vault) return std::string("[]");
    // Arguments left out mean an empty list of kinds and no restriction to starred recordings.
    return tags_reply(vault->tag_counts(
        kinds ? kinds_from_words(*kinds) : std::vector<vault::RecordingKind>{}, starred.value_or(false)));
}

// Without a usable library the default-constructed counts are answered instead of an error; a read
// that fails is still reported.
Reply library_counts(const VaultAccess& access) {
    vault::LibraryCounts counts;
    if (auto vault = usable_vault(access)) {
        auto read = vault->library_counts();
        if (!read) return failed(read.error());
        counts = *read;
    }
    nlohmann::ordered_json o;
    o["dictations"] = counts.dictations;
    o["captures"] = counts.captures;
    o["starred"] = counts.starred;
    return json::dump_compact(o);
}

// Deletions call this first. When the states cannot be read it fails too, so a deletion does not
// go ahead on a guess.
Result<void> refuse_if_capture_recording(vault::Vault& vault, const std::string& id) {
    vault::VaultResult<std::unordered_set<std::string>> running;
    {
        // capture_states wants the lock's guard as proof that the lock is held. The inner block
        // frees it before the caller goes on to use the vault.
        auto guard = vault.lock();
        running = vault::Vault::capture_states(guard);
    }
    if (!running) return failed(running.error());
    if (running->contains(id)) return failed(ErrorKind::busy, kStillRecording);
    return {};
}

// Unlike list_tags, this does not answer an empty list when the library cannot be used: the
// failure from require_vault is returned, as in the other commands on one recording.
Reply get_recording_tags(const VaultAccess& access, const std::string& id) {
    KELO_TRY_ASSIGN(auto vault, access.require_vault());
    return tags_reply(vault->recording_tags(id));
}

Reply add_recording_tag(const VaultAccess& access, const std::string& id, const std::string& name) {
    KELO_TRY_ASSIGN(auto vault, access.require_vault());
    if (auto added = vault->add_tag(id, name); !added) return failed(added.error());
    return null_json();
}

Reply remove_recording_tag(const VaultAccess& access, const std::string& id, const std::string& tag_id) {
    KELO_TRY_ASSIGN(auto vault, access.require_vault());
    if (auto removed = vault->remove_tag(id, tag_id); !removed) return failed(removed.error());
    return null_json();
}

Reply set_recording_starred(const VaultAccess& access, const std::string& id, bool starred) {
    KELO_TRY_ASSIGN(auto vault, access.require_vault());
    if (auto set = vault->set_starred(id, starred); !set) return failed(set.error());
    return null_json();
}

Reply delete_recording(const VaultAccess& access, const std::string& id) {
    KELO_TRY_ASSIGN(auto vault, access.require_vault());
    // Must come before the deletion, since a capture still in progress has to be refused while its
    // recording is untouched.
    KELO_TRY(refuse_if_capture_recording(*vault, id));
    auto deleted = vault->delete_recording(id);
    if (!deleted) return failed(deleted.error());
    // The deletion call succeeded but reports that audio is left over, so the user gets an io
    // failure. A caller must not read that failure as "nothing was deleted".
    if (*deleted == vault::AudioRemoval::Remains) return failed(ErrorKind::io, kAudioRemainsAfterDelete);
    return null_json();
}

Reply delete_recording_audio(const VaultAccess& access, const std::string& id) {
    KELO_TRY_ASSIGN(auto vault, access.require_vault());
    KELO_TRY(refuse_if_capture_recording(*vault, id));
    auto deleted = vault->delete_recording_audio(id);
    if (!deleted) return failed(deleted.error());
    // Same test as in delete_recording, but with its own message, because here only the audio was
    // to go and the recording stays listed.
    if (*deleted == vault::AudioRemoval::Remains) return failed(ErrorKind::io, kAudioRemains);
    return null_json();
}

Reply copy_to_clipboard(recorder::Clipboard* clipboard, const std::string& text) {
    if (!clipboard) return failed(CoreError::clipboard("no clipboard is available"));
    if (auto written = clipboard->write_text(text); !written) return failed(written.error());
    return null_json();
}

// Looks up the current version's id in the recording, then searches the recording's versions for
// it. Having no current version is an ordinary not_found, whereas an id that matches no stored
// version is reported as corrupt.
Result<vault::TranscriptVersion> reclean_source(vault::Vault& vault, const std::string& id) {
    auto entry = vault.get_recording(id);
    if (!entry) return failed(entry.error());
    if (!*entry) return failed(ErrorKind::not_found, kRecordingGone);
    // A reference into `entry`, which therefore has to stay alive until the search below is over.
    const auto& current = (*entry)->recording.current_version_id;
    if (!current) return failed(ErrorKind::not_found, kNoTranscriptToReclean);
    auto versions = vault.list_versions(id);
    if (!versions) return failed(versions.error());
    for (auto& v : *versions)
        if (v.id == *current) return std::move(v);
    return failed(ErrorKind::corrupt, kCurrentVersionMissing);
}

Reply list_recording_versions(const VaultAccess& access, const std::string& id) {
    KELO_TRY_ASSIGN(auto vault, access.require_vault());
    // Read first for two reasons: an unknown id is answered with not_found instead of an empty
    // list, and the current version's id is needed to mark its row.
    auto entry = vault->get_recording(id);
    if (!entry) return failed(entry.error());
    if (!*entry) return failed(ErrorKind::not_found, kRecordingGone);
    const auto current = (*entry)->recording.current_version_id;
    auto versions = vault->list_versions(id);
    if (!versions) return failed(versions.error());
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& v : *versions) {
        nlohmann::ordered_json o;
        o["id"] = v.id;
        o["created_at"] = v.created_at;
        o["kind"] = vault::version_kind_word(v.kind);
        o["model_used"] = v.model_used;
        o["profile_name"] = optional_text(v.profile_name);
        o["raw_transcript"] = v.raw_transcript;
        o["cleaned_transcript"] = v.cleaned_transcript;
        // With no current version set, every row says false.
        o["is_current"] = current && *current == v.id;
        out.push_back(std::move(o));
    }
    return json::dump_compact(out);
}

Reply restore_version(const VaultAccess& access, const std::string& id, const std::string& version_id) {
    KELO_TRY_ASSIGN(auto vault, access.require_vault());
    auto versions = vault->list_versions(id);
    if (!versions) return failed(versions.error());
    bool found = false;
    // The id must belong to this recording's own versions; without this test a version of another
    // recording could be passed on to set_current_version.
    for (const auto& v : *versions) found |= v.id == version_id;
    if (!found) return failed(ErrorKind::not_found, kVersionGone);
    if (auto set = vault->set_current_version(id, version_id); !set) return failed(set.error());
    // Read back after the change, so the reply shows the transcript that has just become current.
    KELO_TRY_ASSIGN(auto item, load_list_item(*vault, id));
    return json::dump_compact(item);
}

// Makes a new version from text already stored: no audio is read and no model runs. Library,
// profile and source are all looked up before the first write, so a missing one leaves the
// recording unchanged.
Reply reclean_recording(const VaultAccess& access, const SettingsState& settings, const std::string& id,
                        const std::string& profile_id, std::int64_t now) {
    KELO_TRY_ASSIGN(auto vault, access.require_vault());
    KELO_TRY_ASSIGN(Profile profile, find_profile(settings, profile_id));
    KELO_TRY_ASSIGN(vault::TranscriptVersion source, reclean_source(*vault, id));
    vault::TranscriptVersion v;
    v.id = vault::new_uuid();
    v.recording_id = source.recording_id;
    v.created_at = now;
    v.kind = vault::VersionKind::ReClean;
    // Taken from the source version, because the raw text is still the work of that model; only
    // the profile fields describe the new cleaning.
    v.model_used = source.model_used;
    v.profile_id = profile.id;
    v.profile_name = profile.name;
    v.profile_snapshot = profile.snapshot_json();
    v.raw_transcript = source.raw_transcript;
    // Starts from the raw text, not the cleaned one, so cleaning twice with different profiles
    // does not pile one cleaning on top of the other. The profile's chain runs first and
    // clean_text works on its result.
    v.cleaned_transcript =
        filter::clean_text(chains::apply_text_chain(source.raw_transcript, profile.text_chain));
    // Stored first, then made current by its id. The version it was made from is not changed and
    // can be chosen again with restore_version.
    if (auto stored = vault->insert_version(v); !stored) return failed(stored.error());
    if (auto set = vault->set_current_version(v.recording_id, v.id); !set) return failed(set.error());
    KELO_TRY_ASSIGN(auto item, load_list_item(*vault, id));
    return json::dump_compact(item);
}

Reply retranscribe_recording(const VaultAccess& access, const SettingsState& settings, const std::string& id,
                             const std::string& profile_id, const LoadModel& load_model,
                             const std::function<void(const std::string& id)>& retention) {
    KELO_TRY_ASSIGN(auto vault, access.require_vault());
    KELO_TRY_ASSIGN(Profile profile, find_profile(settings, profile_id));
    // Read once, before the slow work, so a language changed during the transcription does not
    // affect this run.
    const LanguageChoice language = settings.snapshot().language;

    // Loaded before the audio is read, so a missing model is reported without reading the
    // recording.
    auto engine = load_model(profile.model, language);
    if (!engine) return failed(CoreError::transcription("no speech model could be loaded"));
    vault::TranscriptVersion v;
    v.id = vault::new_uuid();
    v.recording_id = id;
    // Stamped before the audio is read and decoded, so it marks the start of the work, not its
    // end.
    v.created_at = now_ms();
    v.kind = vault::VersionKind::ReTranscribe;
    auto samples = vault->read_dictation_audio(id);
    if (!samples) return failed(samples.error());
    const auto processed = dsp::apply_audio_chain(*samples, profile.audio_chain);
    // The whole processed recording goes to the engine in one call, without the windows and
    // progress reports of the job worker.
    auto text = engine->transcribe(processed);
    if (!text) return failed(text.error());
    v.raw_transcript = *text;
    v.cleaned_transcript = filter::clean_text(chains::apply_text_chain(*text, profile.text_chain));
    // Asked from the engine that really did the work, which need not give the same id as the
    // profile's model.
    v.model_used = engine->model_id();
    v.profile_id = profile.id;
    v.profile_name = profile.name;
    v.profile_snapshot = profile.snapshot_json();
    if (auto stored = vault->insert_version(v); !stored) return failed(stored.error());
    if (auto set = vault->set_current_version(id, v.id); !set) return failed(set.error());
    // Runs only once the new version is stored and current. The list item is loaded afterwards, so
    // whatever retention changed in the recording already shows in the reply.
    if (retention) retention(id);
    KELO_TRY_ASSIGN(auto item, load_list_item(*vault, id));
    return json::dump_compact(item);
}

}  // namespace kelo::library
