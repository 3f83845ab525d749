/*
 * Decides which log records are written and appends them to standard error and a size-limited
 * file. A directive list is parsed into a sorted Filter, which configure() installs with the
 * outputs in one process-wide State. at() asks enabled() first, a lock-free test against the
 * filter's most verbose level; write() then takes the mutex, asks the filter about target and
 * message, and sends one formatted line to the outputs. LogFile has no lock of its own and relies
 * on that mutex.
 */
#include "core/util/log.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <fcntl.h>
#include <pcre2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "core/util/version.h"

namespace kelo::log {

// ---- the filter -------------------------------------------------------------

struct Filter::Pattern {
    // Filter copies share one Pattern through a shared_ptr, so the compiled expression is freed
    // once, with the last copy.
    pcre2_code* code = nullptr;
    ~Pattern() { pcre2_code_free(code); }
};

namespace {

std::optional<Level> level_named(std::string_view text) {
    std::string t(text);
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
    if (t == "trace") return Level::trace;
    if (t == "debug") return Level::debug;
    if (t == "info") return Level::info;
    if (t == "warn") return Level::warn;
    if (t == "error") return Level::error;
    if (t == "off") return Level::off;
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

// The parts are views into `s`, which must outlive them. There is one part more than there are
// separators: "" gives one empty part and "a," gives "a" and "", so parts[0] exists for every
// input.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

}  // namespace

Filter::Filter() : directives_{Directive{std::nullopt, Level::error}} {}

// Levels grow from trace (0) to off (5), so the most verbose is the smallest number.
// "warn,kelo_vault=debug" gives debug; a list of nothing but off gives off.
Level Filter::max_level() const {
    Level most = Level::off;
    for (const auto& d : directives_)
        if (d.level != Level::off && d.level < most) most = d.level;
    return most;
}

bool Filter::allows(Level level, std::string_view target) const {
    if (level == Level::off) return false;
    // Longest target first: the most specific directive decides.
    for (auto it = directives_.rbegin(); it != directives_.rend(); ++it) {
        if (it->target && !target.starts_with(*it->target)) continue;
        // The first match settles it without falling back to shorter ones: with
        // "info,kelo_vault=warn", an info record from kelo_vault::captures is refused, as info (2)
        // is below warn (3).
        return it->level != Level::off && level >= it->level;
    }
    return false;
}

bool Filter::allows_message(std::string_view message) const {
    if (!pattern_) return true;
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(pattern_->code, nullptr);
    const int rc = pcre2_match(pattern_->code, reinterpret_cast<PCRE2_SPTR>(message.data()), message.size(),
                               0, 0, data, nullptr);
    pcre2_match_data_free(data);
    // pcre2_match gives a negative code both for no match and for a failure, such as a message
    // that is not valid UTF-8 under PCRE2_UTF; either way the message is held back.
    return rc >= 0;
}

FilterParse parse_filter(std::string_view filter) {
    FilterParse out;
    out.filter.directives_.clear();
    auto warn = [&](std::string reason) { out.warnings.push_back("warning: " + reason + ", ignoring it"); };

    const auto parts = split(filter, '/');
    // A second '/' makes the whole text void, so an expression cannot contain one; the result is
    // the errors-only directive and no pattern.
    if (parts.size() > 2) {
        warn("invalid log filter '" + std::string(filter) + "' (too many '/'s)");
        out.filter.directives_ = {Directive{std::nullopt, Level::error}};
        return out;
    }
    for (std::string_view item : split(parts[0], ',')) {
        item = trim(item);
        if (item.empty()) continue;
        const auto pieces = split(item, '=');
        if (pieces.size() == 1) {
            // A level alone applies to every target; any other word is a target with every level.
            if (auto level = level_named(pieces[0]))
                out.filter.directives_.push_back({std::nullopt, *level});
            else
                out.filter.directives_.push_back({std::string(pieces[0]), Level::trace});
        } else if (pieces.size() == 2) {
            const std::string_view value = trim(pieces[1]);
            if (value.empty()) {
                out.filter.directives_.push_back({std::string(pieces[0]), Level::trace});
            } else if (auto level = level_named(value)) {
                out.filter.directives_.push_back({std::string(pieces[0]), *level});
            } else {
                warn("invalid log filter '" + std::string(value) + "'");
            }
        } else {
            warn("invalid log filter '" + std::string(item) + "'");
        }
    }
    if (parts.size() == 2) {
        int code = 0;
        PCRE2_SIZE offset = 0;
        pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(parts[1].data()), parts[1].size(),
                                             PCRE2_UTF, &code, &offset, nullptr);
        if (compiled) {
            auto pattern = std::make_shared<Filter::Pattern>();
            pattern->code = compiled;
            out.filter.pattern_ = std::move(pattern);
        } else {
            // pattern_ stays null here, so a bad expression drops only the message test and the
            // directives still apply.
            PCRE2_UCHAR text[256];
            pcre2_get_error_message(code, text, sizeof text);
            warn("invalid regex filter - " + std::string(reinterpret_cast<const char*>(text)) +
                 " at offset " + std::to_string(offset));
        }
    }
    // A list such as "/timeout" has a pattern but no directive; it lets through errors that
    // contain "timeout".
    if (out.filter.directives_.empty()) out.filter.directives_ = {Directive{std::nullopt, Level::error}};
    // allows() walks this order backwards, so longer targets are asked first. The sort must be
    // stable: for equal lengths the directive written last wins, and "info,debug" acts as debug.
    std::stable_sort(out.filter.directives_.begin(), out.filter.directives_.end(),
                     [](const Directive& a, const Directive& b) {
                         return (a.target ? a.target->size() : 0) < (b.target ? b.target->size() : 0);
                     });
    return out;
}

Level parse_level(std::string_view text, Level fallback) {
    if (std::string_view(text) == "warning" || std::string_view(text) == "WARNING") return Level::warn;
    return level_named(text).value_or(fallback);
}

// ---- the line -----------------------------------------------------------------

namespace {

const char* level_word(Level level) {
    switch (level) {
        case Level::trace:
            return "TRACE";
        case Level::debug:
            return "DEBUG";
        case Level::info:
            return "INFO ";
        case Level::warn:
            return "WARN ";
        case Level::error:
            return "ERROR";
        case Level::off:
            break;
    }
    return "OFF  ";
}

// "YYYY-MM-DDTHH:MM:SSZ", or `fallback` when the time has no calendar form.
std::string utc_text(std::chrono::system_clock::time_point at, const char* format, const char* fallback) {
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm tm{};
    char buf[64];
    // gmtime_r gives null when the year does not fit its field, and strftime gives 0 when the text
    // does not fit `buf`; years outside 0 to 9999 take the fallback as well.
    if (!gmtime_r(&t, &tm) || tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999 ||
        std::strftime(buf, sizeof buf, format, &tm) == 0)
        return fallback;
    return buf;
}

}  // namespace

std::string format_record(std::chrono::system_clock::time_point at, Level level, std::string_view target,
                          std::string_view message) {
    std::string line = "[";
    line += utc_text(at, "%Y-%m-%dT%H:%M:%SZ", "?\?\?\?-?\?-?\?T?\?:?\?:?\?Z");
    line += ' ';
    line += level_word(level);
    line += ' ';
    line += target;
    line += "] ";
    line += message;
    return line;
}

// ---- the outputs ----------------------------------------------------------------

namespace {

constexpr const char* kFileName = "kelo.log";

std::string os_error(int err) {
    return std::strerror(err);
}

// kelo.log with its size; rotates before a write would take it past the limit.
class LogFile {
public:
    LogFile(std::filesystem::path folder, std::uint64_t max_bytes)
        : folder_(std::move(folder)), max_(max_bytes) {
        open();
    }
    ~LogFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    void write(std::string_view line, std::chrono::system_clock::time_point now) {
        // At a limit of 100 with 90 bytes written, a 10-byte line still fits and a 20-byte line
        // rotates first. An empty file is never rotated, so a line longer than the limit can still
        // go into one.
        if (fd_ >= 0 && size_ > 0 && size_ + line.size() > max_) rotate(now);
        // Also reached when rotate() could not open the fresh file; the file output then stays
        // silent until configure() builds a new LogFile.
        if (fd_ < 0) return;
        std::size_t done = 0;
        while (done < line.size()) {
            const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // a full disk loses this record, never the process
            done += static_cast<std::size_t>(n);
        }
        size_ += done;
    }

private:
    void open() {
        fd_ = ::open((folder_ / kFileName).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        size_ = 0;
        struct stat st {};
        // An existing file is continued, so bytes from earlier runs count towards the limit.
        if (fd_ >= 0 && ::fstat(fd_, &st) == 0) size_ = static_cast<std::uint64_t>(st.st_size);
    }

    // Keeps the newest dated copy, moves the live file to its own dated name
    // and starts a fresh one: at most two dated copies remain.
    void rotate(std::chrono::system_clock::time_point now) {
        std::vector<std::filesystem::path> dated;
        std::error_code ec;
        for (std::filesystem::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.starts_with("kelo_") && name.ends_with(".log")) dated.push_back(it->path());
        }
        // The stamps run from year down to second, so text order is time order. The loop below
        // spares the last entry: of three copies it removes two, of one none.
        std::sort(dated.begin(), dated.end());
        for (std::size_t i = 0; i + 1 < dated.size(); ++i) std::filesystem::remove(dated[i], ec);
        ::close(fd_);
        fd_ = -1;
        const std::string stamp = utc_text(now, "%Y-%m-%d_%H-%M-%S", "0000-00-00_00-00-00");
        // If the rename fails, open() picks up the old file again with its real size, and a later
        // write tries another rotation.
        std::filesystem::rename(folder_ / kFileName, folder_ / ("kelo_" + stamp + ".log"), ec);
        open();
    }

    std::filesystem::path folder_;
    std::uint64_t max_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

struct Config {
    Filter filter;
    bool to_stderr = true;
    std::unique_ptr<LogFile> file;
    std::function<std::chrono::system_clock::time_point()> clock;
};

struct State {
    std::mutex mu;  // guards config and the outputs
    Config config;
    // A copy of config.filter.max_level() that enabled() reads without the mutex. Whoever replaces
    // the filter must store it too; the initial info agrees with the filter the constructor
    // parses.
    std::atomic<int> max_level{static_cast<int>(Level::info)};

    State() { config.filter = parse_filter("info").filter; }
};

State& state() {
    static State* const s = new State;  // outlives every thread that logs at exit
    return *s;
}

}  // namespace

void configure(Options options) {
    State& s = state();
    Config next;
    next.filter = std::move(options.filter);
    next.to_stderr = options.to_stderr;
    next.clock = std::move(options.clock);
    // The file is opened before the lock is taken, so other threads can keep logging meanwhile;
    // the previous file closes when `next` replaces it below.
    if (options.folder) next.file = std::make_unique<LogFile>(*options.folder, options.max_file_bytes);
    std::lock_guard lock(s.mu);
    s.max_level = static_cast<int>(next.filter.max_level());
    s.config = std::move(next);
}

std::optional<std::filesystem::path> log_dir() {
    if (const char* v = std::getenv("XDG_STATE_HOME"); v && v[0] == '/')
        return std::filesystem::path(v) / kBundleId / "logs";
    if (const char* h = std::getenv("HOME"); h && *h)
        return std::filesystem::path(h) / ".local/state" / kBundleId / "logs";
    return std::nullopt;
}

std::optional<std::string> prepare_log_file(const std::filesystem::path& folder) {
    // Parents are made with the umask's bits, the log folder itself owner-only.
    std::error_code ec;
    if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
    if (ec) return folder.string() + ": " + ec.message();
    // A folder that is already there keeps its mode. EEXIST is also given for a plain file of that
    // name, which the S_ISDIR test below turns into ENOTDIR.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return folder.string() + ": " + os_error(errno);
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return folder.string() + ": " + os_error(errno);
    if (!S_ISDIR(st.st_mode)) return folder.string() + ": " + os_error(ENOTDIR);
    const std::filesystem::path file = folder / kFileName;
    // A trial open with the flags LogFile uses: the reason for a failure can be returned from
    // here, whereas LogFile would just write nothing.
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return file.string() + ": " + os_error(errno);
    ::close(fd);
    return std::nullopt;
}

namespace {

Filter filter_from_environment(bool print_warnings) {
    const char* raw = std::getenv("KELO_LOG");
    std::string filter = "info";
    // Set but empty differs from unset: "" parses to errors only, while unset keeps info.
    if (raw) {
        std::string value(raw);
        // A value that is not UTF-8 counts as unset.
        bool utf8 = true;
        for (std::size_t i = 0; i < value.size() && utf8;) {
            const unsigned char c = static_cast<unsigned char>(value[i]);
            // The lead byte's top bits give the sequence length, and each following byte must
            // start with bits 10. In 0xC3 0xA9, 0xC3 >> 5 is 6, so two bytes, and 0xA9 >> 6 is 2.
            const std::size_t len = c < 0x80         ? 1
                                    : (c >> 5) == 6  ? 2
                                    : (c >> 4) == 14 ? 3
                                    : (c >> 3) == 30 ? 4
                                                     : 0;
            if (len == 0 || i + len > value.size()) {
                utf8 = false;
                break;
            }
            for (std::size_t k = 1; k < len; ++k)
                if ((static_cast<unsigned char>(value[i + k]) >> 6) != 2) utf8 = false;
            i += len;
        }
        if (utf8) filter = std::move(value);
    }
    FilterParse parsed = parse_filter(filter);
    if (print_warnings)
        for (const auto& w : parsed.warnings) std::fprintf(stderr, "%s\n", w.c_str());
    return std::move(parsed.filter);
}

}  // namespace

std::optional<std::string> init_from_environment() {
    Options options;
    options.filter = filter_from_environment(true);
    std::optional<std::string> reason;
    if (auto folder = log_dir()) {
        reason = prepare_log_file(*folder);
        if (!reason) options.folder = *folder;
    } else {
        reason = "HOME is not set";
    }
    configure(std::move(options));
    return reason;
}

void init(const std::filesystem::path& log_dir) {
    Options options;
    options.filter = filter_from_environment(false);
    if (!log_dir.empty() && !prepare_log_file(log_dir)) options.folder = log_dir;
    configure(std::move(options));
}

void set_level(Level level) {
    // Indexed by the enum's value, so the order must follow Level.
    static constexpr const char* kNames[] = {"trace", "debug", "info", "warn", "error", "off"};
    Filter filter = parse_filter(kNames[static_cast<int>(level)]).filter;
    State& s = state();
    std::lock_guard lock(s.mu);
    s.max_level = static_cast<int>(filter.max_level());
    // The outputs and the clock stay as they are; a pattern held by the previous filter goes away
    // with it.
    s.config.filter = std::move(filter);
}

bool enabled(Level level) {
    // Just a quick gate, for which relaxed order is enough: write() asks the filter again under
    // the mutex.
    return level != Level::off &&
           static_cast<int>(level) >= state().max_level.load(std::memory_order_relaxed);
}

void write(Level level, std::string_view target, std::string_view message) {
    State& s = state();
    std::lock_guard lock(s.mu);
    Config& c = s.config;
    if (!c.filter.allows(level, target) || !c.filter.allows_message(message)) return;
    // The clock runs with the mutex held and must not log through this module, or it would
    // deadlock. The same time goes to the record and to a rotated file's name.
    const auto now = c.clock ? c.clock() : std::chrono::system_clock::now();
    std::string line = format_record(now, level, target, message);
    line += '\n';
    if (c.to_stderr) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
    if (c.file) c.file->write(line, now);
}

}  // namespace kelo::log
