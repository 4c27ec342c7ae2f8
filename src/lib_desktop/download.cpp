#include "lib_desktop/download.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include <curl/curl.h>
#include <zlib.h>

#include "common/text.hpp"

namespace tonvexa {

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

namespace {

void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

// Why the transfer was stopped from one of our callbacks.
enum class Stop { none, cap_reached, final_status, bad_body, too_slow, closing };

// The gzip decoder of a body. libcurl's own decoder accepts a stream that
// breaks off before its end, so a cut-off image would pass as a whole one;
// decoding here tells a complete stream from a truncated one.
class GzipBody {
public:
    GzipBody() = default;
    GzipBody(const GzipBody&) = delete;
    GzipBody& operator=(const GzipBody&) = delete;
    ~GzipBody() {
        if (started_) inflateEnd(&z_);
    }

    bool start() {
        started_ = inflateInit2(&z_, 15 + 16) == Z_OK;
        return started_;
    }
    bool finished() const { return finished_; }

    // Decodes `in` and appends to `out` until `out` holds `cap` bytes; the
    // data after the end of the stream is passed over. Answers false with
    // zlib's text on a broken stream.
    bool feed(const char* in, std::size_t n, Bytes& out, std::size_t cap, std::string& error) {
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
        z_.avail_in = static_cast<uInt>(n);
        unsigned char buf[64 * 1024];
        while (!finished_ && out.size() < cap && (z_.avail_in > 0 || z_.avail_out == 0)) {
            z_.next_out = buf;
            z_.avail_out = sizeof buf;
            const int rc = inflate(&z_, Z_NO_FLUSH);
            const std::size_t got = sizeof buf - z_.avail_out;
            out.insert(out.end(), buf, buf + std::min(got, cap - out.size()));
            if (rc == Z_STREAM_END) {
                finished_ = true;
            } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
                error = z_.msg != nullptr ? z_.msg : "invalid gzip data";
                return false;
            } else if (rc == Z_BUF_ERROR && z_.avail_in == 0) {
                break;
            }
        }
        return true;
    }

private:
    z_stream z_{};
    bool started_ = false;
    bool finished_ = false;
};

// Everything the callbacks see of one exchange. libcurl hands every
// response's header lines to the header callback, the redirects' too; a new
// status line starts a new response.
struct Exchange {
    const DownloadLimits* limits = nullptr;
    long status = 0;
    bool headers_done = false;  // the current response's header block ended
    std::optional<std::uint64_t> content_length;  // as the reservation reads it
    std::optional<std::uint64_t> framed_length;   // a plain digit run
    bool chunked = false;  // a Transfer-Encoding is present
    std::string encoding;  // the Content-Encoding, lower-cased ("" when none)
    std::uint64_t raw_bytes = 0;  // body bytes as they came, before decoding
    bool body_started = false;  // the first body bytes of this response came
    std::unique_ptr<GzipBody> gzip;
    std::string body_error;  // Stop::bad_body: why
    Bytes body;
    Stop stop = Stop::none;
};

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

// Status line "HTTP/1.1 404 Not Found" (or "HTTP/2 404"): the number.
std::optional<long> parse_status_line(std::string_view line) {
    if (!line.starts_with("HTTP/")) return std::nullopt;
    const auto sp = line.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(sp + 1);
    if (rest.size() < 3) return std::nullopt;
    long n = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        if (rest[i] < '0' || rest[i] > '9') return std::nullopt;
        n = n * 10 + (rest[i] - '0');
    }
    return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    if (auto status = parse_status_line(line)) {
        ex.status = *status;
        ex.headers_done = false;
        ex.content_length.reset();
        ex.framed_length.reset();
        ex.chunked = false;
        ex.encoding.clear();
        return n;
    }
    if (trim(line).empty()) {
        // End of one response's header block. 1xx answers are followed by
        // the real one; a redirect is followed by libcurl itself (its body is
        // never handed to us). A status of 400 or more ends the exchange here.
        if (ex.status >= 200) ex.headers_done = true;
        if (ex.status >= 400) {
            ex.stop = Stop::final_status;
            return 0;
        }
        return n;
    }
    if (starts_with_nocase(line, "content-length:")) {
        const std::string_view value = trim(line.substr(15));
        ex.content_length = parse_content_length(value);
        if (!value.empty() && value.front() != '+') ex.framed_length = ex.content_length;
    } else if (starts_with_nocase(line, "content-encoding:")) {
        for (char ch : trim(line.substr(17))) ex.encoding += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    } else if (starts_with_nocase(line, "transfer-encoding:")) {
        ex.chunked = true;
    }
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    if (ex.status < 200 || ex.status > 299) {
        // A 3xx answer that libcurl does not follow (304, no Location): its
        // body is of no use, and the status decides the answer.
        ex.stop = Stop::final_status;
        return 0;
    }
    if (!ex.body_started) {
        // Once per response: a reservation of 0 ("Content-Length: 0" beside
        // a chunked body) must not start the decoder again on the next piece.
        ex.body_started = true;
        const std::uint64_t want = ex.content_length.value_or(ex.limits->default_reserve);
        ex.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(want, ex.limits->max_body)));
        if (ex.encoding == "gzip" || ex.encoding == "x-gzip") {
            ex.gzip = std::make_unique<GzipBody>();
            if (!ex.gzip->start()) {
                ex.body_error = "could not start the gzip decoder";
                ex.stop = Stop::bad_body;
                return 0;
            }
        }
        // Any other coding was not asked for: the body is taken as it came.
    }
    ex.raw_bytes += n;
    std::size_t take = n;
    if (ex.gzip) {
        // The cap counts decoded bytes.
        if (!ex.gzip->feed(data, n, ex.body, ex.limits->max_body, ex.body_error)) {
            ex.stop = Stop::bad_body;
            return 0;
        }
    } else {
        take = std::min(ex.limits->max_body - ex.body.size(), n);
        ex.body.insert(ex.body.end(), data, data + take);
    }
    if (ex.body.size() >= ex.limits->max_body) {
        // The cap: what follows is left unread, and that is no error.
        ex.stop = Stop::cap_reached;
        return take == n ? n + 1 : take;  // any count other than n stops libcurl
    }
    // "Content-Length" does not end the body: it runs to the end of the
    // connection (or of its chunked coding), so a wrong value never cuts
    // what is kept, whichever pieces the body arrives in.
    return n;
}

// Called by libcurl at least once a second while the exchange runs.
struct Progress {
    Exchange* ex = nullptr;
    std::stop_token stop;
    std::chrono::steady_clock::time_point start;
    std::chrono::milliseconds elapsed{0};
};

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& p = *static_cast<Progress*>(user);
    if (p.stop.stop_requested()) {
        p.ex->stop = Stop::closing;
        return 1;
    }
    const DownloadLimits& limits = *p.ex->limits;
    p.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - p.start);
    if (limits.min_average_rate == 0 || p.elapsed < limits.rate_grace) return 0;
    // raw_bytes * 1000 < rate * ms, in integers (no overflow below 2^44 bytes).
    const auto ms = static_cast<std::uint64_t>(p.elapsed.count());
    if (p.ex->raw_bytes * 1000 < static_cast<std::uint64_t>(limits.min_average_rate) * ms) {
        p.ex->stop = Stop::too_slow;
        return 1;
    }
    return 0;
}

// The address names its scheme: letters, digits, "+", "-" or "." after a
// first letter, then "://".
bool names_a_scheme(std::string_view url) {
    const auto colon = url.find("://");
    if (colon == std::string_view::npos || colon == 0) return false;
    if (!std::isalpha(static_cast<unsigned char>(url[0]))) return false;
    for (char ch : url.substr(0, colon)) {
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '-' && ch != '.') return false;
    }
    return true;
}

std::string curl_text(CURLcode code, const char* errbuf) {
    if (errbuf[0] != '\0') return std::string(trim(errbuf));
    return curl_easy_strerror(code);
}

// The error text of an exchange that stayed below the least average rate.
std::string too_slow_text(std::uint64_t bytes, std::chrono::milliseconds elapsed, std::size_t min_rate) {
    return format("the transfer was too slow: {} bytes in {} s, below the least average of {} bytes a second", bytes,
                  elapsed.count() / 1000, min_rate);
}

}  // namespace

Result<Bytes> fetch_firmware(std::string_view url, const DownloadLimits& limits, std::stop_token stop) {
    // libcurl would stop the address at a NUL and fetch another one.
    if (url.find('\0') != std::string_view::npos)
        return fail("HTTP download fail: the address holds a NUL character");
    // libcurl would guess a scheme (plain http) for an address without one.
    if (!names_a_scheme(url))
        return fail(format("HTTP download fail: {}: the address names no scheme (http:// or https://)", url));
    global_init_once();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return fail("HTTP download fail: could not start the HTTP client");
    CURL* c = curl.get();

    std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, "Cache-Control: no-cache"));
    if (!headers || curl_slist_append(headers.get(), "User-Agent: TonvexaSuite/1.0") == nullptr ||
        curl_slist_append(headers.get(), "Connection: close") == nullptr)
        return fail("HTTP download fail: out of memory");

    Exchange ex;
    ex.limits = &limits;
    char errbuf[CURL_ERROR_SIZE] = {};
    const std::string url_text(url);

    curl_easy_setopt(c, CURLOPT_URL, url_text.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, limits.max_redirects);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_timeout.count()));
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
    // Asked for, but decoded in on_body (GzipBody).
    curl_easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    // "Content-Length" only sizes the buffer here: libcurl would refuse a
    // value it cannot read, or stop early at a value like "+1024". The body
    // runs to the end of its chunked coding or of the connection (which the
    // request asks the server to close), or to a plain length (on_body).
    curl_easy_setopt(c, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
    Progress progress{&ex, std::move(stop), std::chrono::steady_clock::now()};
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &progress);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

    const CURLcode rc = curl_easy_perform(c);

    if (ex.stop == Stop::closing) return fail("HTTP download fail: stopped: the program is closing");
    if (ex.stop == Stop::too_slow) {
        const std::string why = too_slow_text(ex.raw_bytes, progress.elapsed, limits.min_average_rate);
        if (ex.headers_done && ex.status >= 200 && ex.status <= 299) return fail(format("đọc body fail: {}", why));
        return fail(format("HTTP download fail: {}", why));
    }

    if (ex.stop == Stop::final_status && ex.status >= 400) {
        char* effective = nullptr;
        curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
        long redirects = 0;
        curl_easy_getinfo(c, CURLINFO_REDIRECT_COUNT, &redirects);
        std::string text = format("{}: status code {}", effective ? effective : url_text, ex.status);
        if (redirects > 0) text += format(" (redirected from {})", url_text);
        return fail(format("HTTP download fail: {}", text));
    }
    if (ex.stop == Stop::bad_body) return fail(format("đọc body fail: {}", ex.body_error));
    if (rc != CURLE_OK && ex.stop == Stop::none) {
        // Once a 2xx answer's headers are in, a failure broke off the body.
        if (ex.headers_done && ex.status >= 200 && ex.status <= 299)
            return fail(format("đọc body fail: {}", curl_text(rc, errbuf)));
        return fail(format("HTTP download fail: {}", curl_text(rc, errbuf)));
    }

    long status = ex.status;
    if (status == 0) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) return fail(format("HTTP {} khi tải firmware từ cloud", status));

    if (ex.stop == Stop::none && !ex.chunked && ex.framed_length && ex.raw_bytes < *ex.framed_length) {
        // The connection ended before the announced body did: a cut-off
        // image is not a firmware file.
        return fail(format("đọc body fail: transfer closed with {} bytes remaining to read",
                           *ex.framed_length - ex.raw_bytes));
    }
    if (ex.gzip && !ex.gzip->finished() && ex.stop != Stop::cap_reached)
        return fail("đọc body fail: incomplete gzip stream");

    if (ex.body.size() < limits.min_body)
        return fail(format("firmware tải về quá ngắn ({} byte) — có thể không phải file MVA", ex.body.size()));
    return std::move(ex.body);
}

}  // namespace tonvexa
