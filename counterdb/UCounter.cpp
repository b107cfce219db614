// TOstraCounter: the counter database object. It creates and opens the database file, keeps
// one transaction for its whole life (committed when it goes) and the atoms and indexes it
// reads on every page, and answers ICounter by handing each operation to the unit of the data
// model it concerns; the root link texts (totals, settings) are read and written here.
#include "counterdb/UCounter.h"

#include "counterdb/CounterRecords.h"
#include "counterdb/HostTable.h"
#include "counterdb/HourTables.h"
#include "counterdb/IndexWalks.h"
#include "counterdb/PageTables.h"
#include "counterdb/RefererTable.h"
#include "counterdb/RootLinks.h"
#include "counterdb/SkinStore.h"
#include "counterdb/ValueTables.h"
#include "index/KVZIndex.h"
#include "platform/BlockPool.h"
#include "platform/FileUtils.h"
#include "platform/OsFile.h"
#include "platform/Report.h"
#include "platform/StrUtils.h"
#include "storage/Corvane.h"

#include <cmath>
#include <optional>

namespace {

// The revisit interval in minutes, as SetInterval takes it: 720 is twelve hours. It is written
// into a new file, and ReadInterval falls back to it whenever the stored text cannot be used.
inline constexpr int32_t DefaultInterval = 720;
// The password text a new file gets at its Password link; GetPassword gives an empty string, not
// this, when the link is missing.
inline constexpr const char* DefaultPassword = "vakto";
// Written to the HomePage link by the first GetHomePageURL that finds the link empty; from then on
// the stored text is read instead.
inline constexpr const char* DefaultHomePage = "/default.htm";
// Only ever returned by GetSiteName for an empty SiteName link; it is never written.
inline constexpr const char* DefaultSiteName = "Your Site";

// The parameter string for CreateStorage, in the form "Mode:<mode>; Class:<class text>".
// CreateDatabase passes "CREATE" and OpenDatabase passes "Open".
std::string ClassParams(const char* mode) {
    return std::string("Mode:") + mode + "; Class:" + CounterDataClass.ToString();
}

// The revisit interval stored under the root; the default when it cannot be read for any
// reason (missing or broken link, damaged atom, not a number).
int32_t ReadInterval(IVirtualAtom* root) {
    // Only EKVZError from opening or reading the atom is swallowed; any other exception reaches
    // the caller. A text that is not a number reaches the default through StrToIntDef, so "abc"
    // gives 720.
    try {
        if (TRef<IVirtualAtom> interval = root->OpenLinkAccess(RootLink::Interval, AccessReadOnly))
            return StrToIntDef(interval->GetText(), DefaultInterval);
    } catch (const EKVZError&) {}
    // Reached for an empty link, where OpenLinkAccess gives nil, and after a swallowed EKVZError.
    return DefaultInterval;
}

// Text atoms of a new file hang straight under the root, outside any transaction.
void LinkNewText(IVirtualStorage* storage, IVirtualAtom* root, uint32_t link, std::string_view text) {
    // The atom is made by the storage itself, because CreateDatabase builds a new file before any
    // transaction exists.
    TRef<IVirtualAtom> atom = storage->NewAtom();
    atom->SetText(text);
    // SetLink puts the atom in place of whatever the link held; on a new file the link was empty.
    root->SetLink(link, atom.get());
}

} // namespace

// ---- list rows --------------------------------------------------------------------------------

// A list makes one for each of its rows: they come from a pool, not one heap block each.
void* TCObject::operator new(std::size_t size) {
    // Only a request of exactly TCObject's size is served from the pool; a larger derived object
    // falls back to the global heap, so the pool's blocks never have to fit anything bigger.
    return size == sizeof(TCObject) ? TBlockPool<sizeof(TCObject), alignof(TCObject)>::Take() : ::operator new(size);
}

// The size test must match the one in operator new, so each block goes back to the allocator that
// gave it. The sized form of delete is what supplies that size.
void TCObject::operator delete(void* object, std::size_t size) noexcept {
    if (size == sizeof(TCObject))
        TBlockPool<sizeof(TCObject), alignof(TCObject)>::Give(object);
    else
        ::operator delete(object);
}

// ---- the counter object -----------------------------------------------------------------------

class TOstraCounter final : public TUnknown, public ICounter, public IHostListHead {
public:
    // Creates the file first when none exists, then opens it; when opening fails nothing is held
    // and the exception propagates.
    TOstraCounter(const std::string& fileName, const TSkinStreams& images);
    ~TOstraCounter() override;

    // Releases the held atoms and indexes in a fixed order, then commits. Raises when the
    // commit fails; the counter is closed afterwards either way.
    void Finish();

    int32_t GetTotalHosts() override;
    void GetSkinImages(int32_t Index, TSkinImages& Images) override;
    TStringList GetSkipList() override;
    TStringList GetHostList(int32_t SortMode) override;
    // IHostListHead
    TStringList GetHostListHead(int32_t SortMode, int32_t Count, int32_t& Total) override;
    std::string GetPassword() override;
    bool HostExists(std::string_view IP) override;
    void AddSkipIP(std::string_view IP) override;
    void RegisterVisit(std::string_view IP, std::string_view Referer, TDateTime Date, bool CountReferer, bool CheckSkip,
                       bool Reserved) override;
    void SetTotalHosts(int32_t Value) override;
    bool AddSkin(const TSkinStreams& Images) override;
    void DeleteSkin(int32_t Index) override;
    void DeleteHost(std::string_view IP) override;
    void DeleteSkipIP(std::string_view IP) override;
    void ClearHosts() override;
    void ClearSkipList() override;
    void ClearSkins() override;
    TStringList GetSkinNames() override;
    void SetPassword(std::string_view Text) override;
    bool IsSkinComplete(int32_t Index) override;
    int32_t GetHostCount() override;
    int32_t GetSkinCount() override;
    int32_t GetSkipCount() override;
    int32_t GetHostHits(std::string_view IP) override;
    int32_t GetHostVisits(std::string_view IP) override;
    void SetInterval(int32_t Minutes) override;
    int32_t GetInterval() override;
    std::string GetHomePageURL() override;
    void SetHomePageURL(std::string_view URL) override;
    void RegisterNodeHit(std::string_view IP, std::string_view Node, bool UpdateDate) override;
    void AddNode(std::string_view Node) override;
    void DeleteNode(std::string_view Node) override;
    TStringList GetNodeList(int32_t SortMode) override;
    int32_t GetHitsByDate(std::string_view Node, TDateTime Date) override;
    int32_t GetHostsByDate(TDateTime Date) override;
    std::vector<int32_t> GetHitsForDays(std::string_view Node, int32_t First, int32_t Days) override;
    std::vector<int32_t> GetHostsForDays(int32_t First, int32_t Days) override;
    std::vector<TPageDays> GetHitsForDaysOfPages(int32_t First, int32_t Days) override;
    int32_t GetHitsForPeriod(std::string_view Node, bool All, TDateTime Date1, TDateTime Date2) override;
    int32_t GetHostsForPeriod(bool All, TDateTime Date1, TDateTime Date2) override;
    TStringList GetNodeNames() override;
    void AddHitByDate(std::string_view IP, std::string_view Node, TDateTime Date) override;
    void AddHostByDate(std::string_view IP, TDateTime Date) override;
    void SetSiteName(std::string_view Name) override;
    std::string GetSiteName() override;
    void GetSkinInfo(int32_t Index, TSkinInfo& Texts, int32_t& Colour, TSkinLayout& Header) override;
    void SetSkinInfo(int32_t Index, const TSkinLayout& Header, const TSkinInfo& Texts, int32_t Colour,
                     IVirtualAtom* List) override;
    int32_t GetTotalHits() override;
    TDateTime GetCreationDate() override;
    bool GetOptionFlag() override;
    // Always 0; nothing is stored for this value.
    int32_t GetReservedValue() override { return 0; }
    void GetStorageID(TGUID& ID) override;
    void SetOptionFlag(bool Value) override;
    void RegisterReferer(std::string_view Referer, TDateTime Date) override;
    TStringList GetRefererList(int32_t SortMode) override;
    bool ClearReferers() override;
    void SetExtraText(std::string_view Text) override;
    std::string GetExtraText() override;
    int32_t GetRefererCount() override;
    void DeleteReferer(std::string_view Host) override;
    void SetTaggedValue(std::string_view Key, std::string_view Value) override;
    void AddPairedValue(std::string_view Key, std::string_view First) override;
    void AppendPairedValue(std::string_view Key, std::string_view Second) override;
    void GetPairedValueStats(TStringList& FirstList, TStringList& SecondList) override;
    TStringList GetTaggedValueStats() override;
    void ClearTaggedValues() override;
    void ClearPairedValues() override;
    void RegisterHourlyHit(std::string_view IP, std::string_view Node, TDateTime Date) override;
    void GetHourlyHits(std::array<int32_t, 25>& Hours, std::string_view Node) override;

protected:
    // Answers ICounter and IHostListHead itself and hands every other interface id to TUnknown.
    void* GetInterface(const TGUID& iid) override;

private:
    void OpenDatabase(const std::string& fileName);
    void CreateDatabase(const std::string& fileName, const TSkinStreams& images);
    // Lets go of every held atom and index, including the day tables; it does not touch Trans.
    void ReleaseHeld();

    // Raises once Trans is empty, that is after Finish; every public operation that reads or
    // writes starts with it, directly or through OpenRoot.
    void CheckOpen() const;
    // A new root atom on each call; callers reset it when they are done rather than hold it.
    TRef<IVirtualAtom> OpenRoot();
    // Root link text, or nothing when the link is empty.
    std::optional<std::string> RootText(uint32_t link);
    // Root link text := Text; the atom is made in the transaction when missing.
    void SetRootText(uint32_t link, std::string_view text);
    // The tagged or paired values' index; opening made it, so an empty link raises.
    TRef<IIndexer> ValueIndex(uint32_t link);
    // A new empty tagged or paired values index in place of the one at link.
    void ReplaceValueIndex(uint32_t link);

    bool IsSkipped(std::string_view ip);
    TRef<IIndexer> HitsTable(std::string_view node, bool make);
    TRef<IIndexer> HostsTable(bool make);
    void SetTotalHits(int32_t value);
    // Fills a new hourly table; the initialiser of the hourly indexes.
    void InitHours(IIndexer* table);

    // Both stateless; made once for the counter's life.
    TRef<IIndexerFactory> TrieFactory = NewTrieIndexFactory();
    // Serves only the hourly tables; everything else goes through TrieFactory.
    TRef<IIndexerFactory> BTreeFactory = NewBTreeIndexFactory();

    // The one transaction of the counter's life. Finish moves it out, which is what makes
    // CheckOpen raise from then on.
    TRef<IStorageTransaction> Trans;
    // Opened read-only at open and nil when the link is empty; the skin functions receive it as it
    // is.
    TRef<IVirtualAtom> Skins;
    // Nil when the file has no Password link, until SetPassword makes the text and opens it.
    TRef<IVirtualAtom> PasswordAtom;
    // Held open because each new visit reads and rewrites it; nil when the link is empty.
    TRef<IVirtualAtom> TotalHostsAtom;
    // The total hits atom, opened at its first use and held: every page hit reads and writes it.
    TRef<IVirtualAtom> TotalHitsAtom;
    // Opened with Raise, so a file without a host index never opens; it is never nil while the
    // counter is open.
    TRef<IIndexer> Hosts;
    // Made at open when missing, so the skip operations can use it without a nil test.
    TRef<IIndexer> SkipList;
    TRef<IIndexer> Nodes;
    // The only index made in the root's storage and not in the transaction (see OpenDatabase).
    TRef<IIndexer> Referers;
    // A copy of the stored interval, read once at open; SetInterval writes the stored text and
    // then this.
    int32_t Interval = DefaultInterval;
    // Holds the per-day tables between calls; ReleaseHeld drops them with the other held objects
    // before a commit.
    TDayTables DayTables;
};

// FindInterface is searched first, so the counter's own two interfaces win over anything TUnknown
// answers.
void* TOstraCounter::GetInterface(const TGUID& iid) {
    if (void* found = FindInterface<ICounter, IHostListHead>(this, iid)) return found;
    return TUnknown::GetInterface(iid);
}

// ---- opening, creation, lifetime --------------------------------------------------------------

TOstraCounter::TOstraCounter(const std::string& fileName, const TSkinStreams& images) {
    // A file that exists is only opened; the build below runs just for a missing name.
    if (!FileExists(fileName)) {
        // Built under a scratch name, durable, then renamed into place and the folder synced, so
        // that a crash half-way leaves no file that would never open; a file that appeared
        // meanwhile wins.
        RemoveDeadScratchFiles(fileName);
        // ScratchNameBeside gives a name beside the target, so the rename below stays in one
        // folder.
        std::string scratch = ScratchNameBeside(fileName);
        try {
            CreateDatabase(scratch, images);
            // When the rename leaves the target untouched because a file appeared there meanwhile,
            // the scratch is deleted and that other file is what gets opened below.
            if (!OsFileLayer().RenameNoReplace(scratch, fileName)) DeleteFileName(scratch);
            // Syncing the folder makes the rename itself durable, not just the file's contents.
            OsFileLayer().SyncFolderOf(fileName);
        } catch (const EOSError& error) {
            DeleteFileName(scratch);
            throw EKVZError(OstraCode::OpenFailed,
                            "Cannot create counter database \"" + fileName + "\": " + error.what());
        } catch (...) {
            DeleteFileName(scratch);
            throw;
        }
        // Catches a build that left no file behind, for example when CreateDatabase got a nil
        // storage and returned without writing.
        if (!FileExists(fileName))
            throw EKVZError(OstraCode::OpenFailed, "Cannot create counter database \"" + fileName + "\"");
    }
    // Runs for new and old files alike, so a new file is read through the same path as any other.
    OpenDatabase(fileName);
}

// The order matters: the transaction first, then the indexes and atoms that belong to it, and the
// links an older file may lack are made last.
void TOstraCounter::OpenDatabase(const std::string& fileName) {
    try {
        TRef<IVirtualStorage> storage = CreateStorage(fileName, ClassParams("Open"));
        // The transaction keeps what it needs of the storage, so the local storage reference is
        // dropped straight away.
        Trans = storage->StartTransaction();
        storage.reset();
        TRef<IVirtualAtom> root = Trans->OpenRoot();
        IIndexerFactory* trie = TrieFactory.get();
        // Raise: CreateDatabase always links a host index, so its absence means the file is not a
        // counter file.
        Hosts = OpenRootIndex(root.get(), RootLink::Hosts, trie, TEmptyLink::Raise);
        // Make covers files that were created without a skip list; a new one is made in the
        // transaction.
        SkipList = OpenRootIndex(root.get(), RootLink::SkipList, trie, TEmptyLink::Make, Trans.get());
        // OpenLink rather than a read-only open, because RegisterVisit writes through this atom.
        TotalHostsAtom = root->OpenLink(RootLink::TotalHosts);
        // Skins is opened read-only and held; it is nil when the link is empty.
        Skins = root->OpenLinkAccess(RootLink::Skins, AccessReadOnly);
        PasswordAtom = root->OpenLink(RootLink::Password);
        // Read once; later reads come from the Interval member.
        Interval = ReadInterval(root.get());
        // Made when missing, but not opened: they are read only by their own operations.
        for (uint32_t link : {RootLink::TaggedValues, RootLink::PairedValues})
            if (!root->HasLink(link)) MakeRootIndex(root.get(), link, trie, Trans.get());
        // The pages index is made when missing, so that RegisterNodeHit and the page functions
        // find it.
        Nodes = OpenRootIndex(root.get(), RootLink::Nodes, trie, TEmptyLink::Make, Trans.get());
        // Made beside the transaction, in the storage the root belongs to.
        Referers = OpenRootIndex(root.get(), RootLink::Referers, trie, TEmptyLink::Make, root->GetStorage().get());
    } catch (...) {
        // The held atoms go before the abort, in the same order Finish uses before a commit.
        ReleaseHeld();
        // Trans is moved out, so the member is left empty whatever the abort does.
        if (TRef<IStorageTransaction> trans = std::move(Trans)) {
            try {
                // A failing abort is ignored, so that the exception rethrown below is the one that
                // stopped the open.
                trans->Abort();
            } catch (...) {
                // Releasing the transaction aborts it as well.
            }
        }
        // The caller sees the original failure; OpenCounterUnlessBusy tells a busy file apart from
        // other errors by its type.
        throw;
    }
}

// Writes straight into the new storage, without a transaction, only the links an open needs:
// hosts, total hosts, skins, password, interval and skip list.
void TOstraCounter::CreateDatabase(const std::string& fileName, const TSkinStreams& images) {
    TRef<IVirtualStorage> storage = CreateStorage(fileName, ClassParams("CREATE"));
    // A nil storage leaves no file; the constructor's existence check then raises OpenFailed.
    if (!storage) return;
    TRef<IVirtualAtom> root = storage->OpenRoot();
    // The host index comes first; OpenDatabase opens it with Raise and so depends on it being
    // there.
    MakeRootIndex(root.get(), RootLink::Hosts, TrieFactory.get(), storage.get());
    LinkNewText(storage.get(), root.get(), RootLink::TotalHosts, "0");
    {
        // The skins atom is linked under the root before the default skin is written into it.
        TRef<IVirtualAtom> skins = storage->NewAtom();
        root->SetLink(RootLink::Skins, skins.get());
        CreateDefaultSkin(storage.get(), skins.get(), images);
    }
    LinkNewText(storage.get(), root.get(), RootLink::Password, DefaultPassword);
    LinkNewText(storage.get(), root.get(), RootLink::Interval, IntToStr(DefaultInterval));
    // Made here as well, so a new file needs nothing made at its first open.
    MakeRootIndex(root.get(), RootLink::SkipList, TrieFactory.get(), storage.get());
    // The root is released before Flush, so no atom of this function is held while the storage
    // writes out.
    root.reset();
    storage->Flush(); // raises what the commit at release could only report
}

// The atoms go first, then the indexes, then the day tables; Finish needs all of them closed
// before its commit.
void TOstraCounter::ReleaseHeld() {
    Skins.reset();
    TotalHostsAtom.reset();
    TotalHitsAtom.reset();
    PasswordAtom.reset();
    Hosts.reset();
    SkipList.reset();
    Nodes.reset();
    Referers.reset();
    DayTables.Release();
}

// Safe to call twice: the second call finds Trans empty and commits nothing.
void TOstraCounter::Finish() {
    // Commit needs every atom of the transaction closed: ours go first, in a fixed order.
    ReleaseHeld();
    // Trans is moved out before Commit runs, so the counter counts as closed even when the commit
    // raises.
    if (TRef<IStorageTransaction> trans = std::move(Trans)) trans->Commit();
}

// A destructor must not throw, so a failed commit becomes a warning; after CloseCounter, Finish
// has nothing left to do here.
TOstraCounter::~TOstraCounter() {
    try {
        Finish();
    } catch (const std::exception& e) {
        ReportWarning(std::string("changes lost, commit failed: ") + e.what(), "Counter");
    } catch (...) {
        ReportWarning("changes lost, commit failed", "Counter");
    }
}

// OstraCode::TransactionState tells callers the object has been closed, as distinct from a damaged
// file.
void TOstraCounter::CheckOpen() const {
    if (!Trans) throw EKVZError(OstraCode::TransactionState, "Counter database is closed");
}

TRef<IVirtualAtom> TOstraCounter::OpenRoot() {
    CheckOpen();
    return Trans->OpenRoot();
}

// Gives nullopt only for an empty link; an atom holding empty text gives an empty string.
std::optional<std::string> TOstraCounter::RootText(uint32_t link) {
    TRef<IVirtualAtom> root = OpenRoot();
    TRef<IVirtualAtom> atom = root->OpenLinkAccess(link, AccessReadOnly);
    if (!atom) return std::nullopt;
    return atom->GetText();
}

// An existing atom is rewritten in place; otherwise a new atom is made in the transaction and
// linked, replacing the empty link.
void TOstraCounter::SetRootText(uint32_t link, std::string_view text) {
    TRef<IVirtualAtom> root = OpenRoot();
    if (TRef<IVirtualAtom> atom = root->OpenLink(link)) {
        atom->SetText(text);
        return;
    }
    TRef<IVirtualAtom> atom = Trans->NewAtom();
    atom->SetText(text);
    root->SetLink(link, atom.get());
}

// Raise, because OpenDatabase made both value indexes when they were missing.
TRef<IIndexer> TOstraCounter::ValueIndex(uint32_t link) {
    TRef<IVirtualAtom> root = OpenRoot();
    return OpenRootIndex(root.get(), link, TrieFactory.get(), TEmptyLink::Raise);
}

// The old index is emptied first, so that it goes whole once the link no longer holds it.
void TOstraCounter::ReplaceValueIndex(uint32_t link) {
    // Clearing comes before relinking; after MakeRootIndex the old index can no longer be reached
    // from the root.
    TRef<IVirtualAtom> root = OpenRoot();
    ClearRootIndex(root.get(), link, TrieFactory.get());
    MakeRootIndex(root.get(), link, TrieFactory.get(), Trans.get());
}

// False when SkipList is nil, so callers need no nil test of their own.
bool TOstraCounter::IsSkipped(std::string_view ip) { return SkipList && SkipList->KeyExists(ip); }

// ---- visits, hosts, skip list -----------------------------------------------------------------

void TOstraCounter::RegisterVisit(std::string_view IP, std::string_view Referer, TDateTime Date, bool CountReferer,
                                  bool CheckSkip, bool /*Reserved*/) {
    // Even an empty IP raises on a closed counter, because the open check comes first.
    CheckOpen();
    // An empty IP is ignored and nothing is counted.
    if (IP.empty()) return;
    // The skip list is consulted only when the caller asks; with CheckSkip off a skipped IP still
    // counts here, though AddHostByDate below checks on its own.
    if (CheckSkip && IsSkipped(IP)) return;

    // Everything that can refuse the hit is read before anything is written.
    TRef<IVirtualAtom> hostAtom;
    // Finds the host's last record and leaves its atom open in hostAtom for WriteHostHit.
    std::optional<THostRecord> last = FindHost(Hosts.get(), IP, hostAtom);
    // An unseen host is always a new visit; a known host is one when IsNewVisit says so with the
    // stored interval in minutes.
    bool newVisit = !last || IsNewVisit(*last, Date, Interval);
    std::optional<int32_t> totalHosts;
    if (newVisit) {
        // A missing total raises the same conversion error StrToInt gives for empty text, before
        // any write.
        if (!TotalHostsAtom) throw EConvertError("'' is not a valid integer value");
        // A text that is not a number raises here, while nothing has been written yet.
        totalHosts = StrToInt(TotalHostsAtom->GetText());
    }

    if (CountReferer) {
        // The host atom is let go while the referer is counted and found again afterwards; a host
        // without a record has nothing to find.
        hostAtom.reset();
        RegisterReferer(Referer, Date);
        if (last) Hosts->FindKey(IP, hostAtom);
    }
    // Writes the host's record, counting a visit too when newVisit is set.
    WriteHostHit(Hosts.get(), hostAtom.get(), last, IP, Date, newVisit);
    // Released before the day table is written below.
    hostAtom.reset();
    if (!newVisit) return;
    // For example, a stored "41" becomes "42"; the addition goes through Add32.
    TotalHostsAtom->SetText(IntToStr(Add32(*totalHosts, 1)));
    // Counts the host in the site's day table; the IP is checked against the skip list once more
    // there.
    AddHostByDate(IP, Date);
}

bool TOstraCounter::HostExists(std::string_view IP) {
    CheckOpen();
    return Hosts->KeyExists(IP);
}

int32_t TOstraCounter::GetHostHits(std::string_view IP) {
    CheckOpen();
    std::optional<THostRecord> record = ReadHost(Hosts.get(), IP);
    // A host with no record reads as 0 hits rather than raising.
    return record ? record->Hits : 0;
}

int32_t TOstraCounter::GetHostVisits(std::string_view IP) {
    CheckOpen();
    std::optional<THostRecord> record = ReadHost(Hosts.get(), IP);
    return record ? record->Visits : 0;
}

int32_t TOstraCounter::GetHostCount() {
    CheckOpen();
    return CountKeys(Hosts.get());
}

TStringList TOstraCounter::GetHostList(int32_t SortMode) {
    CheckOpen();
    return HostList(Hosts.get(), SortMode);
}

TStringList TOstraCounter::GetHostListHead(int32_t SortMode, int32_t Count, int32_t& Total) {
    CheckOpen();
    return HostListHead(Hosts.get(), SortMode, Count, Total);
}

void TOstraCounter::DeleteHost(std::string_view IP) {
    CheckOpen();
    // An empty IP is ignored, as RegisterVisit ignores it.
    if (!IP.empty()) Hosts->DeleteKey(IP);
}

void TOstraCounter::ClearHosts() {
    CheckOpen();
    Hosts->Clear();
}

int32_t TOstraCounter::GetTotalHosts() {
    CheckOpen();
    // -1 is given both for a missing atom and for a text that is not a number.
    if (!TotalHostsAtom) return -1;
    return StrToIntDef(TotalHostsAtom->GetText(), -1);
}

void TOstraCounter::SetTotalHosts(int32_t Value) {
    CheckOpen();
    // Without an atom, the text is made under the root and then opened, so later calls write in
    // place.
    if (!TotalHostsAtom) {
        SetRootText(RootLink::TotalHosts, IntToStr(Value));
        TotalHostsAtom = OpenRoot()->OpenLink(RootLink::TotalHosts);
        return;
    }
    TotalHostsAtom->SetText(IntToStr(Value));
}

void TOstraCounter::AddSkipIP(std::string_view IP) {
    CheckOpen();
    // An IP already in the list is not added again.
    if (IP.empty() || SkipList->KeyExists(IP)) return;
    SkipList->AddKey(IP);
}

void TOstraCounter::DeleteSkipIP(std::string_view IP) {
    CheckOpen();
    if (!IP.empty()) SkipList->DeleteKey(IP);
}

void TOstraCounter::ClearSkipList() {
    CheckOpen();
    SkipList->Clear();
}

TStringList TOstraCounter::GetSkipList() {
    CheckOpen();
    return SkipListKeys(SkipList.get());
}

int32_t TOstraCounter::GetSkipCount() {
    CheckOpen();
    return CountKeys(SkipList.get());
}

// ---- pages, per-day tables, totals ------------------------------------------------------------

TRef<IIndexer> TOstraCounter::HitsTable(std::string_view node, bool make) {
    // An empty node selects the site's hits table; otherwise the page's own table.
    return DayTables.Hits(Trans.get(), TrieFactory.get(), Nodes.get(), node, make);
}

TRef<IIndexer> TOstraCounter::HostsTable(bool make) { return DayTables.Hosts(Trans.get(), TrieFactory.get(), make); }

void TOstraCounter::AddHitByDate(std::string_view IP, std::string_view Node, TDateTime Date) {
    CheckOpen();
    // A skipped IP counts nowhere.
    if (IsSkipped(IP)) return;
    TRef<IIndexer> table = HitsTable(Node, true);
    // A page missing from the index gets no table; it is added first, which drops the held tables,
    // then asked for again with make on. An empty Node already names the site table.
    if (!table && !Node.empty()) {
        AddNode(Node);
        table = HitsTable(Node, true);
    }
    AddDayCount(table.get(), Date);
}

void TOstraCounter::AddHostByDate(std::string_view IP, TDateTime Date) {
    CheckOpen();
    if (IsSkipped(IP)) return;
    // make is on, so the first count creates the site's hosts table.
    AddDayCount(HostsTable(true).get(), Date);
}

int32_t TOstraCounter::GetHitsByDate(std::string_view Node, TDateTime Date) {
    CheckOpen();
    TRef<IIndexer> table = HitsTable(Node, false);
    // The site's tables forgive a damaged count; a page's raises.
    return table ? DayCount(table.get(), Date, Node.empty()) : 0;
}

int32_t TOstraCounter::GetHostsByDate(TDateTime Date) {
    CheckOpen();
    TRef<IIndexer> table = HostsTable(false);
    // The hosts table is always forgiving, like the site's hits table.
    return table ? DayCount(table.get(), Date, true) : 0;
}

std::vector<int32_t> TOstraCounter::GetHitsForDays(std::string_view Node, int32_t First, int32_t Days) {
    CheckOpen();
    // ReadDays takes a nil table as none, so a missing page or table gives its zero counts.
    return ReadDays(HitsTable(Node, false).get(), First, Days, true);
}

std::vector<TPageDays> TOstraCounter::GetHitsForDaysOfPages(int32_t First, int32_t Days) {
    CheckOpen();
    // The lambda captures First and Days by reference; it runs only for a page the walk cannot
    // read, through the same path as a single page.
    return HitsForDaysOfPages(Nodes.get(), First, Days,
                              [&](const std::string& node) { return GetHitsForDays(node, First, Days); });
}

std::vector<int32_t> TOstraCounter::GetHostsForDays(int32_t First, int32_t Days) {
    CheckOpen();
    // Unlike hits, a failed lookup in the hosts table is not forgiven.
    return ReadDays(HostsTable(false).get(), First, Days, false);
}

int32_t TOstraCounter::GetHitsForPeriod(std::string_view Node, bool All, TDateTime Date1, TDateTime Date2) {
    CheckOpen();
    TRef<IIndexer> table = HitsTable(Node, false);
    // A missing table sums to 0 whatever the period.
    return table ? SumDays(table.get(), All, Date1, Date2) : 0;
}

int32_t TOstraCounter::GetHostsForPeriod(bool All, TDateTime Date1, TDateTime Date2) {
    CheckOpen();
    TRef<IIndexer> table = HostsTable(false);
    return table ? SumDays(table.get(), All, Date1, Date2) : 0;
}

void TOstraCounter::AddNode(std::string_view Node) {
    CheckOpen();
    // AddPage replaces any existing record of the page and drops the held tables.
    AddPage(Nodes.get(), TrieFactory.get(), DayTables, Node);
}

void TOstraCounter::DeleteNode(std::string_view Node) {
    CheckOpen();
    // The held tables are dropped first, as ClearPageTable requires.
    DayTables.Forget();
    if (!Nodes) return;
    // The table is emptied while the record still links it; then the key goes, taking the record
    // and table with it.
    ClearPageTable(Nodes.get(), TrieFactory.get(), Node);
    Nodes->DeleteKey(Node);
}

TStringList TOstraCounter::GetNodeNames() {
    CheckOpen();
    return PageNames(Nodes.get());
}

TStringList TOstraCounter::GetNodeList(int32_t SortMode) {
    CheckOpen();
    return PageList(Nodes.get(), SortMode);
}

void TOstraCounter::RegisterNodeHit(std::string_view IP, std::string_view Node, bool UpdateDate) {
    CheckOpen();
    if (!Nodes) return;
    // The total is read before the page is counted, so a missing total is rebuilt from the day
    // table before this hit is in it.
    int32_t total = GetTotalHits();
    if (Node.empty()) {
        // An empty name is the site itself: it counts, but never becomes a page of its own.
        if (!IsSkipped(IP)) SetTotalHits(Add32(total, 1));
        return;
    }
    // The IP is not looked at here; only the site's own hit above checks the skip list.
    CountPageHit(Nodes.get(), DayTables, Node, UpdateDate);
    SetTotalHits(Add32(total, 1));
}

void TOstraCounter::SetTotalHits(int32_t value) {
    // Once held, the atom is rewritten in place with no root lookup.
    if (TotalHitsAtom) {
        TotalHitsAtom->SetText(IntToStr(value));
        return;
    }
    // The first write makes the atom through SetRootText and then holds it.
    SetRootText(RootLink::TotalHits, IntToStr(value));
    TotalHitsAtom = OpenRoot()->OpenLink(RootLink::TotalHits);
}

int32_t TOstraCounter::GetTotalHits() {
    CheckOpen();
    if (!TotalHitsAtom) TotalHitsAtom = OpenRoot()->OpenLink(RootLink::TotalHits);
    // StrToInt raises when the stored text is not a number.
    if (TotalHitsAtom) return StrToInt(TotalHitsAtom->GetText());
    // Missing: the site's hits of every day since the file was made.
    double first = std::trunc(GetCreationDate());
    double last = std::trunc(Now());
    TRef<IIndexer> table = HitsTable("", false);
    int32_t total = table ? SumDaysLookedUp(table.get(), first, last) : 0;
    // The rebuilt sum is stored, so later calls read the text instead of summing again.
    SetTotalHits(total);
    return total;
}

TDateTime TOstraCounter::GetCreationDate() {
    CheckOpen();
    TRef<IStorageInfo> info = Query<IStorageInfo>(Trans);
    // Raised when the transaction gives no IStorageInfo to read the creation time from.
    if (!info) throw EKVZError(OstraCode::NotImplemented, OstraMsg::NotImplemented);
    return info->GetCreated();
}

void TOstraCounter::GetStorageID(TGUID& ID) {
    // Zeroed before the open check, so a closed counter leaves a zero ID as it raises.
    ID = TGUID{};
    CheckOpen();
    ID = Trans->GetStorageID();
}

// ---- referring sites --------------------------------------------------------------------------

void TOstraCounter::RegisterReferer(std::string_view Referer, TDateTime Date) {
    CheckOpen();
    std::string key = RefererHostKey(Referer);
    // Nothing is counted when the counter has no referer index.
    if (Referers) CountReferral(Referers.get(), key, Date);
}

TStringList TOstraCounter::GetRefererList(int32_t SortMode) {
    CheckOpen();
    return Referers ? RefererList(Referers.get(), SortMode) : TStringList();
}

bool TOstraCounter::ClearReferers() {
    CheckOpen();
    // false both for a missing index and for any failure while clearing it.
    if (!Referers) return false;
    try {
        Referers->Clear();
        return true;
    } catch (...) {
        return false;
    }
}

int32_t TOstraCounter::GetRefererCount() {
    CheckOpen();
    // -1 marks a missing index, apart from an empty one, which gives 0.
    return Referers ? CountKeys(Referers.get()) : -1;
}

void TOstraCounter::DeleteReferer(std::string_view Host) {
    CheckOpen();
    if (Referers) Referers->DeleteKey(Host);
}

// ---- skins ------------------------------------------------------------------------------------

int32_t TOstraCounter::GetSkinCount() {
    CheckOpen();
    // Each link of the skins atom is one skin.
    return Skins ? int32_t(Skins->GetLinkCount()) : 0;
}

TStringList TOstraCounter::GetSkinNames() {
    CheckOpen();
    return SkinNames(Skins.get());
}

bool TOstraCounter::AddSkin(const TSkinStreams& Images) {
    CheckOpen();
    ::AddSkin(Skins.get(), Trans.get(), Images);
    // Always true; a failure raises instead.
    return true;
}

void TOstraCounter::DeleteSkin(int32_t Index) {
    CheckOpen();
    ::DeleteSkin(Skins.get(), Index);
}

void TOstraCounter::ClearSkins() {
    CheckOpen();
    ::ClearSkins(Skins.get());
}

bool TOstraCounter::IsSkinComplete(int32_t Index) {
    CheckOpen();
    return ::IsSkinComplete(Skins.get(), Index);
}

void TOstraCounter::GetSkinImages(int32_t Index, TSkinImages& Images) {
    CheckOpen();
    ::GetSkinImages(Skins.get(), Index, Images);
}

void TOstraCounter::GetSkinInfo(int32_t Index, TSkinInfo& Texts, int32_t& Colour, TSkinLayout& Header) {
    CheckOpen();
    ::GetSkinInfo(Skins.get(), Index, Texts, Colour, Header);
}

void TOstraCounter::SetSkinInfo(int32_t Index, const TSkinLayout& Header, const TSkinInfo& Texts, int32_t Colour,
                                IVirtualAtom* List) {
    CheckOpen();
    // List is used only when the counter has no skins atom of its own.
    WriteSkinInfo(Skins ? Skins.get() : List, Index, Header, Texts, Colour);
}

// ---- settings ---------------------------------------------------------------------------------

std::string TOstraCounter::GetPassword() {
    CheckOpen();
    // A missing password atom reads as an empty string.
    return PasswordAtom ? PasswordAtom->GetText() : std::string();
}

void TOstraCounter::SetPassword(std::string_view Text) {
    CheckOpen();
    // Same pattern as SetTotalHosts: make the atom through SetRootText, then hold it.
    if (!PasswordAtom) {
        SetRootText(RootLink::Password, Text);
        PasswordAtom = OpenRoot()->OpenLink(RootLink::Password);
        return;
    }
    PasswordAtom->SetText(Text);
}

int32_t TOstraCounter::GetInterval() {
    CheckOpen();
    return Interval;
}

void TOstraCounter::SetInterval(int32_t Minutes) {
    CheckOpen();
    // An unchanged interval is not written again.
    if (Minutes == Interval) return;
    SetRootText(RootLink::Interval, IntToStr(Minutes));
    // Updated only after the write succeeds, so a failed write leaves the old value in use.
    Interval = Minutes;
}

std::string TOstraCounter::GetHomePageURL() {
    CheckOpen();
    if (std::optional<std::string> url = RootText(RootLink::HomePage)) return *url;
    // The default is stored here, so this getter writes on its first call.
    SetRootText(RootLink::HomePage, DefaultHomePage);
    return DefaultHomePage;
}

void TOstraCounter::SetHomePageURL(std::string_view URL) {
    CheckOpen();
    // An empty URL is ignored, leaving the old one in place.
    if (!URL.empty()) SetRootText(RootLink::HomePage, URL);
}

std::string TOstraCounter::GetSiteName() {
    CheckOpen();
    return RootText(RootLink::SiteName).value_or(DefaultSiteName);
}

void TOstraCounter::SetSiteName(std::string_view Name) {
    CheckOpen();
    SetRootText(RootLink::SiteName, Name);
}

bool TOstraCounter::GetOptionFlag() {
    CheckOpen();
    // Only the text "1" reads as set; any other text gives false.
    if (std::optional<std::string> flag = RootText(RootLink::OptionFlag)) return *flag == "1";
    // A missing flag is stored as "0" on first read.
    SetRootText(RootLink::OptionFlag, "0");
    return false;
}

void TOstraCounter::SetOptionFlag(bool Value) {
    CheckOpen();
    SetRootText(RootLink::OptionFlag, Value ? "1" : "0");
}

std::string TOstraCounter::GetExtraText() {
    CheckOpen();
    return RootText(RootLink::ExtraText).value_or(std::string());
}

void TOstraCounter::SetExtraText(std::string_view Text) {
    CheckOpen();
    SetRootText(RootLink::ExtraText, Text);
}

// ---- tagged and paired values -----------------------------------------------------------------

void TOstraCounter::SetTaggedValue(std::string_view Key, std::string_view Value) {
    // An empty value is ignored; the open check in ValueIndex raises inside the try below, so a
    // closed counter is silent here too.
    if (Value.empty()) return;
    try {
        ::SetTaggedValue(ValueIndex(RootLink::TaggedValues).get(), Key, Value);
    } catch (...) {
        // Tagged values are best effort by contract.
    }
}

// Raises on a closed counter through ValueIndex; this getter has no open check of its own.
TStringList TOstraCounter::GetTaggedValueStats() { return TaggedValueStats(ValueIndex(RootLink::TaggedValues).get()); }

void TOstraCounter::ClearTaggedValues() { ReplaceValueIndex(RootLink::TaggedValues); }

void TOstraCounter::AddPairedValue(std::string_view Key, std::string_view First) {
    ::AddPairedValue(ValueIndex(RootLink::PairedValues).get(), Key, First);
}

void TOstraCounter::AppendPairedValue(std::string_view Key, std::string_view Second) {
    ::AppendPairedValue(ValueIndex(RootLink::PairedValues).get(), Key, Second);
}

void TOstraCounter::GetPairedValueStats(TStringList& FirstList, TStringList& SecondList) {
    // Both lists are emptied before the index is opened, so a raise leaves them empty, not with
    // their old content.
    FirstList = TStringList();
    SecondList = TStringList();
    PairedValueStats(ValueIndex(RootLink::PairedValues).get(), FirstList, SecondList);
}

void TOstraCounter::ClearPairedValues() { ReplaceValueIndex(RootLink::PairedValues); }

// ---- hourly tables ----------------------------------------------------------------------------

void TOstraCounter::InitHours(IIndexer* table) { InitHourTable(table, BTreeFactory.get()); }

// Counts the site's hour and, for a named page, the page's hour; each index is made on first use.
void TOstraCounter::RegisterHourlyHit(std::string_view IP, std::string_view Node, TDateTime Date) {
    CheckOpen();
    if (IsSkipped(IP)) return;
    IIndexerFactory* btree = BTreeFactory.get();
    TRef<IVirtualAtom> root = Trans->OpenRoot();
    TIndexInit initHours = [this](IIndexer* table) { InitHours(table); };
    TRef<IIndexer> site =
        OpenRootIndex(root.get(), RootLink::SiteHours, btree, TEmptyLink::Make, Trans.get(), initHours);
    AddHourHit(site.get(), btree, Date);
    // Released before the pages' index is opened.
    site.reset();
    if (Node.empty()) return;
    TRef<IIndexer> pages = OpenRootIndex(root.get(), RootLink::PageHours, btree, TEmptyLink::Make, Trans.get());
    // The root is let go before the page's table is looked up in the pages' index.
    root.reset();
    // make is on, so a page's first hit creates its table.
    TRef<IIndexer> page = PageHourTable(pages.get(), btree, Trans.get(), Node, true);
    AddHourHit(page.get(), btree, Date);
}

void TOstraCounter::GetHourlyHits(std::array<int32_t, 25>& Hours, std::string_view Node) {
    CheckOpen();
    // Hours[0] is set to 0 before any table is looked for.
    Hours[0] = 0;
    IIndexerFactory* btree = BTreeFactory.get();
    // Reads only: a read-only root, Nil for both links and make off, so a missing table leaves
    // nothing made.
    TRef<IVirtualAtom> root = Trans->OpenRootAccess(AccessReadOnly);
    TRef<IIndexer> table;
    if (Node.empty()) {
        table = OpenRootIndex(root.get(), RootLink::SiteHours, btree, TEmptyLink::Nil);
    } else if (TRef<IIndexer> pages = OpenRootIndex(root.get(), RootLink::PageHours, btree, TEmptyLink::Nil)) {
        root.reset();
        table = PageHourTable(pages.get(), btree, Trans.get(), Node, false);
    }
    if (table) SumHourBuckets(table.get(), Hours);
}

// ---- public functions -------------------------------------------------------------------------

TRef<ICounter> OpenCounterUnlessBusy(const std::string& FileName, const TSkinStreams& Images) {
    try {
        // The storage engine is started on first use, when no factory exists yet.
        if (!StorageFactory()) StartStorageEngine();
        return MakeObj<TOstraCounter>(FileName, Images);
    } catch (const EOstraFileBusy&) {
        return nullptr;
    }
}

TRef<ICounter> OpenCounter(const std::string& FileName, const TSkinStreams& Images) {
    try {
        return OpenCounterUnlessBusy(FileName, Images);
    } catch (const EKVZError& error) {
        // An interrupted commit that cannot be rolled back is no busy file: no wait helps, and
        // the caller must say why rather than answer without the database.
        if (error.Code == OstraCode::RecoveryNeedsWrite || error.Code == OstraCode::RecoveryFailed) throw;
        return nullptr;
    } catch (...) {
        return nullptr;
    }
}

void CloseCounter(TRef<ICounter>& Counter) {
    // The caller's reference is taken, so Counter is nil on return.
    TRef<ICounter> counter = std::move(Counter);
    if (!counter) return;
    auto* object = dynamic_cast<TOstraCounter*>(counter.get());
    // Finish commits now and may raise; other holders of the object then find it closed, and their
    // calls raise through CheckOpen.
    if (object) object->Finish();
}
