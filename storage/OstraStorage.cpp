// The public storage, transaction, atom and enumerator objects, and the registry of live storages.
#include "storage/OstraStorage.h"

#include "storage/Support.h"

#include <algorithm>
#include <functional>
#include <typeinfo>

namespace {
// Function-local static registry of every storage whose constructor succeeded. The constructor
// adds it, the destructor removes it, and ReportAndCloseLiveStorages empties it; the pointers are
// not counted references.
std::vector<TOstraStorage*>& LiveStorages() {
    static std::vector<TOstraStorage*> live;
    return live;
}

// When this holds a callable, ReportAndCloseLiveStorages passes its report text here instead of
// showing a warning.
std::function<void(std::string_view)>& UnfreedStorageHook() {
    static std::function<void(std::string_view)> hook;
    return hook;
}

[[noreturn]] void RaiseAccessDenied() { throw EKVZError(OstraCode::AccessDenied, OstraMsg::AccessDenied); }
[[noreturn]] void RaiseNotSupported() {
    throw EKVZError(OstraCode::CapabilityNotSupported, OstraMsg::CapabilityNotSupported);
}

// Shows an error as a warning prefixed with where it happened; used wherever an error must not
// propagate, such as destructors, the forced close and releasing a borrowed reference.
void Report(const char* where, const std::exception& error) {
    ShowWarning(std::string(where) + ": " + error.what(), "Ostra-Error");
}

// Removes only the first occurrence of item; an item not in the list is a no-op.
template <class T> void Unlist(std::vector<T*>& list, T* item) {
    auto it = std::find(list.begin(), list.end(), item);
    if (it != list.end()) list.erase(it);
}
} // namespace

// Assigning an empty function sends later reports back to ShowWarning.
void SetUnfreedStorageHook(std::function<void(std::string_view)> hook) { UnfreedStorageHook() = std::move(hook); }

void ReportAndCloseLiveStorages() {
    // The registry is taken out before any storage is touched, so nothing done below can change
    // the list being walked.
    std::vector<TOstraStorage*> live = std::move(LiveStorages());
    // A moved-from vector is valid but unspecified, so it is cleared explicitly; storages made
    // after this call start from an empty registry.
    LiveStorages().clear();
    if (live.empty()) return;
    // With two live storages the text reads "TOstraStorage: 2 object(s) not destroyed".
    std::string text = "TOstraStorage: " + std::to_string(live.size()) + " object(s) not destroyed";
    if (UnfreedStorageHook())
        UnfreedStorageHook()(text);
    else
        ShowWarning(text, "Ostra-Error");
    // The objects are not deleted, only their files closed; ForceClose clears Registered, so a
    // later destructor does not search the registry again.
    for (TOstraStorage* storage : live) storage->ForceClose();
}

// ---- storage ----

TOstraStorage::TOstraStorage(const std::string& FileName, TOpenMode Mode, std::span<const TGUID> Classes,
                             std::string_view RequiredCaps, bool WriteThrough, int32_t Cache)
    : Base(std::make_unique<TOstraBase>(FileName, Mode, Classes, WriteThrough)), StorageID(Base->File().StorageID()) {
    // DefaultAccess is the mask applied to requested access on a read-only file, so only read-only
    // bits survive there.
    DefaultAccess = Mode == TOpenMode::ReadOnly ? AccessReadOnly : AccessDefault;
    {
        // The capabilities object is aggregated with this storage as its outer object: the raw
        // pointer answers GetInterface, and the inner reference keeps it alive.
        TRef<TCapabilities> capabilities =
            MakeObj<TCapabilities>(static_cast<IUnknown*>(this), StorageCapabilityText());
        Capabilities = capabilities.get();
        CapabilitiesOwner = TRef<IInnerUnknown>(capabilities->Inner());
    }
    // The requirement check runs before registration, so a constructor that raises leaves no
    // pointer to a half-built storage in the registry.
    if (!Capabilities->CheckCapabilities(RequiredCaps)) RaiseNotSupported();
    // Zero keeps the object layer's limit; a negative value becomes a large unsigned one, for
    // example -1 becomes 4294967295.
    if (Cache != 0) Base->Cache().SetLimit(uint32_t(Cache));
    LiveStorages().push_back(this);
    Registered = true;
}

// Registered is false after a forced close, when the registry has already been emptied.
TOstraStorage::~TOstraStorage() {
    if (Registered) Unlist(LiveStorages(), this);
    FirstOpenAtom = nullptr;
    StorageTransactions.clear();
    Capabilities = nullptr;
    CapabilitiesOwner.reset();
    // The object layer goes last, after the capabilities object has been released.
    Base.reset();
}

// ICapabilities comes from the aggregated object; the storage's own three interfaces are tried
// next, then the base class.
void* TOstraStorage::GetInterface(const TGUID& iid) {
    if (iid == ICapabilities::IID) return static_cast<ICapabilities*>(Capabilities);
    if (void* found = FindInterface<IStorageInfo, IVirtualStorage, IAtomPeek>(this, iid)) return found;
    return TUnknown::GetInterface(iid);
}

void TOstraStorage::RaiseDenied() { RaiseAccessDenied(); }

// Goes through CheckedBase, so after a forced close or a failed file this raises "Access is
// denied" instead of answering.
bool TOstraStorage::IsReadOnly() { return CheckedBase().File().ReadOnly(); }

TAtomAddress TOstraStorage::MakeAddress(TAtomHandle Handle) {
    TAtomAddress address;
    address.StorageID = GetStorageID();
    address.Handle = Handle;
    return address;
}

// Only the storage ID is compared; whether the handle names an atom is left to the object layer's
// open.
void TOstraStorage::CheckAddress(const TAtomAddress& Address) {
    if (Address.StorageID != GetStorageID()) RaiseNotSupported();
}

// The atom starts closed and the object layer opens it. ID 0 is what every storage-level call
// passes; a transaction passes its active ID.
TRef<IVirtualAtom> TOstraStorage::MakeAtom(bool IsNew, TAccess Access, TAtomHandle Handle, uint32_t ID,
                                           TStorageTransaction* Transaction) {
    TOstraBase& base = CheckedBase();
    TRef<TVirtualAtom> atom = MakeObj<TVirtualAtom>(*this, base, Transaction);
    if (IsNew)
        base.NewAtom(ID, Access, atom->ObjectAtom);
    else
        base.OpenAtom(ID, Handle, Access, atom->ObjectAtom);
    // Register runs only after the open succeeded, so an atom whose open raised is never entered
    // in the open list.
    atom->Register();
    return TRef<IVirtualAtom>(atom.get());
}

void TOstraStorage::RaiseBrokenLink() {
    throw EKVZError(OstraCode::BrokenLink, OstraMsg::BrokenLink);
}

// Unlike the checked calls, these noexcept peeks answer false or 0 after a forced close or a
// failed file instead of raising.
bool TOstraStorage::PrefetchLinked(std::span<const TAtomHandle> Handles) noexcept {
    return Base && !Base->File().Failed() && Base->Atoms().Prefetch(Handles);
}

uint64_t TOstraStorage::ReadAhead(std::span<const TAtomHandle> Handles, bool Bodies) noexcept {
    return Base && !Base->File().Failed() ? Base->Atoms().ReadAhead(Handles, Bodies) : 0;
}

uint64_t TOstraStorage::PagesReadAhead() noexcept {
    return Base && !Base->File().Failed() ? Base->Atoms().PagesReadAhead() : 0;
}

bool TOstraStorage::PeekUnchecked(TAtomHandle Handle, TAtomContent& Into) noexcept {
    return Base && !Base->File().Failed() && Base->Atoms().ReadUnchecked(Handle, Into);
}

// Every atom takes an entry of the atom table in the file.
uint64_t TOstraStorage::AtomCountBound() { return CheckedBase().File().DataSize() / sizeof(TAtomEntry) + 1; }

// Registered is cleared first so the later destructor skips the registry, which the caller has
// already emptied.
void TOstraStorage::ForceClose() {
    Registered = false;
    std::vector<TVirtualAtom*> atoms;
    // The list is copied because Close unlinks each atom, which would break a walk that follows
    // NextOpen.
    for (TVirtualAtom* atom = FirstOpenAtom; atom; atom = atom->NextOpen) atoms.push_back(atom);
    for (TVirtualAtom* atom : atoms) {
        try {
            atom->Close();
        } catch (const std::exception& error) {
            Report("Closing atom", error);
        }
    }
    // The copy is walked again below, after the file is gone. Aborting a top-level transaction
    // also kills its descendants.
    std::vector<TStorageTransaction*> transactions = StorageTransactions;
    for (TStorageTransaction* transaction : transactions) {
        try {
            if (transaction->TransactionID != 0 && !transaction->Dead) transaction->Abort();
        } catch (const std::exception& error) {
            Report("Aborting transaction", error);
        }
    }
    // From here on CheckedBase raises "Access is denied" on this storage.
    Base.reset();
    // What is left of the public transactions is finished: it now answers "Access is denied".
    std::function<void(TStorageTransaction*)> finish = [&](TStorageTransaction* transaction) {
        // Dead is left unchanged, so descendants killed by the abort still raise EInvalidTrID; the
        // rest raise "Access is denied" through ActiveID.
        transaction->TransactionID = 0;
        transaction->Rights = 0;
        for (TStorageTransaction* child : transaction->ChildTransactions) finish(child);
    };
    for (TStorageTransaction* transaction : transactions) finish(transaction);
}

TRef<IVirtualAtom> TOstraStorage::NewAtom() { return NewAtomAccess(AccessDefault); }

TRef<IVirtualAtom> TOstraStorage::NewAtomAccess(TAccess Access) { return MakeAtom(true, Access, 0, 0, nullptr); }

TRef<IVirtualAtom> TOstraStorage::OpenRoot() { return OpenAtomAccess(GetRootAddress(), DefaultAccess); }

TRef<IVirtualAtom> TOstraStorage::OpenRootAccess(TAccess Access) {
    // On a read-only file the request is masked with AccessReadOnly; on a writable file it passes
    // unchanged.
    if (IsReadOnly()) Access &= DefaultAccess;
    return OpenAtomAccess(GetRootAddress(), Access);
}

TRef<IVirtualAtom> TOstraStorage::OpenAtom(const TAtomAddress& Address) {
    return OpenAtomAccess(Address, DefaultAccess);
}

// Opens outside any transaction, with ID 0, after checking that the address belongs to this
// storage.
TRef<IVirtualAtom> TOstraStorage::OpenAtomAccess(const TAtomAddress& Address, TAccess Access) {
    CheckAddress(Address);
    return MakeAtom(false, Access, Address.Handle, 0, nullptr);
}

void TOstraStorage::Flush() { CheckedBase().File().Flush(); }

// A top-level transaction: the object layer gets parent ID 0. Its constructor enters it in
// StorageTransactions and makes it hold this storage.
TRef<IStorageTransaction> TOstraStorage::StartTransaction() {
    uint32_t id = CheckedBase().StartTransaction(0);
    return MakeObj<TStorageTransaction>(*this, nullptr, id, GetRights());
}

TTransactionArray TOstraStorage::GetTransactions() {
    TTransactionArray out;
    for (TStorageTransaction* transaction : StorageTransactions) out.emplace_back(transaction);
    return out;
}

// The storage itself is the opener, so each atom the walk yields is opened outside any
// transaction.
TRef<IEnumVirtualAtoms> TOstraStorage::EnumAtoms(TAccess Access) {
    return MakeObj<TStorageAtomEnumerator>(Access, CheckedBase().EnumAtoms(0), *this, TRef<IVirtualStorage>(this));
}

TAccess TOstraStorage::GetRights() { return IsReadOnly() ? AccessReadOnly : AccessAll; }

TGUID TOstraStorage::GetDataClass() { return CheckedBase().File().DataClass(); }

// The ID was read once at construction; CheckedBase is called only so that a closed storage
// raises.
TGUID TOstraStorage::GetStorageID() {
    CheckedBase();
    return StorageID;
}

std::string TOstraStorage::GetLocation() { return "file://" + CheckedBase().File().FullPath(); }

TAtomAddress TOstraStorage::GetRootAddress() { return MakeAddress(RootAtomHandle); }

TAtomAddress TOstraStorage::GetSecondRootAddress() { return MakeAddress(SecondRootAtomHandle); }

TRef<IVirtualAtom> TOstraStorage::OpenSecondRoot() { return OpenSecondRootAccess(AccessDefault); }

TRef<IVirtualAtom> TOstraStorage::OpenSecondRootAccess(TAccess Access) {
    // Goes straight to MakeAtom with the fixed second-root handle, with no address check and no
    // read-only masking.
    return MakeAtom(false, Access, SecondRootAtomHandle, 0, nullptr);
}

// These info getters answer 0 after a forced close instead of raising.
uint32_t TOstraStorage::GetFormatVersion() { return Base ? Base->File().FormatVersion() : 0; }

uint32_t TOstraStorage::GetMinReaderVersion() { return Base ? Base->File().MinReaderVersion() : 0; }

TDateTime TOstraStorage::GetCreated() { return Base ? Base->File().GetCreated() : 0; }

TDateTime TOstraStorage::GetModified() { return Base ? Base->File().GetModified() : 0; }

int32_t TOstraStorage::GetCacheCount() { return Base ? int32_t(Base->Cache().GetCount()) : 0; }

int32_t TOstraStorage::GetCacheLimit() { return Base ? int32_t(Base->Cache().GetLimit()) : 0; }

void TOstraStorage::SetCacheLimit(int32_t Limit) {
    if (Base) Base->Cache().SetLimit(uint32_t(Limit));
}

// The object layer counts in 32 bits; after a forced close the outputs are left untouched.
void TOstraStorage::GetCacheStats(int64_t& Lookups, int64_t& Hits) {
    if (!Base) return;
    uint32_t lookups = 0, hits = 0;
    Base->Cache().GetStats(lookups, hits);
    Lookups = lookups;
    Hits = hits;
}

void TOstraStorage::GetSizes(int64_t& DataSize, int64_t& FileSize) {
    if (!Base) return;
    DataSize = int64_t(Base->File().DataSize());
    FileSize = int64_t(Base->File().GetFileSize());
}

// ---- transactions ----

TStorageTransaction::TStorageTransaction(TOstraStorage& Storage, TStorageTransaction* Parent, uint32_t ID,
                                         TAccess Rights)
    : Rights(Rights), TransactionID(ID), Storage(Storage), ParentTransaction(Parent) {
    // The new transaction enters its parent's list, or the storage's list if it has no parent.
    // Holder is a counted reference that keeps that owner alive as long as this transaction lives.
    if (Parent) {
        Parent->ChildTransactions.push_back(this);
        Holder = TRef<IUnknown>(static_cast<IStorageTransaction*>(Parent));
    } else {
        Storage.StorageTransactions.push_back(this);
        Holder = TRef<IUnknown>(static_cast<IVirtualStorage*>(&Storage));
    }
}

TStorageTransaction::~TStorageTransaction() {
    // Only a transaction that is still active and not dead is aborted; an abort error is reported,
    // never raised.
    if (TransactionID != 0 && !Dead) {
        try {
            Abort();
        } catch (const std::exception& error) {
            Report("Releasing transaction", error);
        }
    }
    // Children are cut loose so none keeps pointing at this transaction; then it leaves the list
    // its constructor entered it in.
    for (TStorageTransaction* child : ChildTransactions) child->ParentTransaction = nullptr;
    if (ParentTransaction)
        Unlist(ParentTransaction->ChildTransactions, this);
    else
        Unlist(Storage.StorageTransactions, this);
}

void* TStorageTransaction::GetInterface(const TGUID& iid) {
    if (void* found = FindInterface<IStorageTransaction, IVirtualStorage, IStorageInfo, IAtomPeek>(this, iid))
        return found;
    return TUnknown::GetInterface(iid);
}

// Walks every depth. Only active descendants are marked dead, so finished ones keep raising
// "Access is denied" rather than EInvalidTrID. The recursion still enters finished children,
// because their own children may be active.
void TStorageTransaction::KillDescendants() {
    for (TStorageTransaction* child : ChildTransactions) {
        if (child->TransactionID != 0) {
            child->Dead = true;
            child->TransactionID = 0;
            child->Rights = 0;
        }
        child->KillDescendants();
    }
}

TRef<IVirtualAtom> TStorageTransaction::NewAtom() { return NewAtomAccess(AccessDefault); }

TRef<IVirtualAtom> TStorageTransaction::NewAtomAccess(TAccess Access) {
    // A dead transaction raises EInvalidTrID before the rights check. A finished one has zero
    // rights and so raises "Access is denied".
    CheckAlive();
    if (!(Rights & AccessStructure)) RaiseAccessDenied();
    return Storage.MakeAtom(true, Access, 0, ActiveID(), this);
}

TRef<IVirtualAtom> TStorageTransaction::OpenRoot() {
    return OpenAtomAccess(Storage.GetRootAddress(), Storage.DefaultAccess);
}

TRef<IVirtualAtom> TStorageTransaction::OpenRootAccess(TAccess Access) {
    if (Storage.IsReadOnly()) Access &= Storage.DefaultAccess;
    return OpenAtomAccess(Storage.GetRootAddress(), Access);
}

TRef<IVirtualAtom> TStorageTransaction::OpenAtom(const TAtomAddress& Address) {
    return OpenAtomAccess(Address, Storage.DefaultAccess);
}

TRef<IVirtualAtom> TStorageTransaction::OpenAtomAccess(const TAtomAddress& Address, TAccess Access) {
    // The transaction's state is checked before the address, so a dead or finished transaction
    // reports that even for an address from another storage.
    uint32_t id = ActiveID();
    Storage.CheckAddress(Address);
    return Storage.MakeAtom(false, Access, Address.Handle, id, this);
}

TRef<IStorageTransaction> TStorageTransaction::StartTransaction() {
    // The object layer nests the new ID under this transaction's active ID. The child gets the
    // storage's rights, not this transaction's.
    uint32_t id = Storage.CheckedBase().StartTransaction(ActiveID());
    return MakeObj<TStorageTransaction>(Storage, this, id, Storage.GetRights());
}

TTransactionArray TStorageTransaction::GetTransactions() {
    TTransactionArray out;
    for (TStorageTransaction* child : ChildTransactions) out.emplace_back(child);
    return out;
}

TRef<IEnumVirtualAtoms> TStorageTransaction::EnumAtoms(TAccess Access) {
    // The walk runs in this transaction's ID, and this transaction opens each atom; Next checks
    // that the ID is still the same.
    uint32_t id = ActiveID();
    return MakeObj<TStorageAtomEnumerator>(Access, Storage.CheckedBase().EnumAtoms(id), Storage,
                                           TRef<IVirtualStorage>(static_cast<IStorageTransaction*>(this)));
}

// If a commit fails while the file is still sound, the ID and rights are kept, so the caller can
// retry or abort. On success, only this transaction is finished.
void TStorageTransaction::Commit() {
    CheckAlive();
    TOstraBase& base = Storage.CheckedBase();
    try {
        base.Commit(TransactionID);
    } catch (...) {
        // The file gave up this commit and its ID is gone: nothing of it may be used again.
        if (base.File().Failed()) {
            Rights = 0;
            TransactionID = 0;
            KillDescendants();
        }
        throw;
    }
    Rights = 0;
    TransactionID = 0;
}

// Descendants are killed because the object layer released their IDs together with this one.
void TStorageTransaction::Abort() {
    CheckAlive();
    Storage.CheckedBase().Abort(TransactionID);
    Rights = 0;
    TransactionID = 0;
    KillDescendants();
}

TRef<IVirtualStorage> TStorageTransaction::GetStorage() { return TRef<IVirtualStorage>(&Storage); }

// Null for a top-level transaction.
TRef<IStorageTransaction> TStorageTransaction::GetParent() { return TRef<IStorageTransaction>(ParentTransaction); }

TRef<IVirtualAtom> TStorageTransaction::OpenSecondRoot() { return OpenSecondRootAccess(AccessDefault); }

TRef<IVirtualAtom> TStorageTransaction::OpenSecondRootAccess(TAccess Access) {
    // The second root is opened in this transaction's ID and bound to it.
    return Storage.MakeAtom(false, Access, SecondRootAtomHandle, ActiveID(), this);
}

// ---- atoms ----

TVirtualAtom::TVirtualAtom(TOstraStorage& Storage, TOstraBase& Base, TStorageTransaction* Transaction)
    : ObjectAtom(Base), Storage(Storage), Transaction(static_cast<IStorageTransaction*>(Transaction)) {
    // A transaction holds its storage; only an atom opened on the storage itself must.
    if (!Transaction) StorageRef = TRef<IVirtualStorage>(&Storage);
}

// Pushes onto the head of the storage's doubly linked open list.
void TVirtualAtom::Register() {
    NextOpen = Storage.FirstOpenAtom;
    if (NextOpen) NextOpen->PreviousOpen = this;
    Storage.FirstOpenAtom = this;
}

// A closing error goes to the object layer's CloseFailed instead of leaving the destructor.
TVirtualAtom::~TVirtualAtom() {
    try {
        Close();
    } catch (const std::exception& error) {
        ObjectAtom.Base.CloseFailed(error);
    }
}

void* TVirtualAtom::GetInterface(const TGUID& iid) {
    if (void* found = FindInterface<IAtomInfo, IVirtualAtom, IAtomLinks>(this, iid)) return found;
    return TUnknown::GetInterface(iid);
}

TAtomStream* TVirtualAtom::GetStream() {
    // The stream is made at the first call and only while the atom is open; Close drops it, and a
    // closed atom answers null.
    if (!Stream && ObjectAtom.Image) Stream = std::make_unique<TAtomStream>(*this);
    return Stream.get();
}

TAtom& TVirtualAtom::Open() {
    if (!ObjectAtom.Image) RaiseAccessDenied();
    return ObjectAtom;
}

// The atom as one of ours, or nil. Every atom is linked and compared through this, and the class
// is final: a look at the type does what a dynamic cast would, far cheaper.
static TVirtualAtom* OursOrNil(IVirtualAtom* Atom) {
    // typeid on a null pointer dereference throws std::bad_typeid, so callers check for null
    // first.
    return typeid(*Atom) == typeid(TVirtualAtom) ? static_cast<TVirtualAtom*>(Atom) : nullptr;
}

// Answers 0 for null or foreign atoms; raises "Access is denied" for one of ours that has been
// closed.
TAtomHandle TOstraStorage::HandleOf(IVirtualAtom* Atom) {
    TVirtualAtom* ours = Atom ? OursOrNil(Atom) : nullptr;
    return ours ? ours->Open().GetAtomHandle() : 0;
}

// A second Close returns at once. Without a previous atom this one is the head, so FirstOpenAtom
// moves to the next atom.
void TVirtualAtom::Close() {
    if (!ObjectAtom.Image) return;
    (PreviousOpen ? PreviousOpen->NextOpen : Storage.FirstOpenAtom) = NextOpen;
    if (NextOpen) NextOpen->PreviousOpen = PreviousOpen;
    PreviousOpen = NextOpen = nullptr;
    Stream.reset();
    ObjectAtom.Close();
}

TAtomHandle TVirtualAtom::TargetHandle(IVirtualAtom* Atom) {
    // The handle is read first, so a closed atom raises "Access is denied" before the storage
    // check, which raises CapabilityNotSupported.
    if (auto* ours = OursOrNil(Atom)) {
        TAtomHandle handle = ours->Open().GetAtomHandle();
        if (&ours->Storage != &Storage) RaiseNotSupported();
        return handle;
    }
    // A foreign atom gives its address only through AddReference, so the extra count is released
    // at once; a release error is reported, not raised.
    TAtomAddress address = Atom->AddReference();
    try {
        Atom->RemoveReference();
    } catch (const std::exception& error) {
        Report("Linking atom", error);
    }
    Storage.CheckAddress(address);
    return address.Handle;
}

// Handle 0 marks an empty link slot.
bool TVirtualAtom::HasLink(uint32_t Index) { return Open().GetLink(Index) != 0; }

TRef<IVirtualAtom> TVirtualAtom::OpenLink(uint32_t Index) { return OpenLinkAccess(Index, Storage.DefaultAccess); }

TRef<IVirtualAtom> TVirtualAtom::OpenLinkAccess(uint32_t Index, TAccess Access) {
    TAtomHandle handle = Open().GetLink(Index);
    if (handle == 0) return nullptr;
    if (Storage.IsReadOnly()) Access &= Storage.DefaultAccess;
    try {
        // The target is opened in this atom's transaction, if it has one, and under the same
        // read-only masking.
        if (Transaction) return Transaction->OpenAtomAccess(Storage.MakeAddress(handle), Access);
        return Storage.OpenAtomAccess(Storage.MakeAddress(handle), Access);
    } catch (const EKVZError& error) {
        // Only an invalid address becomes BrokenLink; every other error propagates unchanged.
        if (error.Code != OstraCode::InvalidAtomAddress) throw;
        TOstraStorage::RaiseBrokenLink();
    }
}

void TVirtualAtom::SetLink(uint32_t Index, IVirtualAtom* Atom) {
    TAtom& atom = Open();
    // A null Atom stores handle 0, which empties the slot.
    atom.SetLink(Index, Atom ? TargetHandle(Atom) : 0);
}

void TVirtualAtom::InsertLink(uint32_t Index, IVirtualAtom* Atom) {
    TAtom& atom = Open();
    atom.InsertLink(Index, Atom ? TargetHandle(Atom) : 0);
}

void TVirtualAtom::DeleteLink(uint32_t Index) { Open().DeleteLink(Index); }

uint32_t TVirtualAtom::Read(uint32_t Offset, std::span<uint8_t> Buffer) { return Open().ReadData(Offset, Buffer); }

// Always answers the full buffer size; a failed write raises in the object layer instead.
uint32_t TVirtualAtom::Write(uint32_t Offset, std::span<const uint8_t> Buffer) {
    Open().WriteData(Offset, Buffer);
    return uint32_t(Buffer.size());
}

bool TVirtualAtom::IsSameAtom(IVirtualAtom* Atom) {
    // Open runs first, so a closed atom raises even when the argument is null.
    TAtom& atom = Open();
    if (!Atom) return false;
    TAtomAddress other;
    if (auto* ours = OursOrNil(Atom)) {
        other = ours->GetAddress();
    } else {
        other = Atom->AddReference();
        try {
            Atom->RemoveReference();
        } catch (const std::exception& error) {
            Report("Comparing atoms", error);
        }
    }
    // Equal only when the storage ID and handle match and Reserved is 0.
    return other.StorageID == Storage.GetStorageID() && other.Handle == atom.GetAtomHandle() && other.Reserved == 0;
}

TAtomAddress TVirtualAtom::AddReference() {
    TAtom& atom = Open();
    // External counts change only on a writable file; a read-only one just gives the address.
    if (!Storage.IsReadOnly()) atom.AddExtRefs(+1);
    return Storage.MakeAddress(atom.GetAtomHandle());
}

void TVirtualAtom::RemoveReference() {
    TAtom& atom = Open();
    if (!Storage.IsReadOnly()) atom.AddExtRefs(-1);
}

TRef<IVirtualAtom> TVirtualAtom::CopyTo(IVirtualStorage* Target, TAccess Access) {
    TAtomAddress address = Storage.MakeAddress(Open().GetAtomHandle());
    // A null Target reopens the atom in this storage outside any transaction, whatever transaction
    // this atom belongs to.
    if (!Target) return Storage.OpenAtomAccess(address, Access);
    return Target->OpenAtomAccess(address, Access);
}

uint32_t TVirtualAtom::GetLinkCount() { return Open().GetLinkCount(); }

TByteArray TVirtualAtom::GetBytes() {
    TAtom& atom = Open();
    // The buffer is sized to the full data length, and the whole body is read from offset 0.
    TByteArray bytes(atom.GetDataLength());
    atom.ReadData(0, bytes);
    return bytes;
}

std::string TVirtualAtom::GetText() {
    TAtom& atom = Open();
    // The bytes are copied into the string as they are, with no text check.
    std::string text(atom.GetDataLength(), '\0');
    atom.ReadData(0, {reinterpret_cast<uint8_t*>(text.data()), text.size()});
    return text;
}

uint32_t TVirtualAtom::GetDataSize() { return Open().GetDataLength(); }

TRef<IVirtualStorage> TVirtualAtom::GetStorage() { return TRef<IVirtualStorage>(&Storage); }

TRef<IStorageTransaction> TVirtualAtom::GetTransaction() { return Transaction; }

TAccess TVirtualAtom::GetAccess() { return Open().Access; }

void TVirtualAtom::SetLinkCount(uint32_t Count) { Open().SetLinkCount(Count); }

void TVirtualAtom::SetBytes(std::span<const uint8_t> Bytes) { Open().SetData(Bytes); }

void TVirtualAtom::SetText(std::string_view Text) { SetBytes(AsBytes(Text)); }

void TVirtualAtom::SetDataSize(uint32_t Length) { Open().SetDataLength(Length); }

void TVirtualAtom::SetAccess(TAccess Access) {
    TAtom& atom = Open();
    // Clamped as in OpenRootAccess; the object layer is called only when the access actually
    // changes.
    if (Storage.IsReadOnly()) Access &= Storage.DefaultAccess;
    if (Access != atom.Access) atom.SetAccess(Access);
}

void TVirtualAtom::GetRefCounts(int32_t& LinkRefs, int32_t& ExtRefs) { Open().GetRefCounts(LinkRefs, ExtRefs); }

TAtomAddress TVirtualAtom::GetAddress() { return Storage.MakeAddress(Open().GetAtomHandle()); }

// ---- enumerator ----

TStorageAtomEnumerator::TStorageAtomEnumerator(TAccess Access, std::unique_ptr<TAtomEnumerator> Handles,
                                               TOstraStorage& Storage, TRef<IVirtualStorage> Opener)
    : Access(Access), Handles(std::move(Handles)), Storage(Storage), Opener(std::move(Opener)) {}

void* TStorageAtomEnumerator::GetInterface(const TGUID& iid) {
    if (void* found = FindInterface<IEnumVirtualAtoms>(this, iid)) return found;
    return TUnknown::GetInterface(iid);
}

TRef<IEnumVirtualAtoms> TStorageAtomEnumerator::Clone() {
    // The handle walker is copied with its position, so the clone continues from the same point
    // independently and shares the opener.
    auto handles = std::make_unique<TAtomEnumerator>(*Handles);
    return MakeObj<TStorageAtomEnumerator>(Access, std::move(handles), Storage, Opener);
}

TRef<IVirtualAtom> TStorageAtomEnumerator::Next() {
    // A storage closed by force raises "Access is denied" here.
    Storage.CheckedBase();
    // A transaction that finished since gave its ID back: the walk must not reach whoever has it now.
    if (auto* transaction = dynamic_cast<TStorageTransaction*>(Opener.get()))
        if (transaction->ActiveID() != Handles->ID) RaiseAccessDenied();
    // A zero handle ends the walk, and the enumerator then answers null.
    while (TAtomHandle handle = Handles->Next()) {
        try {
            // Any std::exception from the open skips that handle and moves on to the next.
            return Opener->OpenAtomAccess(Storage.MakeAddress(handle), Access);
        } catch (const std::exception&) {
            // An atom that cannot be opened now is skipped.
        }
    }
    return nullptr;
}
