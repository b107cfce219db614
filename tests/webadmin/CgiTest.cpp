// The CGI layer: request fields from the environment and the body, the exact answer bytes,
// the status 500 answer and the escaping helpers.
#include "platform/Cgi.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <unistd.h>

namespace {

// A request over a fixed environment and body; counts the bytes the program asked for.
struct TFakeCgi {
    // Variables the request's lookup can see; a name absent from the map reads as no value at all
    // (nullopt), which is not the same as an empty value.
    std::map<std::string, std::string> Env;
    std::string Body;
    // Offset is how far into Body the reader has handed bytes out. BytesRead grows with it, and
    // the tests check it to show that a refused or unparsed request read nothing.
    size_t Offset = 0;
    size_t BytesRead = 0;

    // Both callbacks capture this, so the TFakeCgi must outlive the request it makes.
    TWebRequest Request() {
        return TWebRequest(
            [this](std::string_view name) -> std::optional<std::string> {
                auto it = Env.find(std::string(name));
                if (it == Env.end()) return std::nullopt;
                return it->second;
            },
            [this](char* buffer, size_t size) -> size_t {
                // Clamps to the bytes that are left, so a read past the body returns 0, which is
                // end of input. With Body "abc" and size 100, n is 3, and the next call gives 0.
                size_t n = std::min(size, Body.size() - Offset);
                std::copy_n(Body.data() + Offset, n, buffer);
                Offset += n;
                BytesRead += n;
                return n;
            });
    }
};

// The header lines the tests expect on every text/html answer; the image/gif answers below carry
// none of them.
const std::string HtmlGuard =
    "X-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors 'none'\r\nReferrer-Policy: same-origin\r\n"
    "Cross-Origin-Opener-Policy: same-origin\r\nCache-Control: no-store\r\n";

// Gathers every byte the response writes into one string. The writer refers to out, so fill has to
// send before the function returns.
std::string Answer(TWebRequest& request, const std::function<void(TWebResponse&)>& fill) {
    std::string out;
    TWebResponse response(request, [&](std::string_view bytes) { out += bytes; });
    fill(response);
    return out;
}

TEST(CgiResponse, WritesTheHeaderLinesInOrderWithExactLength) {
    TFakeCgi cgi;
    // The Status line in the expected answer is there only because a protocol is set; the next
    // test shows it left out.
    cgi.Env["SERVER_PROTOCOL"] = "HTTP/1.1";
    TWebRequest request = cgi.Request();
    std::string out = Answer(request, [](TWebResponse& r) {
        r.ContentType = "text/html";
        r.Location = "http://host/cgi-bin/counter";
        // The bytes \xC3\xA9 are one character in two bytes, so the length counts bytes: 6 + 2 + 7
        // = 15.
        r.Content = "<html>\xC3\xA9</html>";
        r.SendResponse();
    });
    EXPECT_EQ(out,
              "Status: 200 OK\r\nLocation: http://host/cgi-bin/counter\r\nContent-Type: text/html; charset=UTF-8\r\n"
              "Content-Length: 15\r\n" +
                  HtmlGuard + "Content:\r\n\r\n<html>\xC3\xA9</html>");
}

TEST(CgiResponse, LeavesOutLinesWithoutValue) {
    TFakeCgi cgi;
    // One request serves two separate responses here.
    TWebRequest request = cgi.Request();
    // No protocol, no location, an empty string body: no Status, Location or length line.
    EXPECT_EQ(Answer(request,
                     [](TWebResponse& r) {
                         r.ContentType = "text/html";
                         r.SendResponse();
                     }),
              "Content-Type: text/html; charset=UTF-8\r\n" + HtmlGuard + "Content:\r\n\r\n");
    // An empty stream body still has its length line.
    EXPECT_EQ(Answer(request,
                     [](TWebResponse& r) {
                         r.ContentType = "image/gif";
                         // An empty stream still gets Content-Length: 0, where an empty Content
                         // string above got no length line.
                         r.SetContentStream("");
                         r.SendResponse();
                     }),
              "Content-Type: image/gif\r\nContent-Length: 0\r\nContent:\r\n\r\n");
}

TEST(CgiResponse, StreamBodiesAreBinarySafeAndSentOnce) {
    TFakeCgi cgi;
    TWebRequest request = cgi.Request();
    // Built with an explicit length of 11 so the embedded NUL bytes are kept; the literal alone
    // would stop at the first \0.
    std::string bytes("GIF89a\0\0\r\n\xFF", 11);
    int writes = 0;
    std::string out;
    TWebResponse response(request, [&](std::string_view b) {
        ++writes;
        out += b;
    });
    response.ContentType = "image/gif";
    response.SetContentStream(bytes);
    response.SendResponse();
    // The second SendResponse and the late SendError add nothing once the answer is sent, which is
    // why writes stays at 2.
    response.SendResponse();
    response.SendError("E", "late");
    EXPECT_TRUE(response.Sent());
    EXPECT_EQ(writes, 2) << "the head, then the body, once";
    EXPECT_EQ(out, "Content-Type: image/gif\r\nContent-Length: 11\r\nContent:\r\n\r\n" + bytes);
}

TEST(CgiResponse, ErrorAnswerKeepsLineBreaksOutOfTheHeaderAndEscapesThePage) {
    TFakeCgi cgi;
    TWebRequest request = cgi.Request();
    std::string out = Answer(request, [](TWebResponse& r) {
        // In the expected page the quote becomes &#39; and the angle brackets become entities. The
        // CR LF ends up only in the body, after the blank line, so it adds no header.
        r.SendError("EConvertError", "'1\r\nSet-Cookie: x=<b>' is not a valid integer value");
    });
    std::string body = "<html><title>Internal Server Error 500</title>\r\n<h1>Internal Server Error 500</h1><hr>\r\n"
                       "Exception: EConvertError<br>\r\n"
                       "Message: &#39;1\r\nSet-Cookie: x=&lt;b&gt;&#39; is not a valid integer value<br></html>\r\n";
    // The length is taken from the body's own size, so it follows any change to the expected page.
    EXPECT_EQ(out, "Status: 500 Internal Server Error\r\nContent-Type: text/html; charset=UTF-8\r\n"
                   "Content-Length: " +
                       std::to_string(body.size()) + "\r\n" + HtmlGuard + "Content:\r\n\r\n" + body);
}

TEST(CgiRequest, ReadsFieldsFromTheEnvironment) {
    TFakeCgi cgi;
    // Holds a repeated name, a name with no '=', and malformed percent escapes.
    cgi.Env = {{"QUERY_STRING", "page=browse&col=20&name=My+Site%21&page=second&flag&bad=%zz%4"},
               {"CONTENT_TYPE", "text/plain"},
               {"HTTP_CONTENT_TYPE", ""},
               {"SCRIPT_NAME", "/cgi-bin/counter"},
               {"REQUEST_METHOD", "GET"},
               {"PATH_INFO", "/Images"}};
    TWebRequest request = cgi.Request();
    EXPECT_EQ(request.QueryField("page"), "browse"); // the first of two wins
    EXPECT_EQ(request.QueryField("col"), "20");
    EXPECT_EQ(request.QueryField("name"), "My Site!");
    EXPECT_EQ(request.QueryField("flag"), "");
    // Escapes that are broken or cut short stay as literal text.
    EXPECT_EQ(request.QueryField("bad"), "%zz%4");
    EXPECT_EQ(request.QueryField("Page"), ""); // names compare exactly
    EXPECT_EQ(request.QueryField("missing"), "");
    // An empty HTTP_ variable is looked up again without its prefix.
    EXPECT_EQ(request.ContentType(), "text/plain");
    EXPECT_EQ(request.ScriptName(), "/cgi-bin/counter");
    EXPECT_EQ(request.Method(), "GET");
    EXPECT_EQ(request.PathInfo(), "/Images");
    // Both come back empty because no variable feeds them.
    EXPECT_EQ(request.URL(), "");
    EXPECT_EQ(request.ProtocolVersion(), "");
}

TEST(CgiRequest, ReadsFormEncodedContentFieldsOnlyForThatContentType) {
    TFakeCgi form;
    // The length 14 covers "page=edit&x=1&" (9 + 1 + 3 + 1 bytes), so the rest of the body is
    // never read.
    form.Env = {{"CONTENT_TYPE", "application/x-www-form-urlencoded"}, {"CONTENT_LENGTH", "14"}};
    form.Body = "page=edit&x=1&trailing-bytes-never-read";
    TWebRequest request = form.Request();
    EXPECT_EQ(request.ContentField("page"), "edit");
    EXPECT_EQ(request.ContentField("x"), "1");
    EXPECT_EQ(request.Content(), "page=edit&x=1&");
    EXPECT_EQ(form.BytesRead, 14u);

    TFakeCgi plain;
    plain.Env = {{"CONTENT_TYPE", "text/plain"}, {"CONTENT_LENGTH", "9"}};
    plain.Body = "page=edit";
    TWebRequest other = plain.Request();
    // A text/plain body is not parsed into fields, and BytesRead shows it is not even read.
    EXPECT_EQ(other.ContentField("page"), "");
    EXPECT_EQ(plain.BytesRead, 0u);
}

TEST(CgiRequest, RefusesMalformedOrOversizedLengthsWithoutReading) {
    // Each value has a stray character, a sign, a leading space, overflows, or is over the limit.
    // The 70000-byte body could satisfy any of them, so the refusal comes from the value alone.
    for (std::string length : {"12x", "-1", " 12", "+12", "99999999999999999999", "65537"}) {
        TFakeCgi cgi;
        cgi.Env = {{"CONTENT_TYPE", "application/x-www-form-urlencoded"}, {"CONTENT_LENGTH", length}};
        cgi.Body = std::string(70000, 'a');
        TWebRequest request = cgi.Request();
        EXPECT_THROW(request.ContentFields(), EWebRequestError) << length;
        EXPECT_EQ(cgi.BytesRead, 0u) << length;
    }
    TFakeCgi upload;
    // One past MaxMultipartContent is refused while MaxMultipartContent itself is accepted, so the
    // bound is inclusive.
    upload.Env = {{"CONTENT_TYPE", "Multipart/Form-Data; boundary=x"},
                  {"CONTENT_LENGTH", std::to_string(MaxMultipartContent + 1)}};
    TWebRequest big = upload.Request();
    EXPECT_THROW(big.ReadClient(8192), EWebRequestError);
    upload.Env["CONTENT_LENGTH"] = std::to_string(MaxMultipartContent);
    TWebRequest allowed = upload.Request();
    EXPECT_EQ(allowed.ContentLength(), MaxMultipartContent);
}

TEST(CgiRequest, ReadClientStopsAtTheLengthAndAtTheEndOfInput) {
    TFakeCgi cgi;
    cgi.Env = {{"CONTENT_TYPE", "multipart/form-data; boundary=b"}, {"CONTENT_LENGTH", "10"}};
    cgi.Body = "0123456789ABCDEF";
    TWebRequest request = cgi.Request();
    // Reads 4 bytes, then the 6 left of the length 10, then nothing; "ABCDEF" lies beyond the
    // length and is never returned. Content gives back every byte read so far.
    EXPECT_EQ(request.ReadClient(4), "0123");
    EXPECT_EQ(request.ReadClient(100), "456789");
    EXPECT_EQ(request.ReadClient(100), "");
    EXPECT_EQ(request.Content(), "0123456789");

    TFakeCgi shortBody;
    shortBody.Env = {{"CONTENT_TYPE", "multipart/form-data"}, {"CONTENT_LENGTH", "10"}};
    shortBody.Body = "abc";
    TWebRequest truncated = shortBody.Request();
    // A body shorter than its length gives what arrived and then empty, with no error.
    EXPECT_EQ(truncated.ReadClient(100), "abc");
    EXPECT_EQ(truncated.ReadClient(100), "");
    EXPECT_EQ(truncated.Content(), "abc");
}

TEST(CgiRequest, ABodyThatStallsIsGivenUpAfterThePatience) {
    using namespace std::chrono;
    // A real pipe lets the read block. Only 7 of the 12 announced bytes are written, and the write
    // end stays open, so the reader never sees end of file and has to run out of patience.
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    ASSERT_EQ(::write(pipeEnds[1], "page=ad", 7), 7);
    std::map<std::string, std::string> env = {{"CONTENT_TYPE", "application/x-www-form-urlencoded"},
                                              {"CONTENT_LENGTH", "12"}};
    auto source = [&](std::string_view name) -> std::optional<std::string> {
        auto it = env.find(std::string(name));
        return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    TWebRequest stalled(source, TWebRequest::DescriptorInput(pipeEnds[0], milliseconds(200)));
    auto started = steady_clock::now();
    EXPECT_THROW(stalled.ContentFields(), EWebRequestError);
    EXPECT_GE(steady_clock::now() - started, milliseconds(200));
    // The bytes read before the request gave up stay in Content.
    EXPECT_EQ(stalled.Content(), "page=ad");

    // A body that arrives in time is read whole.
    ASSERT_EQ(::write(pipeEnds[1], "page=admin12", 12), 12);
    // The first request used up the 7 bytes, so the pipe now holds exactly the 12 new ones,
    // "page=admin12".
    TWebRequest whole(source, TWebRequest::DescriptorInput(pipeEnds[0], milliseconds(200)));
    EXPECT_EQ(whole.ContentField("page"), "admin12");
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
}

TEST(CgiText, EscapesAndEncodes) {
    EXPECT_EQ(HtmlEscape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&#39;f");
    EXPECT_EQ(HtmlEscape("plain text 1.2.3.4"), "plain text 1.2.3.4");
    // The attribute form also writes space and '=' as numeric references.
    EXPECT_EQ(HtmlEscapeAttr("a b=c>"), "a&#32;b&#61;c&gt;");
    // Well-formed UTF-8 stays as it is; a text that is not (a name stored from a page that
    // declared no character set, or a cut, overlong or surrogate form) is read as windows-1252
    // (TextAsUtf8), so the page stays UTF-8 and shows such a name as the browser showed it.
    const std::string typed = "\xC5\x81\xC3\xB3"
                              "d\xC5\xBA B\xC3\xA4"
                              "ckerei \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x90\xA6";
    EXPECT_EQ(HtmlEscape(typed), typed);
    EXPECT_EQ(HtmlEscapeAttr("\xC3\xA4 \xE6\x97\xA5"), "\xC3\xA4&#32;\xE6\x97\xA5");
    // Each pair is a stored text that is not well-formed, next to the UTF-8 it is shown as. For
    // "\xE6\x97", E6 becomes U+00E6 (C3 A6) and 0x97 becomes U+2014 (E2 80 94) under windows-1252.
    for (auto [stored, shown] : std::vector<std::pair<std::string, std::string>>{
             {"Caf\xE9", "Caf\xC3\xA9"},                                       // windows-1252
             {"\x80uro", "\xE2\x82\xACuro"},                                   // its 0x80..0x9F
             {"\xC3", "\xC3\x83"},                                             // cut at the end
             {"\xC3<b>", "\xC3\x83&lt;b&gt;"},                                 // cut before markup
             {"\xE6\x97", "\xC3\xA6\xE2\x80\x94"},                             // cut three-byte form
             {"\xC0\xAF", "\xC3\x80\xC2\xAF"},                                 // overlong "/"
             {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},                 // surrogate
             {"\xF4\x90\x80\x80", "\xC3\xB4\xC2\x90\xE2\x82\xAC\xE2\x82\xAC"}, // beyond U+10FFFF
             {"\x80\xBFx\xFF", "\xE2\x82\xAC\xC2\xBFx\xC3\xBF"},               // lone continuation bytes
         }) {
        EXPECT_EQ(HtmlEscape(stored), shown) << stored;
        EXPECT_EQ(HtmlEscapeAttr(stored), shown) << stored;
    }
    // Both steps apply together: the bytes are read as windows-1252, then space and '=' are
    // escaped.
    EXPECT_EQ(HtmlEscapeAttr("\xE9 =\xE9"), "\xC3\xA9&#32;&#61;\xC3\xA9");
    EXPECT_EQ(UrlEncode("JAN"), "JAN");
    // The encoder works byte by byte, so é becomes %C3%A9; a space becomes %20, not '+'.
    EXPECT_EQ(UrlEncode("a b&c=d/\xC3\xA9"), "a%20b%26c%3Dd%2F%C3%A9");
    EXPECT_EQ(UrlDecode(UrlEncode("x &%+\n\xFF")), "x &%+\n\xFF");
    // '+' decodes to a space, hex digits are accepted in either case (%4a gives J), and a lone
    // trailing '%' is kept as it is.
    EXPECT_EQ(UrlDecode("a+b%41%4a%"), "a bAJ%");
}

TEST(CgiText, ExceptionClassNamesAreReadable) {
    EXPECT_EQ(ExceptionClassName(EWebRequestError("x")), "EWebRequestError");
    // A standard exception shows its namespace-qualified name.
    EXPECT_EQ(ExceptionClassName(std::runtime_error("x")), "std::runtime_error");
}

} // namespace
