// Writing and reading the rollback journal.
#include "storage/Journal.h"

#include "platform/ByteOrder.h"
#include "platform/Random.h"
#include "storage/Crc32.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

using namespace JournalFormat;

namespace {
constexpr char Magic[] = "KVZ-JOURNAL";

uint32_t RecordCRC(uint64_t nonce, const uint8_t* record, size_t length) {
    uint32_t crc = uint32_t(nonce) ^ uint32_t(nonce >> 32);
    CRC32Update(crc, std::span<const uint8_t>(record, length));
    return crc;
}

void WriteAll(TOsFile& file, std::span<const uint8_t> bytes, uint64_t position) {
    if (file.WriteAt(bytes, position) < bytes.size()) throw EOSError(ENOSPC, "pwrite");
}

bool IsZero(std::span<const uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// The header when the file holds a whole one, else nothing.
bool ReadHeader(TOsFile& file, uint8_t (&header)[HeaderSize]) { return file.ReadAt(header, 0) == HeaderSize; }

// A header of layout 1 is whole only with its second CRC; a later layout is whole by the first.
bool IsValidHeader(const uint8_t (&header)[HeaderSize], uint32_t pageSize) {
    return std::memcmp(header + MagicOffset, Magic, sizeof(Magic)) == 0 &&
           GetLE32(header + HeaderCrcOffset) == CRC32Of(std::span<const uint8_t>(header, HeaderCrcOffset)) &&
           GetLE32(header + PageSizeOffset) == pageSize &&
           GetLE64(header + OriginalLengthOffset) <= uint64_t(INT64_MAX) &&
           (GetLE32(header + LayoutOffset) != StateLayout ||
            GetLE32(header + StateCrcOffset) == CRC32Of(std::span<const uint8_t>(header, StateCrcOffset)));
}

// Calls each(page number, page bytes) for each whole record in order, up to the first torn one
// (torn before its sync: nothing after it reached the file).
template <class Each> void ForEachRecord(TOsFile& journal, uint64_t nonce, uint32_t pageSize, Each&& each) {
    std::vector<uint8_t> record(RecordHeadSize + pageSize + RecordTailSize);
    for (uint64_t at = HeaderSize;; at += record.size()) {
        if (journal.ReadAt(record, at) < record.size()) return;
        if (GetLE32(&record[RecordHeadSize + pageSize]) != RecordCRC(nonce, record.data(), RecordHeadSize + pageSize))
            return;
        each(GetLE64(record.data()), std::span<const uint8_t>(&record[RecordHeadSize], pageSize));
    }
}
} // namespace

TRollbackJournal::TState TRollbackJournal::Inspect(const std::string& name, uint32_t pageSize) {
    TOsFile file;
    if (int error = file.Open(name, false, TOsDisposition::OpenExisting, false)) {
        if (error == ENOENT) return TState::Missing;
        throw EOSError(error, "open " + name);
    }
    uint8_t header[HeaderSize];
    if (!ReadHeader(file, header)) return TState::Torn;
    if (IsZero(header)) return TState::Completed;
    return IsValidHeader(header, pageSize) ? TState::Hot : TState::Torn;
}

// The header is made in memory before the file is touched: an undo after a failure anywhere
// from here on has it.
void TRollbackJournal::Begin(const std::string& name, const TGUID& storageId, uint64_t originalLength,
                             const TFileHead& originalHead) {
    name_ = name;
    nonce_ = RandomWord();
    originalLength_ = originalLength;
    std::memset(header_, 0, HeaderSize);
    std::memcpy(header_ + MagicOffset, Magic, sizeof(Magic) - 1);
    PutLE32(header_ + LayoutOffset, StateLayout);
    auto id = storageId.Bytes();
    std::memcpy(header_ + StorageIDOffset, id.data(), id.size());
    PutLE64(header_ + OriginalLengthOffset, originalLength);
    PutLE64(header_ + NonceOffset, nonce_);
    PutLE32(header_ + PageSizeOffset, pageSize_);
    PutLE32(header_ + HeaderCrcOffset, CRC32Of(std::span<const uint8_t>(header_, HeaderCrcOffset)));
    std::memcpy(header_ + OriginalHeadOffset, originalHead.data(), FileHeadSize);
    PutLE32(header_ + StateCrcOffset, CRC32Of(std::span<const uint8_t>(header_, StateCrcOffset)));
    lastFirstPage_.clear();
    end_ = HeaderSize;
    if (int error = file_.Open(name, true, TOsDisposition::OpenAlways, false)) throw EOSError(error, "open " + name);
    // A completed journal was written and synced by a commit whose name was made durable.
    uint8_t found[HeaderSize];
    named_ = ReadHeader(file_, found) && IsZero(found);
    file_.SetEnd(0);
    WriteAll(file_, header_, 0);
}

void TRollbackJournal::Add(std::span<const uint64_t> pages, std::span<const uint8_t> bytes) {
    if (pages.empty()) return;
    std::vector<uint8_t> records(pages.size() * RecordSize());
    for (size_t i = 0; i < pages.size(); ++i) {
        uint8_t* record = &records[i * RecordSize()];
        PutLE64(record, pages[i]);
        std::memcpy(record + RecordHeadSize, &bytes[i * pageSize_], pageSize_);
        PutLE32(record + RecordHeadSize + pageSize_, RecordCRC(nonce_, record, RecordHeadSize + pageSize_));
    }
    WriteAll(file_, records, end_);
    end_ += records.size();
}

void TRollbackJournal::AddWrittenFirstPage(std::span<const uint8_t> page) {
    if (std::ranges::equal(page, lastFirstPage_)) return;
    std::vector<uint8_t> record(RecordSize());
    PutLE64(record.data(), FirstPageRecord);
    std::copy(page.begin(), page.end(), &record[RecordHeadSize]);
    PutLE32(&record[RecordHeadSize + pageSize_], RecordCRC(nonce_, record.data(), RecordHeadSize + pageSize_));
    WriteAll(file_, record, end_);
    end_ += record.size();
    lastFirstPage_.assign(page.begin(), page.end());
}

void TRollbackJournal::Sync() {
    file_.Sync();
    if (named_) return;
    OsFileLayer().SyncFolderOf(name_);
    named_ = true;
}

// The zeroed header is made durable: a journal that came back whole after a power cut would
// undo this commit, which its caller was told stands. Cutting the records off here, before or
// after that sync, could leave a whole header without its records: the next Begin does it.
void TRollbackJournal::End() {
    const uint8_t zeros[HeaderSize] = {};
    WriteAll(file_, zeros, 0);
    file_.Sync();
    file_.Close();
}

void TRollbackJournal::Reinstate() {
    WriteAll(file_, header_, 0);
    Sync();
}

void TRollbackJournal::Undo(TOsFile& target) { Replay(file_, header_, pageSize_, target); }

TRollbackJournal::TRollBack TRollbackJournal::RollBack(const std::string& name, const TBelongs& belongs,
                                                       uint32_t pageSize, TOsFile& target) {
    TOsFile file;
    if (int error = file.Open(name, false, TOsDisposition::OpenExisting, false)) {
        if (error == ENOENT) return TRollBack::None;
        throw EOSError(error, "open " + name);
    }
    uint8_t header[HeaderSize];
    if (!ReadHeader(file, header) || !IsValidHeader(header, pageSize)) return TRollBack::None;
    if (!belongs(SavedState(file, header, pageSize))) return TRollBack::Foreign;
    Replay(file, header, pageSize, target);
    return TRollBack::Applied;
}

std::string TRollbackJournal::AsideName(const std::string& name, uint64_t nonce) {
    return name + ".stale-" + StrFormat("%016llX", static_cast<unsigned long long>(nonce));
}

TSavedState TRollbackJournal::SavedState(TOsFile& journal, const uint8_t* header, uint32_t pageSize) {
    TSavedState saved;
    saved.StorageId = TGUID::FromBytes(std::span<const uint8_t>(header + StorageIDOffset, TGUID::ByteSize));
    saved.OriginalLength = GetLE64(header + OriginalLengthOffset);
    saved.Nonce = GetLE64(header + NonceOffset);
    saved.Layout = GetLE32(header + LayoutOffset);
    if (saved.Layout != StateLayout) return saved;
    std::memcpy(saved.OriginalHead.data(), header + OriginalHeadOffset, FileHeadSize);
    ForEachRecord(journal, saved.Nonce, pageSize, [&](uint64_t page, std::span<const uint8_t> bytes) {
        if (page == FirstPageRecord)
            saved.WrittenFirstPages.emplace_back(bytes.begin(), bytes.end());
        else if (page == 0)
            saved.OriginalFirstPage.assign(bytes.begin(), bytes.end());
    });
    return saved;
}

// Pages past the original length are not put back: the cut removes them.
void TRollbackJournal::Replay(TOsFile& journal, const uint8_t* header, uint32_t pageSize, TOsFile& target) {
    uint64_t originalLength = GetLE64(header + OriginalLengthOffset);
    ForEachRecord(journal, GetLE64(header + NonceOffset), pageSize, [&](uint64_t page, std::span<const uint8_t> bytes) {
        if (page == FirstPageRecord || page >= (originalLength + pageSize - 1) / pageSize) return;
        uint64_t start = page * pageSize;
        WriteAll(target, bytes.first(size_t(std::min<uint64_t>(pageSize, originalLength - start))), start);
    });
    target.SetEnd(originalLength);
    target.Sync();
}
