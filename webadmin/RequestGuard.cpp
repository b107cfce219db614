// The rules of what a request may store and from where: text bounds, link schemes and the
// cross-site test.
#include "webadmin/RequestGuard.h"

#include <string>

#include "platform/StrUtils.h"

namespace {

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsSchemeChar(char c) { return IsAsciiLetter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

// "host:port" of an authority ("user@Host:8080", "[::1]:80", "host"), lower-cased, with
// DefaultPort where it names none.
std::string HostAndPort(std::string_view authority, std::string_view defaultPort) {
    // Drops any user part up to the last "@": "user@Host:8080" becomes "Host:8080", returned as
    // "host:8080".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    size_t colon = authority.rfind(':');
    size_t bracket = authority.rfind(']');
    // A colon counts as a port only after any "]": "[::1]:80" gives host "[::1]" and port "80",
    // while "[::1]" alone keeps the default port.
    bool hasPort = colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
    std::string_view host = hasPort ? authority.substr(0, colon) : authority;
    std::string_view port = hasPort ? authority.substr(colon + 1) : defaultPort;
    // An empty port, as in "host:", also falls back to the default.
    return LowerCase(host) + ":" + std::string(port.empty() ? defaultPort : port);
}

// "host:port" that an absolute http(s) URL (an Origin or a Referer) names; empty for any
// other text, "null" included.
std::string URLHostAndPort(std::string_view url) {
    size_t separator = url.find("://");
    // Text without "://", such as an Origin of "null", yields an empty result, which never equals
    // a built own host.
    if (separator == std::string_view::npos) return {};
    std::string scheme = LowerCase(url.substr(0, separator));
    if (scheme != "http" && scheme != "https") return {};
    std::string_view rest = url.substr(separator + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty()) return {};
    return HostAndPort(authority, scheme == "https" ? "443" : "80");
}

} // namespace

void CheckStoredText(std::string_view value, size_t maxLength, std::string_view what) {
    // The three-byte view keeps the NUL in the set; a plain literal would end before it.
    if (value.size() <= maxLength && value.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos)
        return;
    // Example: a 256-byte site name against MaxSiteNameLength 255 raises with "the site name may
    // hold at most 255 bytes".
    throw ERefusedValue("Not stored: " + std::string(what) + " may hold at most " + IntToStr(int64_t(maxLength)) +
                        " bytes, and no NUL, CR or LF.");
}

void CheckNodeName(std::string_view name) {
    // Checked first because CheckStoredText accepts an empty text.
    if (name.empty()) throw ERefusedValue("Not stored: the page name is empty.");
    CheckStoredText(name, MaxNodeNameLength, "a page name");
}

void CheckHomePageURL(std::string_view url) {
    CheckStoredText(url, MaxHomePageURLLength, "the home page URL");
    if (!IsLinkableURL(url))
        throw ERefusedValue("Not stored: the home page URL must begin with http: or https:, or be an address on "
                            "this site.");
}

bool IsLinkableURL(std::string_view url) {
    std::string text;
    // Tabs and line breaks anywhere are dropped: "java\tscript:x" is read as "javascript:x" and
    // refused.
    for (char c : url)
        if (c != '\t' && c != '\n' && c != '\r') text += c;
    std::string_view s = text;
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
    // A scheme is a letter, then letters, digits, "+", "-" or ".", then ":"; anything else
    // makes the URL relative to the page.
    if (s.empty() || !IsAsciiLetter(s.front())) return true;
    size_t end = 1;
    while (end < s.size() && IsSchemeChar(s[end])) ++end;
    // "a/b:c" stops at "/" before any ":", so it counts as relative and is allowed.
    if (end == s.size() || s[end] != ':') return true;
    std::string scheme = LowerCase(s.substr(0, end));
    return scheme == "http" || scheme == "https";
}

bool IsCrossSiteRequest(const TWebRequest& request) {
    std::string site = LowerCase(request.HeaderField("SEC_FETCH_SITE"));
    // The browser's own marking decides first; the header checks below only add further reasons.
    if (site == "cross-site" || site == "same-site") return true;
    const std::string host = request.HeaderField("HOST");
    const std::string ownHost = HostAndPort(host, SameText(request.GetFieldByName("HTTPS"), "on") ? "443" : "80");
    for (std::string_view name : {"ORIGIN", "REFERER"}) {
        std::string value = request.HeaderField(name);
        if (value.empty()) continue;
        // Without a Host header any Origin or Referer counts as cross-site; so does one that is
        // not an absolute http(s) URL.
        if (host.empty() || URLHostAndPort(value) != ownHost) return true;
    }
    // Reached only when no Sec-Fetch-Site marking applied and each Origin or Referer present named
    // the request's own host and port.
    return false;
}
