// The Wayland session and its paste, focus and clipboard ports, over the
// connection in wayland_link.h.
#include "platform/linux/wayland/wayland_delivery.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/util/log.h"
#include "core/util/result.h"
#include "core/util/try.h"
#include "platform/linux/wayland/wayland_link.h"

namespace kelo::platform {
namespace {

using wayland::Clock;
using wayland::Contents;
using wayland::kTarget;
using wayland::Link;

// Together these allow at least 125 x 2 ms = 250 ms for the target to fetch the transcript. The
// session's mutex is held all that time, so a larger product also delays whoever else needs the
// session.
constexpr int kPolls = 125;
constexpr auto kPollInterval = std::chrono::milliseconds(2);

Contents text_contents(const std::string& text) {
    Contents c;
    for (const char* type : {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "STRING", "TEXT"})
        c.emplace_back(type, text);
    return c;
}

// The compositor's own clipboard, through data control, as a paste borrows it.
class DataControlClipboard final : public SharedClipboard {
public:
    // Keeps a plain reference, so it must not outlive the link; its users build it on their own
    // stack while they hold the session's mutex, which keeps connected() from replacing the link
    // under it.
    explicit DataControlClipboard(Link& link) : link_(link) {}
    std::optional<std::string> clipboard_unavailable() const override {
        if (!link_.abilities().data_control) return "this Wayland compositor offers no data control";
        return std::nullopt;
    }
    std::uint64_t clipboard_changes() const override { return link_.change_count(); }
    void catch_up() override { link_.catch_up(); }
    std::optional<std::vector<std::string>> clipboard_types() override { return link_.selection_types(); }
    std::optional<std::string> read_clipboard(const std::string& type, Clock::time_point deadline,
                                              std::size_t limit) override {
        return link_.read_type(type, deadline, limit);
    }
    std::optional<std::uint64_t> serve_clipboard(std::shared_ptr<const Contents> contents) override {
        return link_.serve(std::move(contents));
    }

private:
    Link& link_;
};

// In order of preference, not of offer: the first of these that the owner lists is read, so the
// names that promise UTF-8 stand before the vaguer ones.
constexpr const char* kTextTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING",
                                      "TEXT"};

}  // namespace

struct WaylandSession::Impl {
    WaylandOptions options;
    std::mutex mu;  // guards link; held for a whole operation
    std::unique_ptr<Link> link;
    std::string last_failure;

    // Callers hold `mu`. The pointer stays good until the mutex is released, since the next caller
    // may find the link broken and replace it. Null means that opening failed and that
    // last_failure says why; the next call tries again.
    Link* connected() {
        // Resetting joins the old serving thread and closes its connection before a new one is
        // opened, so the session never has two links running side by side.
        if (link && link->broken()) link.reset();
        if (!link) {
            auto opened = Link::open(options);
            if (!opened) {
                if (opened.error().message() != last_failure)
                    log::warn(kTarget, "no Wayland delivery: {}", opened.error());
                last_failure = opened.error().message();
                return nullptr;
            }
            link = std::move(*opened);
            last_failure.clear();
        }
        return link.get();
    }

    WaylandAbilities abilities() {
        Link* l = connected();
        if (!l) {
            WaylandAbilities none;
            none.unavailable = last_failure;
            return none;
        }
        return l->abilities();
    }

    // What a paste found on the user's clipboard: every type offered with
    // its bytes, as far as the budget allowed. `unreadable` when the
    // clipboard offered types but not one of them could be read: there is
    // then no copy to serve again, and serving "nothing" would empty it.
    struct Snapshot {
        Contents contents;
        bool unreadable = false;
    };

    // None when the types cannot be listed.
    std::optional<Snapshot> snapshot(SharedClipboard& c) {
        auto types = c.clipboard_types();
        if (!types) return std::nullopt;
        Snapshot out;
        const auto deadline = Clock::now() + options.snapshot_budget;
        for (const auto& type : *types) {
            if (std::any_of(out.contents.begin(), out.contents.end(),
                            [&](const auto& e) { return e.first == type; }))
                continue;
            if (Clock::now() >= deadline) break;
            // A type that cannot be read is left out and the others still count, so a copy may be
            // partial; a copy with nothing in it is what gets marked below.
            if (auto bytes = c.read_clipboard(type, deadline, options.max_type_bytes))
                out.contents.emplace_back(type, std::move(*bytes));
        }
        // No types at all is an empty clipboard, which can be put back by clearing it. Three types
        // offered and none read is different: the contents are just as empty, but clearing would
        // lose what the user had.
        out.unreadable = out.contents.empty() && !types->empty();
        if (out.unreadable)
            log::warn(kTarget, "none of the {} types on the clipboard could be read", types->size());
        return out;
    }
};

WaylandSession::WaylandSession(WaylandOptions options) : impl_(std::make_shared<Impl>()) {
    impl_->options = std::move(options);
}

WaylandSession::~WaylandSession() = default;

const WaylandOptions& WaylandSession::options() const {
    return impl_->options;
}

WaylandAbilities WaylandSession::abilities() {
    std::lock_guard lock(impl_->mu);
    return impl_->abilities();
}

// Asks about the clipboard first and the keystroke second, and returns the first obstacle. `a`
// matters just for the parts that no desktop service lends: with `clipboard_` set and `keystroke_`
// not, missing data control is passed over but the virtual keyboard is still required.
std::optional<std::string> WaylandPasteInjector::no_keystroke(const WaylandAbilities& a) const {
    if (clipboard_) {
        if (auto why = clipboard_->clipboard_unavailable())
            return "the clipboard cannot be borrowed: " + *why;
    } else if (!a.connected) {
        return "the paste keystroke cannot be typed: " + a.unavailable;
    } else if (!a.data_control) {
        return "the clipboard cannot be borrowed: this Wayland compositor offers no data control";
    }
    if (keystroke_) {
        if (auto why = keystroke_->unavailable()) return "the paste keystroke cannot be typed: " + *why;
        return std::nullopt;
    }
    if (!a.connected) return "the paste keystroke cannot be typed: " + a.unavailable;
    if (!a.virtual_keyboard)
        return "the paste keystroke cannot be typed: this Wayland compositor offers no virtual keyboard";
    return std::nullopt;
}

Expected<void, CoreError> WaylandPasteInjector::paste(const std::string& text) {
    auto& s = *session_->impl_;
    std::lock_guard lock(s.mu);
    // Cleared up front so that a paste that fails early does not report the time of an earlier
    // one.
    keystroke_sent_at_.reset();
    // The desktop's clipboard and keyboard need no connection to the compositor.
    const bool desktop_only = clipboard_ && keystroke_;
    Link* link = desktop_only ? nullptr : s.connected();
    WaylandAbilities a;
    if (link)
        a = link->abilities();
    else
        a.unavailable = s.last_failure;
    if (auto why = no_keystroke(a)) return std::unexpected(CoreError::injection(*why));
    if (!link && !desktop_only)
        return std::unexpected(CoreError::injection("the compositor is out of reach"));
    std::optional<DataControlClipboard> own;
    if (!clipboard_) own.emplace(*link);
    SharedClipboard& c = clipboard_ ? *clipboard_ : static_cast<SharedClipboard&>(*own);

    // A copy whose news is still on its way counts before the snapshot, not during it.
    c.catch_up();
    // The count brackets the snapshot: if it reads 7 here and 8 afterwards, another copy arrived
    // in between and the saved types could stem from two owners. Nothing has been served by then,
    // so the newer copy simply stays.
    const auto c0 = c.clipboard_changes();
    auto snapshot = s.snapshot(c);
    if (!snapshot) return std::unexpected(CoreError::injection("could not reach the clipboard: no answer"));
    if (c.clipboard_changes() != c0)
        return std::unexpected(CoreError::injection("pasteboard changed while snapshotting; left untouched"));
    if (snapshot->unreadable)
        return std::unexpected(
            CoreError::injection("could not read a pasteboard item while snapshotting the clipboard"));
    // Null stands for a clipboard that was empty, so restoring clears it. The contents are shared
    // because they may have to be served long after this function returns.
    auto saved = snapshot->contents.empty() ? nullptr
                                            : std::make_shared<const Contents>(std::move(snapshot->contents));

    // From here on every failure serves the user's clipboard again first.
    auto restore = [&]() -> Expected<void, CoreError> {
        if (!c.serve_clipboard(saved))
            return std::unexpected(
                CoreError::injection("failed to restore the user's clipboard after the paste borrow"));
        return {};
    };
    auto fail_after_restore = [&](const char* message) -> Expected<void, CoreError> {
        KELO_TRY(restore());
        return std::unexpected(CoreError::injection(message));
    };

    // `c1` is the count after our own claim, so a later difference from it means that someone else
    // claimed the clipboard.
    const auto c1 = c.serve_clipboard(std::make_shared<const Contents>(text_contents(text)));
    // A missing answer does not prove that nothing was served: with data control the queued
    // request may still run after the time-out. Hence the restore even here.
    if (!c1) return fail_after_restore("failed to place the transcript on the pasteboard");
    if (c.clipboard_changes() != *c1)
        return fail_after_restore("pasteboard claimed by another process during the write");
    if (keystroke_) {
        if (auto typed = keystroke_->press_paste(); !typed) {
            log::warn(kTarget, "the paste keystroke failed: {}", typed.error());
            return fail_after_restore("could not create a key event");
        }
    } else if (!link->type_paste()) {
        return fail_after_restore("could not create a key event");
    }
    keystroke_sent_at_ = std::chrono::steady_clock::now();
    log::debug(kTarget, "typed Ctrl+V for a transcript of {} bytes", text.size());

    for (int i = 0; i < kPolls; ++i) {
        std::this_thread::sleep_for(kPollInterval);
        // The last look first counts every claim the desktop took before it:
        // a claim whose news is still on its way is not served over.
        if (i + 1 == kPolls) c.catch_up();
        // A changed count ends the paste as a success without a restore: serving the old copy now
        // would overwrite what the other client just put there.
        if (c.clipboard_changes() != *c1) {
            log::debug(kTarget, "another client took the clipboard during the paste; it keeps it");
            return {};
        }
    }
    // Nobody took the clipboard in the whole interval, so the user's copy goes back. If that
    // fails, the paste reports an error although the keystroke was typed.
    return restore();
}

bool WaylandPasteInjector::lacks_post_event_access() {
    // With both services lent, no_keystroke() reads nothing from the abilities, so empty ones will
    // do and no connection is opened.
    if (clipboard_ && keystroke_) return no_keystroke(WaylandAbilities{}).has_value();
    return no_keystroke(session_->abilities()).has_value();
}

bool WaylandFocusProbe::own_app_frontmost() {
    auto& s = *session_->impl_;
    std::lock_guard lock(s.mu);
    Link* l = s.connected();
    return l && l->own_window_activated();
}

namespace {

// The clipboard a WaylandClipboard reads and writes: the desktop's when it
// was given one, else the compositor's own (in `own`).
Expected<SharedClipboard*, CoreError> reach(WaylandSession::Impl& s, SharedClipboard* shared,
                                            std::optional<DataControlClipboard>& own) {
    // A lent clipboard that is unavailable is an error here; the compositor's own is not tried in
    // its place. Choosing the fallback is left to through().
    if (shared) {
        auto why = shared->clipboard_unavailable();
        if (!why) return shared;
        return std::unexpected(CoreError::clipboard("open system pasteboard: " + *why));
    }
    Link* l = s.connected();
    if (!l) return std::unexpected(CoreError::clipboard("open system pasteboard: " + s.last_failure));
    // Fills the caller's optional, since the returned pointer leads into it and has to stay good
    // after this function ends.
    own.emplace(*l);
    if (auto why = own->clipboard_unavailable())
        return std::unexpected(CoreError::clipboard("open system pasteboard: " + *why));
    return &*own;
}

}  // namespace

namespace {

// Runs `use` on the clipboard a WaylandClipboard reaches, under the session's
// mutex; while the shared one cannot be used, `instead` on the fallback.
template <class Use, class Instead>
auto through(WaylandSession::Impl& s, SharedClipboard* shared, recorder::Clipboard* fallback, Use use,
             Instead instead) -> decltype(instead(*fallback)) {
    std::unique_lock lock(s.mu);
    std::optional<DataControlClipboard> own;
    auto c = reach(s, shared, own);
    // The fallback covers a clipboard that cannot be reached. Once it is reached, an error from
    // `use` goes to the caller as it is.
    if (!c && fallback) {
        // Released first, so that however long the fallback takes, it does not hold up a paste or
        // a focus check.
        lock.unlock();
        return instead(*fallback);
    }
    if (!c) return std::unexpected(c.error());
    return use(**c);
}

}  // namespace

Expected<std::optional<std::string>, CoreError> WaylandClipboard::read_text() {
    auto& s = *session_->impl_;
    return through(
        s, shared_.get(), fallback_.get(),
        [&](SharedClipboard& clipboard) -> Expected<std::optional<std::string>, CoreError> {
            auto types = clipboard.clipboard_types();
            if (!types)
                return std::unexpected(
                    CoreError::clipboard("read clipboard text: the compositor did not answer"));
            for (const char* wanted : kTextTypes) {
                // The first wanted type on offer settles it: for an owner that lists STRING and
                // text/plain, text/plain is read. If that read fails the call fails, without
                // trying STRING.
                if (std::find(types->begin(), types->end(), wanted) == types->end()) continue;
                auto bytes = clipboard.read_clipboard(wanted, Clock::now() + s.options.snapshot_budget,
                                                      s.options.max_type_bytes);
                if (!bytes)
                    return std::unexpected(CoreError::clipboard(
                        "read clipboard text: the clipboard's owner did not send its text"));
                return *bytes;
            }
            // No text type on offer, as with an image or an empty clipboard, is a success without
            // a value, distinct from the errors above.
            return std::optional<std::string>{};
        },
        [](recorder::Clipboard& instead) { return instead.read_text(); });
}

Expected<void, CoreError> WaylandClipboard::write_text(const std::string& text) {
    return through(
        *session_->impl_, shared_.get(), fallback_.get(),
        [&](SharedClipboard& clipboard) -> Expected<void, CoreError> {
            if (!clipboard.serve_clipboard(std::make_shared<const Contents>(text_contents(text))))
                return std::unexpected(
                    CoreError::clipboard("write clipboard text: Unknown error while interacting with the "
                                         "clipboard: the compositor did not answer"));
            return {};
        },
        [&](recorder::Clipboard& instead) { return instead.write_text(text); });
}

}  // namespace kelo::platform
