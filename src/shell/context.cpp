#include "shell/context.hpp"

#include <charconv>

#include "common/text.hpp"

namespace tonvexa {

namespace {

bool parse_number(std::string_view text, std::uint64_t& out) {
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size();
}

bool valid_identifiers(std::string_view text) {
    if (text.empty()) return false;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('.', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view part = text.substr(start, end - start);
        if (part.empty()) return false;
        for (char c : part) {
            bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
            if (!ok) return false;
        }
        start = end + 1;
    }
    return true;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return std::nullopt;
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
    SemVer v;
    std::string_view core = text;
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        v.build = std::string(core.substr(plus + 1));
        if (!valid_identifiers(v.build)) return fail(format("invalid semantic version `{}`: bad build part", text));
        core = core.substr(0, plus);
    }
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(core.substr(dash + 1));
        if (!valid_identifiers(v.pre)) return fail(format("invalid semantic version `{}`: bad pre-release part", text));
        core = core.substr(0, dash);
    }
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        std::size_t end = core.find('.', start);
        if (i < 2 && end == std::string_view::npos) return fail(format("invalid semantic version `{}`", text));
        if (i == 2) end = core.size();
        if (!parse_number(core.substr(start, end - start), *parts[i])) {
            return fail(format("invalid semantic version `{}`", text));
        }
        start = end + 1;
    }
    return v;
}

std::string SemVer::text() const {
    std::string out = format("{}.{}.{}", major, minor, patch);
    if (!pre.empty()) out += "-" + pre;
    if (!build.empty()) out += "+" + build;
    return out;
}

Result<Url> Url::parse(std::string_view text) {
    Url url;
    std::size_t colon = text.find("://");
    if (colon == std::string_view::npos || colon == 0) return fail(format("invalid address `{}`: no scheme", text));
    url.scheme = lower(text.substr(0, colon));
    for (char c : url.scheme) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!ok) return fail(format("invalid address `{}`: bad scheme", text));
    }
    std::string_view rest = text.substr(colon + 3);
    std::size_t path_start = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, path_start);
    if (authority.find('@') != std::string_view::npos) authority = authority.substr(authority.rfind('@') + 1);
    std::string_view host = authority;
    if (!authority.empty() && authority.front() == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return fail(format("invalid address `{}`: bad host", text));
        host = authority.substr(0, close + 1);
        authority.remove_prefix(close + 1);
        if (!authority.empty() && authority.front() != ':') return fail(format("invalid address `{}`: bad host", text));
    } else if (std::size_t c = authority.rfind(':'); c != std::string_view::npos) {
        host = authority.substr(0, c);
        authority.remove_prefix(c);
    } else {
        authority = {};
    }
    if (!authority.empty()) {  // ":port"
        std::string_view port = authority.substr(1);
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value > 65535) {
            return fail(format("invalid address `{}`: bad port", text));
        }
        url.port = static_cast<std::uint16_t>(value);
    }
    if (host.empty()) return fail(format("invalid address `{}`: no host", text));
    url.host = lower(host);
    std::string_view tail = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
    if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
    if (auto q = tail.find('?'); q != std::string_view::npos) {
        url.query = std::string(tail.substr(q + 1));
        tail = tail.substr(0, q);
    }
    url.path = tail.empty() ? "/" : std::string(tail);
    return url;
}

std::string Url::origin() const {
    std::string out = scheme + "://" + host;
    if (port && port != default_port(scheme)) out += format(":{}", *port);
    return out;
}

std::string Url::text() const {
    std::string out = origin() + path;
    if (!query.empty()) out += "?" + query;
    return out;
}

}  // namespace tonvexa
