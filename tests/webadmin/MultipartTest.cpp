// Taking multipart bodies apart: header fields, the boundary, and the parts of a body.
#include <gtest/gtest.h>

#include "webadmin/Multipart.h"

namespace {

// Builds a request whose environment gives only CONTENT_TYPE and CONTENT_LENGTH, the latter set to
// the body's size. Its input hands the body out in pieces.
TWebRequest RequestWith(std::string contentType, std::string body = {}) {
    auto env = [contentType,
                length = std::to_string(body.size())](std::string_view name) -> std::optional<std::string> {
        if (name == "CONTENT_TYPE") return contentType;
        if (name == "CONTENT_LENGTH") return length;
        return std::nullopt;
    };
    // The read position is shared, so every copy of the input lambda continues from the same
    // offset.
    auto offset = std::make_shared<size_t>(0);
    auto input = [body, offset](char* buffer, size_t size) {
        // Each read copies the smallest of the buffer size, the bytes left and 1000. At the end it
        // returns 0: a 50000-byte body takes 50 reads of 1000.
        size_t n = std::min({size, body.size() - *offset, size_t(1000)}); // a slow client
        std::copy_n(body.data() + *offset, n, buffer);
        *offset += n;
        return n;
    };
    return TWebRequest(env, input);
}

// True when the view points into the body's own storage, which shows a part is a view and not a
// copy.
bool Within(std::string_view view, const std::string& body) {
    return view.data() >= body.data() && view.data() + view.size() <= body.data() + body.size();
}

} // namespace

// Fields split at semicolons outside quotes, and the extra spaces are dropped. With true the
// quotes are removed. The name lookup ignores case, and a field that is missing gives "".
TEST(HeaderFields, SplitsAtSemicolonsAndKeepsOrDropsQuotes) {
    auto kept = ExtractHeaderFields(R"(form-data; name="file1";  filename="my skin; v2.skn")", false);
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0], "form-data");
    EXPECT_EQ(kept[1], R"(name="file1")");
    EXPECT_EQ(kept[2], R"(filename="my skin; v2.skn")");
    auto stripped = ExtractHeaderFields(R"(form-data; name="file1";  filename="my skin; v2.skn")", true);
    EXPECT_EQ(HeaderFieldValue(stripped, "NAME"), "file1");
    EXPECT_EQ(HeaderFieldValue(stripped, "filename"), "my skin; v2.skn");
    EXPECT_EQ(HeaderFieldValue(stripped, "size"), "");
}

// The boundary parameter is found whatever the case, keeps its quotes, and is "" when it is
// missing. 70 characters are accepted and 71 are refused.
TEST(HeaderFields, BoundaryOfTheContentType) {
    EXPECT_EQ(GetBoundary(RequestWith("multipart/form-data; boundary=----abc123")), "----abc123");
    EXPECT_EQ(GetBoundary(RequestWith("MULTIPART/FORM-DATA;BOUNDARY=x")), "x");
    EXPECT_EQ(GetBoundary(RequestWith("multipart/form-data; boundary=\"q r\"")), "\"q r\"");
    EXPECT_EQ(GetBoundary(RequestWith("multipart/form-data")), "");
    const std::string longest(70, '-');
    EXPECT_EQ(GetBoundary(RequestWith("multipart/form-data; boundary=\"" + longest + "\"")), '"' + longest + '"');
    EXPECT_EQ(GetBoundary(RequestWith("multipart/form-data; boundary=" + longest + "-")), "")
        << "a longer one would make each search through the body cost its length again";
}

// The whole content length is gathered across many short reads.
TEST(RequestBody, ReadsUpToTheContentLength) {
    std::string body(50000, 'z');
    TWebRequest request = RequestWith("multipart/form-data; boundary=b", body);
    EXPECT_EQ(ReadRequestBody(request), body);
    TWebRequest oversized = RequestWith("multipart/form-data; boundary=b");
    auto env = [](std::string_view name) -> std::optional<std::string> {
        if (name == "CONTENT_TYPE") return "multipart/form-data; boundary=b";
        if (name == "CONTENT_LENGTH") return std::to_string(MaxMultipartContent + 1);
        return std::nullopt;
    };
    // This input records a failure if it is ever called. Throwing EWebRequestError without it
    // shows the too-large length is refused before any read.
    TWebRequest tooLarge(env, [](char*, size_t) -> size_t {
        ADD_FAILURE() << "read";
        return 0;
    });
    EXPECT_THROW(ReadRequestBody(tooLarge), EWebRequestError);
}

// The header name and value are trimmed, and the name is matched case-insensitively. Data may
// contain "--Xy" and blank lines, because a part ends only at CR LF followed by the full
// delimiter.
TEST(SplitNextPart, WalksThePartsAsViewsIntoTheBody) {
    const std::string body = "--XyZ\r\n"
                             "Content-Disposition: form-data; name=\"page\"\r\n"
                             "\r\n"
                             "editskins\r\n"
                             "--XyZ\r\n"
                             "content-disposition :  form-data; name=\"file1\"; filename=\"a.skn\"  \r\n"
                             "Content-Type: application/octet-stream\r\n"
                             "\r\n"
                             "\x01\x02--Xy\r\n\r\nZ\r\n"
                             "--XyZ--\r\n";
    TMultipartCursor cursor;
    TMultipartPart part;
    ASSERT_TRUE(SplitNextPart("--XyZ", body, cursor, part));
    EXPECT_EQ(part.Data, "editskins");
    EXPECT_TRUE(Within(part.Data, body));
    EXPECT_EQ(ExtractHeaderFields(part.Header("CONTENT-DISPOSITION"), true)[1], "name=page");
    EXPECT_EQ(part.Header("Content-Type"), "");

    ASSERT_TRUE(SplitNextPart("--XyZ", body, cursor, part));
    EXPECT_EQ(part.Data, std::string_view("\x01\x02--Xy\r\n\r\nZ"));
    EXPECT_TRUE(Within(part.Data, body));
    EXPECT_EQ(part.Header("Content-Disposition"), "form-data; name=\"file1\"; filename=\"a.skn\"");
    EXPECT_EQ(part.Header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(body.substr(cursor.Offset), "--XyZ--\r\n");

    // At the closing delimiter the call returns false, moves the offset to the end and clears the
    // headers.
    EXPECT_FALSE(SplitNextPart("--XyZ", body, cursor, part)) << "only the closing delimiter is left";
    EXPECT_EQ(cursor.Offset, body.size());
    EXPECT_TRUE(part.Headers.empty());
}

// A preamble, no closing delimiter, only a closing delimiter, a bare delimiter and an empty body
// each give no part. Each call leaves the cursor at the body's end.
TEST(SplitNextPart, RefusesBodiesWithoutLeadingOrClosingDelimiter) {
    TMultipartPart part;
    for (std::string body :
         {std::string("preamble\r\n--B\r\n\r\nx\r\n--B--\r\n"), std::string("--B\r\n\r\nx\r\n--B\r\n"),
          std::string("--B--\r\n"), std::string("--B"), std::string()}) {
        TMultipartCursor cursor;
        EXPECT_FALSE(SplitNextPart("--B", body, cursor, part)) << body;
        EXPECT_EQ(cursor.Offset, body.size());
    }
    TMultipartCursor past{99};
    std::string body = "--B\r\n\r\nx\r\n--B--";
    EXPECT_FALSE(SplitNextPart("--B", body, past, part)) << "an offset past the end";
}

// A part without a blank line has headers and no data. A delimiter directly followed by another
// gives an empty part.
TEST(SplitNextPart, PartsWithoutBlankLineOrContent) {
    std::string body = "--B\r\nName: only\r\n--B\r\n--B--\r\n";
    TMultipartCursor cursor;
    TMultipartPart part;
    ASSERT_TRUE(SplitNextPart("--B", body, cursor, part));
    EXPECT_EQ(part.Header("name"), "only");
    EXPECT_TRUE(part.Data.empty());
    ASSERT_TRUE(SplitNextPart("--B", body, cursor, part)) << "an empty part";
    EXPECT_TRUE(part.Headers.empty());
    EXPECT_TRUE(part.Data.empty());
}

// 20000 parts come back in order, each exactly once.
TEST(SplitNextPart, ManyPartsEachSeenOnce) {
    std::string body;
    for (int i = 0; i < 20000; ++i) body += "--b\r\nContent-Type: t\r\n\r\n" + std::to_string(i) + "\r\n";
    body += "--b--\r\n";
    TMultipartCursor cursor;
    TMultipartPart part;
    int seen = 0;
    while (SplitNextPart("--b", body, cursor, part)) {
        ASSERT_EQ(part.Data, std::to_string(seen));
        ++seen;
    }
    EXPECT_EQ(seen, 20000);
}

// The whole walk agrees with SplitNextPart part by part, and names each part as the upload picks it.
TEST(SplitParts, HandsBackEveryPartWithItsNames) {
    // A boundary holding quotes and a space. SplitParts takes it without the leading "--", while
    // SplitNextPart takes the delimiter with the "--".
    const std::string body = "--\"q r\"\r\n"
                             "Content-Disposition: form-data; name=\"page\"\r\n"
                             "\r\n"
                             "editskins\r\n"
                             "--\"q r\"\r\n"
                             "Content-Disposition: form-data; name=\"file1\"; filename=\"a b;.skn\"\r\n"
                             "\r\n"
                             "\x01\x02\r\n"
                             "--\"q r\"--\r\n";
    std::vector<TMultipartPart> parts = SplitParts("\"q r\"", body);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].Name(), "page");
    EXPECT_EQ(parts[0].FileName(), "");
    EXPECT_EQ(parts[0].Data, "editskins");
    EXPECT_EQ(parts[1].Name(), "file1");
    EXPECT_EQ(parts[1].FileName(), "a b;.skn");
    EXPECT_EQ(parts[1].Data, std::string_view("\x01\x02"));
    EXPECT_TRUE(Within(parts[1].Data, body));

    TMultipartCursor cursor;
    TMultipartPart part;
    // Walking the body step by step gives the same data and headers for each part, in the same
    // order.
    for (const TMultipartPart& whole : parts) {
        ASSERT_TRUE(SplitNextPart("--\"q r\"", body, cursor, part));
        EXPECT_EQ(part.Data, whole.Data);
        EXPECT_EQ(part.Headers, whole.Headers);
    }
    EXPECT_FALSE(SplitNextPart("--\"q r\"", body, cursor, part));

    // An empty boundary, a preamble, or a missing closing delimiter makes SplitParts give no parts
    // at all.
    EXPECT_TRUE(SplitParts("", "----\r\n\r\nx\r\n------\r\n").empty()) << "no boundary";
    EXPECT_TRUE(SplitParts("B", "preamble\r\n--B\r\n\r\nx\r\n--B--\r\n").empty());
    EXPECT_TRUE(SplitParts("B", "--B\r\n\r\nx\r\n--B\r\n").empty()) << "no closing delimiter";
}
