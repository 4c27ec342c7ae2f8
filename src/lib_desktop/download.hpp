// Firmware download over HTTP(S) with libcurl: one GET, redirects followed,
// gzip decoded, the body read up to a size cap.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>

#include "common/bytes.hpp"
#include "common/result.hpp"

namespace tonvexa {

struct DownloadLimits {
    // Most bytes of a (decoded) body that are read; the rest is left unread.
    std::size_t max_body = 8 * 1024 * 1024;
    // Fewer bytes than this are refused.
    std::size_t min_body = 64;
    // Reservation when "Content-Length" gives no number.
    std::size_t default_reserve = 0x80000;
    // Give up a connection attempt after this long.
    std::chrono::seconds connect_timeout{30};
    // Give up when the server sends nothing for this long (waiting for the
    // response or in the middle of the body).
    std::chrono::seconds stall_timeout{30};
    // Redirects followed at most.
    long max_redirects = 5;
    // The least average rate of the whole exchange, in bytes a second,
    // counted from the start once `rate_grace` has passed. A server that
    // trickles a few bytes now and then never trips the stall time-out;
    // this bound does, and with the size cap it bounds every download:
    // 8 MiB at 32 KiB/s is 256 s. A steady link of any ordinary speed is
    // never cut, whatever the image's size.
    std::size_t min_average_rate = 32 * 1024;
    std::chrono::seconds rate_grace{30};
};

// The number a "Content-Length" value gives: a non-empty run of decimal
// digits, optionally after one "+", that fits in 64 bits; otherwise none.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// GETs `url` (http or https only) with the headers "Cache-Control: no-cache"
// and "User-Agent: TonvexaSuite/1.0" and answers the body, or the error text
// the page is shown:
//   "HTTP download fail: {}"  the request failed, or the status is >= 400
//                             ("{url}: status code {n}[ (redirected from {first})]")
//   "HTTP {} khi tải firmware từ cloud"  any other status outside 2xx
//   "đọc body fail: {}"       the body broke off
//   "firmware tải về quá ngắn ({} byte) — có thể không phải file MVA"
// An address must name its scheme, "http://" or "https://" (any case):
// one without a scheme is refused before any connection.
// A stop request ends the exchange early ("HTTP download fail: ...").
Result<Bytes> fetch_firmware(std::string_view url, const DownloadLimits& limits = {}, std::stop_token stop = {});

}  // namespace tonvexa
