// The free-space manager: best-fit allocation from holes, merging on release, the hole table.
#include "storage/SpaceAllocator.h"

#include "storage/AtomManager.h"

#include "storage/Crc32.h"
#include "storage/KVZError.h"
#include "storage/Support.h"
#include "storage/Timers.h"

namespace {
// Ids handed to TTimedScope; each scope below times one operation of the allocator under one of
// these ids.
enum : int {
    GrowDataEndTimer = 2,
    ShrinkDataEndTimer = 3,
    AppendSegmentTimer = 4,
    NewHoleTimer = 5,
    DeleteHoleTimer = 6,
    GrowHoleTimer = 7,
    ShrinkHoleTimer = 8,
    AllocateTimer = 9,
    ReleaseTimer = 10,
};

// A hole-table entry holds a CRC at offset 0 over the rest of the entry, the hole's address at 4
// (8 bytes) and its size at 12 (4 bytes).
constexpr uint32_t SlotAddressOffset = 4;
constexpr uint32_t SlotSizeOffset = 12;

// A slot counts as free when its address is 0 (what WriteSlot(slot, 0, 0) leaves) or its CRC
// fails, so a zero-filled, torn or damaged entry is free.
bool SlotHoldsHole(const uint8_t* entry) {
    uint64_t address = GetLE64(entry + SlotAddressOffset);
    uint32_t crc = CRC32Of(std::span<const uint8_t>(entry + 4, HoleTable::EntrySize - 4));
    return address != 0 && crc == GetLE32(entry);
}
} // namespace

// The chain of table segments is checked at once, so a damaged chain raises at open; the holes
// themselves are read only on the first allocation or release.
TSpaceManager::TSpaceManager(TOstraFile& file) : file_(&file) { LoadChain(); }

void* TSpaceManager::GetInterface(const TGUID& iid) {
    // Answers ISpaceAllocator and IDisconnectInternalObject itself; any other id goes to the base.
    if (void* found = FindInterface<ISpaceAllocator, IDisconnectInternalObject>(this, iid)) return found;
    return TUnknown::GetInterface(iid);
}

// After this, every call that needs the file raises AccessDenied through File().
void TSpaceManager::Disconnect() { file_ = nullptr; }

TOstraFile& TSpaceManager::File() const {
    if (!file_) throw EKVZError(OstraCode::AccessDenied, OstraMsg::AccessDenied);
    return *file_;
}

// Every segment must lie inside the data and be met once; anything else is a damaged file. Met
// once: segment k holds SlotsPerStep * (k + 1) slots, so a chain that comes back to a segment
// meets a count that does not follow.
void TSpaceManager::LoadChain() {
    TOstraFile& file = File();
    TPager& pager = file.Pager();
    const uint64_t dataSize = file.DataSize();
    uint64_t total = 0;
    for (uint64_t address = file.HoleTableRoot(); address != 0;) {
        auto damaged = [&] {
            return EOstraOpenError(OstraCode::FileDamaged, StrFormat(OstraMsg::FileDamaged, file.FullPath().c_str()));
        };
        // address > dataSize is tested before the subtraction, so dataSize - address cannot wrap.
        if (address < OstraHeader::Size || address > dataSize || dataSize - address < HoleTable::HeadSize)
            throw damaged();
        uint8_t head[HoleTable::HeadSize];
        pager.ReadAtOnce(head, address);
        // A segment head holds the next segment's address at offset 0 (0 ends the chain) and the
        // entry count at offset 8.
        uint32_t count = GetLE32(head + 8);
        uint64_t length = HoleTable::HeadSize + uint64_t(HoleTable::EntrySize) * count;
        // The count is outside every CRC, but follows from the segment's place in the chain.
        if (dataSize - address < length || count != HoleTable::SlotsPerStep * (segments_.size() + 1)) throw damaged();
        total += count;
        // Slot numbers are 32-bit, so the slots of all segments together must fit in a uint32_t.
        if (total > UINT32_MAX) throw damaged();
        segments_.push_back({address, count});
        address = GetLE64(head);
    }
    total_ = uint32_t(total);
}

// Entries that do not describe space inside the data, or that overlap a hole already taken or
// a table segment, are passed over: their space is lost to reuse, never handed out twice. The
// atom bodies are not read to check the rest: the journal keeps the hole table in step with
// them, and reading every entry of the atom table would make each writer's first allocation
// cost what the whole file holds.
void TSpaceManager::LoadHoles() {
    TOstraFile& file = File();
    uint32_t slot = 0;
    std::vector<uint8_t> entries;
    for (const TSegment& segment : segments_) {
        entries.resize(size_t(segment.EntryCount) * HoleTable::EntrySize);
        file.Pager().ReadAt(entries, segment.Address + HoleTable::HeadSize);
        // slot numbers run on across segments in chain order, the same numbering SlotAddress uses.
        for (uint32_t i = 0; i < segment.EntryCount; ++i, ++slot) {
            const uint8_t* entry = &entries[size_t(i) * HoleTable::EntrySize];
            if (!SlotHoldsHole(entry)) continue;
            uint64_t address = GetLE64(entry + SlotAddressOffset);
            uint32_t size = GetLE32(entry + SlotSizeOffset);
            bool inside = size != 0 && address >= OstraHeader::Size && address <= file.DataSize() &&
                          file.DataSize() - address >= size;
            if (inside && !holes_.FindOverlapping(address, address + size)) {
                holes_.AddHole(std::make_unique<THoleRec>(THoleRec{address, size, slot, 0}));
                // nextScanSlot_ moves only past the leading run of slots that load as holes; it
                // stops at the first free or passed-over slot, and NewHole scans on from there. A
                // passed-over slot keeps a valid entry, so the scan never takes it.
                if (slot == nextScanSlot_) ++nextScanSlot_;
            }
        }
    }
    // Holes that overlap a table segment, or any atom segment the atom manager reports when it
    // offers IBlockOwner, are dropped from memory only; their slots are neither rewritten nor
    // pooled.
    for (const TSegment& segment : segments_)
        DropOverlapping(segment.Address, HoleTable::HeadSize + uint64_t(HoleTable::EntrySize) * segment.EntryCount);
    if (auto owner = Query<IBlockOwner>(file.AtomManager()))
        owner->ForEachSegment([this](uint64_t address, uint64_t size) { DropOverlapping(address, size); });
}

// A read-only file never allocates: its holes are not loaded at all.
void TSpaceManager::EnsureHoles() {
    if (holesLoaded_) return;
    // On a read-only file the list stays empty, yet counts as loaded.
    if (!File().ReadOnly()) LoadHoles();
    holesLoaded_ = true;
}

const THoleList& TSpaceManager::Holes() {
    TGuardIfThreads guard(lock_);
    EnsureHoles();
    return holes_;
}

void TSpaceManager::DropOverlapping(uint64_t address, uint64_t size) {
    while (THoleRec* hole = holes_.FindOverlapping(address, address + size)) holes_.RemoveHole(hole);
}

uint64_t TSpaceManager::SlotAddress(uint32_t slot) const {
    uint32_t first = 0;
    for (const TSegment& segment : segments_) {
        // Unsigned: with segments of S and 2S slots, slot S + 3 skips the first (S + 3 - 0 >= S)
        // and lands at index 3 of the second. A slot at or past total_ raises EInvalidIndex.
        if (slot - first < segment.EntryCount)
            return segment.Address + HoleTable::HeadSize + uint64_t(slot - first) * HoleTable::EntrySize;
        first += segment.EntryCount;
    }
    throw EInvalidIndex();
}

bool TSpaceManager::ReadSlotIsFree(uint32_t slot) {
    uint8_t entry[HoleTable::EntrySize];
    File().Pager().ReadAt(entry, SlotAddress(slot));
    return !SlotHoldsHole(entry);
}

void TSpaceManager::WriteSlot(uint32_t slot, uint64_t address, uint32_t size) {
    uint8_t entry[HoleTable::EntrySize] = {};
    PutLE64(entry + SlotAddressOffset, address);
    PutLE32(entry + SlotSizeOffset, size);
    // The entry is zeroed first, so the bytes outside the two fields are zero and the CRC is
    // stable; writing (0, 0) gives a free slot.
    PutLE32(entry, CRC32Of(std::span<const uint8_t>(entry + 4, HoleTable::EntrySize - 4)));
    File().Pager().WriteAt(entry, SlotAddress(slot));
}

void TSpaceManager::NewHole(uint32_t size, uint64_t address) {
    TTimedScope timer(NewHoleTimer);
    int64_t slot = -1;
    // A slot comes first from the pool (slots freed below the scan point), then from a forward
    // scan that reads each slot, and last from a new segment.
    if (!pool_.empty()) {
        slot = pool_.back();
        pool_.pop_back();
    }
    while (slot < 0 && nextScanSlot_ < total_) {
        uint32_t candidate = nextScanSlot_++;
        if (ReadSlotIsFree(candidate)) slot = candidate;
    }
    if (slot < 0) {
        // The new segment's first slot is total_, as it was before AppendSegment grows it; the
        // scan point steps past that slot so no later scan hands it out again. AppendSegment must
        // run before WriteSlot, which needs the slot's segment.
        slot = total_;
        ++nextScanSlot_;
        AppendSegment();
    }
    holes_.AddHole(std::make_unique<THoleRec>(THoleRec{address, size, uint32_t(slot), 0}));
    WriteSlot(uint32_t(slot), address, size);
}

void TSpaceManager::DeleteHole(THoleRec* hole) {
    TTimedScope timer(DeleteHoleTimer);
    std::unique_ptr<THoleRec> owned = holes_.RemoveHole(hole);
    // Only slots below the scan point are pooled: one at or above it is found free by the scan
    // once zeroed, and pooling it too could hand it out twice.
    if (owned->Slot < nextScanSlot_) pool_.push_back(owned->Slot);
    WriteSlot(owned->Slot, 0, 0);
}

// A hole changed in place goes to the back of its new size's queue.
void TSpaceManager::ResizeHole(THoleRec* hole, uint64_t newAddress, uint32_t newSize) {
    std::unique_ptr<THoleRec> owned = holes_.RemoveHole(hole);
    owned->Address = newAddress;
    owned->Size = newSize;
    THoleRec* rec = holes_.AddHole(std::move(owned));
    WriteSlot(rec->Slot, rec->Address, rec->Size);
}

void TSpaceManager::AppendSegment() {
    TTimedScope timer(AppendSegmentTimer);
    TOstraFile& file = File();
    // Segment n (from 0) holds SlotsPerStep * (n + 1) slots, the count LoadChain demands.
    uint32_t count = HoleTable::SlotsPerStep * uint32_t(segments_.size() + 1);
    uint32_t entryBytes = HoleTable::EntrySize * count;
    // Without rounding GrowDataEnd never calls NewHole, so making a segment cannot re-enter
    // NewHole.
    uint64_t address = AllocateBlock(HoleTable::HeadSize + entryBytes, false);
    uint8_t head[HoleTable::HeadSize] = {};
    PutLE32(head + 8, count);
    file.Pager().WriteAt(head, address);
    // Zero entries have address 0, so every new slot reads free.
    file.Pager().FillAt(entryBytes, 0, address + HoleTable::HeadSize);
    segments_.push_back({address, count});
    total_ += count;
    if (segments_.size() == 1) {
        file.SetHoleTableRoot(address);
        return;
    }
    uint8_t next[8];
    PutLE64(next, address);
    // Links the new segment by writing its address into the next field at offset 0 of the segment
    // that was last.
    file.Pager().WriteAt(next, segments_[segments_.size() - 2].Address);
}

// With write-through the file grows in whole 4096-byte steps; the slack becomes a hole.
uint64_t TSpaceManager::GrowDataEnd(uint32_t size, bool mayRound) {
    TTimedScope timer(GrowDataEndTimer);
    TOstraFile& file = File();
    uint64_t start = file.DataSize();
    uint64_t end = start + size;
    if (!(mayRound && file.WriteThrough())) {
        file.SetDataSize(end);
        return start;
    }
    // If the granule is 4096: data size 10000 and size 300 give end 10300, rounded 12288, and a
    // hole of 1988 bytes at 10300. The slack is below one granule, so it fits the uint32_t size.
    uint64_t rounded = (end + OstraFileGranule - 1) / OstraFileGranule * OstraFileGranule;
    file.SetDataSize(rounded);
    if (rounded > end) NewHole(uint32_t(rounded - end), end);
    return start;
}

uint64_t TSpaceManager::AllocateBlock(uint32_t size, bool mayRound) {
    THoleRec* hole = holes_.BestFit(size);
    if (!hole) return GrowDataEnd(size, mayRound);
    uint64_t address = hole->Address;
    TTimedScope timer(ShrinkHoleTimer);
    // Space is taken from the front of the best-fit hole: a 1000-byte hole at 5000 asked for 300
    // returns 5000 and becomes 700 bytes at 5300; an exact fit deletes the hole and frees its
    // slot.
    if (hole->Size == size)
        DeleteHole(hole);
    else
        ResizeHole(hole, hole->Address + size, hole->Size - size);
    return address;
}

uint64_t TSpaceManager::Allocate(uint32_t size) {
    TGuardIfThreads guard(lock_);
    TTimedScope timer(AllocateTimer);
    File().CheckWritable();
    EnsureHoles();
    return AllocateBlock(size, true);
}

void TSpaceManager::Release(uint32_t size, uint64_t address) {
    // A zero-size release returns before the lock and before checking that the file is writable.
    if (size == 0) return;
    TGuardIfThreads guard(lock_);
    TTimedScope timer(ReleaseTimer);
    TOstraFile& file = File();
    file.CheckWritable();
    EnsureHoles();
    // The merges below treat before as the hole ending at address and after as the one starting at
    // address + size.
    auto [before, after] = holes_.FindNeighbours(size, address);
    // A block at the end of the data shrinks the data instead of making a hole, and swallows a
    // hole before it: data 9000, block 500 at 8500, hole 500 at 8000 gives data size 8000 and the
    // hole deleted.
    if (address + size == file.DataSize()) {
        TTimedScope shrinkTimer(ShrinkDataEndTimer);
        file.SetDataSize(before ? before->Address : address);
        if (before) DeleteHole(before);
        return;
    }
    uint64_t merged = uint64_t(size) + (before ? before->Size : 0) + (after ? after->Size : 0);
    // A hole's size is stored in 32 bits; a merge past that raises before anything changes.
    if (merged > UINT32_MAX) throw EKVZError(OstraCode::FileIo, OstraMsg::FileWriteError);
    TTimedScope growTimer(GrowHoleTimer);
    if (before && after) {
        ResizeHole(before, before->Address, before->Size + size + after->Size);
        DeleteHole(after);
    } else if (before) {
        ResizeHole(before, before->Address, before->Size + size);
    } else if (after) {
        ResizeHole(after, address, after->Size + size);
    } else {
        NewHole(size, address);
    }
}

// The constructor reads the segment chain, so a damaged table raises here.
TRef<ISpaceAllocator> CSpaceAllocator::Create(TOstraFile& file) { return MakeObj<TSpaceManager>(file); }
