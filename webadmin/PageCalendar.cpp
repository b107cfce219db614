// The calendar statistics page: hits per site page and day, with totals, highest values,
// averages and the site's hosts per day, for the current month, the current week or a month.
#include <cmath>
#include <exception>
#include <optional>
#include <vector>

#include "webadmin/UWMAdm.h"

namespace {

// The three tables the page can draw: the current month up to today, the current week up to today,
// or one whole chosen month. Besides the range, the kind only picks small differences in markup.
enum class TPeriodKind { CurrentMonth, CurrentWeek, ChosenMonth };

// The request's choice of pages, as the month links carry it on.
struct TNodeChoice {
    // The raw "nodes" field. "all" in any case means every page; any other value together with a
    // non-empty NodeName means one page.
    std::string Nodes;
    // The raw "nname" field: the page name as the user picked it.
    std::string NodeName;
    // "&nodes=...&nname=..." for a link, URL-encoded.
    std::string LinkTail() const { return "&nodes=" + UrlEncode(Nodes) + "&nname=" + UrlEncode(NodeName); }
};

// A centred bold cell for the summary rows; callers leave zero values blank instead.
std::string BoldCell(const std::string& value) {
    return "<td align=center><b><font color=black>" + value + "</font></b></td>";
}

// The first form. It submits type (lmd, lwd or cus), nodes and nname back to this page without
// seltype, so the next request draws a table or, for cus, asks for a month and year. Every entry
// of names is offered, escaped both as value and as text.
std::string SelectionForm(const TWebRequest& request, const TStringList& names) {
    TPageText body;
    body << "<font size=+1><b>Select type of statistics:</b></font>"
         << "<form action=\"" + ScriptLink(request) + "\" method=get>"
         << "<input type=hidden name=page value=\"brdate\">"
         << "<font size=+1><b>Select Time period</b></font><font color=black><br>"
         << "<input type=radio name=\"type\" value=\"lmd\" checked>Current month(by days)<br>"
         << "<input type=radio name=\"type\" value=\"lwd\">Current week(by days)<br>"
         << "<input type=radio name=\"type\" value=\"cus\">Custom period(by days)<br><br>"
         << "</font><font size=+1><b>Select Nodes</b></font><font color=black><br>"
         << "<input type=radio name=\"nodes\" value=\"all\" checked>All Nodes<br>"
         << "<input type=radio name=\"nodes\" value=\"cus\">Custom Nodes<br>"
         << "<Select name=nname><br>";
    for (const auto& entry : names)
        body << "<option value=\"" + Html(entry.Text) + "\">" + Html(entry.Text) + "</option><br>";
    body << "</Select>"
         << "<br><br><Input type=Submit value=\"Submit your selection\"><br>"
         << "</form></font>";
    return body.Take();
}

// Asks for the month of a custom period. Nodes and nname travel on as hidden fields, escaped for
// the attribute, so the page choice survives. Months are offered by name from index 1 to 12, and
// years from currentYear back through the nine years before it.
std::string MonthYearForm(const TWebRequest& request, const TNodeChoice& choice, int currentYear) {
    TPageText body;
    body << "<font size=+1><b>Select month and year from the list below and press \"Show\":</font></b><br><br>"
         << "<form action=\"" + ScriptLink(request) + "\">"
         << "<input name=page type=hidden value=brdate>"
         << "<input name=type type=hidden value=cus>"
         << "<input name=nodes type=hidden value=" + HtmlEscapeAttr(choice.Nodes) + ">"
         << "<input name=nname type=hidden value=" + HtmlEscapeAttr(choice.NodeName) + ">"
         << "<select name=mon>";
    for (int month = 1; month <= 12; ++month) {
        std::string name(MonthNames[month]);
        body << "<option value=\"" + name + "\"" + (month == 1 ? " checked" : "") + ">" + name + "</option>";
    }
    body << "</select>"
         << "<select name=year>";
    for (int year = currentYear; year > currentYear - 10; --year)
        body << "<option value=\"" + IntToStr(year) + "\">" + IntToStr(year) + "</option>";
    body << "</select>"
         << "<input type=submit value=\"Show\">"
         << "</form>"
         << "<br><br>";
    return body.Take();
}

// The month before or after (Month, Year).
void StepMonth(int& month, int& year, int step) {
    month += step;
    if (month < 1) {
        month = 12;
        --year;
    } else if (month > 12) {
        month = 1;
        ++year;
    }
}

// One table row of day cells and summary cells.
struct TCalendarTable {
    // Picks the blank-cell and header markup; the range itself is First and Days.
    TPeriodKind Kind;
    // The day number (whole days, as DayNumber gives them) of the first day column.
    int32_t First;
    // The number of day columns. Every per-day vector in this struct has this length.
    int32_t Days;

    // A day with no hits shows this empty cell; the week table uses a cell that is not centred.
    std::string_view BlankDayCell() const {
        return Kind == TPeriodKind::CurrentWeek ? "<td>&nbsp</td>" : "<td align=center>&nbsp</td>";
    }

    // A summary cell of a page's row: the value in bold, blank when there is none.
    static void AddRowSummary(TPageText& body, const std::string& value) {
        // Callers pass an empty string for a zero value, so zeros show as blank cells.
        if (!value.empty())
            body.Line({"<td align=center><b><font color=black>", value, "</font></b></td>"});
        else
            body << "<td align=center>&nbsp</td>";
    }

    // The title row spans Days + 3 columns, one per day plus Total, Max and Average: a week with 4
    // days shown gives colspan 7. The second row labels each day column with its two-digit day of
    // month, counted on from First.
    void AddHeader(TPageText& body) const {
        std::string row =
            Kind == TPeriodKind::ChosenMonth ? "<tr rowspan=2 bgcolor=navy>" : "<tr rowspan=2  bgcolor=navy>";
        std::string close = Kind == TPeriodKind::CurrentWeek ? "</font></b>" : "</b></font>";
        body << "<center><table border=1 cellspacing=0 cellspading=0>" + row +
                    "<td><font color=white><b> Node name/date" + close + "</td><td colspan=" + IntToStr(Days + 3) +
                    "><center><font color=white><b> Hits for node by date" + close + "</center></tr>";
        body << "<tr>"
             << "<td>&nbsp</td>";
        for (int32_t d = 0; d < Days; ++d)
            body << "<td align=center><font color=black>" + TwoDigitText(DecodeDateTime(First + d).Day) +
                        "</font></td>";
        body << "<td align=center><b><font color=black>Total</font></b></td>"
             << "<td align=center><b><font color=black>Max</font></b></td>"
             << "<td align=center><b><font color=black>Average</font></b></td>"
             << "</tr>";
        if (Kind == TPeriodKind::CurrentWeek) body << "</tr>";
    }

    // The rows of the pages named, each read on its own; a page whose day table cannot be read
    // shows no hits.
    std::vector<TPageDays> PageRows(ICounter& counter, const std::vector<std::string>& names) const {
        std::vector<TPageDays> rows;
        for (const std::string& name : names) {
            std::vector<int32_t> dayHits;
            try {
                dayHits = counter.GetHitsForDays(name, First, Days);
            } catch (const std::exception&) {
                dayHits.assign(size_t(Days), 0);
            }
            rows.push_back(TPageDays{name, std::move(dayHits)});
        }
        return rows;
    }

    // Writes one page's row and adds its hits into daySums and dayMax. The caller sizes both to
    // Days and shares them across all rows. Each row's Hits must have at least Days entries.
    void AddNodeRow(TPageText& body, const TPageDays& row, std::vector<int32_t>& daySums,
                    std::vector<int32_t>& dayMax) const {
        body << "<tr>";
        body.Line({"<td><font color=black>", Html(row.Node), "</font></td>"});
        int64_t sum = 0;
        int32_t highest = 0;
        const std::vector<int32_t>& dayHits = row.Hits;
        for (int32_t d = 0; d < Days; ++d) {
            int32_t hits = dayHits[size_t(d)];
            sum += hits;
            daySums[size_t(d)] += hits;
            highest = std::max(highest, hits);
            dayMax[size_t(d)] = std::max(dayMax[size_t(d)], hits);
            if (hits > 0)
                body.Line({"<td align=center><font color=black>", IntToStr(hits), "</font></td>"});
            else
                body << BlankDayCell();
        }
        // The average divides by all days, zero days included: hits 3, 0, 5 give a total of 8, a
        // max of 5 and an average of 8/3.
        double average = double(sum) / Days;
        AddRowSummary(body, sum > 0 ? IntToStr(sum) : std::string());
        AddRowSummary(body, highest > 0 ? IntToStr(highest) : std::string());
        AddRowSummary(body, average > 0 ? FormatFixed2(average) : std::string());
        body << "</tr>";
    }

    // A row of per-day values with their sum, highest value and average.
    static void AddSummedRow(TPageText& body, const std::string& start, const std::vector<int32_t>& values) {
        body << start;
        for (int32_t v : values) body << (v > 0 ? BoldCell(IntToStr(v)) : "<td align=center>&nbsp</td>");
        int32_t sum = SumOf(values);
        int32_t highest = MaxOf(values);
        double average = AverageOf(values);
        body << (sum > 0 ? BoldCell(IntToStr(sum)) : "<td>&nbsp</td>")
             << (highest > 0 ? BoldCell(IntToStr(highest)) : "<td>&nbsp</td>")
             << (average > 0 ? BoldCell(FormatFixed2(average)) : "<td>&nbsp</td>") + "</tr>";
    }

    // Writes the rows in this order: the header, one row per page, the per-day totals, the per-day
    // highest values (without summary cells), an empty spacer row, and finally the site's hosts
    // per day with their own summaries.
    void AddTable(TPageText& body, ICounter& counter, const std::vector<TPageDays>& rows) const {
        std::vector<int32_t> daySums(size_t(Days), 0);
        std::vector<int32_t> dayMax(size_t(Days), 0);
        AddHeader(body);
        for (const TPageDays& row : rows) AddNodeRow(body, row, daySums, dayMax);
        AddSummedRow(body, "<tr bgcolor=#65adfc><td align=center><b><font color=black>Total</font></b></td>", daySums);

        body << "<tr><td align=center><b><font color=black>Max</font></b></td>";
        for (int32_t v : dayMax) body << (v > 0 ? BoldCell(IntToStr(v)) : "<td align=center>&nbsp</td>");
        body << "<td>&nbsp</td>"
             << "<td>&nbsp</td>"
             << "<td>&nbsp</td>"
             << "</tr>";

        body << "<tr><td align=center>&nbsp</td>";
        for (int32_t d = 0; d < Days; ++d) body << "<td align=center>&nbsp</td>";
        body << "<td>&nbsp</td>"
             << "<td>&nbsp</td>"
             << "<td>&nbsp</td>"
             << "</tr>";

        // The sums vector is reused for the hosts only after the Total row has been written from
        // it.
        daySums = counter.GetHostsForDays(First, Days);
        AddSummedRow(body, "<tr bgcolor=#65adfc><td align=center><b><font color=black>Hosts(all site)</font></b></td>",
                     daySums);
        body << "</table></center></font>";
    }
};

// nodes=cus with an empty nname counts as every page, just as nodes=all does.
bool IsSingleNode(const TNodeChoice& choice) { return UpperCase(choice.Nodes) != "ALL" && !choice.NodeName.empty(); }

// The pages the table has rows for: the chosen page (under its stored name), or every page.
std::vector<std::string> RowNames(ICounter& counter, const TStringList& names, const TNodeChoice& choice) {
    // A single page gives exactly one row and leaves names unused.
    if (IsSingleNode(choice)) return {StoredName(counter, TNamedList::Nodes, choice.NodeName)};
    std::vector<std::string> rows;
    for (const auto& entry : names) rows.push_back(entry.Text);
    return rows;
}

// The whole days of a TDateTime. Day columns step on from First by adding 1 per day.
int32_t DayNumber(TDateTime value) { return int32_t(std::floor(value)); }

// Whether the request gets a table of days (not a form, not an empty answer), decided without
// raising: a chosen month whose year does not parse is left to the page to refuse.
bool AsksForTable(const TWebRequest& request) {
    // Mirrors the branches of PageCalendar. seltype=1 gives the form, and lmd or lwd gives a
    // table. cus gives a table only when a month is present and the year parses into a valid first
    // of that month; a missing field gives the month form instead.
    if (request.QueryField("seltype") == "1") return false;
    std::string type = request.QueryField("type");
    if (type == "lmd" || type == "lwd") return true;
    if (type != "cus") return false;
    std::string mon = request.QueryField("mon");
    std::optional<int32_t> year = TryStrToInt(request.QueryField("year"));
    return !mon.empty() && year && IsValidDate(*year, MonthIndex(mon), 1);
}

} // namespace

// Query fields: nodes, nname, seltype, type, mon, year.
TPageAnswer PageCalendar(TWM&, TWebRequest& request, const TCounterSession& session) {
    ICounter& counter = session.Counter();
    TNodeChoice choice{request.QueryField("nodes"), request.QueryField("nname")};
    // A table of every page reads the names with the counts, in one pass over the pages; all
    // else reads them first, as the selection form and the page choice did from the start.
    bool everyNodeTable = !IsSingleNode(choice) && AsksForTable(request);
    // For an every-page table the names are not read here, because GetHitsForDaysOfPages returns
    // them together with the counts.
    TStringList names;
    if (!everyNodeTable) names = counter.GetNodeNames();
    // seltype=1 shows the selection form, whatever the other fields say.
    if (request.QueryField("seltype") == "1") return SelectionForm(request, names);

    const std::string sn = ScriptLink(request);
    TDateTime now = Now();
    TDateParts today = DecodeDateTime(now);
    // Today as a day number; it is the last column of the current-month and current-week tables.
    int32_t todayNumber = DayNumber(now);
    std::string type = request.QueryField("type");

    TPageText body;
    TCalendarTable table{};
    if (type == "lmd") {
        // The previous-month link opens a custom month. The month name goes into the link in upper
        // case, and the node choice goes with it.
        int month = today.Month, year = today.Year;
        StepMonth(month, year, -1);
        body << "<a href=\"" + sn + "?page=brdate&mon=" + std::string(MonthNamesUpper[month]) +
                    "&year=" + IntToStr(year) + "&type=cus" + choice.LinkTail() +
                    "\"><font color=#2f2feb>Previous month</font></a><br>"
             << "<center><br><font size=+1><b>Statistics for current month (" + std::string(MonthNames[today.Month]) +
                    ") per days </b></font></center><br><font color=black>";
        // The range runs from the first of the month to today: on the 14th, Days is 14.
        int32_t first = DayNumber(EncodeDate(today.Year, today.Month, 1));
        table = {TPeriodKind::CurrentMonth, first, todayNumber - first + 1};
    } else if (type == "lwd") {
        body << "<center><br><font size=+1><b>Statistics for current Week  by days </b></font></center><font "
                "color=black><br>";
        // The week starts DayOfWeek - 1 days before today: with DayOfWeek 3, First is two days
        // back and Days is 3.
        int32_t first = todayNumber - today.DayOfWeek + 1;
        table = {TPeriodKind::CurrentWeek, first, todayNumber - first + 1};
    } else if (type == "cus") {
        std::string mon = request.QueryField("mon");
        std::string yearText = request.QueryField("year");
        // Without both a month and a year, only the month-and-year form is shown, with no table.
        if (mon.empty() || yearText.empty()) return body.Take() + MonthYearForm(request, choice, today.Year);
        int month = MonthIndex(mon);
        int year = StrToInt(yearText);
        // A year the calendar cannot hold fails the page, as a year that is not a number does.
        if (!IsValidDate(year, month, 1)) throw EConvertError("Invalid argument to date encode");
        int prevMonth = month, prevYear = year, nextMonth = month, nextYear = year;
        StepMonth(prevMonth, prevYear, -1);
        StepMonth(nextMonth, nextYear, +1);
        // When the next month is the current month, the next-month link leads to the current-month
        // view, which ends at today. Otherwise it leads to the following custom month.
        std::string target = nextMonth == today.Month && nextYear == today.Year
                                 ? "?page=brdate&type=lmd" + choice.LinkTail()
                                 : "?page=brdate&mon=" + std::string(MonthNamesUpper[nextMonth]) +
                                       "&year=" + IntToStr(nextYear) + "&type=cus" + choice.LinkTail();
        // The headline echoes the month and year as they came in the query, so both are escaped.
        body << "<table width=100%><tr><td align=left width=50%><a href=\"" + sn +
                    "?page=brdate&mon=" + std::string(MonthNamesUpper[prevMonth]) + "&year=" + IntToStr(prevYear) +
                    "&type=cus" + choice.LinkTail() + "\"><font color=#2f2feb>Previous month</font></a></td>"
             << "<td align=right width=50%><a href=\"" + sn + target +
                    "\"><font color=#2f2feb>Next month</font></a></td></tr></table>"
             << "<center><br><font size=+1><b>Statistics for " + Html(mon) + " " + Html(yearText) +
                    " </b></font><font color=black></center><br>";
        // A chosen month shows all of its days, whether they are past or not.
        table = {TPeriodKind::ChosenMonth, DayNumber(EncodeDate(year, month, 1)), DaysInMonth(month, year)};
    } else {
        // Any other type gives an empty answer.
        return body.Take();
    }
    // An every-page table reads the counts of all pages in one call. Otherwise each page is read
    // on its own, so a page that fails only blanks its own row.
    table.AddTable(body, counter,
                   everyNodeTable ? counter.GetHitsForDaysOfPages(table.First, table.Days)
                                  : table.PageRows(counter, RowNames(counter, names, choice)));
    return body.Take();
}
