// The rollback journal beside a storage file ("<file>-journal"): the original bytes of every
// page a commit is about to change, the file's original length, and what tells the file state
// they belong to, so that a commit cut short by a crash can be undone at the next open, and
// never into another state of the file (a backup put in its place). Between commits the file
// stays, its header zeroed: the next commit reuses it without making its name durable again.
// Not the commit itself: TPager drives it.
#pragma once

#include "platform/Guid.h"
#include "platform/OsFile.h"

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

// Layout, little-endian. The header fills the first sector, so a torn header is one that fails
// its CRC; each record carries its own CRC, seeded with the journal's nonce so that records of
// an older journal never pass for this one's.
namespace JournalFormat {
inline constexpr uint32_t HeaderSize = 512;
inline constexpr uint32_t MagicOffset = 0; // "KVZ-JOURNAL", zero-padded to 16 bytes
inline constexpr uint32_t MagicSize = 16;
// In the magic's padding, so that the first CRC covers it and a reader that knows only layout 0
// still rolls a journal of layout 1 back: 0 for a journal that names only the storage, 1 for one
// that also records the file state it saved (below).
inline constexpr uint32_t LayoutOffset = 12;
inline constexpr uint32_t StateLayout = 1;
inline constexpr uint32_t StorageIDOffset = 16;
inline constexpr uint32_t OriginalLengthOffset = 32;
inline constexpr uint32_t NonceOffset = 40;
inline constexpr uint32_t PageSizeOffset = 48;
inline constexpr uint32_t HeaderCrcOffset = 52; // covers bytes 0..51
// Layout 1: the file's first bytes (its header) as the commit found them, zeros where the file
// was shorter, and a CRC over bytes 0..183.
inline constexpr uint32_t OriginalHeadOffset = 56;
inline constexpr uint32_t FileHeadSize = 128;
inline constexpr uint32_t StateCrcOffset = 184;
// A record: the page number (u64), the page's bytes, the CRC (u32) of both.
inline constexpr uint32_t RecordHeadSize = 8;
inline constexpr uint32_t RecordTailSize = 4;
// A record of this number holds the file's first page as a write of the commit is about to leave
// it (layout 1): after a crash the file may hold it, or any sectors of it.
inline constexpr uint64_t FirstPageRecord = UINT64_MAX;
} // namespace JournalFormat

using TFileHead = std::array<uint8_t, JournalFormat::FileHeadSize>;

// What a hot journal says of the file state it saved. A journal of layout 0 records the storage
// and the length only.
struct TSavedState {
    TGUID StorageId{};
    uint64_t OriginalLength = 0;
    uint64_t Nonce = 0;
    uint32_t Layout = 0;
    TFileHead OriginalHead{};
    // The file's first page as the commit found it (empty when the journal does not hold it),
    // and as each of its writes was about to leave it, in order.
    std::vector<uint8_t> OriginalFirstPage;
    std::vector<std::vector<uint8_t>> WrittenFirstPages;
};

class TRollbackJournal {
public:
    explicit TRollbackJournal(uint32_t pageSize) : pageSize_(pageSize) {}

    static std::string NameFor(const std::string& fullPath) { return fullPath + "-journal"; }

    // What lies at Name: nothing, a completed journal (header zeroed: its commit stands), a hot
    // one (a whole header: its commit may have reached the file), or a torn one (its writer died
    // before syncing it: the file was not touched). Raises EOSError when reading fails.
    enum class TState { Missing, Completed, Hot, Torn };
    static TState Inspect(const std::string& name, uint32_t pageSize);

    bool IsActive() const { return file_.IsOpen(); }
    uint64_t OriginalLength() const { return originalLength_; }

    // Starts the journal with its header (reusing a completed one), which records the file state
    // it saves: the storage, the length and the file's first bytes (originalHead); nothing is
    // durable before Sync. Raises EOSError.
    void Begin(const std::string& name, const TGUID& storageId, uint64_t originalLength, const TFileHead& originalHead);
    // Appends the original bytes of pages (Pages.size() * PageSize bytes of Bytes).
    void Add(std::span<const uint64_t> pages, std::span<const uint8_t> bytes);
    // Appends the file's first page (PageSize bytes) as the next write will leave it, unless the
    // journal holds it so already: a hot journal then still knows the file its commit left.
    void AddWrittenFirstPage(std::span<const uint8_t> page);
    // Makes what was added durable; the first time also the journal's name in its folder.
    void Sync();
    // Zeroes the header, durably: from here on the file's new contents stand. The records are
    // cut off by the next Begin. Raises EOSError.
    void End();
    // Forgets the journal without touching it (it stays for the next open to roll back).
    void Abandon() { file_.Close(); }

    // Rewrites the header this journal began with, durably: after a failure at or before the
    // commit point the journal is hot again (End may have zeroed it), so that the next open
    // rolls back whatever an undo in this session leaves undone. Raises EOSError.
    void Reinstate();
    // Puts the originals this journal holds back into target (read with the header in memory,
    // whatever the disk's says), cuts target to its original length and syncs it. Raises
    // EOSError.
    void Undo(TOsFile& target);

    // Rolls back with the journal Name when it is valid (its header whole) and Belongs accepts
    // the file state it saved as target's: the originals go back into target as Undo puts them.
    // Target stays untouched when there is no valid journal (None) or it belongs to another
    // state (Foreign). Raises EOSError.
    using TBelongs = std::function<bool(const TSavedState& saved)>;
    enum class TRollBack { None, Applied, Foreign };
    static TRollBack RollBack(const std::string& name, const TBelongs& belongs, uint32_t pageSize, TOsFile& target);
    // The name a journal of another file state is kept under, beside Name.
    static std::string AsideName(const std::string& name, uint64_t nonce);

private:
    uint32_t RecordSize() const { return JournalFormat::RecordHeadSize + pageSize_ + JournalFormat::RecordTailSize; }
    static void Replay(TOsFile& journal, const uint8_t* header, uint32_t pageSize, TOsFile& target);
    static TSavedState SavedState(TOsFile& journal, const uint8_t* header, uint32_t pageSize);

    uint32_t pageSize_;
    TOsFile file_;
    uint8_t header_[JournalFormat::HeaderSize] = {};
    std::string name_;
    uint64_t nonce_ = 0;
    uint64_t originalLength_ = 0;
    uint64_t end_ = 0;                   // where the next record goes
    std::vector<uint8_t> lastFirstPage_; // as the last record of the first page holds it
    bool named_ = false;                 // the journal's name is durable: made by an earlier commit, or synced
};
