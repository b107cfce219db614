// The settings pages: the menu, the address list and skip list editors, and the three single
// values (home page URL, revisit interval, site name).
#include <exception>
#include <functional>

#include "webadmin/RequestGuard.h"
#include "webadmin/UWMAdm.h"

namespace {

// What differs between the address list and the skip list editors.
struct TAddressListPage {
    // The value of the hidden "page" field that both forms send, so a submitted add or delete
    // comes back to this same editor.
    std::string_view Page;
    std::string_view Noun; // "IP" or "Skip IP"
    // Only the IP list sets this, so only its deleting section carries the warning line.
    bool WarnOnDelete;
};

// An entry of the host list as offered for deletion: the address before any "*"-separated
// further parts. Host entries carry none, so the entry is normally taken whole.
std::string_view HostAddress(std::string_view entry) { return entry.substr(0, entry.find('*')); }

// The skip list's address function: its entries are offered for deletion exactly as stored.
std::string_view WholeEntry(std::string_view entry) { return entry; }

// Builds the adding form, then the deleting form with one option per list entry; the address
// function turns each entry's text into the value offered and sent back as "val". Both forms carry
// ProofInput and the hidden page field.
std::string AddressListPage(TWebRequest& request, const TAddressListPage& page, const TStringList& list,
                            std::string_view (*address)(std::string_view)) {
    const std::string sn = ScriptLink(request);
    const std::string noun(page.Noun);
    // Shared by both forms; without it the submitted form would not return to the editor named by
    // page.Page.
    const std::string pageField = "<input name=page type=hidden value=" + std::string(page.Page) + "><br>";
    TPageText body;
    body << "<b><font color=navy>Adding section:</font></b><br>"
         << "<form action=\"" + sn + "\" method=get name=form1>"
         << "Input value of " + noun + " - address: <br>"
         << "<input name=val type=text size=30><br>"
         << "<input name=ed type=hidden value=add><br>" << ProofInput() << pageField
         << "<input type=submit value=\"Add " + noun + "\"><br>"
         << "</form>" << SeparatorTable + "<br>";
    body << "<b><font color=navy>Deleting section:</font></b><br>";
    if (page.WarnOnDelete) body << "<b>Warning!!! All information about selected IP-address will be deleted!</b><br>";
    body << "<form action=\"" + sn + "\" method=get name=form2>"
         << "Select value of " + noun + " - address to delete it: <br>";
    // With an empty list the answer ends after the deleting prompt: no select, no delete button
    // and no closing tags are written.
    if (list.Empty()) return body.Take();
    body << "<select name=val>";
    constexpr size_t OptionBytes = 28; // a line without its address, which it holds twice
    size_t lines = 0;
    // The address function runs twice for each entry, here and in the loop below, so it must give
    // the same result both times.
    for (const auto& entry : list) lines += OptionBytes + 2 * address(entry.Text).size();
    body.Reserve(lines);
    for (const auto& entry : list) {
        // Escaped once and written both as the option value and as its visible text.
        std::string value = Html(address(entry.Text));
        body.Line({"<option value=\"", value, "\">", value, "</option>"});
    }
    body << "</select><br>"
         << "<input name=ed type=hidden value=del><br>" << ProofInput() << pageField
         << "<input type=submit value=\"Delete " + noun + "\"><br>"
         << "</form></font>";
    return body.Take();
}

// What differs between the three single-value pages.
struct TValuePage {
    // Sent back in the hidden "page" field, so "Change" returns to this page.
    std::string_view Page;
    // May raise ERefusedValue, whose message becomes the refusal line, or any other
    // std::exception, which gives the error without a reason.
    std::function<void(ICounter&, const std::string&)> Store;
    std::function<std::string(ICounter&)> Current; // already escaped for the page
    // Confirmation is shown after Store returned, Error after it raised; both get the value the
    // counter reports afterwards.
    std::function<std::string(const std::string&)> Confirmation;
    std::function<std::string(const std::string&)> Error;
    // Always shown, above the prompt, whether or not a value was submitted.
    std::function<std::string(const std::string&)> CurrentLine;
    std::string_view Prompt;
};

// With an "ed" field it tries to store that text and reports the outcome, then shows the current
// value and a form prefilled with it; without one it shows only the current value and the form.
std::string ValuePage(TWebRequest& request, ICounter& counter, const TValuePage& page) {
    TPageText body;
    std::string ed = request.QueryField("ed");
    // An empty "ed" is read as no submission, so this page can never store an empty value.
    if (ed.empty()) {
        body << "<br>";
    } else {
        bool stored = true;
        std::string refusal;
        // ERefusedValue is caught before std::exception so its reason is kept; an exception of
        // neither kind leaves this function.
        try {
            page.Store(counter, ed);
        } catch (const ERefusedValue& error) {
            stored = false;
            refusal = RefusalLine(error.what());
        } catch (const std::exception&) {
            stored = false;
        }
        // Read back after Store, so a failed change reports the value the counter still holds
        // rather than the rejected text.
        std::string value = page.Current(counter);
        body << (stored ? page.Confirmation(value) : page.Error(value) + refusal);
    }
    // Placed inside the quoted value of the text input, which is why Current must return already
    // escaped text.
    std::string current = page.Current(counter);
    body << page.CurrentLine(current) << page.Prompt;
    body << "<form action=\"" + ScriptLink(request) + "\" method=get>"
         << "<input name=page value=" + std::string(page.Page) + " type=hidden>" << ProofInput()
         << "<input name=ed type=text value=\"" + current + "\"><br>"
         << "<input type=submit value=\"Change\">"
         << "</form>"
         << "<br></font>";
    return body.Take();
}

} // namespace

// Query fields: none.
TPageAnswer PageEditMenu(TWM&, TWebRequest& request, const TCounterSession&) {
    // Each radio's value is the page the Select button opens; "editip" is checked so a bare press
    // opens the IP list editor.
    TPageText body;
    body << "<br><b>Please, select the option you need and press \"Select\".</b><font color=black>"
         << "<form action=\"" + ScriptLink(request) + "\" method=get>"
         << "<input name=page type=radio value=editip checked>Edit IP - address list<br>"
         << "<input name=page type=radio value=editskip>Edit Skip - address<br>"
         << "<input name=page type=radio value=editskins>Edit Skin database<br>"
         << "<input name=page type=radio value=editinterval>Edit Interval value<br>"
         << "<input name=page type=radio value=editsname>Edit Site Name<br>"
         << "<input name=page type=radio value=editurl>Edit HomePage URL<br>"
         << "<input type=submit value=Select>"
         << "</form></font>";
    return body.Take();
}

// Carries out the address list command of the request: "del" removes the address, "add"
// stores it when it is within bounds. Returns the refusal line of an address not stored.
std::string AddressCommand(TWebRequest& request, const std::function<void(const std::string&)>& remove,
                           const std::function<void(const std::string&)>& add) {
    std::string ed = request.QueryField("ed");
    std::string val = request.QueryField("val");
    // Both fields must be non-empty for anything to happen; a lone "ed" or "val" is ignored.
    if (ed.empty() || val.empty()) return {};
    // Deletion runs no length or byte check; the typed value goes straight to the remove callback.
    if (ed == "del") remove(val);
    // Any command other than "add" or "del" does nothing and returns no refusal.
    if (ed != "add") return {};
    try {
        // A refused address never reaches the add callback; its reason goes back to the caller for
        // the top of the page.
        CheckStoredText(val, MaxAddressLength, "an address");
    } catch (const ERefusedValue& error) {
        return RefusalLine(error.what());
    }
    add(val);
    return {};
}

// Query fields: ed, val.
TPageAnswer PageEditIP(TWM&, TWebRequest& request, const TCounterSession& session) {
    // The command runs before the list is read, so the page shows the list as it is after the add
    // or delete.
    ICounter& counter = session.Counter();
    // The typed address is first mapped through StoredName on the address list, and that result is
    // what DeleteHost receives.
    std::string refusal = AddressCommand(
        request, [&](const std::string& ip) { counter.DeleteHost(StoredName(counter, TNamedList::Addresses, ip)); },
        [&](const std::string& ip) { counter.RegisterVisit(ip, "", Now(), false, true, true); });
    return refusal + AddressListPage(request, {"editip", "IP", true}, counter.GetHostList(0), HostAddress);
}

// Query fields: ed, val.
TPageAnswer PageEditSkip(TWM&, TWebRequest& request, const TCounterSession& session) {
    ICounter& counter = session.Counter();
    // As for the IP list, but the name is looked up in the skip list and an added address is only
    // stored there.
    std::string refusal = AddressCommand(
        request, [&](const std::string& ip) { counter.DeleteSkipIP(StoredName(counter, TNamedList::SkipList, ip)); },
        [&](const std::string& ip) { counter.AddSkipIP(ip); });
    // Unlike the IP list there is no warning on delete, and entries are offered whole.
    return refusal + AddressListPage(request, {"editskip", "Skip IP", false}, counter.GetSkipList(), WholeEntry);
}

// Query fields: ed.
TPageAnswer PageEditURL(TWM&, TWebRequest& request, const TCounterSession& session) {
    return ValuePage(
        request, session.Counter(),
        {"editurl",
         [](ICounter& c, const std::string& text) {
             // The check comes first, so a refused URL raises before SetHomePageURL and the stored
             // URL stays as it was.
             CheckHomePageURL(text);
             c.SetHomePageURL(text);
         },
         [](ICounter& c) { return Html(c.GetHomePageURL()); },
         [](const std::string& v) { return "<br>HomePageURL changed to: <b>" + v + "</b>"; },
         [](const std::string& v) {
             return "<br>Error!!! HomePage URL is <b><font color=navy>not</font></b> changed!!! Current Value is: "
                    "<b><font color=navy>" +
                    v + "</font></b>";
         },
         [](const std::string& v) {
             return "<br>Current value of HomePageURL is: <b><font color=navy>" + v + "</font></b>";
         },
         "Enter new value of HomePage URL and press <b><font color=navy>'Change'</font></b><br>"});
}

// Query fields: ed.
TPageAnswer PageEditInterval(TWM&, TWebRequest& request, const TCounterSession& session) {
    // The text goes through StrToInt with no length check; Current is IntToStr of the interval, so
    // it holds only a number and needs no escaping.
    return ValuePage(request, session.Counter(),
                     {"editinterval", [](ICounter& c, const std::string& text) { c.SetInterval(StrToInt(text)); },
                      [](ICounter& c) { return IntToStr(c.GetInterval()); },
                      [](const std::string& v) { return "<font color=black>Interval changed to: " + v + "</font>"; },
                      [](const std::string& v) {
                          return "<font color=black>Error!!! Interval <b><font color=navy>not</font></b> changed!!! "
                                 "Current Value is: " +
                                 v + "</font>";
                      },
                      [](const std::string& v) {
                          return "<font color=black>Current value of <b><font color=navy>Interval is: " + v +
                                 "</font></b>";
                      },
                      "Enter new value of <b><font color=navy>Interval</font></b> in <b><font "
                      "color=navy>minutes</font></b> and press "
                      "<b><font color=navy>'Change'</font></b><br>"});
}

// Query fields: ed.
TPageAnswer PageEditSiteName(TWM&, TWebRequest& request, const TCounterSession& session) {
    return ValuePage(
        request, session.Counter(),
        {"editsname",
         [](ICounter& c, const std::string& text) {
             // Refused above 255 bytes or with a NUL, CR or LF, before SetSiteName is reached.
             CheckStoredText(text, MaxSiteNameLength, "the site name");
             c.SetSiteName(text);
         },
         [](ICounter& c) { return Html(c.GetSiteName()); },
         [](const std::string& v) { return "<br>Site name changed to: <b><font color=navy>" + v + "</font></b>"; },
         [](const std::string& v) {
             return "<br>Error!!! Site name is <b><font color=navy>not</font></b> changed!!! Current Value is: "
                    "<b><font color=navy>" +
                    v + "</font></b>";
         },
         [](const std::string& v) {
             return "<br>Current value of Site name is: <b><font color=navy>" + v + "</font></b>";
         },
         "Enter new value of Site name and press <b><font color=navy>'Change'</font></b><br>"});
}
