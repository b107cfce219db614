// Request routing of the web program: the default About page, exact answer lines, unknown
// pages, pages named in a form body, a busy database, and failures that become the status 500
// answer.
#include "WebFixture.h"

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

#include "platform/OsFile.h"

namespace {

// Opening of the body that an unknown page name gets; the tests compare only the start of the body
// with it.
const std::string Unknown = "<center><br><br><font color=black><b>Unknown request!!!</b></font>";

// Holds the database the way another process would: an exclusive lock on its own open file.
class TForeignHolder {
public:
    // Opens the file on a descriptor of its own, so the program's later open of the same file is a
    // different open file description and its flock conflicts with this one. LOCK_NB makes a lock
    // that is already held fail at once instead of blocking the test.
    explicit TForeignHolder(const std::string& file) : fd_(::open(file.c_str(), O_RDWR | O_CLOEXEC)) {
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
    }
    // Closing the descriptor drops the lock, and that is what frees the database for a request
    // that is waiting on it.
    ~TForeignHolder() { ::close(fd_); }

private:
    int fd_;
};

// The system's files, but an open that Refuse answers with an errno value fails with it: a
// read-only file system, a folder this process may not write (the tests run as any user).
class TRefusingLayer final : public IOsFileLayer {
public:
    using TRefusal = std::function<int(bool writable, TOsDisposition disposition)>;
    // Holds the layer that OsFileLayer() returns by reference, not a copy of it. Every call except
    // Open passes straight through to it.
    explicit TRefusingLayer(TRefusal refuse) : system_(OsFileLayer()), refuse_(std::move(refuse)) {}
    int Open(const std::string& name, bool writable, TOsDisposition disposition, bool writeThrough,
             std::unique_ptr<IOsFileHandle>& handle) override {
        // Refuse returns 0 to let the open go on to the real layer. Any nonzero errno is handed
        // back as the open's result, and the file is not touched.
        if (int error = refuse_(writable, disposition)) return error;
        return system_.Open(name, writable, disposition, writeThrough, handle);
    }
    bool Exists(const std::string& name) override { return system_.Exists(name); }
    void Remove(const std::string& name) override { system_.Remove(name); }
    bool RenameNoReplace(const std::string& from, const std::string& to) override {
        return system_.RenameNoReplace(from, to);
    }
    void SyncFolderOf(const std::string& name) override { system_.SyncFolderOf(name); }

private:
    IOsFileLayer& system_;
    TRefusal refuse_;
};

using Dispatch = WebTest;

// An empty query gets the About page inside the frame, and the first request creates the database
// file. CounterBase is false again once the answer is made.
TEST_F(Dispatch, NoQueryAnswersTheFramedAboutPageAndCreatesTheDatabase) {
    ASSERT_FALSE(std::filesystem::exists(DatabaseFile()));
    TCgiAnswer answer = Request("");
    // The Content-Length in the head is checked against the size of the body that came back, and
    // the head ends with the guard lines and "Content:".
    EXPECT_EQ(answer.Head, "Status: 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: " +
                               std::to_string(answer.Body.size()) + "\r\n" + HtmlGuardLines + "Content:");
    EXPECT_TRUE(answer.Body.starts_with("<html><head><title>Kestrow Web Access - Your Site</title></head>"));
    EXPECT_NE(
        answer.Body.find(
            "<a href=\"/default.htm\" target=\"_blank\" rel=\"noopener\"><font color=#d3ecfe>/default.htm</font></a>"),
        std::string::npos);
    EXPECT_NE(answer.Body.find("<font size=+2><b>Your Site</b></font></center>\r\n<br><table width=100% ><tr><td "
                               "width=45% valign=top>" +
                               AboutText + "</td><td width=5%>&nbsp</td><td width=50% valign=top>" + DescriptionText +
                               "</td></tr></table>\r\n<br>" + SeparatorTable),
              std::string::npos);
    EXPECT_TRUE(answer.Body.ends_with("</body></html>"));
    EXPECT_TRUE(std::filesystem::exists(DatabaseFile()));
    // No database handle is left in CounterBase after the request.
    EXPECT_FALSE(CounterBase);

    // The same page by name, and a Location line once the URL is known.
    TCgiAnswer named = Request("page=admin", {{"URL", "/cgi-bin/counter"}});
    // The page named "admin" gives exactly the same body as the empty query; only the head gains a
    // Location line.
    EXPECT_EQ(named.Body, answer.Body);
    EXPECT_TRUE(named.Head.starts_with(
        "Status: 200 OK\r\nLocation: /cgi-bin/counter\r\nContent-Type: text/html; charset=UTF-8\r\n"));
    // Without a protocol there is no Status line.
    EXPECT_TRUE(Request("", {{"SERVER_PROTOCOL", ""}}).Head.starts_with("Content-Type: text/html; charset=UTF-8\r\n"));
}

// The first request gives the new database exactly one complete skin, at index 0. Each of its
// SkinImageCount images is decoded from the stored BMP and compared, size and every pixel, with
// the matching image of Module->DefSkin.
TEST_F(Dispatch, ANewDatabaseGetsTheBuiltInSkin) {
    Request("");
    WithCounter([&](ICounter& counter) {
        EXPECT_EQ(counter.GetSkinCount(), 1);
        EXPECT_TRUE(counter.IsSkinComplete(0));
        TSkinImages images;
        counter.GetSkinImages(0, images);
        for (int i = 0; i < SkinImageCount; ++i) {
            // A missing image stops the check before it is dereferenced; the streamed index names
            // the failing image.
            ASSERT_TRUE(images[size_t(i)]) << i;
            TBitmap stored;
            stored.LoadFromBMP(images[size_t(i)]->Bytes());
            const TBitmap& builtIn = ImageLibBitmap(Module->DefSkin, i);
            ASSERT_EQ(stored.Width(), builtIn.Width()) << i;
            ASSERT_EQ(stored.Height(), builtIn.Height()) << i;
            for (int y = 0; y < stored.Height(); ++y)
                for (int x = 0; x < stored.Width(); ++x) ASSERT_EQ(stored.Pixel(x, y), builtIn.Pixel(x, y)) << i;
        }
    });
}

// Page names are case sensitive and are not trimmed. "Admin" and "browse " (the %20 decodes to a
// space) both get the Unknown fragment plus the separator table, with no frame and no title.
TEST_F(Dispatch, PageNamesCompareExactly) {
    TCgiAnswer answer = Request("page=Admin");
    EXPECT_TRUE(answer.Body.starts_with(Unknown + "\r\n<br>" + SeparatorTable));
    EXPECT_EQ(answer.Body.find("<title>"), std::string::npos);
    EXPECT_TRUE(Request("page=nosuch").Body.starts_with(Unknown));
    EXPECT_TRUE(Request("page=browse%20").Body.starts_with(Unknown));
}

// A form-encoded POST body can name the page. CONTENT_LENGTH is set to the body's exact size, so
// the whole body is read.
TEST_F(Dispatch, PageFromAFormEncodedBody) {
    std::string body = "page=edit";
    TCgiAnswer answer = Request("",
                                {{"REQUEST_METHOD", "POST"},
                                 {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
                                 {"CONTENT_LENGTH", std::to_string(body.size())}},
                                body);
    EXPECT_NE(answer.Body.find("<input name=page type=radio value=editip checked>Edit IP - address list<br>"),
              std::string::npos);
    // The query field wins over the body.
    TCgiAnswer both = Request("page=brref",
                              {{"REQUEST_METHOD", "POST"},
                               {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
                               {"CONTENT_LENGTH", std::to_string(body.size())}},
                              body);
    // The query says brref and the body says edit; finding the Referer list shows that the query
    // field was used.
    EXPECT_NE(both.Body.find("<b>Referer list:</b>"), std::string::npos);
}

// While another open file holds the lock, a database page gets a 200 frame with an empty title and
// site name. It carries the unavailable text and an admin link built from the URL variable, and it
// comes without waiting for the holder.
TEST_F(Dispatch, BusyDatabaseAnswersTheUnavailableTextAtOnce) {
    Request(""); // creates the database
    TForeignHolder holder(DatabaseFile());
    TCgiAnswer answer = Request("page=editurl", {{"URL", "/cgi-bin/counter"}});
    EXPECT_EQ(answer.Head, "Status: 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: " +
                               std::to_string(answer.Body.size()) + "\r\n" + HtmlGuardLines + "Content:");
    EXPECT_TRUE(answer.Body.starts_with("<html><head><title>Kestrow Web Access - </title>"));
    EXPECT_NE(answer.Body.find("<td width=22% align=left><font color=red><b>Navigation</b></font>"), std::string::npos);
    EXPECT_TRUE(
        answer.Body.ends_with("<font size=+2><b></b></font></center><font color=black><br>"
                              "Counter base is unavaliable, please try again in few second.<br>"
                              "<a href=\"/cgi-bin/counter?page=admin\">Enter into admin interface</a></body></html>"));
    EXPECT_FALSE(CounterBase);

    // Each page that reads the database gets the same unavailable text.
    for (std::string page : {"browse", "bradv", "brref", "brdate", "editinterval", "editsname", "editip", "editskip"})
        EXPECT_NE(Request("page=" + page).Body.find("Counter base is unavaliable"), std::string::npos) << page;
    // The settings menu needs no database.
    std::string menu = Request("page=edit").Body;
    EXPECT_NE(menu.find("value=editskip>Edit Skip - address<br>"), std::string::npos);
    EXPECT_TRUE(menu.ends_with("</body></html>"));
}

// The value "x1" for col fails the integer conversion. The body names the exception class and its
// message, with the quotes escaped as &#39;, and the head carries status 500.
TEST_F(Dispatch, AnExceptionInABodyBecomesTheErrorAnswer) {
    TCgiAnswer answer = Request("page=browse&col=x1");
    EXPECT_TRUE(
        answer.Head.starts_with("Status: 500 Internal Server Error\r\nContent-Type: text/html; charset=UTF-8\r\n"));
    EXPECT_EQ(answer.Body,
              "<html><title>Internal Server Error 500</title>\r\n<h1>Internal Server Error 500</h1><hr>\r\n"
              "Exception: EConvertError<br>\r\nMessage: &#39;x1&#39; is not a valid integer value<br></html>\r\n");
    // The exception released the database on its way out: the next request finds it free.
    EXPECT_FALSE(CounterBase);
    // The same page with a valid request now reads the database normally.
    EXPECT_NE(Request("page=browse").Body.find("Total IP count:"), std::string::npos);

    // Request text never reaches the header block: the reason is fixed, the message (escaped)
    // stays in the body.
    TCgiAnswer injected = Request("page=brdate&type=cus&mon=jan&year=1%0D%0ALocation:%20http://x");
    EXPECT_TRUE(injected.Head.starts_with("Status: 500 Internal Server Error\r\n"));
    EXPECT_EQ(CountOf(injected.Head, "\r\n"), 8u);
    EXPECT_EQ(injected.Head.find("\r\nLocation"), std::string::npos);
    // Markup in the failing value is HTML-escaped in the body and appears nowhere in the head.
    TCgiAnswer markup = Request("page=browse&col=1%22%3E%3Cscript%3Ex%3C/script%3E");
    EXPECT_TRUE(
        markup.Head.starts_with("Status: 500 Internal Server Error\r\nContent-Type: text/html; charset=UTF-8\r\n"));
    EXPECT_EQ(markup.Head.find("script"), std::string::npos);
    EXPECT_NE(markup.Body.find("Message: &#39;1&quot;&gt;&lt;script&gt;x&lt;/script&gt;&#39; is not a valid"),
              std::string::npos);
}

// A declared length of 1,000,000 bytes is above what the program accepts. The request answers 500
// with a fixed message instead of a page.
TEST_F(Dispatch, OversizedFormBodyIsRefusedUnread) {
    TCgiAnswer answer = Request("",
                                {{"REQUEST_METHOD", "POST"},
                                 {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
                                 {"CONTENT_LENGTH", "1000000"}},
                                std::string(1000000, 'a'));
    EXPECT_TRUE(answer.Head.starts_with("Status: 500 Internal Server Error\r\n"));
    EXPECT_NE(answer.Body.find("Message: Request content too large<br>"), std::string::npos);
}

// Only a database another process holds is unavailable. One that cannot be opened for any other
// reason answers every request that needs it with status 500 and the reason, at once (a preview
// too, which would otherwise wait), writes one line naming the file to stderr, and shows no path
// of the server's in the answer.
TEST_F(Dispatch, ADatabaseThatCannotOpenAnswers500WithItsReason) {
    // The database is created first, so each kind below starts by damaging or replacing a file
    // that already exists.
    Request(""); // creates the database and the proof's key
    // Copy of a working database, used to build the cut and damaged variants and to restore it at
    // the end. Being over 4096 bytes, the file is longer than the 3000-byte cut.
    const std::vector<uint8_t> good = TTempDir::ReadBytes(DatabaseFile());
    ASSERT_GT(good.size(), 4096u);
    // The database's folder, a path of the server; no answer may contain it.
    const std::string folder = std::filesystem::path(DatabaseFile()).parent_path().string();
    // With an hour of patience, any case that was wrongly taken as busy would hang the test.
    // Passing therefore shows the answer comes at once.
    Module->PagePatience = Module->PreviewPatience = std::chrono::hours(1); // a wait would never end
    // Returns an action that captures its own copy of the bytes and writes them over the database
    // file each time it runs.
    auto withBytes = [&](std::vector<uint8_t> bytes) {
        return [&, bytes] { TTempDir::WriteBytes(DatabaseFile(), bytes); };
    };
    // text is 5000 'x' bytes, which is not a database. cut is the first 3000 good bytes. header is
    // the good file with one bit flipped at byte 40.
    std::vector<uint8_t> text(5000, 'x'), cut(good.begin(), good.begin() + 3000), header = good;
    header[40] ^= 0x20;
    // Refuses every writable open with EROFS and lets read-only opens through.
    TRefusingLayer readOnlySystem([](bool writable, TOsDisposition) { return writable ? EROFS : 0; });
    // Only opening an existing file passes. Creating gets EACCES, so once the file is removed the
    // database can be neither opened nor made.
    TRefusingLayer lockedFolder(
        [](bool, TOsDisposition disposition) { return disposition == TOsDisposition::OpenExisting ? 0 : EACCES; });
    struct TKind {
        std::string Name;
        std::function<void()> Make;
        IOsFileLayer* Layer;
        std::string Reason;
    };
    // Each kind pairs a setup, an optional file layer and text the body must contain. For the
    // damaged files only the file name is required.
    const std::vector<TKind> kinds = {
        {"not a counter database", withBytes(text), nullptr, "&quot;counter.ostra&quot; is not a valid Ostra file"},
        {"an empty file", withBytes({}), nullptr, "counter.ostra"},
        {"a file cut short", withBytes(cut), nullptr, "counter.ostra"},
        {"a damaged header", withBytes(header), nullptr, "counter.ostra"},
        {"a read-only file system", withBytes(good), &readOnlySystem, "Read-only file system"},
        {"a folder the program may not write", [&] { std::filesystem::remove(DatabaseFile()); }, &lockedFolder,
         "Permission denied"},
    };
    // A one-part multipart upload with boundary "b", sent as a POST with an empty query.
    const std::string multipart =
        "--b\r\nContent-Disposition: form-data; name=\"file1\"\r\nContent-Type: x\r\n\r\nskin\r\n--b--\r\n";
    // Every kind is tried with every request, including admin and edit, which could answer without
    // the database when it was busy.
    for (const TKind& kind : kinds)
        for (std::string query :
             {"page=browse", "page=editsname&ed=Other", "page=admin", "page=edit", "skin=0", "diagram=1", "upload"}) {
            // Make runs before every request, so each request starts from the same damaged state.
            kind.Make();
            // The scope exists only for kinds that have a layer, and it lasts to the end of this
            // iteration.
            std::optional<TOsFileLayerScope> scope;
            if (kind.Layer) scope.emplace(*kind.Layer);
            std::map<std::string, std::string> env;
            std::string body;
            // "upload" stands for the multipart POST: the query is emptied, and the environment
            // and body are set for it.
            if (query == "upload") {
                query.clear();
                env = {{"REQUEST_METHOD", "POST"},
                       {"CONTENT_TYPE", "multipart/form-data; boundary=b"},
                       {"CONTENT_LENGTH", std::to_string(multipart.size())}};
                body = multipart;
            }
            // stderr is captured so the test can check for exactly one line, and that it names the
            // database file.
            testing::internal::CaptureStderr();
            TCgiAnswer answer = Request(query, env, body);
            std::string log = testing::internal::GetCapturedStderr();
            std::string what = kind.Name + ", " + (query.empty() ? "upload" : query);
            EXPECT_TRUE(answer.Head.starts_with("Status: 500 Internal Server Error\r\n"))
                << what << ": " << answer.Head;
            EXPECT_NE(answer.Body.find(kind.Reason), std::string::npos) << what << ": " << answer.Body;
            // The busy text never appears: only a lock held by another open counts as unavailable.
            EXPECT_EQ(answer.Body.find("unavaliable"), std::string::npos) << what;
            EXPECT_EQ(answer.Body.find(folder), std::string::npos) << what << ": " << answer.Body;
            EXPECT_EQ(CountOf(log, "\n"), 1u) << what << ": " << log;
            EXPECT_NE(log.find(DatabaseFile()), std::string::npos) << what << ": " << log;
            EXPECT_FALSE(CounterBase) << what;
        }
    // Put right, the database answers again.
    TTempDir::WriteBytes(DatabaseFile(), good);
    EXPECT_TRUE(Request("page=browse").Head.starts_with("Status: 200 OK"));
}

// A database another process holds is waited for: the request has it as soon as it is let go.
TEST_F(Dispatch, ABusyDatabaseIsWaitedFor) {
    Request("");
    // Sixty seconds is far longer than the 100 ms the holder keeps the lock, so the request waits
    // instead of answering unavailable.
    Module->PagePatience = std::chrono::seconds(60);
    // Wrapped in optional so the other thread can close it, and so drop the lock, with reset().
    std::optional<TForeignHolder> holder(DatabaseFile());
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        holder.reset();
    });
    // This request blocks until the lock is dropped and then stores the new site name.
    TCgiAnswer answer = Request("page=editsname&ed=Waited");
    // The thread is joined before the checks, so holder is no longer used once they run.
    release.join();
    EXPECT_NE(answer.Body.find("Site name changed to: <b><font color=navy>Waited</font></b>"), std::string::npos);
}

} // namespace
