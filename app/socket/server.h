// The command-line socket: <data folder>/kelo.sock, a Unix-domain stream
// socket that only this user can reach, served by the `kelo-socket` thread
// with one `kelo-socket-conn` thread per client and one request per
// connection.
//
// Start-up refuses to serve when another instance answers on the path,
// removes a dead socket left by a crash, and never deletes anything at the
// path that is not a socket. The socket is bound inside a fresh 0700 folder
// under umask 077, set to 0600 and only then linked to its path, so nobody
// else can connect in between. Every client's uid is checked again when it
// connects; at most `max_connections` are served at once and a client has
// `read_limit` to send its line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/shell/app_states.h"
#include "app/socket/methods.h"
#include "core/util/error.h"
#include "core/util/thread.h"

namespace kelo::socket {

inline constexpr const char* kLogTarget = "kelo_app_lib::socket";
inline constexpr const char* kSocketFileName = "kelo.sock";

struct ServerOptions {
    std::filesystem::path folder;  // the application data folder
    std::size_t max_connections = 32;
    // From accept to the end of the request line, and for writing the answer.
    std::chrono::milliseconds read_limit = std::chrono::seconds(5);
    // The uid a client must run as; none means this process's effective uid.
    std::optional<uid_t> allowed_uid;
    MethodLimits methods;
};

struct ServerShared;

// Lives from a successful start until stop(); the shell keeps it in the
// application's shared states.
class SocketServer {
public:
    ~SocketServer();
    SocketServer(const SocketServer&) = delete;
    SocketServer& operator=(const SocketServer&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Stops accepting, ends waiting listens ("listen was interrupted") and
    // waits a bounded time for the connections being served. Idempotent.
    void stop();
    // Removes the socket file while it is still the socket this server
    // bound; a file another instance put there since is left alone.
    void remove_socket_file();

private:
    friend Result<std::shared_ptr<SocketServer>> open_server(const AppHandle&, ServerOptions);
    SocketServer() = default;

    std::shared_ptr<ServerShared> shared_;
    std::filesystem::path path_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    timespec changed_{};
    int listener_ = -1;
    int wake_[2] = {-1, -1};  // a byte on wake_[1] stops the accept loop
    NamedThread accept_thread_;
};

// <folder>/kelo.sock.
std::filesystem::path socket_path(const std::filesystem::path& folder);

// Runs start-up and starts serving. The error's message is the text
// start-up logs (at error level) and ends with why the CLI is unavailable;
// success logs "kelo socket listening at <path> (0600)".
Result<std::shared_ptr<SocketServer>> open_server(const AppHandle& app, ServerOptions options);

// The shell's entry points: start in the application data folder and keep
// the server in the shared states; failures are logged and leave the
// application without the socket. At exit, remove_socket_file stops the
// server and removes its file.
void start_server(const AppHandle& app);
void remove_socket_file(const AppHandle& app);

}  // namespace kelo::socket
