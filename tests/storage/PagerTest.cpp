// The pager's states: each public call moves it as the head of Pager.h lists, on the simulated
// disk. What holds in each state is checked by the pager itself at every call in this build
// (KESTROW_CHECKS): a broken invariant aborts the program, naming it.
#include "StorageFixture.h"
#include "platform/SimulatedDisk.h"
#include "storage/Journal.h"
#include "storage/KVZError.h"
#include "storage/Pager.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace {
const std::string SimFile = "/sim/pager.ostra";
constexpr uint64_t Page = TPager::PageSize;

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(seed + i * 7 + i / 251);
    return bytes;
}

std::vector<uint8_t> Read(TPager& pager, uint64_t position, size_t size) {
    std::vector<uint8_t> bytes(size);
    pager.ReadAt(bytes, position);
    return bytes;
}

TRollbackJournal::TState JournalState() {
    return TRollbackJournal::Inspect(TRollbackJournal::NameFor(SimFile), uint32_t(Page));
}

void OpenPager(TPager& pager, bool writable, TOsDisposition disposition) {
    pager.Open(SimFile, SimFile, writable, disposition, false);
}

// A buffer that lets two pages wait and keeps four: a write of a few pages spills.
class TSmallBuffer {
public:
    TSmallBuffer() : saved_(std::exchange(PageBufferLimits, TPageBufferLimits{2, 4})) {}
    ~TSmallBuffer() { PageBufferLimits = saved_; }

private:
    TPageBufferLimits saved_;
};
} // namespace

// Closed -> Open -> Writing -> (commit) Open -> Closed -> Reader -> Closed, and the calls each
// state refuses.
TEST(PagerTest, OpensWritesCommitsAndReads) {
    TSimulatedDisk disk(1);
    TOsFileLayerScope scope(disk);
    TPager pager;
    EXPECT_EQ(pager.State(), TPagerState::Closed);
    EXPECT_EQ(ErrorCode([&] { OpenPager(pager, true, TOsDisposition::OpenExisting); }), OstraCode::OpenFailed);
    EXPECT_EQ(pager.State(), TPagerState::Closed);

    OpenPager(pager, true, TOsDisposition::CreateNew);
    EXPECT_EQ(pager.State(), TPagerState::Open);
    std::vector<uint8_t> bytes = Pattern(3 * Page, 1);
    pager.WriteAt(bytes, 100);
    EXPECT_EQ(pager.State(), TPagerState::Writing);
    EXPECT_TRUE(pager.HasChanges());
    EXPECT_EQ(JournalState(), TRollbackJournal::TState::Missing); // nothing of the commit outside memory
    EXPECT_TRUE(disk.Contents(SimFile).empty());
    EXPECT_EQ(Read(pager, 100, bytes.size()), bytes);

    pager.MakeDurable();
    EXPECT_EQ(pager.State(), TPagerState::Open);
    EXPECT_FALSE(pager.HasChanges());
    EXPECT_EQ(JournalState(), TRollbackJournal::TState::Completed);
    std::vector<uint8_t> file = disk.Contents(SimFile);
    ASSERT_EQ(file.size(), 100 + bytes.size());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), file.begin() + 100));
    uint64_t steps = disk.Steps();
    pager.MakeDurable(); // nothing changed: nothing is written or synced
    EXPECT_EQ(disk.Steps(), steps);
    pager.MarkChanged(); // the caller's header changed: the next commit runs
    EXPECT_EQ(pager.State(), TPagerState::Writing);
    pager.MakeDurable();
    EXPECT_EQ(pager.State(), TPagerState::Open);
    pager.FillAt(2 * Page, 0xEE, 0);
    EXPECT_EQ(pager.State(), TPagerState::Writing);
    pager.Close(false); // gives up the writes not committed
    EXPECT_EQ(pager.State(), TPagerState::Closed);
    EXPECT_EQ(disk.Contents(SimFile), file);

    OpenPager(pager, false, TOsDisposition::OpenExisting);
    EXPECT_EQ(pager.State(), TPagerState::Reader);
    EXPECT_EQ(Read(pager, 100, bytes.size()), bytes);
    EXPECT_EQ(ErrorCode([&] { pager.WriteAt(bytes, 0); }), OstraCode::AccessDenied);
    EXPECT_EQ(ErrorCode([&] { pager.SetLength(0); }), OstraCode::AccessDenied);
    EXPECT_EQ(ErrorCode([&] { pager.MarkChanged(); }), OstraCode::AccessDenied);
    EXPECT_EQ(pager.State(), TPagerState::Reader);
    pager.Close(false);
    EXPECT_EQ(pager.State(), TPagerState::Closed);
}

// Writing -> JournalSynced by a spill; more writes and a cut stay there; the commit settles it.
TEST(PagerTest, ASpillSyncsTheJournalAndTheCommitSettlesIt) {
    TSmallBuffer small;
    TSimulatedDisk disk(2);
    TOsFileLayerScope scope(disk);
    TPager pager;
    OpenPager(pager, true, TOsDisposition::CreateNew);
    std::vector<uint8_t> first = Pattern(2 * Page, 3);
    pager.WriteAt(first, 0);
    pager.MakeDurable();
    std::vector<uint8_t> committed = disk.Contents(SimFile);

    std::vector<uint8_t> bytes = Pattern(6 * Page, 5);
    pager.WriteAt(bytes, Page / 2);
    EXPECT_EQ(pager.State(), TPagerState::JournalSynced);
    EXPECT_FALSE(disk.Contents(TRollbackJournal::NameFor(SimFile)).empty());
    EXPECT_NE(disk.Contents(SimFile), committed); // the spill wrote part of the commit
    EXPECT_EQ(Read(pager, Page / 2, bytes.size()), bytes);
    pager.FillAt(Page, 0xA5, 2 * Page);
    pager.SetLength(4 * Page);
    EXPECT_EQ(pager.State(), TPagerState::JournalSynced);
    EXPECT_EQ(pager.Length(), 4 * Page);

    pager.MakeDurable();
    EXPECT_EQ(pager.State(), TPagerState::Open);
    EXPECT_EQ(JournalState(), TRollbackJournal::TState::Completed);
    std::vector<uint8_t> expected(first.begin(), first.begin() + Page / 2);
    expected.insert(expected.end(), bytes.begin(), bytes.end());
    std::fill(expected.begin() + 2 * Page, expected.begin() + 3 * Page, 0xA5);
    expected.resize(4 * Page);
    EXPECT_EQ(disk.Contents(SimFile), expected);
    pager.Close(false);
}

// A failure at each changing call of a write that spills and its commit: the pager is Failed,
// refuses every read and write, and the file holds the last commit, now and after a reopen.
TEST(PagerTest, AFailureAtAnyStepLeavesAFailedPagerAndTheLastCommit) {
    TSmallBuffer small;
    uint64_t step = 1;
    for (;; ++step) {
        TSimulatedDisk disk(step);
        TOsFileLayerScope scope(disk);
        TPager pager;
        OpenPager(pager, true, TOsDisposition::CreateNew);
        pager.WriteAt(Pattern(3 * Page, 7), 0);
        pager.MakeDurable();
        std::vector<uint8_t> committed = disk.Contents(SimFile);

        disk.FailAt(disk.Steps() + step, EIO);
        int code = ErrorCode([&] {
            pager.WriteAt(Pattern(5 * Page, 9), Page);
            pager.SetLength(2 * Page + 10);
            pager.MakeDurable();
        });
        if (code == -1) {
            EXPECT_EQ(pager.State(), TPagerState::Open);
            break; // past the last changing call
        }
        SCOPED_TRACE("failing call " + std::to_string(step));
        EXPECT_EQ(code, OstraCode::FileIo);
        EXPECT_EQ(pager.State(), TPagerState::Failed);
        EXPECT_FALSE(pager.IsUsable());
        EXPECT_EQ(ErrorCode([&] { Read(pager, 0, 10); }), OstraCode::AccessDenied);
        EXPECT_EQ(ErrorCode([&] { pager.WriteAt(committed, 0); }), OstraCode::AccessDenied);
        EXPECT_EQ(ErrorCode([&] { pager.MakeDurable(); }), OstraCode::AccessDenied);
        EXPECT_EQ(pager.State(), TPagerState::Failed);
        pager.Close(false);
        EXPECT_EQ(pager.State(), TPagerState::Closed);

        disk.FailAt(0, 0);
        OpenPager(pager, true, TOsDisposition::OpenExisting);
        EXPECT_EQ(pager.State(), TPagerState::Open);
        EXPECT_EQ(disk.Contents(SimFile), committed);
        pager.Close(false);
    }
    EXPECT_GT(step, 10u); // the spills' and the commit's writes and syncs were each failed
}
