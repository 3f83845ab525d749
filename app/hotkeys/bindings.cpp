// Resolving the settings' accelerator texts into the chords to register.
#include "app/hotkeys/bindings.h"

#include "core/hotkeys/chord.h"
#include "core/util/log.h"
#include "core/util/try.h"

namespace kelo::shortcuts {
namespace {
constexpr std::string_view kTarget = "kelo_app_lib::hotkeys";
}  // namespace

// Nothing is merged: a chord that two settings share appears twice. labelled_chords repeats this
// order by hand, so a new kind of chord must be added to both.
std::vector<Chord> ChordSet::chords() const {
    std::vector<Chord> out;
    out.push_back(toggle);
    if (toggle_stash) out.push_back(*toggle_stash);
    out.push_back(push_to_talk);
    if (push_to_talk_stash) out.push_back(*push_to_talk_stash);
    for (const auto& [id, chord] : profile_chords) out.push_back(chord);
    return out;
}

// The parser's error kind is passed on. The message begins with the quoted text so that
// parse_labelled_accelerator can put its label in front and still form one sentence.
Result<Chord> parse_accelerator(std::string_view text) {
    auto chord = hotkeys::parse_chord(text);
    if (!chord)
        return fail(chord.error().kind(),
                    "“" + std::string(text) + "” is not a valid shortcut (" + chord.error().message() + ")");
    return *chord;
}

// With the label "Stop & stash" and the text "foo", the strict error reads: the Stop & stash
// shortcut “foo” is not a valid shortcut (reason).
Result<std::optional<Chord>> parse_labelled_accelerator(std::string_view text, std::string_view label,
                                                        bool lenient) {
    auto chord = parse_accelerator(text);
    if (chord) return std::optional<Chord>(std::move(*chord));
    if (!lenient)
        return fail(chord.error().kind(),
                    "the " + std::string(label) + " shortcut " + chord.error().message());
    log::error(kTarget, "hotkey: the {} shortcut {}; it is left unbound", label, chord.error().message());
    // An empty optional counts as success, so resolve_bindings carries on with the remaining
    // shortcuts instead of returning early.
    return std::optional<Chord>();
}

// Stops at the first error, so when several texts are bad only the first in this order is
// reported. Chords are not compared with one another here; two equal ones both end up in the set.
Result<ChordSet> resolve_bindings(const Settings& settings, bool lenient) {
    ChordSet set;
    // The two base chords are plain values with no unbound state, which is why `lenient` is not
    // consulted for them.
    KELO_TRY_ASSIGN(set.toggle, parse_accelerator(settings.hotkey_toggle));
    KELO_TRY_ASSIGN(set.push_to_talk, parse_accelerator(settings.hotkey_push_to_talk));
    const auto [toggle_stash, push_stash] = settings.resolve_stash_hotkeys();
    // For any other kind the optional stays empty, and chords() and labelled_chords then leave the
    // entry out.
    if (toggle_stash.kind == StashResolution::Kind::Bound) {
        KELO_TRY_ASSIGN(set.toggle_stash,
                        parse_labelled_accelerator(toggle_stash.accelerator, "Stop & stash", lenient));
    }
    if (push_stash.kind == StashResolution::Kind::Bound) {
        KELO_TRY_ASSIGN(set.push_to_talk_stash,
                        parse_labelled_accelerator(push_stash.accelerator, "Push-to-talk stash", lenient));
    }
    for (const Profile& profile : settings.profiles) {
        if (!profile.hotkey) continue;
        KELO_TRY_ASSIGN(auto chord, parse_labelled_accelerator(*profile.hotkey,
                                                               "“" + profile.name + "” profile", lenient));
        // Profiles without a hotkey, or with a bad one in lenient mode, add no entry, so an index
        // into profile_chords is not an index into settings.profiles. The id stored beside the
        // chord is what ties the two together.
        if (chord) set.profile_chords.emplace_back(profile.id, std::move(*chord));
    }
    return set;
}

// Goes through the set in step with chords(), pairing each entry with a text for the log. Profiles
// are labelled by id, since the set does not carry their names.
std::vector<std::pair<Chord, std::string>> labelled_chords(const ChordSet& set) {
    std::vector<std::pair<Chord, std::string>> out;
    out.emplace_back(set.toggle, "toggle (stop & deliver)");
    if (set.toggle_stash) out.emplace_back(*set.toggle_stash, "toggle (stop & stash)");
    out.emplace_back(set.push_to_talk, "push-to-talk (release delivers)");
    if (set.push_to_talk_stash) out.emplace_back(*set.push_to_talk_stash, "push-to-talk (release stashes)");
    for (const auto& [id, chord] : set.profile_chords) out.emplace_back(chord, "profile '" + id + "'");
    return out;
}

// The outcome goes to the log alone; the caller gets no sign of a refusal, and install_hotkeys
// keeps the chord in its set either way.
void register_labelled(platform::GlobalShortcuts& service, const Chord& chord, std::string_view label) {
    if (auto done = service.register_chord(chord); !done)
        log::error(kTarget, "hotkey: failed to register {}: {}", label, done.error().message());
    else
        log::info(kTarget, "hotkey: registered {}", label);
}

}  // namespace kelo::shortcuts
