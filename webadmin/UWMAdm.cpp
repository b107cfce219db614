// The shared counter, the page frame, the routines of the page bodies and the main handler.
// The page bodies themselves are in the Page*.cpp files of this folder.
#include "webadmin/UWMAdm.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "platform/Check.h"
#include "platform/FileUtils.h"
#include "platform/OsFile.h"
#include "platform/Report.h"
#include "webadmin/RequestGuard.h"
#include "webadmin/SkinAnswers.h"
#include "webadmin/WebModule.h"

// The shared database handle; TCounterSession opens it on first use and the last release closes
// it, while CounterOpenings keeps the count.
TRef<ICounter> CounterBase;
// The folder that WithoutServerPaths removes from answer texts; an empty value, "." or "/" leaves
// texts unchanged.
std::string ProgramDir;
std::string ProgramPath;

namespace {

const std::string CRLF = "\r\n";
const std::string Q = "\"";

// The operator's settings: the product's home page behind the logo, the site a referrer link
// falls back to, and the texts of the title row.
const std::string ProductHomePage = "http://www.example.com/";
const std::string DefaultSiteAddress = "www.example.com";
const std::string VersionTitle = "<font size=+1><b>Kestrow Web Access 1.0</b></font>";
const std::string ContactLinks = "<a href=\"mailto:webmaster@example.com\">webmaster@example.com</a> | <a "
                                 "href=\"http://www.example.com/\">www.example.com</a>";
const std::string CreditsText =
    "<b>Kestrow Web Access</b> - visit statistics of your site, kept in a database of your own.";

// The text sent by SendUnavailable when the database could not be opened within the session's
// patience.
const std::string UnavailableText = "Counter base is unavaliable, please try again in few second.<br>";

// Query fields: none.
TPageAnswer AboutContent(TWM&, TWebRequest&, const TCounterSession&) {
    // Two columns for the About page: AboutText at 45% width, a 5% spacer, then DescriptionText at
    // 50%.
    return CRLF + "<br><table width=100% ><tr><td width=45% valign=top>" + AboutText +
           "</td><td width=5%>&nbsp</td><td width=50% valign=top>" + DescriptionText + "</td></tr></table>";
}

// The routes. "admin" and "edit" neither open the counter nor take changes. "brdate" and "browse"
// open it only to read. Every other page both opens it and stores what a non-empty "ed" sends.
const TPageRoute Routes[] = {
    {"admin", "", false, false, AboutContent, ""},
    {"edit", "", false, false, PageEditMenu, ""},
    {"brdate", "<br>", true, false, PageCalendar, "nodes nname seltype type mon year"},
    {"bradv", "", true, true, PageNodes, "ed val sort"},
    {"brref", "", true, true, PageReferers, "ed val sort col"},
    {"browse", "", true, false, PageBrowse, "sort col"},
    {"editinterval", "<br>", true, true, PageEditInterval, "ed"},
    {"editurl", "<font color=black><br>", true, true, PageEditURL, "ed"},
    {"editsname", "<font color=black><br>", true, true, PageEditSiteName, "ed"},
    {"editip", "<font color=black><br>", true, true, PageEditIP, "ed val"},
    {"editskip", "<font color=black><br>", true, true, PageEditSkip, "ed val"},
    {"editskins", "<font color=black><br>", true, true, PageEditSkins, "ed val"},
};

} // namespace

// Exposes the route table read-only, in the same order FindRoute searches it.
std::span<const TPageRoute> PageRoutes() { return Routes; }

namespace {

// A linear search that returns the first route whose name equals the page. Names in the table are
// distinct, so at most one matches; an unknown name gives nullptr.
const TPageRoute* FindRoute(std::string_view page) {
    for (const TPageRoute& route : Routes)
        if (route.Name == page) return &route;
    return nullptr;
}

// Whether the request asks the page to change the database. Only the skin editor's "addpg"
// (show the upload form) changes nothing; on any other page a non-empty "ed" is a value or a
// command to store, "addpg" included.
bool IsChange(const TPageRoute& route, const TWebRequest& request) {
    // Pages that never store anything take no changes, whatever they are sent. For example,
    // "editskins" with ed=addpg gives false, "editip" with ed=x gives true, and "browse" with any
    // ed gives false.
    if (!route.Edits) return false;
    std::string ed = request.QueryField("ed");
    return !ed.empty() && !(route.Name == "editskins" && ed == "addpg");
}

// The refusal, then a link back to the bare page. The link carries no query fields, so following
// it repeats nothing.
std::string ChangeRefusal(const TWebRequest& request, std::string_view page, std::string_view refusal) {
    return RefusalLine(refusal) + "<br><a href=" + Q + ScriptLink(request) + "?page=" + std::string(page) + Q +
           ">Back to the page</a><br>";
}

// The html already holds the header and the route's prefix. The unavailability text and a link to
// the About page follow it, and the body is closed here with no footer.
void SendUnavailable(std::string html, TWebRequest& request, TWebResponse& response) {
    response.ContentType = "text/html";
    response.Content = html + UnavailableText + "<a href=" + Q + ScriptLink(request) + "?page=admin" + Q +
                       ">Enter into admin interface</a>" + "</body></html>";
    response.SendResponse();
}

// html followed by body: a list page's body runs to megabytes, so the few bytes before it go in
// front of it rather than it after them.
void AppendBody(std::string& html, std::string body) {
    // A body no longer than the frame text is simply appended to it. A longer body takes the frame
    // in front instead, so the large buffer is kept rather than copied.
    if (body.size() <= html.size()) {
        html += body;
        return;
    }
    body.insert(0, html);
    html = std::move(body);
}

} // namespace

const std::string AboutText =
    "<font size=+1><b>Kestrow Web Access</b></font><br><br>"
    "The administration pages of your site's visit counter.<br><br>"
    "The statistics are kept in one database file beside this program; nothing leaves your "
    "server.<br><br>"
    "This program has no login of its own: protect it with your web server's authentication.<br><br>"
    "Questions and suggestions: <a href=\"mailto:webmaster@example.com\">webmaster@example.com</a>";

const std::string DescriptionText =
    "Counter is a system for gathering and reviewing statistics, analysis of web-site attendance "
    "(as well as separate web-pages)."
    "<p><font size=+1>Basic functions and advantages of the system:</font></p>"
    "<ul>"
    "<li>statistics of hits and hosts, in total and by date, of unique IP addresses and of referring sites;</li>"
    "<li>statistics for separate pages of the site;</li>"
    "<li>calendar statistics by time and by page;</li>"
    "<li>reading the statistics over the web;</li>"
    "<li>setting the system up over the web;</li>"
    "<li>a database of its own, owned by the site owner;</li>"
    "<li>counter skins, and hiding the counter.</li>"
    "</ul>"
    "<p><font size=+1>Special advantages of the system:</font></p>"
    "<ul>"
    "<li>counting runs on the site's own server;</li>"
    "<li>the database belongs to the site owner;</li>"
    "<li>calendar statistics for every page.</li>"
    "</ul>";

const std::string SeparatorTable =
    "<TABLE Style=" + Q + "border-top:1px solid; border-bottom: 0px" + Q + "  width=" + Q + "100%" + Q +
    " border=0 height=0 cellspacing=0  cellpading=0 bgcolor=gray><TR><TD border=0 height=0></TD></TR></TABLE>";

const std::string_view MonthNamesUpper[13] = {"",    "JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                              "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
const std::string_view MonthNames[13] = {"",    "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const int MonthDays[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// For example, "/srv/cgi/counter.cgi" gives dir "/srv/cgi/", name "counter.cgi" and ext ".cgi", so
// the result is "/srv/cgi/counter.ostra". A path with no slash keeps no folder.
std::string CounterDatabaseFile(std::string_view programPath) {
    size_t slash = programPath.rfind('/');
    std::string_view dir = slash == std::string_view::npos ? std::string_view() : programPath.substr(0, slash + 1);
    std::string_view name = slash == std::string_view::npos ? programPath : programPath.substr(slash + 1);
    size_t dot = name.rfind('.');
    std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
    // The part before the first occurrence of the extension; a name without one is kept whole.
    std::string_view base = ext.empty() ? name : name.substr(0, name.find(ext));
    // "x.b.b" shows the first-occurrence cut: ext is ".b", find returns 1, and the result is
    // "x.ostra".
    return std::string(dir) + std::string(base) + ".ostra";
}

namespace {

// Sessions holding the shared counter now; the database closes when the last one lets go.
int CounterOpenings = 0;

// Makes CounterBase available, creating a missing database with the default skin of Module;
// CounterBase stays nil when another process holds the database past Patience. Any other
// failure raises (the answer is then status 500, with a line on stderr: TWM::DispatchRequest).
void OpenCounterBase(TWM& module, std::chrono::milliseconds patience) {
    std::string file = CounterDatabaseFile(ProgramPath);
    // The vector is sized once before any element's address is taken, so the pointers in images
    // stay valid until the open below.
    std::vector<TMemoryStream> streams;
    TSkinStreams images{};
    // Skin images are built only for a database that does not exist yet. For an existing file
    // every entry of images stays null.
    if (!FileExists(file)) {
        streams.resize(SkinImageCount);
        for (int i = 0; i < SkinImageCount; ++i) {
            std::vector<uint8_t> bmp = ImageLibBitmap(module.DefSkin, i).SaveToBMP();
            streams[size_t(i)].Write(bmp);
            // Rewinding puts the reader of each stream back at its first byte, after Write left
            // the position at the end.
            streams[size_t(i)].Seek(0);
            images[size_t(i)] = &streams[size_t(i)];
        }
    }
    // An outer session already holds the database, so it is shared rather than opened again; this
    // is what lets sessions nest.
    if (CounterBase) return;
    TOsLockPatience wait(patience);
    // Leaves CounterBase nil when the database stays busy; the patience object lives through this
    // call.
    CounterBase = OpenCounterUnlessBusy(file, images);
}

} // namespace

// The default patience comes from the module.
TCounterSession::TCounterSession(TWM& module) : TCounterSession(module, module.PagePatience) {}

// A session starts as Unavailable and becomes Open only once CounterBase is held.
TCounterSession::TCounterSession(TWM& module, std::chrono::milliseconds patience) : FState(TState::Unavailable) {
    OpenCounterBase(module, patience);
    if (!CounterBase) return;
    // Each open session adds one to the count, including an inner session that shares an outer
    // one's database.
    ++CounterOpenings;
    FState = TState::Open;
    Checked();
}

TCounterSession::~TCounterSession() {
    try {
        Release();
    } catch (const std::exception& error) {
        // Left by an exception or an answer that went out early: the commit failure is reported.
        ReportWarning(error.what(), "Counter");
    }
}

// Every entry point passes through here, so a session marked Open with no database, or with a zero
// count, is caught at once.
TCounterSession::TState TCounterSession::Checked() const {
    KESTROW_CHECK(FState != TState::Open || (CounterBase && CounterOpenings > 0),
                  "an open session holds the shared counter and counts its opening");
    return FState;
}

ICounter& TCounterSession::Counter() const {
    // CounterBase is checked too, since FinalizeCounterBase may have cleared it while a session
    // still counted itself open.
    if (Checked() != TState::Open || !CounterBase) throw Exception("The counter database is not open");
    return *CounterBase;
}

void TCounterSession::Release() {
    // Unavailable and Released sessions return here, so a second Release, or the destructor after
    // an explicit Release, does nothing.
    if (Checked() != TState::Open) return;
    FState = TState::Released;
    // The floor at 0 covers a count already reset by FinalizeCounterBase. Without it a late
    // release would drive the count negative and no later release would reach zero.
    CounterOpenings = std::max(CounterOpenings - 1, 0);
    // Only the release that brings the count to zero commits and closes; any exception from the
    // commit propagates to the caller.
    if (CounterOpenings == 0 && CounterBase) CloseCounter(CounterBase);
}

void FinalizeCounterBase() {
    // The count is zeroed first, so a session released after this finds a count of 0 and no
    // database, and closes nothing.
    CounterOpenings = 0;
    if (!CounterBase) return;
    try {
        CloseCounter(CounterBase);
    } catch (const std::exception& error) {
        ReportWarning(error.what(), "Counter");
    }
    // Cleared even when the close failed, so the next session opens afresh.
    CounterBase = nullptr;
}

std::string WithoutServerPaths(std::string_view text) {
    std::string result(text);
    // Trailing slashes are dropped, but a lone "/" is kept so it can be recognised below;
    // "/srv/cgi/" becomes "/srv/cgi".
    std::string folder = ProgramDir;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // The current directory or the root as the folder would match far too much text, so nothing is
    // removed.
    if (folder.empty() || folder == "." || folder == "/") return result;
    // The folder as given, its full form, and below its canonical form, since a message may name
    // the folder in any of these ways.
    std::vector<std::string> forms = {folder, FullPathOf(folder)};
    std::error_code error;
    std::filesystem::path canonical = std::filesystem::weakly_canonical(forms[1], error);
    if (!error) forms.push_back(canonical.string());
    // The longest first, so that no form leaves part of a longer one behind.
    std::sort(forms.begin(), forms.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& form : forms) {
        if (form.empty() || form == "/") continue;
        // Within a path the folder and its slash are removed; on its own the folder becomes ".".
        // For ProgramDir "/srv/cgi/", "open /srv/cgi/counter.ostra" becomes "open counter.ostra",
        // and "in /srv/cgi" becomes "in .". The next search starts after the replacement, so
        // inserted text is never searched again.
        for (auto [pattern, replacement] : {std::pair<std::string, std::string>{form + "/", ""}, {form, "."}})
            for (size_t at = result.find(pattern); at != std::string::npos;
                 at = result.find(pattern, at + replacement.size()))
                result.replace(at, pattern.size(), replacement);
    }
    return result;
}

std::string Html(std::string_view value) { return HtmlEscape(value); }

std::string ScriptLink(const TWebRequest& request) { return HtmlEscape(request.ScriptName()); }

const std::string CrossSiteRefusalText =
    "Refused: this change was asked for by another web site. Nothing was changed; make it with the form of the page "
    "linked below.";

const std::string ProofRefusalText =
    "Refused: this change does not carry the proof that it comes from this program's own page. Nothing was changed; "
    "make it with the form of the page linked below.";

namespace {
// Why every change is refused while the key file lies open to other users; empty when it does not.
std::string ExposedKeyText;
} // namespace

std::string ChangeProof() {
    // Read once per key file: a page shows the proof in several forms.
    static std::string keyFile, proof;
    // The key file sits beside the database, so "/srv/cgi/counter.ostra" gives
    // "/srv/cgi/counter.ostra-key".
    std::string file = CounterDatabaseFile(ProgramPath) + "-key";
    // Read again only when the key file's name changes, that is, when ProgramPath does; each
    // reread starts without the exposed-key text.
    if (file != keyFile) {
        ExposedKeyText.clear();
        try {
            proof = KeptSecret(file);
        } catch (const EExposedSecret& error) {
            // A secret others may read proves nothing; its folder is for the server's log only.
            DebugLine(error.what());
            proof.clear();
            // Only the file's own name goes into the page. With no slash, rfind gives npos, npos +
            // 1 is 0, and the whole name is kept.
            ExposedKeyText = "Refused: the key file " + file.substr(file.rfind('/') + 1) +
                             " may be read by other users, and it belongs to another user, so this program cannot "
                             "make it private. Nothing was changed; its owner can make it readable by the owner "
                             "only (chmod 600).";
        }
        keyFile = file;
    }
    return proof;
}

std::string ProofInput() { return "<input name=proof type=hidden value=" + ChangeProof() + ">"; }

std::string_view ChangeRefusalText(const TWebRequest& request) {
    // The checks run in a fixed order: another site's request first, then an exposed key, then a
    // missing or wrong proof. The first that applies gives the refusal.
    if (IsCrossSiteRequest(request)) return CrossSiteRefusalText;
    // An empty proof means the key file was found exposed, so every change is refused with the
    // text ChangeProof set.
    if (ChangeProof().empty()) return ExposedKeyText;
    if (!SameSecret(request.QueryField("proof"), ChangeProof())) return ProofRefusalText;
    return {};
}

std::string RefusalLine(std::string_view message) {
    return "<br><font color=red><b>" + Html(message) + "</b></font><br>";
}

std::string PageHeader(TWM&, TWebRequest& request, ICounter* counter) {
    std::string nav;
    std::string siteName;
    if (counter) {
        // The home page link and the site name appear only when a database is open; without one
        // the column shows a red "Navigation" label instead.
        std::string url = counter->GetHomePageURL();
        // A stored URL of another scheme (javascript:, data:) is shown, never linked.
        if (IsLinkableURL(url))
            nav = "<a href=" + Q + Html(url) + Q + " target=" + Q + "_blank" + Q + " rel=" + Q + "noopener" + Q +
                  "><font color=#d3ecfe>" + Html(url) + "</font></a>";
        else
            nav = "<font color=#d3ecfe>" + Html(url) + "</font>";
        // Escaped once here and used unescaped below in both the title and the centred heading.
        siteName = Html(counter->GetSiteName());
    } else {
        nav = "<font color=red><b>Navigation</b></font>";
    }

    // The escaped script name, used as the base of every navigation link and of the logo's image
    // address.
    std::string sn = ScriptLink(request);
    static const std::pair<std::string_view, std::string_view> Links[] = {
        {"Basic Info", "?page=browse&col=20"},
        {"Site pages' info", "?page=bradv"},
        {"Calendar Stat", "?page=brdate&seltype=1"},
        {"Refering stat", "?page=brref"},
        {"Edit settings", "?page=edit"},
        {"About", "?page=admin"},
    };
    // The left cell holds the home page; each link below adds a cell of its own.
    std::string navBar =
        "<table width=100% border=1 cellspacing=0 cellspading=0 bgcolor=navy><tr><td width=22% align=left>" + nav;
    for (const auto& [label, query] : Links)
        navBar += CRLF + "<td width=13% align=center><a href=" + Q + sn + std::string(query) + Q +
                  "><font color=#ffffb0>" + std::string(label) + "</font></a></td>";
    navBar += "</table><br><center><font size=+2><b>" + siteName + "</b></font></center>";

    std::string result = "<html><head><title>Kestrow Web Access - " + siteName +
                         "</title></head><body text=#003399 bgcolor=#EEEEEE alink=#003399 vlink=#003399 "
                         "link=#003399 style=" +
                         Q + "font-family='times';" + Q + ">";
    // The pieces of the top of the page, each written after CR LF. The logo's address
    // "?logos=1&img=0" comes back to WMMainItemAction, which sends any request with a non-empty
    // "logos" to the image handler.
    const std::string pieces[] = {
        "<style><!--  a {text-decoration:none; font-weight:bolder;}",
        "a:hover {text-decoration:underline;}",
        " --></style>",
        "<table border=0 width=100% cellspacing=0 cellpading=0>",
        "<tr border=0 bgcolor=#B9D1EA>",
        "<td width=20%>",
        VersionTitle,
        "<td width=20>",
        "<td colspan=2>" + ContactLinks,
        "<tr height=10><td colspan=4></td></tr>",
        "<tr><td  valign=" + Q + "top" + Q + " align=left width=20%><a href=" + Q + ProductHomePage + Q +
            "><img border=0 src=" + Q + sn + "?logos=1&img=0" + Q + " alt=" + Q + "Kestrow LOGO" + Q + ">",
        "</a></td>",
        "<td width=20>&nbsp</td>",
        "<td valign=top>",
        CreditsText,
        "</td>",
        "<td align=right width=28% valign=top>",
        "</tr><tr height=5><td colspan=4></td></tr></table>",
        navBar,
    };
    for (const std::string& piece : pieces) result += CRLF + piece;
    return result;
}

std::string PageFooter(TWM& module, TWebRequest&) {
    // The first two lines of the module's banner list, or empty when the list is shorter. They go
    // into the footer as markup.
    const std::string& banner0 = module.Bunners.Lines.size() > 0 ? module.Bunners.Lines[0] : std::string();
    const std::string& banner1 = module.Bunners.Lines.size() > 1 ? module.Bunners.Lines[1] : std::string();
    const std::string spacer = "<center><TABLE bgcolor=white border=0 cols=1 cellspacing=0 cellpadding=3 width=474>" +
                               CRLF + "<TR><TD width=100% valign=top height=2></table>";
    // The footer opens with the gray separator, then a titled white box, the first banner, a
    // spacer, the second banner and another spacer, and it closes the body and the document.
    std::string footer = CRLF + "<br>" + SeparatorTable + "<br>";
    footer += CRLF + CRLF + spacer + CRLF +
              "<TABLE align=center border=0 cols=3 cellspacing=0 cellpadding=0 width=474>" + CRLF +
              "<TR><td width=3 bgcolor=white><TD bgcolor=" + Q + "#003399" + Q +
              " width=468 ><font color=white><b>&nbspReklam:</b></font><td width=3 bgcolor=white></table>" + CRLF +
              "<TABLE bgcolor=white border=0 cols=1 cellspacing=0 cellpadding=3 width=474>" + CRLF +
              "<TR><TD width=100% valign=top></table>";
    footer += CRLF +
              "<center><TABLE bgcolor=white align=center border=0 cols=1 cellspacing=0 cellpadding=0 width=474>" +
              "<tr><td width=100%  align=center>" + banner0 + "</table>";
    footer += CRLF + CRLF + spacer;
    footer += CRLF + "<TABLE bgcolor=white align=center border=0 cols=1 cellspacing=0 cellpadding=0 width=474>" + CRLF +
              "<tr><td width=100%  align=center>";
    footer += CRLF + "<center>" + banner1 + "</table>" + CRLF + spacer;
    footer += "</body></html>";
    return footer;
}

int32_t SumOf(std::span<const int32_t> values) {
    // The sum is taken in 64 bits, so the running total cannot overflow before the final narrowing
    // to 32 bits.
    int64_t sum = 0;
    for (int32_t v : values) sum += v;
    return int32_t(sum);
}

int32_t MaxOf(std::span<const int32_t> values) {
    // Starting from 0 means an empty span, or one whose values are all negative, gives 0.
    int32_t largest = 0;
    for (int32_t v : values) largest = std::max(largest, v);
    return largest;
}

double AverageOf(std::span<const int32_t> values) {
    // An empty span gives 0 rather than a division by zero.
    if (values.empty()) return 0;
    return double(SumOf(values)) / double(values.size());
}

std::string TwoDigitText(int32_t n) {
    std::string text = std::to_string(n);
    // For example, 7 becomes "07", while 12 and 100 are left as they are.
    if (n < 10) text.insert(text.begin(), '0');
    return text;
}

int MonthIndex(std::string_view text) {
    std::string upper = UpperCase(text);
    // The loop starts at 1, so the empty entry at index 0 of the table never matches; "mar", "Mar"
    // and "MAR" all give 3.
    int found = 1;
    for (int month = 1; month <= 12; ++month)
        if (upper == MonthNamesUpper[month]) found = month;
    return found;
}

int DaysInMonth(int month, int year) {
    // Out-of-range months give 0, so a loop over the days of such a month runs no times.
    if (month < 1 || month > 12) return 0;
    // Only February depends on the year; every other month comes from MonthDays.
    if (month == 2 && IsLeapYear(year)) return 29;
    return MonthDays[month];
}

std::string BuildHomeURL(std::string_view host) {
    std::string upper = UpperCase(host);
    // The comparison ignores case, so "Unknown" or "UNKNOWN" also gives the default site.
    if (host.empty() || upper == "UNKNOWN") return "http://" + DefaultSiteAddress;
    if (!upper.starts_with("WWW.")) return "http://WWW." + std::string(host);
    return "http://" + std::string(host);
}

int SortModeField(const TWebRequest& request, int max, int defaultMode) {
    std::string text = request.QueryField("sort");
    if (text.empty()) return defaultMode;
    int32_t mode = StrToIntDef(text, defaultMode);
    // For example, with max 3 and default 0, "2" gives 2, while "5", "-1" and "x" all give 0.
    return mode >= 0 && mode <= max ? mode : defaultMode;
}

namespace {
constexpr int32_t DefaultRowCount = 20;
}

int RowCountField(const TWebRequest& request, int count) {
    std::string text = request.QueryField("col");
    // An empty field gives 20; otherwise StrToInt raises on text that is not a number.
    int32_t rows = text.empty() ? DefaultRowCount : StrToInt(text);
    // For example, an empty field with 7 rows gives 7, and "50" with 100 rows gives 50.
    return std::min(rows, int32_t(count));
}

std::optional<int32_t> WantedRowCount(const TWebRequest& request) {
    std::string text = request.QueryField("col");
    // The same default of 20 as RowCountField, but text that is not a number gives an empty result
    // instead of raising.
    return text.empty() ? DefaultRowCount : TryStrToInt(text);
}

std::string FormatFixed2(double value) {
    // Rounding on the absolute value makes halves go away from zero for negatives too. 3.14159
    // becomes 314 hundredths, giving "3.14".
    double hundredths = std::round(std::fabs(value) * 100.0); // halves away from zero
    char text[64];
    // The sign is written only when something non-zero is left, so -0.004 rounds to 0 hundredths
    // and gives "0.00", not "-0.00".
    std::snprintf(text, sizeof text, "%s%.0f.%02d", value < 0 && hundredths > 0 ? "-" : "",
                  std::floor(hundredths / 100.0), int(std::fmod(hundredths, 100.0)));
    return text;
}

std::string FormatDate(TDateTime value) {
    TDateParts p = DecodeDateTime(value);
    return StrFormat("%02d.%02d.%04d", p.Day, p.Month, p.Year);
}

namespace {
// "DD?MM?YYYY?hh?mm?ss" with the five separators given, as printf's %02d and %04d write the
// parts; list pages write one per row, so the usual dates skip printf.
std::string FormatDateParts(const TDateParts& p, std::string_view separators) {
    // Parts that do not fit their fixed width take the printf route below, which widens the field
    // instead of dropping digits.
    auto inRange = [](int value, int limit) { return value >= 0 && value < limit; };
    if (!inRange(p.Day, 100) || !inRange(p.Month, 100) || !inRange(p.Year, 10000) || !inRange(p.Hour, 100) ||
        !inRange(p.Minute, 100) || !inRange(p.Second, 100)) {
        // The fallback pattern puts the year's %04d after the second separator, matching the fast
        // layout below.
        std::string pattern = "%02d";
        for (size_t i = 0; i < separators.size(); ++i) pattern += separators[i] + std::string(i == 1 ? "%04d" : "%02d");
        return StrFormat(pattern.c_str(), p.Day, p.Month, p.Year, p.Hour, p.Minute, p.Second);
    }
    // The fixed layout is 19 bytes: day at 0, month at 3, year at 6, hour at 11, minute at 14 and
    // second at 17. A separator fills each gap.
    char text[19];
    auto put = [&](size_t at, int value, int width) {
        // Digits are written from the right, each taking value % 10, so leading zeros come out as
        // in %02d and %04d.
        for (int i = width - 1; i >= 0; --i, value /= 10) text[at + size_t(i)] = char('0' + value % 10);
    };
    put(0, p.Day, 2);
    put(3, p.Month, 2);
    put(6, p.Year, 4);
    put(11, p.Hour, 2);
    put(14, p.Minute, 2);
    put(17, p.Second, 2);
    // The five gaps take the separators in order, so the separators text must hold at least five
    // characters.
    constexpr size_t SeparatorAt[] = {2, 5, 10, 13, 16};
    for (size_t i = 0; i < std::size(SeparatorAt); ++i) text[SeparatorAt[i]] = separators[i];
    return std::string(text, sizeof text);
}
} // namespace

// Gives day-month-year, a slash, then hour-minute-second, each part separated by a dash.
std::string FormatDateTimeDashed(TDateTime value) { return FormatDateParts(DecodeDateTime(value), "--/--"); }

// Gives day.month.year, a dash, then hour:minute:second.
std::string FormatDateTimeDotted(TDateTime value) { return FormatDateParts(DecodeDateTime(value), "..-::"); }

std::string StoredName(ICounter& counter, TNamedList list, const std::string& sent) {
    std::optional<std::string> legacy = Utf8ToWindows1252(sent);
    // When the text has no windows-1252 form, or that form is the same bytes, there is only one
    // candidate, so it is returned as sent.
    if (!legacy || *legacy == sent) return sent;
    // Addresses are looked up one by one. The legacy form is chosen only when the sent form is
    // absent and the legacy form is present.
    if (list == TNamedList::Addresses) return counter.HostExists(sent) || !counter.HostExists(*legacy) ? sent : *legacy;
    // The other lists are read whole and scanned once for both forms.
    TStringList names = list == TNamedList::Nodes      ? counter.GetNodeNames()
                        : list == TNamedList::SkipList ? counter.GetSkipList()
                                                       : counter.GetRefererList(0);
    bool holdsSent = false, holdsLegacy = false;
    for (const auto& entry : names) {
        holdsSent = holdsSent || entry.Text == sent;
        holdsLegacy = holdsLegacy || entry.Text == *legacy;
    }
    // The sent form wins whenever it is stored or when neither form is; the legacy form is
    // returned only when it alone is stored.
    return holdsSent || !holdsLegacy ? sent : *legacy;
}

// Query fields: logos, page (else the form field page), skin, diagram; ed and proof on a page
// that takes changes; then the fields of the page (PageRoutes).
void WMMainItemAction(TWM& module, TWebRequest& request, TWebResponse& response) {
    // The dispatch order matters. Multipart uploads go first, then image requests with "logos";
    // the skin preview and the diagram are reached only when no page is named.
    if (LowerCase(request.ContentType()).find("multipart/form-data") != std::string::npos) {
        WebModule1SaveImgAction(module, request, response);
        return;
    }
    if (!request.QueryField("logos").empty()) {
        WebModule1ImgsAction(module, request, response);
        return;
    }
    // A form-encoded body is read whole before the database is opened: a client that stalls
    // half-way holds nothing.
    std::string page = request.QueryField("page");
    // A page named by the query wins over one named in a form body.
    if (page.empty()) page = request.ContentField("page");
    if (page.empty()) {
        if (!request.QueryField("skin").empty()) {
            SkinPreviewAnswer(module, request, response);
            return;
        }
        if (!request.QueryField("diagram").empty()) {
            DiagramAnswer(module, request, response);
            return;
        }
        // A request naming nothing gets the About page.
        page = "admin";
    }

    std::string html;
    // An unknown page gets a bare message with no header, but still ends with the footer.
    if (const TPageRoute* route = FindRoute(page)) {
        // The database stays open from the header to the end of the body, so that a request
        // opens, locks and commits the file once.
        TCounterSession session(module);
        // A session is opened even for routes that never use the database, because the header
        // shows the site name and home page when it is open.
        html = PageHeader(module, request, session.CounterOrNil()) + std::string(route->Prefix);
        // Only pages that take changes, and only when "ed" asks for one, are checked; all other
        // requests have an empty refusal.
        std::string_view refusal = IsChange(*route, request) ? ChangeRefusalText(request) : std::string_view();
        if (!refusal.empty()) {
            // A refused change gives the database up before the refusal is written, and the body
            // never runs.
            session.Release();
            html += ChangeRefusal(request, route->Name, refusal);
        } else if (route->OpensCounter) {
            // Pages that need the database answer with the unavailability text when it is busy.
            if (!session.IsOpen()) {
                SendUnavailable(html, request, response);
                return;
            }
            TPageAnswer body = route->Body(module, request, session);
            // Releasing before sending means a failing commit raises here and becomes the error
            // answer instead of a page that claimed success.
            session.Release();
            // A whole answer replaces the frame: neither the header built above nor the footer is
            // sent.
            if (body.IsWhole) {
                response.ContentType = "text/html";
                response.Content = std::move(body.Html);
                response.SendResponse();
                return;
            }
            AppendBody(html, std::move(body.Html));
        } else {
            // Released before the body runs. These bodies get a session that is no longer open, so
            // they must not use the database.
            session.Release();
            AppendBody(html, route->Body(module, request, session).Html);
        }
    } else {
        html = "<center><br><br><font color=black><b>Unknown request!!!</b></font>";
    }
    html += PageFooter(module, request);
    response.ContentType = "text/html";
    response.Content = std::move(html);
    // The answer's Location is set to the request's own URL.
    response.Location = request.URL();
    response.SendResponse();
}
