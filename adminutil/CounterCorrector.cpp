// The admin utility's counter corrector: the counter it holds, the page list and the
// corrections, booked under the pseudo host "BBB".
#include "adminutil/CounterCorrector.h"

#include "platform/Exception.h"
#include "platform/FileUtils.h"

#include <cmath>
#include <string_view>

namespace {

// Manual page hits are booked a tenth into the chosen day.
constexpr TDateTime ManualHitTimeOfDay = 0.1;
// Sort mode 0: the page list in index order.
constexpr int32_t IndexOrder = 0;
// Splits a page list entry: for "p*q*7" the name is "p" and the hits text is "7"; an entry with no
// "*" is all name.
constexpr char NameSeparator = '*';

// Drops the text up to and including the first separator; nothing when there is none.
std::string_view AfterSeparator(std::string_view text) {
    size_t at = text.find(NameSeparator);
    return at == std::string_view::npos ? text : text.substr(at + 1);
}

} // namespace

// The difference is taken in 64 bits: Current -1 (a damaged total) and Wanted 2147483647 give
// 2147483648 bookings, which int32_t could not hold.
int64_t BookingsToRaise(int32_t Current, int32_t Wanted) {
    if (Wanted < Current) throw Exception(BelowOldValueText);
    return int64_t(Wanted) - Current;
}

bool TCounterCorrector::Open(const std::string& FileName) {
    // Closing first commits the previous database; a failed commit raises here, before the new
    // file is touched.
    Close();
    if (!FileExists(FileName)) return false;
    Counter = OpenCounter(FileName);
    if (!Counter) return false;
    try {
        ReloadNodeList();
    } catch (...) {
        // A failed list load leaves the corrector closed before the exception goes on to the
        // caller.
        Counter = nullptr;
        throw;
    }
    return true;
}

void TCounterCorrector::Close() {
    NodeList.Clear();
    // Taken out first, so that the corrector is closed even when the commit raises.
    TRef<ICounter> counter = std::move(Counter);
    Counter = nullptr;
    if (counter) CloseCounter(counter);
}

ICounter& TCounterCorrector::Opened() const {
    // Every database call goes through here, so a getter or a correction called while closed
    // raises this text instead of following a null counter.
    if (!Counter) throw Exception("No database is open");
    return *Counter;
}

void TCounterCorrector::ReloadNodeList() {
    NodeList.Clear();
    NodeList = Opened().GetNodeList(IndexOrder);
}

std::string TCounterCorrector::NodeName(int I) const {
    std::string name;
    FindNodeName(I, name);
    return name;
}

bool TCounterCorrector::FindNodeName(int I, std::string& Name) const {
    if (I < 0 || I >= NodeList.Count()) return false;
    const std::string& text = NodeList[I];
    Name = text.substr(0, text.find(NameSeparator));
    return true;
}

std::string TCounterCorrector::NodeHitsText(int I) const {
    if (I < 0 || I >= NodeList.Count()) return {};
    const std::string& text = NodeList[I];
    // Two drops: "p*q*7" gives "7", and "p*7", with one separator, gives "7" too, since the second
    // drop finds none.
    if (text.find(NameSeparator) != std::string::npos) return std::string(AfterSeparator(AfterSeparator(text)));
    // Without a separator the count comes from the object stored with the row, when it is a
    // TCObject; otherwise the cell is empty.
    const TCObject* entry = NodeList.ObjectAs<TCObject>(I);
    return entry ? std::to_string(entry->Hits) : std::string();
}

int32_t TCounterCorrector::GetNodeHits(int I, TDateTime Date) {
    std::string name;
    if (!FindNodeName(I, name)) return 0;
    return Opened().GetHitsByDate(name, Date);
}

int32_t TCounterCorrector::GetTotalHosts() { return Opened().GetTotalHosts(); }
int32_t TCounterCorrector::GetSiteHits(TDateTime Date) { return Opened().GetHitsByDate("", Date); }
int32_t TCounterCorrector::GetSiteHosts(TDateTime Date) { return Opened().GetHostsByDate(Date); }
int32_t TCounterCorrector::GetAllDaysHosts() { return Opened().GetHostsForPeriod(true, 0, 0); }
int32_t TCounterCorrector::GetAllDaysHits() { return Opened().GetHitsForPeriod("", true, 0, 0); }

void TCounterCorrector::BookTimes(int64_t Count, const TBookingProgress& Progress,
                                  const std::function<void()>& BookOne) {
    // done counts from 1, so Progress hears (1, n) through (n, n); a Count of 0 books nothing and
    // never calls Progress.
    for (int64_t done = 1; done <= Count; ++done) {
        BookOne();
        if (Progress && !Progress(done, Count)) return;
    }
}

void TCounterCorrector::RaiseNodeHits(int I, TDateTime Date, int32_t NewValue, const TBookingProgress& Progress) {
    std::string name;
    if (!FindNodeName(I, name)) return;
    ICounter& counter = Opened();
    int64_t count = BookingsToRaise(counter.GetHitsByDate(name, Date), NewValue);
    // An equal value books nothing and skips the list reload.
    if (count == 0) return;
    // trunc drops the time of day, then 0.1 adds 02:24: a Date of 45000.75 is booked at 45000.1.
    TDateTime day = std::trunc(Date) + ManualHitTimeOfDay;
    BookTimes(count, Progress, [&] {
        counter.AddHitByDate(ManualBookingIP, name, day);
        // The page's hit is one of the site's too; an empty name is the site already.
        if (!name.empty()) counter.AddHitByDate(ManualBookingIP, "", day);
        counter.RegisterNodeHit(ManualBookingIP, name, false);
    });
    // Reloaded because the list's hits texts were read before the bookings; this also runs when
    // Progress stopped early.
    ReloadNodeList();
}

void TCounterCorrector::RaiseTotalHosts(int32_t NewValue) {
    ICounter& counter = Opened();
    // BookingsToRaise serves only as the check here: the total is set in one write rather than
    // booked one by one.
    if (BookingsToRaise(counter.GetTotalHosts(), NewValue) == 0) return;
    counter.SetTotalHosts(NewValue);
}

void TCounterCorrector::RaiseSiteHosts(TDateTime Date, int32_t NewValue, const TBookingProgress& Progress) {
    ICounter& counter = Opened();
    int64_t count = BookingsToRaise(counter.GetHostsByDate(Date), NewValue);
    // Unlike a page correction, Date is passed on as given, without moving it to a time of day.
    BookTimes(count, Progress, [&] { counter.AddHostByDate(ManualBookingIP, Date); });
}

void TCounterCorrector::RaiseSiteHits(TDateTime Date, int32_t NewValue, const TBookingProgress& Progress) {
    ICounter& counter = Opened();
    int64_t count = BookingsToRaise(counter.GetHitsByDate("", Date), NewValue);
    BookTimes(count, Progress, [&] { counter.AddHitByDate(ManualBookingIP, "", Date); });
}
