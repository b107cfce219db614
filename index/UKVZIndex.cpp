// The trie indexer, its cursors and its factory: thin layers over TAtomTreeIndex that add the
// buffer forms, the capability text, the cursor re-find discipline and the factory checks.
#include "index/UKVZIndex.h"

#include <algorithm>
#include <cstring>

namespace {

// Used by FindKey and by the cursors' GetAtom, the forms where the caller names no access.
constexpr TAccess ValueAccess = AccessAll; // default access of found value atoms

// Never returns, so a one-line `if` guard can end a method by raising the index error code with
// its message.
[[noreturn]] void Raise(int32_t code, const char* message) { throw EKVZError(code, message); }

} // namespace

// Views the caller's bytes as the key without copying them, so the view is only good while the
// buffer is. A negative len counts as 0: (p, -5) gives the empty key. A nil p raises NilPointer
// even when len is 0.
std::string_view BufferKey(const void* p, int32_t len) {
    if (!p) Raise(IndexCode::NilPointer, IndexMsg::NilPointer);
    return {static_cast<const char*>(p), size_t(std::max(len, 0))};
}

// ---------------------------------------------------------------------------------------------
// TIIndexer

TIIndexer::TIIndexer() = default;

TIIndexer::~TIIndexer() = default;

// A nil header raises NotAtom before any indexer is made. A header that fails the trie check
// raises TATIError from the TAtomTreeIndex constructor, so the new indexer is never returned.
TRef<TIIndexer> TIIndexer::Create(IVirtualAtom* header, int32_t minLen, int32_t maxLen) {
    if (!header) Raise(IndexCode::NotAtom, IndexMsg::NotAtom);
    TRef<TIIndexer> indexer = MakeObj<TIIndexer>();
    indexer->Index = std::make_unique<TAtomTreeIndex>(TRef<IVirtualAtom>(header), minLen, maxLen);
    return indexer;
}

TRef<TIIndexer> TIIndexer::CreateNew(IVirtualStorage* storage, TRef<IVirtualAtom>& header, int32_t minLen,
                                     int32_t maxLen) {
    // Cleared first, so the caller holds nil rather than a stale atom when storage is nil.
    header = nullptr;
    if (!storage) Raise(IndexCode::NotStorage, IndexMsg::NotStorage);
    TRef<TIIndexer> indexer = MakeObj<TIIndexer>();
    indexer->Index = TAtomTreeIndex::CreateNew(storage, header, minLen, maxLen);
    return indexer;
}

void* TIIndexer::GetInterface(const TGUID& iid) {
    if (iid == ICapabilities::IID) {
        // Made at the first query: most indexers are opened for one lookup and never asked.
        if (!Caps) Caps = std::make_unique<TCapabilities>(static_cast<IUnknown*>(this), TrieCapabilityText);
        return static_cast<ICapabilities*>(Caps.get());
    }
    // Any other interface is tried against IIndexer, IAtomTreeIndexAccess and IIndexWalk before
    // the base class.
    if (void* found = FindInterface<IIndexer, IAtomTreeIndexAccess, IIndexWalk>(this, iid)) return found;
    return TUnknown::GetInterface(iid);
}

// The nil atom makes AddNew create a value atom holding the key as its text. That new atom is what
// comes back.
TRef<IVirtualAtom> TIIndexer::AddKey(std::string_view key) { return Index->AddNew(key, nullptr); }

TRef<IVirtualAtom> TIIndexer::AddKeyBuf(const void* p, int32_t len) { return AddKey(BufferKey(p, len)); }

void TIIndexer::InsertKey(std::string_view key, IVirtualAtom* atom) {
    // A key without a value atom would be counted but never found.
    if (!atom) Raise(IndexCode::NotAtom, IndexMsg::NotAtom);
    Index->Add(key, atom);
}

void TIIndexer::InsertKeyBuf(const void* p, int32_t len, IVirtualAtom* atom) {
    // A nil buffer is taken here as the empty key instead of going through BufferKey, which would
    // raise NilPointer.
    InsertKey(p ? BufferKey(p, len) : std::string_view(), atom);
}

bool TIIndexer::KeyExists(std::string_view key) { return Index->Contains(key); }

bool TIIndexer::KeyExistsBuf(const void* p, int32_t len) { return KeyExists(BufferKey(p, len)); }

bool TIIndexer::FindKey(std::string_view key, TRef<IVirtualAtom>& atom) {
    return FindKeyAccess(key, ValueAccess, atom);
}

bool TIIndexer::FindKeyBuf(const void* p, int32_t len, TRef<IVirtualAtom>& atom) {
    // Cleared before BufferKey can raise, so a nil buffer leaves the caller with no atom.
    atom = nullptr;
    return FindKey(BufferKey(p, len), atom);
}

bool TIIndexer::FindKeyAccess(std::string_view key, TAccess access, TRef<IVirtualAtom>& atom) {
    // Cleared before the lookup, so a Find that raises does not leave the caller's old atom in
    // place.
    atom = nullptr;
    atom = Index->Find(key, access);
    // True exactly when Find opened a value atom for the key.
    return bool(atom);
}

bool TIIndexer::FindKeyBufAccess(const void* p, int32_t len, TAccess access, TRef<IVirtualAtom>& atom) {
    atom = nullptr;
    return FindKeyAccess(BufferKey(p, len), access, atom);
}

bool TIIndexer::SeekCursor(std::string_view key, TRef<IIndexerCursor>& cursor) {
    // A cursor is handed back even when the key is absent. The result only says whether Seek
    // reached it.
    cursor = GetCursor();
    return cursor->Seek(key, SeekExact);
}

bool TIIndexer::SeekCursorBuf(const void* p, int32_t len, TRef<IIndexerCursor>& cursor) {
    cursor = GetCursor();
    return cursor->SeekBuf(p, len, SeekExact);
}

// The empty start key makes the new cursor start on the first key.
TRef<IIndexerCursor> TIIndexer::GetCursor() { return TRef<IIndexerCursor>(MakeObj<TIIndexerCursor>(this, "")); }

bool TIIndexer::SeekModifyingCursor(std::string_view key, TRef<IModificatingCursor>& cursor) {
    cursor = GetModifyingCursor();
    return cursor->Seek(key, SeekExact);
}

bool TIIndexer::SeekModifyingCursorBuf(const void* p, int32_t len, TRef<IModificatingCursor>& cursor) {
    cursor = GetModifyingCursor();
    return cursor->SeekBuf(p, len, SeekExact);
}

TRef<IModificatingCursor> TIIndexer::GetModifyingCursor() {
    return TRef<IModificatingCursor>(MakeObj<TIModificatingCursor>(this, ""));
}

bool TIIndexer::DeleteKey(std::string_view key) { return Index->Delete(key); }

bool TIIndexer::DeleteKeyBuf(const void* p, int32_t len) { return DeleteKey(BufferKey(p, len)); }

void TIIndexer::Clear() { Index->Clear(); }

void TIIndexer::WalkKeys(bool openValues, TAccess access, const TVisit& visit) {
    // Forwards visit unchanged. The one-operation rule of TAtomTreeIndex::Walk applies: visit must
    // not use this indexer.
    Index->Walk(openValues, access, visit);
}

void FindTrieValues(IVirtualStorage* maker, TAtomHandle header, const std::vector<std::string>& keys,
                    const IIndexWalk::TValueVisit& visit) {
    // Looks keys up in a trie given only its header handle, with no indexer object opened over it.
    TAtomTreeIndex::FindValuesAt(maker, header, keys, visit);
}

void ReadAheadTrieValues(IVirtualStorage* maker, std::span<const TAtomHandle> headers,
                         const std::vector<std::string>& keys) noexcept {
    TAtomTreeIndex::ReadAheadFindAt(maker, headers, keys);
}

TRef<IVirtualStorage> TIIndexer::GetStorage() { return Index->GetAtomMaker(); }

TRef<IStorageTransaction> TIIndexer::GetTransaction() { return Index->GetTransaction(); }

TRef<IVirtualAtom> TIIndexer::GetIndexAtom() { return Index->GetHeaderAtom(); }

// ---------------------------------------------------------------------------------------------
// Cursors

TIBidirectionalCursor::TIBidirectionalCursor(IIndexer* indexer, std::string_view startKey) : Indexer(indexer) {
    // Only an indexer that gives out its TAtomTreeIndex through IAtomTreeIndexAccess can carry a
    // cursor. Any other indexer raises NotAtom.
    TRef<IAtomTreeIndexAccess> access = Query<IAtomTreeIndexAccess>(indexer);
    if (access) Index = access->GetIndexObject();
    if (!Index) Raise(IndexCode::NotAtom, IndexMsg::NotAtom);
    // The start key is kept only when the trie holds it. Otherwise, and always for an empty start
    // key, the cursor starts on the first key. So a clone made from a cursor whose key was deleted
    // lands on the first key.
    if (!startKey.empty() && Index->Contains(startKey)) {
        Key.assign(startKey);
        OnKey = true;
        // Contains has just left the shared trie at this key, so its version and change count are
        // recorded as matching this cursor.
        Remember(true);
        return;
    }
    First();
}

void* TIBidirectionalCursor::GetInterface(const TGUID& iid) {
    if (void* found = FindInterface<IBidirectionalCursor>(this, iid)) return found;
    return TUnknown::GetInterface(iid);
}

TAtomTreeIndex& TIBidirectionalCursor::Trie() {
    // Both are nil after Close, so every operation that passes through here raises AccessDenied on
    // a closed cursor.
    if (!Index || !Indexer) Raise(IndexCode::AccessDenied, OstraMsg::AccessDenied);
    return *Index;
}

// Positions the shared trie at this cursor's key again; skipped when nothing has moved this
// object's position since this cursor's own last operation left it there and the trie has not
// changed through any object.
bool TIBidirectionalCursor::ReFind() {
    TAtomTreeIndex& trie = Trie();
    // Nothing has moved the position or changed the trie since Remember, so the stored answer
    // stands. Otherwise Contains puts the shared trie at Key again, or where its walk stopped, and
    // the new answer is recorded.
    if (trie.GetVersion() == KnownVersion && trie.GetChangeCount() == KnownChanges) return KnownPresent;
    bool present = trie.Contains(Key);
    Remember(present);
    return present;
}

void TIBidirectionalCursor::Remember(bool present) {
    // Must run right after the operation that left the shared trie at Key. A later operation by
    // another cursor bumps the version and forces a re-find.
    KnownVersion = Index->GetVersion();
    KnownChanges = Index->GetChangeCount();
    KnownPresent = present;
}

void TIBidirectionalCursor::TakePosition(bool onKey) {
    OnKey = onKey;
    // Off a key, Key becomes empty and KnownVersion becomes NoVersion. The next ReFind then looks
    // "" up, which succeeds only when the empty key is stored.
    Key = OnKey ? Index->CurrentKey() : std::string();
    if (OnKey)
        Remember(true);
    else
        KnownVersion = NoVersion;
}

bool TIBidirectionalCursor::IsEmpty() {
    // Besides answering, this puts the shared trie at this cursor's key. GetAtomAccess, Next,
    // Prior, IsFirst, IsLast and Delete rely on that side effect.
    if (Trie().KeyCount() == 0) return true;
    return !ReFind();
}

int32_t TIBidirectionalCursor::GetCount() { return Trie().KeyCount(); }

bool TIBidirectionalCursor::First() {
    TakePosition(Trie().First());
    // Right after TakePosition, IsEmpty mostly uses the cached answer. When First reached no key,
    // whether "" is stored decides the result.
    return !IsEmpty();
}

bool TIBidirectionalCursor::Last() {
    TakePosition(Trie().Last());
    return !IsEmpty();
}

// A cursor that stepped past an end stands on no key (unless its empty key text names the
// empty key); the test looks at this cursor's own state, not at the shared trie position.
bool TIBidirectionalCursor::Next() {
    if (!OnKey && !ReFind()) return false;
    // The cursor was on a key that has since gone, or the trie is empty. It moves to the last key
    // instead of stepping. When it does not take this path, IsEmpty has put the trie at Key, so
    // Index->Next steps from this cursor's own key.
    if (IsEmpty()) return Last();
    TakePosition(Index->Next());
    return OnKey;
}

bool TIBidirectionalCursor::Prior() {
    if (!OnKey && !ReFind()) return false;
    // Mirrors Next: a cursor whose key has gone moves to the first key.
    if (IsEmpty()) return First();
    TakePosition(Index->Prior());
    return OnKey;
}

bool TIBidirectionalCursor::IsFirst() {
    if (IsEmpty()) return false;
    // The trial step back moves the shared position. ReFind then restores it to Key, because the
    // step changed the version. The cursor's own state is untouched.
    bool before = Index->Prior();
    ReFind();
    return !before;
}

bool TIBidirectionalCursor::IsLast() {
    if (IsEmpty()) return false;
    // Same trial step as IsFirst, forward. Whether a later key exists is the answer, and the
    // position is restored afterwards.
    bool after = Index->Next();
    ReFind();
    return !after;
}

TRef<IVirtualAtom> TIBidirectionalCursor::GetAtom() { return GetAtomAccess(ValueAccess); }

// IsEmpty has positioned the shared trie at this cursor's key, so the value is the current one.
TRef<IVirtualAtom> TIBidirectionalCursor::GetAtomAccess(TAccess access) {
    // Nil for a closed cursor (via Trie's raise), for an empty trie, or when Key is no longer
    // present.
    if (IsEmpty()) return nullptr;
    return Index->CurrentValue(access);
}

TRef<IBidirectionalCursor> TIBidirectionalCursor::MakeClone(std::string_view startKey) {
    // Virtual, so each cursor class clones to its own type. The clone shares the indexer and reads
    // its own key from the same trie.
    return TRef<IBidirectionalCursor>(MakeObj<TIBidirectionalCursor>(Indexer.get(), startKey));
}

TRef<IBidirectionalCursor> TIBidirectionalCursor::Clone() {
    // Raises AccessDenied on a closed cursor before anything is made.
    Trie();
    TRef<IBidirectionalCursor> clone = MakeClone(Key);
    return clone;
}

void TIBidirectionalCursor::Close() {
    // Drops the hold on the indexer, whose TAtomTreeIndex Index points into.
    Indexer = nullptr;
    Index = nullptr;
}

void* TIIndexerCursor::GetInterface(const TGUID& iid) {
    if (void* found = FindInterface<IIndexerCursor>(this, iid)) return found;
    return TIBidirectionalCursor::GetInterface(iid);
}

TRef<IBidirectionalCursor> TIIndexerCursor::MakeClone(std::string_view startKey) {
    return TRef<IBidirectionalCursor>(MakeObj<TIIndexerCursor>(Indexer.get(), startKey));
}

TRef<IIndexer> TIIndexerCursor::GetIndexer() { return Indexer; }

// -1 tells "no key" apart from the empty key, which gives 0.
int32_t TIIndexerCursor::GetKeyLength() { return IsEmpty() ? -1 : int32_t(Key.size()); }

int32_t TIIndexerCursor::GetKeyBuf(void* p, int32_t size) {
    // A nil buffer raises even for an empty cursor, because it is tested first.
    if (!p) Raise(IndexCode::NilPointer, IndexMsg::NilPointer);
    if (IsEmpty()) return -1;
    // Copies at most size bytes with no terminator, and a negative size copies nothing. Key
    // "abcdef" with size 4 copies "abcd" and returns 4.
    size_t n = std::min(size_t(std::max(size, 0)), Key.size());
    std::memcpy(p, Key.data(), n);
    return int32_t(n);
}

std::string TIIndexerCursor::GetKey() { return IsEmpty() ? std::string() : Key; }

bool TIIndexerCursor::SeekBuf(const void* p, int32_t len, uint8_t condition) {
    return Seek(BufferKey(p, len), condition);
}

bool TIIndexerCursor::Seek(std::string_view key, uint8_t condition) {
    // Only exact matches are kept. Any other condition raises UnsupportedCondition.
    if (condition != SeekExact) Raise(IndexCode::UnsupportedCondition, IndexMsg::UnsupportedCondition);
    OnKey = Trie().Contains(key);
    // A missing key leaves the cursor on no key with an empty Key. Remember still records the trie
    // state, so a repeat lookup is cached.
    Key = OnKey ? std::string(key) : std::string();
    Remember(OnKey);
    return OnKey;
}

void* TIModificatingCursor::GetInterface(const TGUID& iid) {
    if (void* found = FindInterface<IModificatingCursor>(this, iid)) return found;
    return TIIndexerCursor::GetInterface(iid);
}

TRef<IBidirectionalCursor> TIModificatingCursor::MakeClone(std::string_view startKey) {
    return TRef<IBidirectionalCursor>(MakeObj<TIModificatingCursor>(Indexer.get(), startKey));
}

void TIModificatingCursor::Delete() {
    // Does nothing when the cursor has no present key.
    if (IsEmpty()) return;
    Indexer->DeleteKey(Key);
    // Delete leaves the trie at the key after the deleted one, so the cursor moves there. With
    // keys a, b, c, deleting b puts it on c. Deleting the last key leaves it on none.
    TakePosition(Index->IsPositioned());
}

void TIModificatingCursor::Insert(std::string_view key, IVirtualAtom* atom) {
    // Called only for its raise on a closed cursor.
    Trie();
    // A nil atom gets a new value atom holding the key text, through AddKey. A given atom is
    // linked as the value.
    if (atom)
        Indexer->InsertKey(key, atom);
    else
        Indexer->AddKey(key);
    Key.assign(key);
    OnKey = true;
    // Add leaves the trie positioned at the inserted key, so the recorded version matches this
    // cursor.
    Remember(true);
}

void TIModificatingCursor::InsertBuf(const void* p, int32_t len, IVirtualAtom* atom) {
    Insert(BufferKey(p, len), atom);
}

// ---------------------------------------------------------------------------------------------
// Factory

namespace {

// Refuses an indexer that does not meet the requirement text (an empty text always holds).
void CheckCaps(IIndexer* indexer, std::string_view caps) {
    // An empty requirement always holds, so an indexer without ICapabilities passes here.
    if (caps.empty()) return;
    TRef<ICapabilities> capabilities = Query<ICapabilities>(indexer);
    if (!capabilities) Raise(IndexCode::NoCapabilities, IndexMsg::NoCapabilities);
    // The indexer answers requirement texts against TrieCapabilityText, and a mismatch raises
    // IncompatibleVersions.
    if (!capabilities->CheckCapabilities(caps)) Raise(IndexCode::IncompatibleVersions, IndexMsg::IncompatibleVersions);
}

} // namespace

void* TIIndexerFactory::GetInterface(const TGUID& iid) {
    if (void* found = FindInterface<IIndexerFactory>(this, iid)) return found;
    return TUnknown::GetInterface(iid);
}

TRef<IIndexer> TIIndexerFactory::OpenIndex(IVirtualAtom* atom, std::string_view caps, std::string_view) {
    if (!atom) Raise(IndexCode::NotAtom, IndexMsg::NotAtom);
    // Zero lengths leave the prefix cache off. The params text is not used. A capability mismatch
    // raises after the trie is opened, and the indexer is not returned.
    TRef<IIndexer> indexer(TIIndexer::Create(atom, 0, 0));
    CheckCaps(indexer.get(), caps);
    return indexer;
}

TRef<IIndexer> TIIndexerFactory::CreateIndex(IVirtualStorage* storage, TRef<IVirtualAtom>& indexAtom,
                                             std::string_view caps, std::string_view) {
    // Cleared first. It is set only after CheckCaps passes, so on a mismatch the header atom
    // already made is not handed back.
    indexAtom = nullptr;
    if (!storage) Raise(IndexCode::NotStorage, IndexMsg::NotStorage);
    TRef<IVirtualAtom> header;
    TRef<IIndexer> indexer(TIIndexer::CreateNew(storage, header, 0, 0));
    CheckCaps(indexer.get(), caps);
    indexAtom = header;
    return indexer;
}

// Opens the trie already linked at owner's link (when its header is valid); otherwise makes one
// in owner's transaction (or storage) and links it there.
TRef<IIndexer> TIIndexerFactory::OpenOrCreateIndex(IVirtualAtom* owner, int32_t linkNo, std::string_view caps,
                                                   std::string_view params) {
    if (!owner) Raise(IndexCode::NotAtom, IndexMsg::NotAtom);
    uint32_t link = uint32_t(linkNo);
    // A link that opens to an atom failing CheckHeader is treated like no link: a new trie is
    // made, and SetLink replaces the link.
    if (TRef<IVirtualAtom> linked = owner->OpenLink(link)) {
        if (TAtomTreeIndex::CheckHeader(linked.get()) == ATICode::Ok) return OpenIndex(linked.get(), caps, params);
    }
    TRef<IVirtualAtom> header;
    // The new trie is made through whatever AtomMakerOf gives for owner. When that is nil,
    // CreateIndex raises NotStorage.
    TRef<IIndexer> indexer = CreateIndex(AtomMakerOf(owner).get(), header, caps, params);
    // Linked only after creation and the capability check both succeed.
    owner->SetLink(link, header.get());
    return indexer;
}

// A nil atom gives code 3, so the answer is false.
bool TIIndexerFactory::IsIndex(IVirtualAtom* atom) { return TAtomTreeIndex::CheckHeader(atom) == ATICode::Ok; }

TRef<IIndexerFactory> NewTrieIndexFactory() { return TRef<IIndexerFactory>(MakeObj<TIIndexerFactory>()); }
