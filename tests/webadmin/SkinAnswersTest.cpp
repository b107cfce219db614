// The skin editor page, the skin upload and the image answers, through the web module.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <tuple>
#include <unistd.h>

#include "SkinFileBuilder.h"
#include "WebFixture.h"
#include "imaging/GifImage.h"
#include "webadmin/RequestGuard.h"
#include "webadmin/SkinAnswers.h"
#include "webadmin/SkinType.h"

namespace {

// The delimiter used by every multipart body built here, and by the default content type in Post.
const std::string Boundary = "----KestrowTest7d1";
// The exact body expected after a stored skin, compared whole.
const std::string SuccessPage =
    "<html><head></head><body text=#003399 bgcolor=#EEEEEE><style><!--  a {text-decoration:none;};  --></style>"
    "<a href=\"/cgi-bin/counter?page=editskins\"><center><font size=+2 color=black>Skin added succesfully! Back to "
    "Skin editor</a><br></body></html>";
// The error page: the line of the link back, then the reason.
std::string ErrorPage(const std::string& reason) {
    // Takes reason as it appears in the page, so callers pass any HTML-escaping already applied.
    return "<html><head></head><body text=#003399 bgcolor=#EEEEEE><style><!--  a {text-decoration:none;};  "
           "--></style><a href=\"/cgi-bin/counter?page=editskins\"><center><font size=+2 color=black>Error during "
           "adding skin! Back to Skin editor and try again</a><br>" +
           reason + "<br></body></html>";
}
const std::string NoFilePart = "The upload holds no file part named file1 with a content type and data.";
const std::string NotASkin = "The file is not a skin file, or it is damaged.";

// One part of an upload. WithType false leaves out its Content-Type line, which some tests need.
struct TFormPart {
    std::string Name;
    std::string Data;
    bool WithType = true;
};

// Every part gets the same filename header. The closing delimiter follows the last part, and tests
// cut it off by truncating the result.
std::string MultipartBody(const std::vector<TFormPart>& parts) {
    std::string body;
    for (const TFormPart& part : parts) {
        body += "--" + Boundary + "\r\nContent-Disposition: form-data; name=\"" + part.Name +
                "\"; filename=\"skin file.skn\"\r\n";
        if (part.WithType) body += "Content-Type: application/octet-stream\r\n";
        body += "\r\n" + part.Data + "\r\n";
    }
    return body + "--" + Boundary + "--\r\n";
}

std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

struct TGifFacts {
    std::string Signature;
    int Width = 0;
    int Height = 0;
};

// Signature is the first six bytes as sent. The size comes from loading the bytes with TGIFImage.
TGifFacts DecodeGif(const std::string& bytes) {
    TGifFacts facts;
    facts.Signature = bytes.substr(0, 6);
    TMemoryStream stream(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    TGIFImage gif;
    gif.LoadFromStream(stream);
    facts.Width = gif.GetWidth();
    facts.Height = gif.GetHeight();
    return facts;
}

class SkinAnswersTest : public WebTest {
protected:
    // Sends a POST with an empty query. A multipart type makes the fixture add the proof. An empty
    // length means the body's real size, and a given length lets a test declare a size the body
    // does not have.
    TCgiAnswer Post(const std::string& body,
                    const std::string& contentType = "multipart/form-data; boundary=" + Boundary,
                    std::string length = {}) {
        if (length.empty()) length = std::to_string(body.size());
        return Request("", {{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", contentType}, {"CONTENT_LENGTH", length}},
                       body);
    }

    int32_t SkinCount() {
        int32_t count = 0;
        WithCounter([&](ICounter& counter) { count = counter.GetSkinCount(); });
        return count;
    }

    // Checks the content type exactly, and that Content-Length equals the body's real size.
    TCgiAnswer Image(const std::string& query, const std::string& contentType) {
        TCgiAnswer answer = Request(query);
        EXPECT_TRUE(answer.HasHeader("Content-Type: " + contentType)) << query << "\n" << answer.Head;
        EXPECT_TRUE(answer.HasHeader("Content-Length: " + std::to_string(answer.Body.size()))) << query;
        return answer;
    }
};

} // namespace

TEST_F(SkinAnswersTest, LogosPastTheCollectionGiveLogoZeroAndNegativeOnesTheErrorAnswer) {
    // Logo 0 is a GIF87a picture 207 pixels wide.
    TGifFacts first = DecodeGif(Image("logos=1&img=0", "image/gif").Body);
    EXPECT_EQ(first.Signature, "GIF87a");
    EXPECT_EQ(first.Width, 207);
    std::string logo0 = Image("logos=1&img=0", "image/gif").Body;
    // A number past the collection, a non-number, one too large for 32 bits and an empty value all
    // answer with logo 0.
    for (std::string img : {"5", "abc", "99999999999", ""})
        EXPECT_EQ(Image("logos=1&img=" + img, "image/gif").Body, logo0) << img;
    // Negative numbers reach the list lookup and come back as a 500 answer naming the index.
    for (std::string img : {"-1", "-2147483648"}) {
        TCgiAnswer negative = Request("logos=1&img=" + img);
        EXPECT_TRUE(negative.Head.starts_with("Status: 500 Internal Server Error\r\n")) << negative.Head;
        EXPECT_NE(negative.Body.find("Message: List index out of bounds (" + img + ")<br>"), std::string::npos);
    }
    // The /Images path answers images without a logos field. Image 4 is 31 pixels high.
    TCgiAnswer path = Request("img=4", {{"PATH_INFO", "/Images"}});
    EXPECT_TRUE(path.HasHeader("Content-Type: image/gif"));
    EXPECT_EQ(DecodeGif(path.Body).Height, 31);
    // Serving images never creates the database file.
    EXPECT_FALSE(std::filesystem::exists(DatabaseFile()));
}

TEST_F(SkinAnswersTest, DiagramIsAnEmptyGifAnswer) {
    TCgiAnswer answer = Request("diagram=1");
    EXPECT_TRUE(answer.HasHeader("Content-Type: image/gif")) << answer.Head;
    EXPECT_TRUE(answer.HasHeader("Content-Length: 0")) << answer.Head;
    EXPECT_TRUE(answer.Body.empty());
}

TEST_F(SkinAnswersTest, PreviewOfTheDefaultSkinAndOfBadNumbers) {
    // The skin preview spells its type "image/GIF", and the helper matches that spelling exactly.
    TCgiAnswer answer = Image("skin=0", "image/GIF");
    TGifFacts gif = DecodeGif(answer.Body);
    EXPECT_EQ(gif.Signature, "GIF87a");
    EXPECT_EQ(gif.Width, 81);
    EXPECT_EQ(gif.Height, 63) << "the 14-pixel strip below the 81 x 49 background";
    // A non-number, a negative, a missing skin and the largest 32-bit number all give the default
    // preview, byte for byte.
    for (std::string skin : {"abc", "-3", "1", "2147483647"})
        EXPECT_EQ(Image("skin=" + skin, "image/GIF").Body, answer.Body) << skin;
}

TEST_F(SkinAnswersTest, UploadStoresTheSkinAsSentAndPreviewsIt) {
    TSkinFile file;
    file.Layout = {2, 6, 77, 3, 1, 2, 20, 70};
    file.Info = InfoBlock("http://a.example/", "Author <b>", "Green");
    file.Colour = 0x000A0B0C;
    // A non-file part with no content type comes first. It is passed over, and file1 is used.
    TCgiAnswer answer = Post(MultipartBody({{"page", "x", false}, {"file1", Text(file.Bytes())}}));
    EXPECT_TRUE(answer.HasHeader("Content-Type: text/html; charset=UTF-8"));
    EXPECT_EQ(answer.Body, SuccessPage);

    WithCounter([&](ICounter& counter) {
        // The default skin plus the uploaded one.
        ASSERT_EQ(counter.GetSkinCount(), 2);
        EXPECT_TRUE(counter.IsSkinComplete(1));
        TSkinImages images;
        counter.GetSkinImages(1, images);
        // Each stored image matches the uploaded bytes exactly.
        for (int i = 0; i < SkinImageCount; ++i) EXPECT_EQ(images[size_t(i)]->Bytes(), file.Images[size_t(i)]) << i;
        TSkinInfo info;
        int32_t colour = 0;
        TSkinLayout layout;
        counter.GetSkinInfo(1, info, colour, layout);
        // The stored layout is the one sent, except that DigitHeight reads as 14.
        TSkinLayout expected = file.Layout;
        expected.DigitHeight = 14;
        EXPECT_EQ(layout, expected);
        // The author text is kept as sent, markup included.
        EXPECT_EQ(info.Author(), "Author <b>");
        EXPECT_EQ(colour, 0x000A0B0C);
    });
    TGifFacts gif = DecodeGif(Image("skin=1", "image/GIF").Body);
    EXPECT_EQ(gif.Width, 81);
    EXPECT_EQ(gif.Height, 49) << "overlay: the strip stays on the background";
}

TEST_F(SkinAnswersTest, UploadsThatStoreNothing) {
    const std::string good = Text(TSkinFile().Bytes());
    // Cuts off the last 100 bytes, so the parts are still well formed but the skin inside is not.
    std::string truncated = good.substr(0, good.size() - 100);
    const std::vector<std::tuple<std::string, std::string, std::string>> bodies = {
        {"another name", MultipartBody({{"file2", good}}), NoFilePart},
        {"no content type", MultipartBody({{"file1", good, false}}), NoFilePart},
        {"empty file", MultipartBody({{"file1", ""}}), NoFilePart},
        {"truncated skin", MultipartBody({{"file1", truncated}}), NotASkin},
        {"valid then invalid", MultipartBody({{"file1", good}, {"file1", truncated}}), NotASkin},
        {"no closing delimiter", MultipartBody({{"file1", good}}).substr(0, 400), NoFilePart},
        {"preamble", "junk\r\n" + MultipartBody({{"file1", good}}), NoFilePart},
    };
    // With two file1 parts the last one is judged, so a valid one followed by a truncated one
    // fails as not a skin.
    for (const auto& [what, body, reason] : bodies) EXPECT_EQ(Post(body).Body, ErrorPage(reason)) << what;
    // The quotes stay part of the boundary, so no delimiter in the body matches it.
    EXPECT_EQ(Post(MultipartBody({{"file1", good}}), "multipart/form-data; boundary=\"" + Boundary + "\"").Body,
              ErrorPage(NoFilePart))
        << "a quoted boundary keeps its quotes";
    // The apostrophe in the reason appears escaped as &#39;.
    EXPECT_EQ(Post(MultipartBody({{"file1", good}}), "multipart/form-data").Body,
              ErrorPage("The upload&#39;s content type names no boundary."))
        << "no boundary";
    // Refused on the declared length alone, before the one-byte body is read. The content type is
    // matched regardless of case.
    EXPECT_EQ(Post("x", "Multipart/Form-Data; boundary=b", std::to_string(MaxMultipartContent + 1)).Body,
              ErrorPage("Request content too large."))
        << "oversized";
    // A declared length longer than the body gives this plain message instead of the error page.
    EXPECT_EQ(Post(MultipartBody({{"file1", good}}), "multipart/form-data; boundary=" + Boundary, "99999").Body,
              "Request content is empty!!!");
    // A zero length gives an empty body, and that body has no Content-Length line.
    TCgiAnswer empty = Post("", "multipart/form-data; boundary=b", "0");
    EXPECT_TRUE(empty.Body.empty());
    EXPECT_FALSE(empty.HasHeader("Content-Length: 0")) << "an empty text body has no length line";
    EXPECT_EQ(SkinCount(), 1);
    // A truncated part followed by a good one is stored, because the last file1 part counts.
    EXPECT_EQ(Post(MultipartBody({{"file1", truncated}, {"file1", good}})).Body, SuccessPage) << "the last one counts";
    EXPECT_EQ(SkinCount(), 2);
}

TEST_F(SkinAnswersTest, UploadsPastTheSkinLimitOrFromAnotherSiteStoreNothing) {
    const std::string body = MultipartBody({{"file1", Text(TSkinFile().Bytes())}});
    // A foreign Origin against the Host. This is refused even though the fixture adds the proof.
    TCgiAnswer foreign = Request("",
                                 {{"REQUEST_METHOD", "POST"},
                                  {"CONTENT_TYPE", "multipart/form-data; boundary=" + Boundary},
                                  {"CONTENT_LENGTH", std::to_string(body.size())},
                                  {"HTTP_HOST", "counter.example"},
                                  {"HTTP_ORIGIN", "http://evil.example"}},
                                 body);
    EXPECT_NE(foreign.Body.find(CrossSiteRefusalText + " Back to Skin editor</a>"), std::string::npos) << foreign.Body;
    // No database file exists afterwards, so the refusal came before it was opened.
    EXPECT_FALSE(std::filesystem::exists(DatabaseFile())) << "refused before the database is opened";

    // Starts from the default skin, so MaxSkinCount − 1 uploads fill the database.
    for (int32_t count = 1; count < MaxSkinCount; ++count) ASSERT_EQ(Post(body).Body, SuccessPage) << count;
    EXPECT_EQ(Post(body).Body,
              ErrorPage("The database holds 32 skins, the most it may hold: delete one to add another."));
    EXPECT_EQ(SkinCount(), MaxSkinCount);
    // A deleted skin makes room again.
    Page("page=editskins&ed=delpg&val=3");
    EXPECT_EQ(Post(body).Body, SuccessPage);
}

TEST_F(SkinAnswersTest, UploadWhileTheDatabaseIsHeld) {
    // Creates the database file so it can be opened and locked below.
    Request("page=admin");
    int fd = ::open(DatabaseFile().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Holds an exclusive lock while the upload runs. The upload gives up after the fixture's 100
    // ms patience.
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    TCgiAnswer answer = Post(MultipartBody({{"file1", Text(TSkinFile().Bytes())}}));
    ::close(fd);
    EXPECT_EQ(answer.Body, "Counter database is unavaliable!!! Please, try again in a few second.");
    // Only the default skin remains.
    EXPECT_EQ(SkinCount(), 1);
}

TEST_F(SkinAnswersTest, EditorListsCompleteSkinsAndDeletesWithinBounds) {
    const std::string good = Text(TSkinFile().Bytes());
    ASSERT_EQ(Post(MultipartBody({{"file1", good}})).Body, SuccessPage);
    ASSERT_EQ(Post(MultipartBody({{"file1", good}})).Body, SuccessPage);
    std::string page = Page("page=editskins");
    EXPECT_NE(page.find("<font color=black><br>\r\nEditing Skins. Please, press <b><font color=navy>Add</font></b>"),
              std::string::npos);
    // Skins 0 to 2 are each listed with a radio button and a preview image.
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(page.find("<input type=radio name=\"val\" value=\"" + std::to_string(i) + "\">Skin # " +
                            std::to_string(i) + "<img src=\"/cgi-bin/counter?skin=" + std::to_string(i) + "\"><br>"),
                  std::string::npos)
            << i;
    // A non-number, a negative, the default skin 0, one past the last skin and numbers too large
    // for 32 bits all delete nothing.
    for (std::string val : {"x", "-1", "0", "3", "2147483647", "99999999999"})
        Page("page=editskins&ed=delpg&val=" + val);
    EXPECT_EQ(SkinCount(), 3);
    // After skin 1 is deleted the count stays 3. The listing leaves out skin 1 but keeps skin 2's
    // number.
    page = Page("page=editskins&ed=delpg&val=1");
    EXPECT_EQ(page.find("Skin # 1<img"), std::string::npos);
    EXPECT_NE(page.find("Skin # 2<img"), std::string::npos) << "numbers keep their gaps";
    EXPECT_NE(page.find("<input type=submit value=\"Delete skin\">\r\n</form></font>"), std::string::npos);
    EXPECT_EQ(SkinCount(), 3);
}

TEST_F(SkinAnswersTest, AddPageIsTheUploadFormAlone) {
    std::string form = Page("page=editskins&ed=addpg");
    // The answer starts with the upload script, with no page head before it.
    EXPECT_EQ(form.substr(0, 38), "<br>\r\n<script language=javascript>\r\n<!");
    EXPECT_NE(form.find("\r\n<form action=\"/cgi-bin/counter?proof=" + ChangeProof() +
                        "\" method=post enctype=\"multipart/form-data\">\r\n"
                        "Skin file name :<input name=\"file1\" type=file size=40><br>\r\n"),
              std::string::npos);
    EXPECT_TRUE(form.ends_with("\r\n</form></font></body></html>"));
    // No title and a single closing html tag show that no page frame was wrapped around the form.
    EXPECT_EQ(form.find("<title>"), std::string::npos);
    EXPECT_EQ(CountOf(form, "</html>"), 1u);
    // The counter was released: the database is free for the next process.
    int fd = ::open(DatabaseFile().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
}

TEST(SkinPreviewPicture, SorryPictureWithoutADatabase) {
    // A request with no variables and an empty body, since the preview needs no input when it has
    // no database.
    TWebRequest request([](std::string_view) -> std::optional<std::string> { return std::nullopt; },
                        [](char*, size_t) -> size_t { return 0; });
    // With no database, the answer is a 150 × 40 picture whose bottom-right pixel is black.
    TBitmap sorry = MakeSkinPreview(request, nullptr);
    EXPECT_EQ(sorry.Width(), 150);
    EXPECT_EQ(sorry.Height(), 40);
    EXPECT_EQ(sorry.Pixel(149, 39), clBlack);
}
