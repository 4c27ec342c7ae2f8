// The firmware file commands against loopback servers: the download's status,
// size, encoding and framing rules, and the temporary file they write.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "lib_desktop/file_commands.hpp"
#include "loopback_http.hpp"

extern char** environ;

namespace tonvexa {
namespace {

namespace fs = std::filesystem;
using test::http_chunked;
using test::http_response;
using test::HttpConnection;
using test::HttpRequest;
using test::LoopbackHttpServer;

std::string too_short(std::size_t n) {
    return "firmware tải về quá ngắn (" + std::to_string(n) + " byte) — có thể không phải file MVA";
}

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}

std::string gzip(const std::string& data) {
    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Each test gets a temporary directory of its own through TMPDIR, so the
// real one is never touched.
class FileCommands : public ::testing::Test {
protected:
    void SetUp() override {
        const char* base = std::getenv("TMPDIR");
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::path(base ? base : "/tmp") /
               (std::string("file_commands-") + info->test_suite_name() + "-" + info->name() + "-" +
                std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        old_tmpdir_ = base ? base : "";
        ::setenv("TMPDIR", dir_.c_str(), 1);
        file_ = dir_ / "cloud_firmware.mva";
    }
    void TearDown() override {
        ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
        fs::remove_all(dir_);
    }
    // Puts an earlier image in place, to see that a failure leaves it.
    void put_old_file() {
        std::ofstream(file_, std::ios::binary) << "old image";
    }
    void expect_old_file() {
        EXPECT_EQ(read_file(file_), "old image");
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
        EXPECT_EQ(entries, 1u) << "a partial file was left behind";
    }

    fs::path dir_, file_;
    std::string old_tmpdir_;
    LoopbackHttpServer server_;
};

TEST_F(FileCommands, SaveWritesBytesAsTheyAreAndAnswersThePath) {
    const auto path = save_temp_mva({});
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, file_.string());
    EXPECT_TRUE(fs::exists(file_));
    EXPECT_EQ(fs::file_size(file_), 0u);

    const Bytes image = {0x4D, 0x56, 0x41, 0x00, 0xFF};
    ASSERT_TRUE(save_temp_mva(image));
    EXPECT_EQ(read_file(file_), std::string("MVA\0\xFF", 5));
}

TEST_F(FileCommands, SaveIntoAMissingDirectoryGivesTheSystemText) {
    ::setenv("TMPDIR", (dir_ / "gone").c_str(), 1);
    const auto path = save_temp_mva(Bytes{1, 2, 3});
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error(), "No such file or directory (os error 2)");
}

TEST_F(FileCommands, PathTextReplacesBytesThatAreNotUtf8) {
    EXPECT_EQ(path_text(fs::path("/tmp/\xC3\xA9t\xE9/x")), "/tmp/\xC3\xA9t\xEF\xBF\xBD/x");
    EXPECT_EQ(path_text(fs::path("/a\xF0\x9F\x98\x80")), "/a\xF0\x9F\x98\x80");
    EXPECT_EQ(path_text(fs::path("/a\xED\xA0\x80")), "/a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST_F(FileCommands, DownloadSendsTheHeadersAndWritesTheSameFileAsSave) {
    const std::string body = pattern(64);
    server_.serve("/fw.mva", http_response("200 OK", {"Content-Length: 64"}, body));
    ASSERT_TRUE(save_temp_mva(Bytes{9}));

    const auto path = download_mva_url(server_.url("/fw.mva"));
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, file_.string());
    EXPECT_EQ(read_file(file_), body);

    const auto reqs = server_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].header("cache-control"), "no-cache");
    EXPECT_EQ(reqs[0].header("user-agent"), "TonvexaSuite/1.0");
    EXPECT_NE(reqs[0].header("accept-encoding").find("gzip"), std::string::npos);
}

TEST_F(FileCommands, StatusRules) {
    server_.serve("/404", http_response("404 Not Found", {"Content-Length: 9"}, "not found"));
    server_.serve("/moved", http_response("302 Found", {"Location: /404", "Content-Length: 0"}, ""));
    server_.serve("/500", http_response("500 Internal Server Error", {}, pattern(100)));
    server_.serve("/304", http_response("304 Not Modified", {}, ""));
    server_.serve("/204", http_response("204 No Content", {}, ""));
    server_.serve("/302-nowhere", http_response("302 Found", {"Content-Length: 100"}, pattern(100)));
    struct Case {
        std::string path;
        std::string error;
    } cases[] = {
        {"/404", "HTTP download fail: " + server_.url("/404") + ": status code 404"},
        {"/moved", "HTTP download fail: " + server_.url("/404") + ": status code 404 (redirected from " +
                       server_.url("/moved") + ")"},
        {"/500", "HTTP download fail: " + server_.url("/500") + ": status code 500"},
        {"/304", "HTTP 304 khi tải firmware từ cloud"},
        // A 2xx status passes; a 204 has no body, so the size floor refuses it.
        {"/204", too_short(0)},
        {"/302-nowhere", "HTTP 302 khi tải firmware từ cloud"},
    };
    put_old_file();
    for (const auto& c : cases) {
        const auto r = download_mva_url(server_.url(c.path));
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error(), c.error) << c.path;
        expect_old_file();
    }
}

TEST_F(FileCommands, SizeFloorAndCap) {
    server_.serve("/63", http_response("200 OK", {"Content-Length: 63"}, pattern(63)));
    server_.serve("/64", http_response("200 OK", {"Content-Length: 64"}, pattern(64)));
    server_.serve("/0", http_response("200 OK", {"Content-Length: 0"}, ""));
    const std::string big = pattern(9'000'000);
    server_.serve("/big", http_response("200 OK", {"Content-Length: 9000000"}, big));
    server_.serve("/big-unframed", http_response("200 OK", {}, big));
    const std::string exact = pattern(8'388'608);
    server_.serve("/exact", http_response("200 OK", {"Content-Length: 8388608"}, exact));

    put_old_file();
    for (auto [path, n] : {std::pair{"/63", 63}, std::pair{"/0", 0}}) {
        const auto r = download_mva_url(server_.url(path));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), too_short(static_cast<std::size_t>(n)));
        expect_old_file();
    }

    ASSERT_TRUE(download_mva_url(server_.url("/64")));
    EXPECT_EQ(read_file(file_), pattern(64));

    for (const char* path : {"/big", "/big-unframed"}) {
        const auto r = download_mva_url(server_.url(path));
        ASSERT_TRUE(r) << path << ": " << r.error();
        const std::string got = read_file(file_);
        EXPECT_EQ(got.size(), 8'388'608u) << path;
        EXPECT_TRUE(got == big.substr(0, 8'388'608)) << path;
    }
    ASSERT_TRUE(download_mva_url(server_.url("/exact")));
    EXPECT_TRUE(read_file(file_) == exact);
}

TEST_F(FileCommands, GzipBodyIsCountedDecoded) {
    // 200 decoded bytes that compress below the 64-byte floor.
    const std::string small(200, 'A');
    const std::string small_gz = gzip(small);
    ASSERT_LT(small_gz.size(), 64u);
    server_.serve("/small.gz", http_response("200 OK",
                                             {"Content-Encoding: gzip",
                                              "Content-Length: " + std::to_string(small_gz.size())},
                                             small_gz));
    // 10 MB decoded in well under the 8 MiB cap compressed.
    const std::string huge(10'000'000, 'B');
    const std::string huge_gz = gzip(huge);
    ASSERT_LT(huge_gz.size(), 1'000'000u);
    server_.serve("/huge.gz", http_response("200 OK", {"Content-Encoding: gzip"}, huge_gz));
    // 60 decoded bytes are too short however they came.
    const std::string tiny_gz = gzip(std::string(60, 'C'));
    server_.serve("/tiny.gz", http_response("200 OK", {"Content-Encoding: gzip"}, tiny_gz));

    ASSERT_TRUE(download_mva_url(server_.url("/small.gz")));
    EXPECT_EQ(read_file(file_), small);

    ASSERT_TRUE(download_mva_url(server_.url("/huge.gz")));
    EXPECT_EQ(fs::file_size(file_), 8'388'608u);

    const auto r = download_mva_url(server_.url("/tiny.gz"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), too_short(60));
}

TEST_F(FileCommands, CodingsNotAskedForAreTakenAsTheyCame) {
    // Only gzip is asked for and decoded; a body in another coding is not
    // looked at beyond its length.
    const std::string body = pattern(3000);
    for (const std::string coding : {"br", "deflate", "identity"}) {
        server_.serve("/" + coding, http_response("200 OK", {"Content-Encoding: " + coding}, body));
        const auto r = download_mva_url(server_.url("/" + coding));
        ASSERT_TRUE(r) << coding << ": " << r.error();
        EXPECT_TRUE(read_file(file_) == body) << coding;
    }
}

TEST(ContentLength, OnlyPlainDigitRunsThatFitGiveANumber) {
    struct Case {
        std::string_view text;
        std::optional<std::uint64_t> n;
    } cases[] = {
        {"1024", 1024},
        {"+1024", 1024},
        {"0", 0},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"-5", std::nullopt},
        {"abc", std::nullopt},
        {"12a", std::nullopt},
        {"++1", std::nullopt},
        {" 1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_content_length(c.text), c.n) << c.text;
}

TEST_F(FileCommands, ContentLengthOnlySizesTheReservation) {
    // The body is framed by chunked encoding or by the end of the connection;
    // whatever "Content-Length" claims, all of it is read.
    const std::string body = pattern(5000);
    int i = 0;
    for (const std::string value : {"+1024", "abc", "-5", "99999999999999999999", "100000000", "10"}) {
        const std::string chunked = "/chunked" + std::to_string(i);
        server_.serve(chunked, http_response("200 OK",
                                             {"Transfer-Encoding: chunked", "Content-Length: " + value},
                                             http_chunked(body, 1000)));
        const auto r = download_mva_url(server_.url(chunked));
        ASSERT_TRUE(r) << value << ": " << r.error();
        EXPECT_EQ(read_file(file_), body) << value;
        ++i;
    }
    // A gzip body in small chunks beside "Content-Length: 0": the first
    // chunk decodes to nothing, and the decoder must carry on from it.
    const std::string gz_chunked = "/gz-chunked";
    server_.serve(gz_chunked, http_response("200 OK",
                                            {"Transfer-Encoding: chunked", "Content-Encoding: gzip",
                                             "Content-Length: 0"},
                                            http_chunked(gzip(body), 5)));
    const auto gz = download_mva_url(server_.url(gz_chunked));
    ASSERT_TRUE(gz) << gz.error();
    EXPECT_TRUE(read_file(file_) == body);
    // Values libcurl itself cannot use for framing: the body runs to the end
    // of the connection.
    for (const std::string value : {"+1024", "abc", "-5", "99999999999999999999"}) {
        const std::string unframed = "/unframed" + std::to_string(i);
        server_.serve(unframed, http_response("200 OK", {"Content-Length: " + value}, body));
        const auto r = download_mva_url(server_.url(unframed));
        ASSERT_TRUE(r) << value << ": " << r.error();
        EXPECT_EQ(read_file(file_), body) << value;
        ++i;
    }
}

TEST_F(FileCommands, RequestFailures) {
    put_old_file();
    // An address cut short at a NUL would fetch another address than the
    // one the page named.
    server_.serve("/fw.mva", http_response("200 OK", {}, pattern(500)));
    struct Case {
        std::string url;
        std::string prefix;
    } cases[] = {
        {"ftp://127.0.0.1/fw.mva", "HTTP download fail: "},
        {"file:///etc/passwd", "HTTP download fail: "},
        {"not a url", "HTTP download fail: "},
        {"", "HTTP download fail: "},
        // Port 1 on loopback: nothing listens there.
        {"http://127.0.0.1:1/fw.mva", "HTTP download fail: "},
        {server_.url("/fw.mva") + std::string(1, '\0') + "/other", "HTTP download fail: "},
    };
    for (const auto& c : cases) {
        const auto r = download_mva_url(c.url);
        ASSERT_FALSE(r) << c.url;
        EXPECT_TRUE(r.error().starts_with(c.prefix)) << c.url << ": " << r.error();
        EXPECT_GT(r.error().size(), c.prefix.size()) << "no client text for " << c.url;
        expect_old_file();
    }
    const auto ftp = download_mva_url("ftp://127.0.0.1/fw.mva");
    EXPECT_NE(ftp.error().find("ftp"), std::string::npos) << ftp.error();
}

TEST_F(FileCommands, RedirectsAreFollowedUpToFive) {
    const std::string body = pattern(100);
    server_.serve("/r0", http_response("200 OK", {"Content-Length: 100"}, body));
    for (int k = 1; k <= 6; ++k) {
        server_.serve("/r" + std::to_string(k),
                      http_response("301 Moved Permanently",
                                    {"Location: " + server_.url("/r" + std::to_string(k - 1)), "Content-Length: 0"},
                                    ""));
    }
    // A redirect to another scheme is not followed.
    server_.serve("/to-ftp", http_response("302 Found", {"Location: ftp://127.0.0.1/x", "Content-Length: 0"}, ""));

    ASSERT_TRUE(download_mva_url(server_.url("/r5")));
    EXPECT_EQ(read_file(file_), body);

    put_old_file();
    for (const char* path : {"/r6", "/to-ftp"}) {
        const auto r = download_mva_url(server_.url(path));
        ASSERT_FALSE(r) << path;
        EXPECT_TRUE(r.error().starts_with("HTTP download fail: ")) << r.error();
        expect_old_file();
    }
}

TEST_F(FileCommands, BrokenAndStalledBodies) {
    // Half of the announced body, then the connection ends.
    server_.route("/cut", [](const HttpRequest&, HttpConnection& c) {
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + pattern(500));
    });
    // Headers and some body, then silence.
    server_.route("/stall-body", [](const HttpRequest&, HttpConnection& c) {
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + pattern(100));
        c.idle(std::chrono::seconds(10));
    });
    // Nothing at all after the request.
    server_.route("/stall-head", [](const HttpRequest&, HttpConnection& c) { c.idle(std::chrono::seconds(10)); });

    DownloadLimits limits;
    limits.stall_timeout = std::chrono::seconds(1);
    put_old_file();

    auto r = download_mva_url(server_.url("/cut"), limits);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "đọc body fail: transfer closed with 500 bytes remaining to read");
    expect_old_file();

    for (const auto& [path, prefix] :
         {std::pair{"/stall-body", "đọc body fail: "}, std::pair{"/stall-head", "HTTP download fail: "}}) {
        const auto start = std::chrono::steady_clock::now();
        r = download_mva_url(server_.url(path), limits);
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(r) << path;
        EXPECT_TRUE(r.error().starts_with(prefix)) << path << ": " << r.error();
        EXPECT_GE(took, std::chrono::milliseconds(900)) << path;
        expect_old_file();
    }
}

// An HTTPS server whose certificate no root vouches for must be refused.
TEST_F(FileCommands, SelfSignedCertificateIsRefused) {
    const fs::path tls_dir = dir_.string() + "-tls";
    fs::create_directories(tls_dir);
    const fs::path cert = tls_dir / "cert.pem", key = tls_dir / "key.pem";
    const std::string gen = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                            "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
                            key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(gen.c_str()), 0);

    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const std::string script = TONVEXA_TEST_SOURCE_DIR "/tls_server.py";
    std::string a0 = "python3", a2 = cert.string(), a3 = key.string();
    std::string a1 = script;
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawnp(&pid, "python3", &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string port;
    char ch;
    while (::read(out[0], &ch, 1) == 1 && ch != '\n') port += ch;
    ::close(out[0]);
    ASSERT_FALSE(port.empty());

    put_old_file();
    const auto r = download_mva_url("https://127.0.0.1:" + port + "/fw.mva");
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    fs::remove_all(tls_dir);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("HTTP download fail: ")) << r.error();
    EXPECT_NE(r.error().find("certificate"), std::string::npos) << r.error();
    expect_old_file();
}


// Servers that misbehave on purpose. Each handler is bounded in bytes and in
// time, and records whether the client hung up before the handler ran out:
// a client that kept reading an endless body would show as "not stopped".
class MisbehavingServers : public FileCommands {
protected:
    struct Feed {
        std::atomic<bool> client_left{false};
        std::atomic<std::size_t> sent{0};
    };

    // Sends `head`, then pieces from `next` until the client goes away, 256 MiB
    // have gone out or 20 s have passed.
    static void feed(HttpConnection& c, Feed& f, const std::string& head,
                     const std::function<std::string()>& next) {
        if (!c.send(head)) {
            f.client_left = true;
            return;
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (f.sent < (256u << 20) && std::chrono::steady_clock::now() < end) {
            const std::string piece = next();
            if (!c.send(piece)) {
                f.client_left = true;
                return;
            }
            f.sent += piece.size();
        }
    }

    // An endless gzip stream of zero bytes, compressed as it goes (about
    // 1000:1, so 8 MiB decoded is a few kilobytes on the wire).
    class ZeroBomb {
    public:
        ZeroBomb() { deflateInit2(&z_, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY); }
        ~ZeroBomb() { deflateEnd(&z_); }
        std::string next() {
            static const std::string zeros(1 << 20, '\0');
            std::string out(64 * 1024, '\0');
            z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
            z_.avail_in = static_cast<uInt>(zeros.size());
            z_.next_out = reinterpret_cast<Bytef*>(out.data());
            z_.avail_out = static_cast<uInt>(out.size());
            deflate(&z_, Z_SYNC_FLUSH);
            out.resize(out.size() - z_.avail_out);
            return out;
        }

    private:
        z_stream z_{};
    };

    static std::string chunk_frame(const std::string& data) {
        char head[32];
        std::snprintf(head, sizeof head, "%zx\r\n", data.size());
        return head + data + "\r\n";
    }

    void expect_capped_zeros() {
        ASSERT_EQ(fs::file_size(file_), 8'388'608u);
        const std::string got = read_file(file_);
        EXPECT_EQ(got.find_first_not_of('\0'), std::string::npos);
    }
};

TEST_F(MisbehavingServers, EndlessBodiesStopAtTheCap) {
    Feed plain, chunked, bomb, bomb_chunked;
    const std::string piece = pattern(64 * 1024);
    server_.route("/plain", [&](const HttpRequest&, HttpConnection& c) {
        feed(c, plain, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", [&] { return piece; });
    });
    server_.route("/chunked", [&](const HttpRequest&, HttpConnection& c) {
        feed(c, chunked, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n",
             [&] { return chunk_frame(piece); });
    });
    // A gzip bomb: endless decoded bytes from a trickle of compressed ones.
    server_.route("/bomb", [&](const HttpRequest&, HttpConnection& c) {
        ZeroBomb z;
        feed(c, bomb, "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nConnection: close\r\n\r\n",
             [&] { return z.next(); });
    });
    server_.route("/bomb-chunked", [&](const HttpRequest&, HttpConnection& c) {
        ZeroBomb z;
        feed(c, bomb_chunked,
             "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"
             "Content-Length: 100\r\nConnection: close\r\n\r\n",
             [&] { return chunk_frame(z.next()); });
    });

    for (const char* path : {"/plain", "/chunked"}) {
        const auto r = download_mva_url(server_.url(path));
        ASSERT_TRUE(r) << path << ": " << r.error();
        const std::string got = read_file(file_);
        ASSERT_EQ(got.size(), 8'388'608u) << path;
        EXPECT_TRUE(got.compare(0, piece.size(), piece) == 0) << path;
    }
    for (const char* path : {"/bomb", "/bomb-chunked"}) {
        const auto r = download_mva_url(server_.url(path));
        ASSERT_TRUE(r) << path << ": " << r.error();
        expect_capped_zeros();
    }
    // The client hung up on every one of them, long before the server ran dry.
    for (Feed* f : {&plain, &chunked, &bomb, &bomb_chunked}) {
        for (int i = 0; i < 200 && !f->client_left; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(f->client_left) << "sent " << f->sent;
    }
    // The bomb's compressed bytes stayed far below what they decode to.
    EXPECT_LT(bomb.sent, 1u << 20);
}

TEST_F(MisbehavingServers, EndlessHeadersAndInterimAnswersAreRefused) {
    Feed headers, interim;
    server_.route("/headers", [&](const HttpRequest&, HttpConnection& c) {
        feed(c, headers, "HTTP/1.1 200 OK\r\n", [] { return std::string("X-Pad: ") + std::string(1000, 'a') + "\r\n"; });
    });
    server_.route("/interim", [&](const HttpRequest&, HttpConnection& c) {
        feed(c, interim, "", [] { return std::string("HTTP/1.1 100 Continue\r\nX-Pad: aaaaaaaaaa\r\n\r\n"); });
    });
    put_old_file();
    for (const char* path : {"/headers", "/interim"}) {
        const auto r = download_mva_url(server_.url(path));
        ASSERT_FALSE(r) << path;
        EXPECT_TRUE(r.error().starts_with("HTTP download fail: ")) << path << ": " << r.error();
        expect_old_file();
    }
    for (Feed* f : {&headers, &interim}) {
        for (int i = 0; i < 200 && !f->client_left; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(f->client_left) << "sent " << f->sent;
    }
}

TEST_F(MisbehavingServers, RedirectLoopsEndWithAnError) {
    server_.serve("/self", http_response("302 Found", {"Location: /self", "Content-Length: 0"}, ""));
    server_.serve("/ping", http_response("301 Moved Permanently", {"Location: " + server_.url("/pong"), "Content-Length: 0"}, ""));
    server_.serve("/pong", http_response("307 Temporary Redirect", {"Location: /ping", "Content-Length: 0"}, ""));
    put_old_file();
    for (const char* path : {"/self", "/ping"}) {
        const auto r = download_mva_url(server_.url(path));
        ASSERT_FALSE(r) << path;
        EXPECT_TRUE(r.error().starts_with("HTTP download fail: ")) << path << ": " << r.error();
        EXPECT_NE(r.error().find("redirect"), std::string::npos) << r.error();
        expect_old_file();
    }
    // The first request and five redirects, no more.
    EXPECT_EQ(server_.requests().size(), 12u);
}

TEST_F(MisbehavingServers, BrokenGzipWritesNothing) {
    const std::string body = pattern(20'000);
    const std::string gz = gzip(body);
    // Not gzip at all.
    server_.serve("/garbage", http_response("200 OK", {"Content-Encoding: gzip"}, pattern(1000)));
    // A valid stream cut in the middle, then the connection ends.
    server_.serve("/cut", http_response("200 OK", {"Content-Encoding: gzip"}, gz.substr(0, gz.size() / 2)));
    // The same, announced with its full length.
    server_.serve("/cut-framed",
                  http_response("200 OK", {"Content-Encoding: gzip", "Content-Length: " + std::to_string(gz.size())},
                                gz.substr(0, gz.size() / 2)));
    // A whole stream whose trailer (CRC and length) is wrong.
    std::string bad_crc = gz;
    bad_crc[bad_crc.size() - 5] ^= 0x55;
    server_.serve("/bad-crc", http_response("200 OK", {"Content-Encoding: gzip"}, bad_crc));
    // Stops sending in the middle of a gzip body.
    server_.route("/stall", [&](const HttpRequest&, HttpConnection& c) {
        c.send("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + gz.substr(0, gz.size() / 2));
        c.idle(std::chrono::seconds(10));
    });
    DownloadLimits limits;
    limits.stall_timeout = std::chrono::seconds(1);
    put_old_file();
    for (const char* path : {"/garbage", "/cut", "/cut-framed", "/bad-crc", "/stall"}) {
        const auto r = download_mva_url(server_.url(path), limits);
        if (r) {
            ADD_FAILURE() << path << " gave a file";
            continue;
        }
        EXPECT_TRUE(r.error().starts_with("đọc body fail: ")) << path << ": " << r.error();
        expect_old_file();
    }
}

}  // namespace
}  // namespace tonvexa

namespace tonvexa {
namespace {

// A server that sends its response a few bytes at a time, always soon
// enough for the stall time-out never to trip.
void trickle(HttpConnection& c, const std::string& data, std::size_t step, std::chrono::milliseconds pause,
             std::chrono::seconds at_most) {
    const auto end = std::chrono::steady_clock::now() + at_most;
    for (std::size_t i = 0; i < data.size() && std::chrono::steady_clock::now() < end; i += step) {
        if (!c.send(std::string_view(data).substr(i, step))) return;
        c.idle(pause);
    }
}

TEST_F(FileCommands, ATrickleEndsAtTheLeastAverageRateAndWritesNothing) {
    const std::string body = pattern(100000);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n";
    // 2 bytes every 50 ms: 40 bytes a second, far below the least average.
    server_.route("/trickle-body", [&](const HttpRequest&, HttpConnection& c) {
        c.send(head);
        trickle(c, body, 2, std::chrono::milliseconds(50), std::chrono::seconds(20));
    });
    server_.route("/trickle-head", [&](const HttpRequest&, HttpConnection& c) {
        trickle(c, head + body, 1, std::chrono::milliseconds(50), std::chrono::seconds(20));
    });
    // A slow start, then the whole body at once: the average is what counts.
    server_.route("/slow-start", [&](const HttpRequest&, HttpConnection& c) {
        c.send(head);
        trickle(c, body.substr(0, 20), 2, std::chrono::milliseconds(100), std::chrono::seconds(5));
        c.send(body.substr(20));
    });
    DownloadLimits limits;
    limits.rate_grace = std::chrono::seconds(1);
    limits.min_average_rate = 1000;
    put_old_file();
    struct Case {
        const char* path;
        const char* prefix;
    } cases[] = {{"/trickle-body", "đọc body fail: "}, {"/trickle-head", "HTTP download fail: "}};
    for (const auto& c : cases) {
        const auto r = download_mva_url(server_.url(c.path), limits);
        ASSERT_FALSE(r) << c.path;
        EXPECT_TRUE(r.error().starts_with(std::string(c.prefix) + "the transfer was too slow: ")) << r.error();
        EXPECT_NE(r.error().find("below the least average of 1000 bytes a second"), std::string::npos) << r.error();
        expect_old_file();
    }
    const auto r = download_mva_url(server_.url("/slow-start"), limits);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_file(file_), body);
}

TEST_F(FileCommands, AStopRequestEndsADownloadThatWaits) {
    server_.route("/stall", [](const HttpRequest&, HttpConnection& c) {
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + pattern(100));
        c.idle(std::chrono::seconds(20));
    });
    put_old_file();
    std::stop_source stop;
    std::thread asker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop.request_stop();
    });
    // Without the stop this would end only at the 30 s stall time-out, with
    // another text.
    const auto r = download_mva_url(server_.url("/stall"), DownloadLimits{}, stop.get_token());
    asker.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "HTTP download fail: stopped: the program is closing");
    expect_old_file();
}

TEST_F(FileCommands, AnAddressWithoutHttpOrHttpsIsRefusedBeforeAnyConnection) {
    server_.serve("/fw.mva", http_response("200 OK", {}, pattern(500)));
    const std::string host = server_.url("").substr(std::string("http://").size());  // 127.0.0.1:PORT
    put_old_file();
    for (const std::string& url : std::vector<std::string>{host + "/fw.mva", "//" + host + "/fw.mva", "localhost" + host.substr(9) + "/fw.mva",
                                  std::string("example.com/fw.mva"), "://" + host + "/fw.mva",
                                  "1http://" + host + "/fw.mva"}) {
        const auto r = download_mva_url(url);
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(r.error(), "HTTP download fail: " + url + ": the address names no scheme (http:// or https://)");
        expect_old_file();
    }
    EXPECT_TRUE(server_.requests().empty()) << "an address without a scheme reached the server";
    // The scheme's case does not matter.
    ASSERT_TRUE(download_mva_url("HTTP://" + host + "/fw.mva"));
    EXPECT_EQ(read_file(file_), pattern(500));
}

TEST_F(FileCommands, AContentLengthShorterThanTheBodyNeverCutsIt) {
    const std::string body = pattern(200);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n";
    server_.route("/one-piece", [&](const HttpRequest&, HttpConnection& c) { c.send(head + body); });
    server_.route("/two-pieces", [&](const HttpRequest&, HttpConnection& c) {
        c.send(head + body.substr(0, 100));
        c.idle(std::chrono::milliseconds(200));
        c.send(body.substr(100));
    });
    server_.route("/at-the-end", [&](const HttpRequest&, HttpConnection& c) {
        c.send(head + body.substr(0, 99));
        c.idle(std::chrono::milliseconds(200));
        c.send(body.substr(99));
    });
    for (const char* path : {"/one-piece", "/two-pieces", "/at-the-end"}) {
        const auto r = download_mva_url(server_.url(path));
        ASSERT_TRUE(r) << path << ": " << r.error();
        EXPECT_EQ(read_file(file_), body) << path;
    }
}

}  // namespace
}  // namespace tonvexa
