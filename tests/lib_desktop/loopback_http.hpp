// A small HTTP/1.1 server on 127.0.0.1 for download tests. Each path has a
// handler that writes the raw response bytes itself, so a test controls the
// status line, every header (bad "Content-Length" values included) and how
// the body is framed, cut off or stalled. One thread per connection; every
// connection is closed after its one response.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tonvexa::test {

struct HttpRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased

    std::string header(const std::string& name) const {
        for (const auto& [k, v] : headers)
            if (k == name) return v;
        return {};
    }
};

class HttpConnection {
public:
    explicit HttpConnection(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
    // Sends all of `data`; false once the peer has gone.
    bool send(std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Waits up to `d` (or until the server stops or the peer closes).
    void idle(std::chrono::milliseconds d) {
        const auto end = std::chrono::steady_clock::now() + d;
        while (!stopping_ && std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                char c;
                if (::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return;  // peer closed
            }
        }
    }

private:
    int fd_;
    const std::atomic<bool>& stopping_;
};

using HttpHandler = std::function<void(const HttpRequest&, HttpConnection&)>;

// A whole response: status line, headers, "Connection: close", body.
inline std::string http_response(const std::string& status, const std::vector<std::string>& headers,
                                 const std::string& body) {
    std::string out = "HTTP/1.1 " + status + "\r\n";
    for (const auto& h : headers) out += h + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += body;
    return out;
}

// The body in chunked framing.
inline std::string http_chunked(const std::string& body, std::size_t chunk = 4096) {
    std::string out;
    for (std::size_t i = 0; i < body.size(); i += chunk) {
        const std::size_t n = std::min(chunk, body.size() - i);
        char head[32];
        std::snprintf(head, sizeof head, "%zx\r\n", n);
        out += head;
        out.append(body, i, n);
        out += "\r\n";
    }
    out += "0\r\n\r\n";
    return out;
}

class LoopbackHttpServer {
public:
    LoopbackHttpServer() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listen_fd_, 64);
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~LoopbackHttpServer() {
        stopping_ = true;
        ::shutdown(listen_fd_, SHUT_RDWR);
        acceptor_.join();
        ::close(listen_fd_);
        std::lock_guard lock(mutex_);
        for (auto& t : workers_) t.join();
    }
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    void route(const std::string& path, HttpHandler handler) {
        std::lock_guard lock(mutex_);
        routes_[path] = std::move(handler);
    }
    // A path that always answers with the same raw bytes.
    void serve(const std::string& path, std::string raw) {
        route(path, [raw = std::move(raw)](const HttpRequest&, HttpConnection& c) { c.send(raw); });
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::vector<HttpRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void accept_loop() {
        while (!stopping_) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard lock(mutex_);
            workers_.emplace_back([this, fd] { serve_one(fd); });
        }
    }

    void serve_one(int fd) {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) break;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            head.append(buf, static_cast<std::size_t>(n));
        }
        HttpRequest req;
        std::size_t line_end = head.find("\r\n");
        if (line_end != std::string::npos) {
            const std::string line = head.substr(0, line_end);
            const auto s1 = line.find(' '), s2 = line.rfind(' ');
            if (s1 != std::string::npos && s2 > s1) {
                req.method = line.substr(0, s1);
                req.path = line.substr(s1 + 1, s2 - s1 - 1);
            }
            std::size_t pos = line_end + 2;
            while (true) {
                const std::size_t e = head.find("\r\n", pos);
                if (e == std::string::npos || e == pos) break;
                const std::string h = head.substr(pos, e - pos);
                const auto colon = h.find(':');
                if (colon != std::string::npos) {
                    std::string name = h.substr(0, colon);
                    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                    std::string value = h.substr(colon + 1);
                    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                    req.headers.emplace_back(std::move(name), std::move(value));
                }
                pos = e + 2;
            }
        }
        HttpHandler handler;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(req);
            if (auto it = routes_.find(req.path); it != routes_.end()) handler = it->second;
        }
        HttpConnection conn(fd, stopping_);
        if (handler) {
            handler(req, conn);
        } else {
            conn.send(http_response("404 Not Found", {"Content-Length: 0"}, ""));
        }
        ::shutdown(fd, SHUT_WR);
        conn.idle(std::chrono::milliseconds(200));  // let the client read everything
        ::close(fd);
    }

    int listen_fd_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::map<std::string, HttpHandler> routes_;
    std::vector<HttpRequest> requests_;
    std::vector<std::thread> workers_;
};

}  // namespace tonvexa::test
