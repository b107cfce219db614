// The page bodies on a real database: settings changed through their pages and seen on the
// list pages, sort and row-count fields, the calendar periods, and escaping of stored values.
#include "WebFixture.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

// Monday 1 March 2004, 10:00 (a leap year; February has 29 days).
const TDateTime FixedNow = EncodeDate(2004, 3, 1) + EncodeTime(10, 0, 0, 0);

// Every test here runs with the clock pinned to FixedNow, so dates, "today" counts and the current
// calendar month are reproducible.
class Pages : public WebTest {
protected:
    void SetUp() override {
        WebTest::SetUp();
        // Set after WebTest::SetUp so that each page of the test sees 1 March 2004 10:00; browse
        // shows it as 01-03-2004/10-00-00.
        SetNowSource([] { return FixedNow; });
    }
};

// Plain substring test; most checks look for a fixed run of the page's HTML, CRLF line ends
// included.
bool Has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// One-value settings (site name, interval, home page URL): the form, the change, the rejected
// change and how browse shows each.
TEST_F(Pages, SingleValueSettings) {
    std::string first = Page("page=editsname");
    // With nothing stored the site name is "Your Site". The form posts by GET back to SCRIPT_NAME
    // and carries the change proof as a hidden field.
    EXPECT_TRUE(Has(
        first, "<font size=+2><b>Your Site</b></font></center><font color=black><br>\r\n<br>\r\n"
               "<br>Current value of Site name is: <b><font color=navy>Your Site</font></b>\r\n"
               "Enter new value of Site name and press <b><font color=navy>'Change'</font></b><br>\r\n"
               "<form action=\"/cgi-bin/counter\" method=get>\r\n<input name=page value=editsname type=hidden>\r\n"
               "<input name=proof type=hidden value=" +
                   ChangeProof() +
                   ">\r\n<input name=ed type=text value=\"Your Site\"><br>\r\n<input type=submit value=\"Change\">\r\n"
                   "</form>\r\n<br></font>\r\n<br>"));
    // A "+" in the query decodes to a blank, so "My+Site" is stored and echoed as "My Site".
    EXPECT_TRUE(
        Has(Page("page=editsname&ed=My+Site"), "\r\n<br>Site name changed to: <b><font color=navy>My Site</font></b>"));
    // The new name shows at once in the title of another page.
    EXPECT_TRUE(Page("page=admin").starts_with("<html><head><title>Kestrow Web Access - My Site</title>"));

    // A value that is not a number leaves the interval at its value of 720 and the page says so
    // twice.
    std::string bad = Page("page=editinterval&ed=abc");
    EXPECT_TRUE(Has(bad, "<br>\r\n<font color=black>Error!!! Interval <b><font color=navy>not</font></b> changed!!! "
                         "Current Value is: 720</font>\r\n<font color=black>Current value of <b><font color=navy>"
                         "Interval is: 720</font></b>"));
    // 720 minutes is shown as 720 / 60 = 12 hours and 720 % 60 = 0 minutes.
    EXPECT_TRUE(Has(Page("page=browse"), "Current Interval value: \r\n<td align=right><font color=black>\r\n"
                                         "720 min (12 hours-0 minutes)"));
    // A negative interval is accepted. Browse splits -90 by truncating division into -1 hours and
    // -30 minutes, which gives the double minus.
    EXPECT_TRUE(Has(Page("page=editinterval&ed=-90"), "<font color=black>Interval changed to: -90</font>"));
    EXPECT_TRUE(Has(Page("page=browse"), "-90 min (-1 hours--30 minutes)"));

    EXPECT_TRUE(
        Has(Page("page=editurl&ed=http://example.org/"), "<br>HomePageURL changed to: <b>http://example.org/</b>"));
    std::string browse = Page("page=browse");
    // The stored URL becomes a link that opens in a new tab without access to its opener.
    EXPECT_TRUE(Has(browse, "<a href=\"http://example.org/\" target=\"_blank\" rel=\"noopener\"><font "
                            "color=#d3ecfe>http://example.org/</font></a>"));
    EXPECT_TRUE(Has(browse, "HomePage URL: \r\n<td align=right><font color=black>\r\nhttp://example.org/"));
    EXPECT_TRUE(Has(browse, "DataBase creation date: \r\n<td align=right><font color=black>\r\n"));
}

// Markup stored through the pages must come back as text in the title, in table cells and in
// option values.
TEST_F(Pages, StoredMarkupIsShownAsText) {
    // The site name is a URL-encoded script element.
    Page("page=editsname&ed=%3Cscript%3Ealert(1)%3C%2Fscript%3E");
    // The node name holds <, &, " and > all at once, so every escape is exercised.
    Page("page=bradv&ed=add&val=%3Cb%3Eb%26%22x%22%3C%2Fb%3E");
    std::string nodes = Page("page=bradv");
    EXPECT_TRUE(
        nodes.starts_with("<html><head><title>Kestrow Web Access - &lt;script&gt;alert(1)&lt;/script&gt;</title>"));
    // No raw tag survives anywhere on the page, title included.
    EXPECT_FALSE(Has(nodes, "<script>"));
    EXPECT_TRUE(Has(nodes, "<td><font color=black>&lt;b&gt;b&amp;&quot;x&quot;&lt;/b&gt;</font>"));
    // Inside a quoted attribute the quote itself must be escaped, so " becomes &quot; as well as &
    // becoming &amp;.
    EXPECT_TRUE(Has(nodes, "<option value=\"&lt;b&gt;b&amp;&quot;x&quot;&lt;/b&gt;\">"));
    std::string settings = Page("page=editsname");
    EXPECT_TRUE(Has(settings, "<input name=ed type=text value=\"&lt;script&gt;alert(1)&lt;/script&gt;\">"));
    // The calendar carries a chosen page name in links URL-encoded, and in the month form's
    // unquoted attribute escaped, blanks included.
    std::string calendar = Page("page=brdate&type=lmd&nodes=cus&nname=a%20b%3E");
    // In a link the chosen name stays percent-encoded: the blank is %20 and > is %3E.
    EXPECT_TRUE(Has(calendar, "&nodes=cus&nname=a%20b%3E\"><font color=#2f2feb>Previous month</font></a><br>"));
    // In a cell the same name is decoded and then HTML-escaped.
    EXPECT_TRUE(Has(calendar, "<td><font color=black>a b&gt;</font></td>"));
    std::string form = Page("page=brdate&type=cus&nodes=cus&nname=a%20b%3E");
    // In the unquoted hidden attribute a bare blank would end the value, so it is written &#32;.
    EXPECT_TRUE(Has(form, "<input name=nname type=hidden value=a&#32;b&gt;>"));
    // A plain value gives the literal bytes.
    EXPECT_TRUE(Has(Page("page=brdate&type=cus&nodes=all&nname="),
                    "<input name=nodes type=hidden value=all>\r\n"
                    "<input name=nname type=hidden value=>\r\n<select name=mon>"));
}

// Names typed in UTF-8 come back as typed in titles, settings, lists and links; bytes stored in
// windows-1252 (from pages that declared no character set) show as that code page, and leave the
// page whole. Every HTML answer says it is UTF-8,
// so a browser shows them so and sends its forms in UTF-8.
TEST_F(Pages, NamesInUtf8ComeBackAsTyped) {
    // Multibyte UTF-8 sequences, sent URL-encoded, must come back byte for byte.
    const std::string name = "\xC5\x81\xC3\xB3"
                             "d\xC5\xBA B\xC3\xA4"
                             "ckerei \xE6\x97\xA5\xE6\x9C\xAC";
    const std::string page = "/\xD0\xBD\xD0\xBE\xD0\xB2\xD0\xBE\xD1\x81\xD1\x82\xD0\xB8.html";
    // Request gives the head as well as the body, so the Content-Type header can be checked.
    TCgiAnswer answer = Request("page=editsname&ed=" + UrlEncode(name));
    EXPECT_TRUE(answer.HasHeader("Content-Type: text/html; charset=UTF-8")) << answer.Head;
    EXPECT_TRUE(Has(answer.Body, "Site name changed to: <b><font color=navy>" + name + "</font></b>"));
    std::string settings = Page("page=editsname");
    EXPECT_TRUE(Has(settings, "<title>Kestrow Web Access - " + name + "</title>"));
    EXPECT_TRUE(Has(settings, "<input name=ed type=text value=\"" + name + "\">"));
    std::string nodes = Page("page=bradv&ed=add&val=" + UrlEncode(page));
    EXPECT_TRUE(Has(nodes, "<td><font color=black>" + page + "</font>"));
    EXPECT_TRUE(Has(nodes, "<option value=\"" + page + "\">" + page + "</option>"));
    // The calendar link percent-encodes the page name again to the same form it was sent in.
    EXPECT_TRUE(Has(Page("page=brdate&type=lmd&nodes=cus&nname=" + UrlEncode(page)), "&nname=" + UrlEncode(page)));

    // A single byte E9 is stored directly, bypassing the pages, as an older deployment would have
    // stored it.
    WithCounter([](ICounter& c) { c.SetSiteName("Caf\xE9 <b>"); });
    std::string older = Page("page=browse");
    // The lone byte comes out as the UTF-8 pair C3 A9 and "<b>" is escaped.
    EXPECT_TRUE(Has(older, "<title>Kestrow Web Access - Caf\xC3\xA9 &lt;b&gt;</title>"));
    // The odd byte does not cut the page short.
    EXPECT_TRUE(older.ends_with("</body></html>"));
}

// Names an older deployment stored through its pages are windows-1252 bytes (those pages declared
// no character set). Every list shows them in that code page, and every form that names an entry
// finds it from the text the UTF-8 page sends back: the entry stored as sent first (a UTF-8 name
// of the same text), else the one stored in windows-1252. Names added are stored as sent.
TEST_F(Pages, NamesStoredInWindows1252AreShownAndFoundAgain) {
    // One list page, how to store a name in it directly, and how to read back what is stored.
    struct TNamedList {
        std::string Page;
        // Legacy[i] and Sent[i] are the same text, so index i pairs the two encodings of one name.
        std::vector<std::string> Legacy; // windows-1252 bytes
        std::vector<std::string> Sent;   // their text in UTF-8, as a browser sends it back
        std::function<void(ICounter&, const std::string&)> Store;
        std::function<TStringList(ICounter&)> Stored;
    };
    // Used for the three lists that keep names as given; the referrer list brings its own
    // upper-case pair.
    const std::vector<std::string> legacy = {"Caf\xE9", "/n\xFC", "\x80uro"};
    const std::vector<std::string> sent = {"Caf\xC3\xA9", "/n\xC3\xBC", "\xE2\x82\xACuro"};
    const std::vector<TNamedList> lists = {
        {"bradv", legacy, sent, [](ICounter& c, const std::string& n) { c.AddNode(n); },
         [](ICounter& c) { return c.GetNodeNames(); }},
        {"editip", legacy, sent,
         [](ICounter& c, const std::string& n) { c.RegisterVisit(n, "", FixedNow, false, false, true); },
         [](ICounter& c) { return c.GetHostList(0); }},
        {"editskip", legacy, sent, [](ICounter& c, const std::string& n) { c.AddSkipIP(n); },
         [](ICounter& c) { return c.GetSkipList(); }},
        // Referring hosts are kept in upper case.
        {"brref",
         {"CAF\xE9", "N\xFC", "\x80URO"},
         {"CAF\xC3\xA9", "N\xC3\xBC", "\xE2\x82\xACURO"},
         [](ICounter& c, const std::string& n) { c.RegisterReferer(n, FixedNow); },
         [](ICounter& c) { return c.GetRefererList(0); }},
    };
    for (const TNamedList& list : lists) {
        // Sorting makes the comparison independent of list order: plain std::string order, which
        // compares bytes as char.
        auto stored = [&] {
            std::vector<std::string> names;
            WithCounter([&](ICounter& c) {
                for (const auto& entry : list.Stored(c)) names.push_back(entry.Text);
            });
            std::sort(names.begin(), names.end());
            return names;
        };
        WithCounter([&](ICounter& c) {
            for (const std::string& name : list.Legacy) list.Store(c, name);
            // Storing Sent[0] as well leaves one text present in both encodings.
            list.Store(c, list.Sent[0]); // the same text, stored in UTF-8
        });
        std::string shown = Page("page=" + list.Page);
        for (const std::string& text : list.Sent)
            EXPECT_TRUE(Has(shown, "<option value=\"" + text + "\">" + text + "</option>")) << list.Page << " " << text;
        // "Caf\xC3\xA9" and "Caf\xE9" both show as the same option, so that option appears twice.
        EXPECT_EQ(CountOf(shown, "<option value=\"" + list.Sent[0] + "\">"), 2u) << list.Page;
        // EF BF BD is the UTF-8 replacement character; no stored byte may turn into it.
        EXPECT_FALSE(Has(shown, "\xEF\xBF\xBD")) << list.Page;

        const std::string del = "page=" + list.Page + "&ed=del&val=";
        // Only the windows-1252 form of Sent[1] and Sent[2] is stored, so each delete has to fall
        // back to it.
        Page(del + UrlEncode(list.Sent[1]));
        Page(del + UrlEncode(list.Sent[2]));
        // "Caf" is followed by C3 in the UTF-8 form and E9 in the legacy form; C3 sorts first, so
        // Sent[0] leads.
        EXPECT_EQ(stored(), (std::vector<std::string>{list.Sent[0], list.Legacy[0]})) << list.Page; // in byte order
        // Both forms of this text are stored; the entry stored exactly as sent is the one removed.
        Page(del + UrlEncode(list.Sent[0]));
        EXPECT_EQ(stored(), (std::vector<std::string>{list.Legacy[0]})) << list.Page << ": the UTF-8 name goes first";
        // The same delete again finds only the legacy form left and removes it, which empties the
        // list.
        Page(del + UrlEncode(list.Sent[0]));
        EXPECT_EQ(stored(), std::vector<std::string>{}) << list.Page;
    }
    // Names added through a page are stored in the bytes sent. The trailing "x" names no entry, so
    // that delete must leave the added name in place.
    for (std::string page : {"bradv", "editip", "editskip"}) {
        Page("page=" + page + "&ed=add&val=" + UrlEncode(sent[2]));
        Page("page=" + page + "&ed=del&val=" + UrlEncode(sent[2]) + "x"); // names nothing
    }
    // Each list holds only the added name, because the loop above emptied it, so index 0 is that
    // name.
    WithCounter([&](ICounter& c) {
        EXPECT_EQ(c.GetNodeNames()[0], sent[2]);
        EXPECT_TRUE(c.HostExists(sent[2]));
        EXPECT_EQ(c.GetSkipList()[0], sent[2]);
    });

    // The calendar's page choice names a page too: its hits are found under the stored bytes.
    WithCounter([&](ICounter& c) {
        // A node is stored under legacy bytes, with a hit dated today.
        c.AddNode(legacy[1]);
        c.AddHitByDate("1.1.1.1", legacy[1], FixedNow);
    });
    // The calendar's page chooser offers the legacy node as UTF-8.
    EXPECT_TRUE(Has(Page("page=brdate&seltype=1"), "<option value=\"" + sent[1] + "\">" + sent[1] + "</option>"));
    // Choosing it by its UTF-8 text must reach the hits stored under the legacy bytes.
    std::string calendar = Page("page=brdate&type=lmd&nodes=cus&nname=" + UrlEncode(sent[1]));
    EXPECT_TRUE(Has(calendar, "<td><font color=black>" + sent[1] + "</font></td>"));
    EXPECT_TRUE(Has(calendar, "<td align=center><font color=black>1</font></td>")) << "the hit of today";
    EXPECT_TRUE(Has(calendar, "&nname=" + UrlEncode(sent[1]) + "\">"));
}

// The content type is the server's CONTENT_TYPE: a request header "Content_Type" (which the server
// hands over as HTTP_CONTENT_TYPE) makes no upload of a page request.
TEST_F(Pages, TheContentTypeIsTheServersOnly) {
    // The extra variable is the header form of the name. If it were taken as the content type, the
    // request would be read as an upload and the browse page would not be served.
    TCgiAnswer answer = Request("page=browse", {{"HTTP_CONTENT_TYPE", "multipart/form-data; boundary=b"}});
    EXPECT_TRUE(Has(answer.Body, "Basic information:")) << answer.Body.substr(0, 300);
}

// The IP and skip lists are edited, and browse reads counts and rows with different col and sort
// values.
TEST_F(Pages, AddressListsAndBrowse) {
    std::string empty = Page("page=editskip");
    // An empty skip list still shows its prompt and separator but no select element.
    EXPECT_TRUE(Has(empty, "Select value of Skip IP - address to delete it: <br>\r\n<br>" + SeparatorTable));
    EXPECT_FALSE(Has(empty, "<select name=val>"));

    for (int i = 1; i <= 12; ++i) Page("page=editip&ed=add&val=10.0.0." + std::to_string(i));
    Page("page=editskip&ed=add&val=10.9.9.9");
    Page("page=editip&ed=add&val=10.9.9.9"); // on the skip list: not added
    std::string ip = Page("page=editip&ed=del&val=10.0.0.5");
    EXPECT_TRUE(Has(ip, "<select name=val>\r\n<option value=\"10.0.0.1\">10.0.0.1</option>\r\n"
                        "<option value=\"10.0.0.10\">10.0.0.10</option>"));
    EXPECT_FALSE(Has(ip, "\"10.0.0.5\""));
    EXPECT_FALSE(Has(ip, "\"10.9.9.9\""));
    EXPECT_TRUE(Has(ip, "<input type=submit value=\"Delete IP\"><br>\r\n</form></font>"));

    std::string browse = Page("page=browse");
    // 12 were added and one was deleted, which leaves 11 unique IPs. The counter value stays at
    // 12.
    EXPECT_TRUE(Has(browse, "Unique IP count: \r\n<td align=right><font color=black>\r\n11"));
    EXPECT_TRUE(Has(browse, "Total Host count (current counter value):\r\n<td align=right><font color=black>\r\n12"));
    EXPECT_TRUE(Has(browse, "<tr>\r\n<td><font color=black>10.9.9.9</font>\r\n</table><br>"));
    // With no col the hidden field is empty and the text field offers 11, the number of hosts.
    EXPECT_TRUE(Has(browse, "<input name=col value=\"\" type=hidden>"));
    EXPECT_TRUE(Has(browse, "<input type=radio name=sort value=1 checked>Last visiting date-time<br>"));
    EXPECT_TRUE(Has(browse, "<input name=col type=text value=\"11\">"));
    EXPECT_TRUE(Has(browse, "<td align=right><font color=black>01-03-2004/10-00-00</font>"));
    EXPECT_TRUE(Has(browse, "<td align=right><font color=black>1/1</font>"));
    EXPECT_TRUE(Has(browse, "<td>&nbsp</td><td align=right><b><font color=black>11</font></b></td></tr>"));
    // No hits are counted today against 12 hosts.
    EXPECT_TRUE(Has(browse, "Today Hits/Hosts: \r\n<td align=right><font color=black>\r\n0/12"));
    EXPECT_TRUE(Has(browse, "<tr height=100% valign=\"center\"><td width=60 valign=center><font color=black>Skin # 0"
                            "</font><td valign=center align=left><img src=\"/cgi-bin/counter?skin=0\"><br>"));
    // Each of the 11 hosts was seen once, so it shows 1/1.
    EXPECT_EQ(CountOf(browse, "<td align=right><font color=black>1/1</font>"), 11u);

    // A col larger than the list still shows all 11, and sort=3 selects Host count.
    EXPECT_EQ(CountOf(Page("page=browse&col=500&sort=3"), "1/1</font>"), 11u);
    EXPECT_TRUE(Has(Page("page=browse&col=500&sort=3"), "<input type=radio name=sort value=3 checked>Host count<br>"));
    // col=0 lists no rows, but the total row still says 11. The out-of-range sort=9 falls back to
    // 1.
    std::string none = Page("page=browse&col=0&sort=9");
    EXPECT_EQ(CountOf(none, "1/1</font>"), 0u);
    EXPECT_TRUE(Has(none, "<input name=col value=\"0\" type=hidden>"));
    EXPECT_TRUE(Has(none, "<input type=radio name=sort value=1 checked>"));
    EXPECT_TRUE(Has(none, "<b><font color=black>11</font></b></td></tr>"));
    // A negative col also lists nothing, and it is echoed as given in both fields.
    std::string negative = Page("page=browse&col=-4&sort=-1");
    EXPECT_EQ(CountOf(negative, "1/1</font>"), 0u);
    EXPECT_TRUE(Has(negative, "<input name=col type=text value=\"-4\">"));
    EXPECT_TRUE(Has(negative, "<input name=col value=\"-4\" type=hidden>"));
    // A sort that is not a number falls back to 1, as 9 and -1 do.
    EXPECT_TRUE(Has(Page("page=browse&sort=x"), "<input type=radio name=sort value=1 checked>"));
    std::string sorted = Page("page=browse&col=2&sort=0");
    EXPECT_TRUE(Has(sorted, "<td><font color=black>10.0.0.1</font>\r\n<td align=right>"));
    EXPECT_TRUE(Has(sorted, "<td><font color=black>10.0.0.10</font>\r\n<td align=right>"));
    EXPECT_FALSE(Has(sorted, "<td><font color=black>10.0.0.11</font>"));

    // With the only skip entry deleted the list has no options.
    std::string skip = Page("page=editskip&ed=del&val=10.9.9.9");
    EXPECT_FALSE(Has(skip, "<option"));
}

// Browse divides 100% among the skins and shows one row per skin that is not empty.
TEST_F(Pages, SkinRowsShareTheHeightRoundedToEven) {
    // The first page makes the database and its skin 0.
    Page("");
    WithCounter([](ICounter& c) {
        TSkinImages images;
        c.GetSkinImages(0, images);
        TSkinStreams streams{};
        // The stream pointers borrow from images, which lives until the end of the lambda that
        // uses them.
        for (int i = 0; i < SkinImageCount; ++i) streams[size_t(i)] = images[size_t(i)].get();
        // With skin 0, the seven copies make 8 skins, numbered 0 to 7.
        for (int i = 0; i < 7; ++i) c.AddSkin(streams);
        c.DeleteSkin(3);
    });
    std::string browse = Page("page=browse");
    // 8 skins: 100 / 8 = 12.5 gives 12; the emptied skin 3 has no row but counts.
    EXPECT_EQ(CountOf(browse, "<tr height=12% valign=\"center\">"), 7u);
    EXPECT_FALSE(Has(browse, "Skin # 3<"));
    // The last skin keeps its number 7 despite the gap at 3.
    EXPECT_TRUE(Has(browse, "Skin # 7</font><td valign=center align=left><img src=\"/cgi-bin/counter?skin=7\"><br>"));
}

// The site-page (node) list and the referrer list: totals, order, the row limit and deletion.
TEST_F(Pages, SitePagesAndReferrers) {
    std::string empty = Page("page=bradv");
    // With no nodes, sort 2 (Hit count) is the default and the delete form is absent.
    EXPECT_TRUE(Has(empty, "<input type=radio name=sort value=2 checked>Hit count<br>"));
    EXPECT_TRUE(Has(empty, "<br><input type=submit value=\"Add node\">\r\n</form>" + SeparatorTable + "\r\n<br>" +
                               SeparatorTable));
    EXPECT_FALSE(Has(empty, "name=form2"));

    Page("page=bradv&ed=add&val=index.html");
    Page("page=bradv&ed=add&val=news.html");
    WithCounter([](ICounter& c) {
        c.AddHitByDate("1.1.1.1", "index.html", FixedNow);
        // index.html gets 2 node hits and news.html gets 1, so the total is 3.
        c.RegisterNodeHit("1.1.1.1", "index.html", true);
        c.RegisterNodeHit("1.1.1.1", "index.html", true);
        c.RegisterNodeHit("1.1.1.1", "news.html", true);
        c.RegisterReferer("", FixedNow); // counted as "Unknown"
        // 25 sites at falling times plus the empty referrer make 26 distinct entries. site3 is
        // then seen a second time, at the latest time.
        for (int i = 0; i < 25; ++i) c.RegisterReferer("site" + std::to_string(i) + ".org", FixedNow - i);
        c.RegisterReferer("site3.org", FixedNow);
    });
    std::string nodes = Page("page=bradv");
    EXPECT_TRUE(Has(nodes, "<td><font color=black>index.html</font>"));
    EXPECT_TRUE(Has(nodes, "<td align=right><font color=black><b>3</b></td>\r\n</table><br></font>" + SeparatorTable));
    // index.html, with more hits, is listed before news.html.
    EXPECT_LT(nodes.find("index.html</font>"), nodes.find("news.html</font>"));
    EXPECT_TRUE(Has(nodes, "<select name=val>\r\n<option value=\"index.html\">index.html</option>"));
    EXPECT_FALSE(Has(Page("page=bradv&ed=del&val=news.html"), "news.html"));

    std::string refs = Page("page=brref");
    // Only 20 of the 26 referrers are listed when no col is given.
    EXPECT_EQ(CountOf(refs, "<tr>\r\n<td><font color=black>"), 20u);
    EXPECT_TRUE(Has(refs, "<tr>\r\n<td><font color=black><a href=\"http://WWW.SITE3.ORG\" target=_blank "
                          "rel=noopener>SITE3.ORG</a></font>\r\n"
                          "<td align=right><font color=black>01.03.2004-10:00:00</font>\r\n"
                          "<td align=right><font color=black>2</font>"));
    EXPECT_TRUE(Has(refs, "<td>&nbsp</td><td align=right><b>26</b></td></tr>"));
    // The delete select offers all 26 entries, not only the 20 listed.
    EXPECT_EQ(CountOf(refs, "<option value="), 26u);
    EXPECT_TRUE(Has(refs, "<input name=col type=hidden value=20>"));
    // The hidden sort field here is named "so", not "sort".
    EXPECT_TRUE(Has(refs, "<input name=so type=hidden value=2>"));

    // Delete, sort and col in one request. Once SITE7 is removed, 25 entries remain.
    std::string byName = Page("page=brref&sort=0&col=100&ed=del&val=SITE7.ORG");
    EXPECT_TRUE(Has(byName, "<td><font color=black>Unknown</font>"));
    EXPECT_FALSE(Has(byName, "SITE7.ORG"));
    // The col of 100 is echoed as the 25 entries that remain.
    EXPECT_TRUE(Has(byName, "<input name=col type=hidden value=\"25\">\r\n<input name=sort type=hidden value=\"0\">"));
    EXPECT_TRUE(Has(byName, "<input type=radio name=sort value=0 checked>URL<br>"));
}

// The day-by-day hit table for a chosen month, the current month and the current week.
TEST_F(Pages, CalendarPeriods) {
    Page("page=bradv&ed=add&val=a.html");
    Page("page=bradv&ed=add&val=b.html");
    WithCounter([](ICounter& c) {
        c.AddHitByDate("1.1.1.1", "a.html", EncodeDate(2004, 2, 9));
        c.AddHitByDate("1.1.1.1", "a.html", EncodeDate(2004, 2, 9));
        c.AddHitByDate("1.1.1.1", "b.html", EncodeDate(2004, 2, 10));
        // A host with no page hit, which counts only in the Hosts row.
        c.AddHostByDate("1.1.1.1", EncodeDate(2004, 2, 11));
    });

    // seltype=1 shows only the node chooser, without a table.
    std::string select = Page("page=brdate&seltype=1");
    EXPECT_TRUE(Has(select, "<Select name=nname><br>\r\n<option value=\"a.html\">a.html</option><br>"));
    EXPECT_FALSE(Has(select, "<table border=1"));

    std::string month = Page("page=brdate&type=cus&mon=feb&year=2004&nodes=all&nname=");
    // The span is the day count plus 3: 29 + 3 = 32 for February 2004, and 1 + 3 = 4 on 1 March.
    EXPECT_TRUE(Has(month, "<td colspan=32>"));
    EXPECT_TRUE(Has(month, "<tr rowspan=2 bgcolor=navy>"));
    EXPECT_TRUE(Has(month, "<td align=center><font color=black>29</font></td>"));
    EXPECT_TRUE(Has(month, "<b>Statistics for feb 2004 </b>"));
    // The link back names the month in upper case. February's next month is the current one, so
    // its link asks for type=lmd.
    EXPECT_TRUE(
        Has(month, "?page=brdate&mon=JAN&year=2004&type=cus&nodes=all&nname=\"><font color=#2f2feb>Previous month"));
    EXPECT_TRUE(Has(month, "?page=brdate&type=lmd&nodes=all&nname=\"><font color=#2f2feb>Next month"));
    // a.html: 2 hits on the 9th; sum 2, highest 2, average 2/29 = 0.07.
    EXPECT_TRUE(Has(month, "<td align=center><font color=black>2</font></td>"));
    EXPECT_TRUE(Has(month, "<td align=center><b><font color=black>0.07</font></b></td>\r\n</tr>"));
    // Hosts row: one host on the 11th; the last summary cell ends the row.
    EXPECT_TRUE(Has(month, "Hosts(all site)</font></b></td>"));
    // One host over 29 days gives 1/29 = 0.034, shown as 0.03.
    EXPECT_TRUE(
        Has(month, "<td align=center><b><font color=black>0.03</font></b></td></tr>\r\n</table></center></font>"));

    // The previous month of January 2004 is December 2003. Only b.html is shown.
    std::string one = Page("page=brdate&type=cus&mon=jan&year=2004&nodes=cus&nname=b.html");
    EXPECT_TRUE(Has(one, "mon=DEC&year=2003&type=cus&nodes=cus&nname=b.html"));
    EXPECT_TRUE(Has(one, "mon=FEB&year=2004&type=cus&nodes=cus&nname=b.html\"><font color=#2f2feb>Next month"));
    EXPECT_FALSE(Has(one, "a.html</font></td>"));
    EXPECT_TRUE(Has(one, "<td><font color=black>b.html</font></td>"));

    // Without nname the current month still builds its links with an empty nname.
    std::string current = Page("page=brdate&type=lmd&nodes=all");
    EXPECT_TRUE(Has(current, "mon=FEB&year=2004&type=cus&nodes=all&nname="));
    EXPECT_TRUE(Has(current, "Statistics for current month (Mar) per days"));
    EXPECT_TRUE(Has(current, "<td colspan=4>"));

    // Sunday 29 February and Monday 1 March give 2 days, so the span is 2 + 3 = 5.
    std::string week = Page("page=brdate&type=lwd");
    EXPECT_TRUE(Has(week, "<td colspan=5>")); // Sunday and Monday
    EXPECT_TRUE(Has(week, "<td><font color=white><b> Node name/date</font></b></td>"));
    EXPECT_TRUE(
        Has(week,
            "<td align=center><font color=black>29</font></td>\r\n<td align=center><font color=black>01</font></td>"));
    EXPECT_TRUE(Has(week, "</tr>\r\n</tr>"));

    // With no mon the form checks Jan and lists years from 2004 down to 1995.
    std::string form = Page("page=brdate&type=cus&nodes=all");
    EXPECT_TRUE(Has(form, "<option value=\"Jan\" checked>Jan</option>"));
    EXPECT_TRUE(Has(form, "<option value=\"2004\">2004</option>"));
    EXPECT_TRUE(Has(form, "<option value=\"1995\">1995</option>\r\n</select>"));
    EXPECT_FALSE(Has(form, "1994"));

    // An unknown type shows neither table nor form, only the separator.
    EXPECT_TRUE(Has(Page("page=brdate&type=other"), "</center><br>\r\n<br>" + SeparatorTable));
    // The calendar's first and last years show as asked; a year beyond them fails the page.
    std::string first = Page("page=brdate&type=cus&mon=jan&year=1");
    EXPECT_TRUE(Has(first, "<b>Statistics for jan 1 </b>"));
    EXPECT_TRUE(Has(first, "mon=DEC&year=0&type=cus"));
    EXPECT_TRUE(Has(first, "<td align=center><font color=black>31</font></td>"));
    EXPECT_TRUE(Has(Page("page=brdate&type=cus&mon=dec&year=9999"), "mon=JAN&year=10000&type=cus"));
    // These years fail conversion and answer 500. FinalizeCounterBase runs before the next
    // request.
    for (std::string year : {"0", "10000", "99999", "-5"}) {
        TCgiAnswer beyond = Request("page=brdate&type=cus&mon=dec&year=" + year);
        EXPECT_TRUE(beyond.Head.starts_with("Status: 500 Internal Server Error\r\n")) << year;
        EXPECT_TRUE(Has(beyond.Body, "Exception: EConvertError<br>")) << year;
        FinalizeCounterBase();
    }
}

TEST_F(Pages, CalendarOnTheFirstOfJanuary) {
    // Midnight on 1 January crosses the year, for the month and for the week.
    SetNowSource([] { return EncodeDate(2005, 1, 1) + EncodeTime(0, 30, 0, 0); }); // a Saturday
    std::string current = Page("page=brdate&type=lmd&nodes=all&nname=");
    // The previous month of January 2005 is December 2004.
    EXPECT_TRUE(Has(current, "?page=brdate&mon=DEC&year=2004&type=cus&nodes=all&nname=\">"));
    // One day of January so far gives a span of 1 + 3 = 4.
    EXPECT_TRUE(Has(current, "<td colspan=4>"));
    // The week runs from Sunday 26 December to Saturday 1 January: 7 + 3 = 10.
    EXPECT_TRUE(Has(Page("page=brdate&type=lwd"), "<td colspan=10>"));
}

// Pages that only show data leave the file as it was: the same bytes and the same modification
// time (once the first visits have made what a database makes on first use).
TEST_F(Pages, ReadOnlyRequestsLeaveTheFileUntouched) {
    for (int i = 1; i <= 5; ++i) Page("page=editip&ed=add&val=10.0.0." + std::to_string(i));
    Page("page=editskip&ed=add&val=10.9.9.9");
    Page("page=bradv&ed=add&val=/index.htm");
    // Each of these queries only shows data. The empty query stands for the default page.
    const std::vector<std::string> readers = {"",
                                              "page=browse&col=20",
                                              "page=bradv",
                                              "page=brref",
                                              "page=editip",
                                              "page=brdate&type=lmd&nodes=all&nname=",
                                              "page=brdate&seltype=1"};
    // The first pass lets any first-use writes happen before the snapshot is taken.
    for (const std::string& query : readers) Page(query);
    // A skin image request is checked as a reader too.
    Request("skin=0");
    FinalizeCounterBase();

    auto bytes = [&] {
        std::ifstream in(DatabaseFile(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    std::string before = bytes();
    // Moving the time an hour back means any later write would show as a changed time.
    auto past = std::filesystem::last_write_time(DatabaseFile()) - std::chrono::hours(1);
    std::filesystem::last_write_time(DatabaseFile(), past);
    for (const std::string& query : readers) {
        Page(query);
        // Checked after every page, so a writing reader is named by its query.
        EXPECT_EQ(std::filesystem::last_write_time(DatabaseFile()), past) << query;
    }
    EXPECT_TRUE(Request("skin=0").HasHeader("Content-Type: image/GIF"));
    FinalizeCounterBase();
    EXPECT_EQ(std::filesystem::last_write_time(DatabaseFile()), past);
    // The contents are compared too, since the time alone could be set back.
    EXPECT_TRUE(bytes() == before);
}

} // namespace
