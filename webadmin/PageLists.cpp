// The site pages list ("bradv": add, delete, sort) and the referring sites list ("brref":
// delete, sort, row count).
#include "webadmin/RequestGuard.h"
#include "webadmin/UWMAdm.h"

namespace {

// Writes three radio buttons, with the one equal to sortMode checked. ExtraField is raw HTML put
// into the form as is, so the caller must escape whatever it passes; the referers page uses it to
// carry the row count.
void AddSortForm(TPageText& body, const std::string& sn, std::string_view page, std::string_view extraField,
                 const char* const labels[3], int sortMode) {
    body << "<form action=\"" + sn + "\" method=get>"
         << "Sort by:<br>"
         << "<input name=page value=" + std::string(page) + " type=hidden>";
    if (!extraField.empty()) body << extraField;
    for (int mode = 0; mode < 3; ++mode)
        body << "<input type=radio name=sort value=" + IntToStr(mode) + (mode == sortMode ? " checked" : "") +
                    labels[mode];
    body << "<input type=submit value=\"Refresh\">"
         << "</form><br>";
}

// The format is passed in because the pages list shows dashed date-times and the referers list
// dotted ones. An entry without a TCObject gives an empty cell.
std::string EntryDate(const TStringList& list, int i, std::string (*format)(TDateTime)) {
    const TCObject* data = list.ObjectAs<TCObject>(i);
    return data ? format(data->Date) : std::string();
}

// An entry without a TCObject counts as 0 hits, both in its cell and in the total.
int32_t EntryHits(const TStringList& list, int i) {
    const TCObject* data = list.ObjectAs<TCObject>(i);
    return data ? data->Hits : 0;
}

// The same escaped name is both value and text, so the form sends back the name as listed. The
// delete handlers still map it through StoredName.
void AddOption(TPageText& body, const std::string& value) {
    std::string text = Html(value);
    body.Line({"<option value=\"", text, "\">", text, "</option>"});
}

} // namespace

// Query fields: ed, val, sort.
TPageAnswer PageNodes(TWM&, TWebRequest& request, const TCounterSession& session) {
    ICounter& counter = session.Counter();
    const std::string sn = ScriptLink(request);
    std::string ed = request.QueryField("ed");
    std::string refusal;
    // Changes are made before the list is read, so the table already shows the added or deleted
    // page.
    if (ed == "add") {
        std::string name = request.QueryField("val");
        // CheckNodeName raises ERefusedValue for a name it refuses. Its message is shown at the
        // top of the page, and the rest of the page is still drawn in full. Other exceptions are
        // not caught here.
        try {
            CheckNodeName(name);
            counter.AddNode(name);
        } catch (const ERefusedValue& error) {
            refusal = RefusalLine(error.what());
        }
    } else if (ed == "del") {
        counter.DeleteNode(StoredName(counter, TNamedList::Nodes, request.QueryField("val")));
    }

    int sortMode = SortModeField(request, 2, 2);
    TStringList list = counter.GetNodeList(sortMode);

    TPageText body;
    if (!refusal.empty()) body << refusal;
    body << "<br></font><font size=+1><b>All pages hits:</b></font><font color=black>";
    const char* const labels[3] = {">NodeName<br>", ">Last visiting date-time<br>", ">Hit count<br>"};
    AddSortForm(body, sn, "bradv", "", labels, sortMode);

    body << "<table border=1 cellspacing=0 cellspading=0><tr bgcolor=navy>"
         << "<td><font color=white><b>Node name</b></font><td><font color=white><b>Last visiting</b></font>"
            "<td><font color=white><b>Total hit count</b></font>";
    // The total is 64-bit, so adding many large hit counts does not overflow int32.
    int64_t sum = 0;
    for (int i = 0; i < list.Count(); ++i) {
        sum += EntryHits(list, i);
        body << "<tr>";
        body.Line({"<td><font color=black>", Html(list[i]), "</font>"});
        body.Line({"<td align=right><font color=black>", EntryDate(list, i, FormatDateTimeDashed), "</font>"});
        body.Line({"<td align=right><font color=black>", IntToStr(EntryHits(list, i)), "</font>"});
    }
    body << "<tr bgcolor=#65adfc><td align=left><font color=black><b>Total Hits for Nodes:</b></td>"
         << "<td align=left><font color=black>&nbsp</td>"
         << "<td align=right><font color=black><b>" + IntToStr(sum) + "</b></td>"
         << "</table><br></font>" + SeparatorTable;

    // Each form that changes data carries ProofInput(); the sort forms do not.
    body << "<br><font color=black>To ADD a node enter it's name and press \"Add node\"<br>"
         << "<form action=\"" + sn + "\" method=get name=form1>"
         << "<input name=ed type=hidden value=add>" << ProofInput() << "<input type=hidden name=page value=bradv>"
         << "<input name=val type=text><br>"
         << "<br><input type=submit value=\"Add node\">"
         << "</form>" + SeparatorTable;

    // The delete form appears only when there are pages to choose from.
    if (!list.Empty()) {
        body << "<br>To DELETE a node select it's name from the list below and press \"Delete node\"<br>"
             << "<b>Remember, all information about selected node will be deleted!!!</b><br>"
             << "<form action=\"" + sn + "\" method=get name=form2>"
             << "<input type=hidden name=page value=bradv>"
             << "<input name=ed type=hidden value=del>" << ProofInput() << "<select name=val>";
        for (const auto& entry : list) AddOption(body, entry.Text);
        body << "</select><br><br><input type=submit value=\"Delete node\">"
             << "</form>";
    }
    return body.Take();
}

// Query fields: ed, val, sort, col.
TPageAnswer PageReferers(TWM&, TWebRequest& request, const TCounterSession& session) {
    ICounter& counter = session.Counter();
    const std::string sn = ScriptLink(request);
    // The deletion comes first, so the list, the count and the select below no longer hold the
    // deleted entry.
    if (request.QueryField("ed") == "del")
        counter.DeleteReferer(StoredName(counter, TNamedList::Referers, request.QueryField("val")));

    int sortMode = SortModeField(request, 2, 2);
    TStringList list = counter.GetRefererList(sortMode);
    // The number of rows shown, from "col" and the list's size. It is carried on in the sort form
    // and the delete form, so both keep it.
    int rows = RowCountField(request, list.Count());

    TPageText body;
    body << "<br></font><font size=+1><b>Referer list:</b></font><font color=black>";
    const char* const labels[3] = {">URL<br>", ">Last refering date-time<br>", ">Refering count<br>"};
    // The extra field is built from a number, so it needs no escaping.
    AddSortForm(body, sn, "brref", "<input name=col type=hidden value=" + IntToStr(rows) + ">", labels, sortMode);

    body << "<form action=\"" + sn + "\">"
         << "Count of URLs to view:<br>"
         << "<input name=page type=hidden value=brref>"
         << "<input name=col type=text value=\"" + IntToStr(rows) + "\">"
         << "<input name=so type=hidden value=" + IntToStr(sortMode) + ">"
         << "<br><input type=submit value=\"Refresh\">"
         << "</form>";

    body << "<table border=1 cellspacing=0 cellspading=0><tr bgcolor=navy>"
         << "<td><font color=white><b>Referer URL</b></font><td><font color=white><b>Last refering</b></font>"
            "<td><font color=white><b>Total refering count</b></font>";
    // Only the first rows entries are listed; the total below counts all of them.
    for (int i = 0; i < rows; ++i) {
        const std::string& host = list[i];
        body << "<tr>";
        // "unknown" in any case is shown without a link. Every other entry links to the address
        // BuildHomeURL gives, opened in a new window with rel=noopener so that window gets no
        // handle back to this page.
        if (UpperCase(host) == "UNKNOWN")
            body.Line({"<td><font color=black>", Html(host), "</font>"});
        else
            body.Line({"<td><font color=black><a href=\"", Html(BuildHomeURL(host)), "\" target=_blank rel=noopener>",
                       Html(host), "</a></font>"});
        body.Line({"<td align=right><font color=black>", EntryDate(list, i, FormatDateTimeDotted), "</font>"});
        body.Line({"<td align=right><font color=black>", IntToStr(EntryHits(list, i)), "</font>"});
    }
    body << "<tr bgcolor=#65adfc><td align=center><b>Total URL count:</b></td>"
         << "<td>&nbsp</td><td align=right><b>" + IntToStr(list.Count()) + "</b></td></tr>"
         << "</table><br></font>";

    // The delete form offers every entry, not just the rows shown. It keeps col and sort, so the
    // page after deleting shows the same view.
    body << "<font color=navy><b>Deleting Section:</font></b>"
         << "<form action=\"" + sn + "\">"
         << "<input name=page type=hidden value=\"brref\">"
         << "<input name=col type=hidden value=\"" + IntToStr(rows) + "\">"
         << "<input name=sort type=hidden value=\"" + IntToStr(sortMode) + "\">"
         << "<input name=ed type=hidden value=\"del\">" << ProofInput() << "<select name=val>";
    for (const auto& entry : list) AddOption(body, entry.Text);
    body << "</select><br>"
         << "<input type=submit value=\"Delete\"></form>";
    return body.Take();
}
