// The basic information page: key figures, skins, skip list and the unique address list.
#include <cmath>

#include "webadmin/UWMAdm.h"

namespace {

// The separator table with a line break; AddFigures, AddSkins and AddSkipList each end their
// section with it.
std::string Rule() { return SeparatorTable + "<br>"; }

// Writes only rows. PageBrowse opens the table just before the call, and the closing tags at the
// end of this function finish it. Rows are never closed with </tr>; each new <tr> starts the next
// one.
void AddFigures(TPageText& body, ICounter& counter) {
    // GetInterval is in minutes and is also split into hours and minutes: 135 gives "135 min (2
    // hours-15 minutes)".
    int32_t interval = counter.GetInterval();
    TDateTime now = Now();
    // Only the home page URL is stored text, so only it is HTML-escaped; the other values are
    // numbers and a date. Yesterday's figures are asked for with now - 1.
    const std::pair<std::string, std::string> rows[] = {
        {"Total Hit count: ", IntToStr(counter.GetTotalHits())},
        {"Total Host count (current counter value):", IntToStr(counter.GetTotalHosts())},
        {"Unique IP count: ", IntToStr(counter.GetHostCount())},
        {"Skin count: ", IntToStr(counter.GetSkinCount())},
        {"IP count in Skip list: ", IntToStr(counter.GetSkipCount())},
        {"URL count in Referer list: ", IntToStr(counter.GetRefererCount())},
        {"Current Interval value: ",
         IntToStr(interval) + " min (" + IntToStr(interval / 60) + " hours-" + IntToStr(interval % 60) + " minutes)"},
        {"HomePage URL: ", Html(counter.GetHomePageURL())},
        {"Today Hits/Hosts: ", IntToStr(counter.GetHitsByDate("", now)) + "/" + IntToStr(counter.GetHostsByDate(now))},
        {"Yesterday Hits/Hosts: ",
         IntToStr(counter.GetHitsByDate("", now - 1)) + "/" + IntToStr(counter.GetHostsByDate(now - 1))},
        {"DataBase creation date: ", FormatDate(counter.GetCreationDate())},
    };
    // Counting from 1, the odd rows (first, third, ...) get the shaded background and the even
    // rows get none.
    int number = 1;
    for (const auto& [label, value] : rows) {
        body << (number % 2 == 1 ? "<tr bgcolor=#E0E4E7>" : "<tr>") << "<td><font color=black>" << label
             << "<td align=right><font color=black>" << value;
        ++number;
    }
    // Closes the figures table and the font it was written in.
    body << "</table></font><br>" << Rule();
}

// Each skin is shown as an image that the browser fetches from sn with "?skin=" and the skin's
// index, so sn must be the script's own link.
void AddSkins(TPageText& body, ICounter& counter, const std::string& sn) {
    body << "</font><font size=+1><b>Available Skins:</b></font><font color=black><br><br>"
         << "<table cellspacing=0 cellpading=0 border=0 width=100%>";
    // The row height divides 100% by all skins, incomplete ones included, so the rows actually
    // shown can add up to less than 100%.
    int32_t count = counter.GetSkinCount();
    // Halves go to the even neighbour (3 skins: 33, 8 skins: 12).
    std::string height = count > 0 ? IntToStr(int64_t(std::nearbyint(100.0 / count))) : "0";
    for (int32_t i = 0; i < count; ++i) {
        // Incomplete skins are skipped but keep their index, so the numbers shown can have gaps.
        if (!counter.IsSkinComplete(i)) continue;
        body << "<tr height=" + height + "% valign=\"center\"><td width=60 valign=center><font color=black>Skin # " +
                    IntToStr(i) + "</font><td valign=center align=left><img src=\"" + sn + "?skin=" + IntToStr(i) +
                    "\"><br>";
    }
    body << "</table></font><br>" << Rule();
}

// A one-column table of the skip list, with each entry HTML-escaped.
void AddSkipList(TPageText& body, const TStringList& skips) {
    body << "<font size=+1><b>Skip IP-address collection:</b></font><font color=black><br><br>"
         << "<table border=1 cellspacing=0 cellspading=0><tr bgcolor=navy>"
         << "<td><b><font color=white>Skip-Address</font></b>";
    for (const auto& entry : skips)
        body << "<tr>"
             << "<td><font color=black>" + Html(entry.Text) + "</font>";
    body << "</table><br>" << Rule();
}

// Hosts holds the first rows of the list (all of them, or as many as the page shows), total
// the number of rows the list has.
void AddHosts(TPageText& body, const TStringList& hosts, int32_t total, const TWebRequest& request, int sortMode) {
    // Both forms below submit to the script itself with page=browse.
    const std::string sn = ScriptLink(request);
    body << "</font><font size=+1><b>Unique IP-address collection:</b></font><font color=black><br>";
    // The sort form carries the current "col" on as a hidden field, so changing the sort keeps the
    // row count. The value comes straight from the query, so it is escaped.
    body << "<form action=\"" + sn + "\" method=get>"
         << "Sort by:<br>"
         << "<input name=page value=browse type=hidden>"
         << "<input name=col value=\"" + Html(request.QueryField("col")) + "\" type=hidden>";
    const char* const labels[] = {">IP-address alphabetically<br>", ">Last visiting date-time<br>", ">Hit count<br>",
                                  ">Host count<br>"};
    // One radio button per sort mode, 0 to 3. The one equal to sortMode is checked, so the form
    // shows the order in use.
    for (int mode = 0; mode < 4; ++mode)
        body << "<input type=radio name=sort value=" + IntToStr(mode) + (mode == sortMode ? " checked" : "") +
                    labels[mode];
    body << "<input type=submit value=\"Refresh\">"
         << "</form>";

    // The count form sends no sort field, so submitting it gives whatever order SortModeField
    // returns when the field is absent.
    int rows = RowCountField(request, total);
    body << "<form action=\"" + sn + "\">"
         << "Count of IP to view:</font><br>"
         << "<input name=page type=hidden value=browse>"
         << "<input name=col type=text value=\"" + IntToStr(rows) + "\">"
         << "<br><input type=submit value=\"Refresh\">"
         << "</form>";

    body << "<table border=1 cellspacing=0 cellspading=0><tr bgcolor=navy>"
         << "<td><font color=white><b>IP-Address</b></font><td><font color=white><b>Last visiting</b></font>"
            "<td><font color=white><b>Total hit/host count</b></font>";
    for (int i = 0; i < rows; ++i) {
        // An entry without a TCObject gets empty date and count cells instead of failing.
        const TCObject* data = hosts.ObjectAs<TCObject>(i);
        body << "<tr>"
             << "<td><font color=black>" + Html(hosts[i]) + "</font>"
             << "<td align=right><font color=black>" + (data ? FormatDateTimeDashed(data->Date) : "") + "</font>"
             << "<td align=right><font color=black>" +
                    (data ? IntToStr(data->Hits) + "/" + IntToStr(data->Visits) : "") + "</font>";
    }
    // The footer shows total, the size of the whole list, which can be larger than the number of
    // rows shown.
    body << "<tr bgcolor=#65adfc><td align=center><b><font color=black>Total IP count:</font></b></td>"
         << "<td>&nbsp</td><td align=right><b><font color=black>" + IntToStr(total) + "</font></b></td></tr>"
         << "</table><br>";
}

} // namespace

// Query fields: sort, col.
TPageAnswer PageBrowse(TWM&, TWebRequest& request, const TCounterSession& session) {
    ICounter& counter = session.Counter();
    int sortMode = SortModeField(request, 3, 1);
    // Only the rows the page shows are made, where the counter can choose them as it walks. A
    // "col" that is no number gets the whole list, and its error where the list is shown.
    TStringList hosts;
    int32_t total = 0;
    TRef<IHostListHead> head = Query<IHostListHead>(&counter);
    std::optional<int32_t> shown = WantedRowCount(request);
    // GetHostListHead returns only the rows asked for and sets total to the size of the whole
    // list. Without that interface, or without a usable "col", the whole sorted list is read and
    // its count is the total.
    if (head && shown) {
        hosts = head->GetHostListHead(sortMode, *shown, total);
    } else {
        hosts = counter.GetHostList(sortMode);
        total = hosts.Count();
    }
    TStringList skips = counter.GetSkipList();

    // The table opened here is filled and closed by AddFigures.
    TPageText body;
    body << "<br>"
         << "<font size=+1><b>Basic information:</b></font><br><br>"
         << "<table width=70% border=0 cellspacing=0 cellpading=0>";
    // The sections appear in this order. AddSkins and AddHosts take the script link for their
    // image sources and forms.
    AddFigures(body, counter);
    AddSkins(body, counter, ScriptLink(request));
    AddSkipList(body, skips);
    AddHosts(body, hosts, total, request, sortMode);
    return body.Take();
}
