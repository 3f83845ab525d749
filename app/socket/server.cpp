// Start-up, accept loop and connections of the command-line socket.
//
// A connection: accepted -> uid checked (others closed unanswered) -> line
// read within the read limit (nothing read, a read error or the limit:
// closed unanswered) -> dispatched -> answer written -> closed.
#include "app/socket/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

#include "app/shell/core_failure.h"
#include "core/text/unicode.h"
#include "core/util/log.h"
#include "core/util/paths.h"
#include "core/util/try.h"

namespace kelo::socket {

// Shared by the server, its accept thread and its connection threads; a
// connection thread may outlive a bounded stop() and keeps it alive.
struct ServerShared {
    std::weak_ptr<AppStates> app;  // weak: the application's states hold the server
    ServerOptions options;
    uid_t uid = 0;
    std::mutex mu;
    std::condition_variable cv;
    std::size_t active = 0;  // connections being served; guarded by mu
    bool stopping = false;   // guarded by mu
    // Read by waiting listens, which hold no lock of the server.
    std::shared_ptr<std::atomic<bool>> listens_end = std::make_shared<std::atomic<bool>>(false);
};

namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(int error) {
    return errno_failure(error).message();
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The longest path a Unix socket address holds, without its final NUL.
constexpr std::size_t kMaxPathBytes = sizeof(sockaddr_un{}.sun_path) - 1;

sockaddr_un address_of(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.native().size());
    return addr;
}

// Drops trailing Unicode white space ("\r" and "\n" among it); leading white
// space stays for the JSON reader.
std::string_view trim_end(std::string_view line) {
    std::size_t pos = 0;
    std::size_t end = 0;
    while (pos < line.size()) {
        char32_t c = text::next_code_point(line, pos);
        if (!text::is_white_space(c)) end = pos;
    }
    return line.substr(0, end);
}

enum class ReadEnd { line, eof, oversized, timeout, failed };

// Reads up to the first "\n" (kept), the end of the stream, or one byte past
// the longest line. Bytes after the "\n" are never looked at.
ReadEnd read_line(int fd, Clock::time_point deadline, std::string& line, int& error) {
    char buf[8192];
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return ReadEnd::timeout;
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return ReadEnd::failed;
        }
        if (ready == 0) continue;  // the deadline decides
        const std::size_t room = ipc::kMaxLineBytes + 1 - line.size();
        ssize_t n = ::recv(fd, buf, std::min(sizeof buf, room), 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            error = errno;
            return ReadEnd::failed;
        }
        if (n == 0) return ReadEnd::eof;
        std::string_view got(buf, static_cast<std::size_t>(n));
        if (auto nl = got.find('\n'); nl != std::string_view::npos) {
            line.append(got.substr(0, nl + 1));
            return ReadEnd::line;
        }
        line.append(got);
        if (line.size() > ipc::kMaxLineBytes) return ReadEnd::oversized;
    }
}

// The whole buffer, or the error; a send that takes nothing is an error.
int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EPIPE;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

void serve_connection(int fd, ServerShared& shared) {
    const auto limit = shared.options.read_limit;
    timeval send_limit{};
    send_limit.tv_sec = static_cast<time_t>(limit.count() / 1000);
    send_limit.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);

    std::string line;
    int error = 0;
    ReadEnd end = read_line(fd, Clock::now() + limit, line, error);
    if (end == ReadEnd::failed) {
        log::error(kLogTarget, "socket read failed: {}", errno_text(error));
        ::close(fd);
        return;
    }
    if (end == ReadEnd::timeout) {
        log::debug(kLogTarget, "socket client sent no request line within {} ms; closing", limit.count());
        ::close(fd);
        return;
    }
    if (end == ReadEnd::eof && line.empty()) {
        ::close(fd);
        return;
    }
    // An over-long line goes whole to the parser, which refuses it by its size.
    std::string_view request = end == ReadEnd::oversized ? std::string_view(line) : trim_end(line);
    auto app = shared.app.lock();
    if (!app) {
        ::close(fd);
        return;
    }
    const MethodPorts ports{app->try_state<DictationLink>(), app->try_state<CaptureControl>(),
                            app->try_state<VaultAccess>(), app->try_state<SettingsState>()};
    auto response = dispatch(ports, request, shared.options.methods);
    auto text = ipc::serialize(response);
    if (!text) {
        log::error(kLogTarget, "socket response serialize failed: {}", text.error());
        ::close(fd);
        return;
    }
    if (int failed = write_all(fd, *text))
        log::debug(kLogTarget, "socket write failed (client gone?): {}", errno_text(failed));
    ::close(fd);
}

// The peer's uid, or none when the kernel cannot say.
std::optional<uid_t> peer_uid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
    return cred.uid;
}

void accept_loop(int listener, int wake, std::shared_ptr<ServerShared> shared) {
    for (;;) {
        {
            std::unique_lock lock(shared->mu);
            shared->cv.wait(
                lock, [&] { return shared->stopping || shared->active < shared->options.max_connections; });
            if (shared->stopping) return;
        }
        pollfd fds[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;  // EINTR
        if (fds[1].revents != 0) return;
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            if (error == EINTR || error == EAGAIN || error == ECONNABORTED) continue;
            log::error(kLogTarget, "kelo socket accept failed: {}", errno_text(error));
            // Out of descriptors or memory: wait a little (or for stop) rather than spin.
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                pollfd w{wake, POLLIN, 0};
                if (::poll(&w, 1, 100) > 0) return;
            }
            continue;
        }
        auto uid = peer_uid(fd);
        if (!uid || *uid != shared->uid) {
            log::warn(kLogTarget, "refused a socket client running as another user (uid {})",
                      uid ? std::to_string(*uid) : std::string("unknown"));
            ::close(fd);
            continue;
        }
        {
            std::lock_guard lock(shared->mu);
            ++shared->active;
        }
        auto done = [shared] {
            {
                std::lock_guard lock(shared->mu);
                --shared->active;
            }
            shared->cv.notify_all();
        };
        auto thread = spawn_named_thread("kelo-socket-conn", [fd, shared, done] {
            serve_connection(fd, *shared);
            done();
        });
        if (!thread) {
            log::error(kLogTarget, "could not spawn a socket connection handler: {}",
                       thread.error().detail());
            ::close(fd);
            done();
            continue;
        }
        thread->detach();
    }
}

// A start-up failure after which the CLI cannot reach this instance.
std::unexpected<Error> unavailable(ErrorKind kind, const std::string& what) {
    return fail(kind, what + "; the kelo CLI is unavailable");
}

// Another live instance serves the socket at `path`.
std::unexpected<Error> owned_elsewhere(const std::filesystem::path& path) {
    return fail(ErrorKind::busy,
                "another kelo instance already owns " + path.string() + "; not starting a second socket");
}

// Something at `path`: a live socket refuses start-up, a dead one is removed,
// anything else is left alone and refuses start-up.
Result<void> clear_path(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return unavailable(ErrorKind::io, "could not inspect " + path.string() + ": " + errno_text(errno));
    }
    if (!S_ISSOCK(st.st_mode))
        return unavailable(ErrorKind::already_exists,
                           path.string() + " exists and is not a socket; it was left alone");
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0)
        return unavailable(ErrorKind::io, "could not probe " + path.string() + ": " + errno_text(errno));
    auto addr = address_of(path);
    int rc = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int error = rc == 0 ? 0 : errno;
    ::close(probe);
    // EAGAIN: a live server whose backlog is full.
    if (rc == 0 || error == EAGAIN || error == EINPROGRESS) return owned_elsewhere(path);
    if (error != ECONNREFUSED)
        return unavailable(ErrorKind::io, "could not probe " + path.string() + ": " + errno_text(error));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return unavailable(ErrorKind::io,
                           "could not remove the stale socket " + path.string() + ": " + errno_text(errno));
    return {};
}

struct Bound {
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    // A file made after ours was removed can reuse its inode number; its
    // status-change time still tells it apart.
    timespec changed{};
};

// Binds and listens in a fresh 0700 folder beside the path, sets 0600 and
// links the socket to the path; the link fails rather than replace anything.
Result<Bound> bind_socket(const std::filesystem::path& path) {
    auto bind_failed = [&](const std::string& error) {
        return fail(ErrorKind::io, "could not bind the kelo socket at " + path.string() + ": " + error +
                                       "; the CLI is unavailable");
    };
    // ".XXXXXX/s" is as long as "kelo.sock", so the staging path fits whenever the path does.
    std::string folder = (path.parent_path() / ".XXXXXX").string();
    if (!::mkdtemp(folder.data())) return bind_failed(errno_text(errno));
    const std::filesystem::path staged = std::filesystem::path(folder) / "s";
    auto clean_staging = [&] {
        ::unlink(staged.c_str());
        ::rmdir(folder.c_str());
    };

    Bound out;
    out.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (out.fd < 0) {
        int error = errno;
        clean_staging();
        return bind_failed(errno_text(error));
    }
    auto addr = address_of(staged);
    const mode_t old_mask = ::umask(077);
    int rc = ::bind(out.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int error = errno;
    ::umask(old_mask);
    if (rc == 0 && ::listen(out.fd, -1) != 0) {
        rc = -1;
        error = errno;
    }
    if (rc != 0) {
        close_fd(out.fd);
        clean_staging();
        return bind_failed(errno_text(error));
    }
    if (::chmod(staged.c_str(), 0600) != 0) {
        error = errno;
        close_fd(out.fd);
        clean_staging();
        return fail(ErrorKind::io, "could not set 0600 permissions on " + path.string() + ": " +
                                       errno_text(error) + "; removing the socket to avoid exposing it");
    }
    // A folder without hard links still renames without replacing.
    rc = ::link(staged.c_str(), path.c_str());
    if (rc != 0 && errno != EEXIST)
        rc = ::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    if (rc != 0) {
        error = errno;
        close_fd(out.fd);
        clean_staging();
        if (error == EEXIST) return owned_elsewhere(path);
        return bind_failed(errno_text(error));
    }
    clean_staging();
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        out.device = st.st_dev;
        out.inode = st.st_ino;
        out.changed = st.st_ctim;
    }
    return out;
}

}  // namespace

std::filesystem::path socket_path(const std::filesystem::path& folder) {
    return folder / kSocketFileName;
}

Result<std::shared_ptr<SocketServer>> open_server(const AppHandle& app, ServerOptions options) {
    const auto path = socket_path(options.folder);
    const auto& raw = path.native();
    if (raw.size() > kMaxPathBytes)
        return fail(ErrorKind::invalid_argument,
                    "could not bind the kelo socket at " + path.string() + ": the path is " +
                        std::to_string(raw.size()) + " bytes long and a Unix socket address holds at most " +
                        std::to_string(kMaxPathBytes) + "; the CLI is unavailable");
    if (raw.find('\0') != std::string::npos)
        return fail(ErrorKind::invalid_argument, "could not bind the kelo socket at " + path.string() +
                                                     ": the path holds a NUL byte; the CLI is unavailable");
    std::error_code ec;
    std::filesystem::create_directories(options.folder, ec);
    if (ec)
        return unavailable(ErrorKind::io, "could not create the socket directory " + options.folder.string() +
                                              ": " + ec.message());
    KELO_TRY(clear_path(path));
    KELO_TRY_ASSIGN(const Bound bound, bind_socket(path));

    std::shared_ptr<SocketServer> server(new SocketServer());
    server->path_ = path;
    server->device_ = bound.device;
    server->inode_ = bound.inode;
    server->changed_ = bound.changed;
    server->listener_ = bound.fd;
    if (::pipe2(server->wake_, O_CLOEXEC) != 0) {
        const int error = errno;
        server->remove_socket_file();
        return fail(ErrorKind::io, "could not start the kelo socket at " + path.string() + ": " +
                                       errno_text(error) + "; the CLI is unavailable");
    }
    auto shared = std::make_shared<ServerShared>();
    shared->app = app;
    shared->uid = options.allowed_uid.value_or(::geteuid());
    shared->options = std::move(options);
    shared->options.methods.stopping = shared->listens_end;
    server->shared_ = shared;

    log::info(kLogTarget, "kelo socket listening at {} (0600)", path.string());
    auto thread = spawn_named_thread("kelo-socket", [listener = server->listener_, wake = server->wake_[0],
                                                     shared] { accept_loop(listener, wake, shared); });
    if (!thread) {
        server->remove_socket_file();
        return fail(thread.error());
    }
    server->accept_thread_ = std::move(*thread);
    return server;
}

SocketServer::~SocketServer() {
    stop();
    close_fd(wake_[0]);
    close_fd(wake_[1]);
}

void SocketServer::stop() {
    if (!shared_) {
        close_fd(listener_);
        return;
    }
    {
        std::lock_guard lock(shared_->mu);
        shared_->stopping = true;
    }
    // A waiting listen would hold its connection, and this stop, for as
    // long as its take lasts.
    shared_->listens_end->store(true, std::memory_order_release);
    shared_->cv.notify_all();
    if (wake_[1] >= 0) {
        char byte = 1;
        [[maybe_unused]] auto n = ::write(wake_[1], &byte, 1);
    }
    if (accept_thread_.joinable()) accept_thread_.join();
    close_fd(listener_);
    {
        // A connection still reading gives up at its read limit; one still
        // waiting for its take keeps the shared state alive on its own.
        std::unique_lock lock(shared_->mu);
        shared_->cv.wait_for(lock, shared_->options.read_limit + std::chrono::seconds(1),
                             [&] { return shared_->active == 0; });
    }
}

void SocketServer::remove_socket_file() {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) != 0) {
        if (errno != ENOENT)
            log::warn(kLogTarget, "could not remove kelo socket {}: {}", path_.string(), errno_text(errno));
        return;
    }
    if (!S_ISSOCK(st.st_mode) || st.st_dev != device_ || st.st_ino != inode_ ||
        st.st_ctim.tv_sec != changed_.tv_sec || st.st_ctim.tv_nsec != changed_.tv_nsec) {
        log::warn(kLogTarget, "left {} alone: it is no longer this instance's socket", path_.string());
        return;
    }
    if (::unlink(path_.c_str()) == 0)
        log::info(kLogTarget, "removed kelo socket {}", path_.string());
    else if (errno != ENOENT)
        log::warn(kLogTarget, "could not remove kelo socket {}: {}", path_.string(), errno_text(errno));
}

void start_server(const AppHandle& app) {
    auto folder = paths::app_data_dir();
    if (!folder) {
        log::error(kLogTarget, "could not resolve the app data directory for the socket: {}", folder.error());
        return;
    }
    ServerOptions options;
    options.folder = *folder;
    auto server = open_server(app, std::move(options));
    if (!server) {
        log::error(kLogTarget, "{}", server.error());
        return;
    }
    app->manage(std::move(*server));
}

void remove_socket_file(const AppHandle& app) {
    auto server = app->try_state<SocketServer>();
    if (!server) return;
    server->stop();
    server->remove_socket_file();
}

}  // namespace kelo::socket
