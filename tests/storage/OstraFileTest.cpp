// The storage file: the header a new file gets, the open checks and their messages, the share
// lock between opens, the data size and physical length, and closing.
#include "OstraTestFile.h"

#include "platform/Clock.h"
#include "platform/SimulatedDisk.h"
#include "storage/AtomManager.h"
#include "storage/SpaceAllocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Fixture for the storage-file tests: each test gets a fresh file name in its own temporary folder
// and a clock the test itself can move.
class OstraFileTest : public TempDirTest {
protected:
    void SetUp() override {
        // The lambda reads the member `clock` on every call, so a test that advances `clock`
        // changes the time the file stamps into its header.
        SetNowSource([this] { return clock; });
        // Reset in both SetUp and TearDown, so a test that raises it (the header test sets 16)
        // cannot change the files made by later tests.
        NewFileAtomSizeAlign = 1;
        name = Temp.File("db.ostra");
    }
    void TearDown() override {
        // Clears the source set in SetUp, so no later code calls a lambda that captured a
        // destroyed fixture.
        SetNowSource(nullptr);
        NewFileAtomSizeAlign = 1;
    }
    // Creating and dropping the file at once leaves a file that holds only its 128-byte header.
    void CreateEmpty() { OpenOstra(name, TOpenMode::Create).reset(); }
    // The TOstraFile is built and destroyed inside the lambda, so a successful open also closes
    // the file; CatchKVZ then returns an error whose Code is -1, which the tests read as "opened".
    EKVZError OpenError(TOpenMode mode, std::vector<TGUID> classes = {TestClassGuid}) {
        return CatchKVZ([&] { TOstraFile file(name, mode, classes, false); });
    }

    // 9 December 2026 at 10:20:30; the header test checks that the time of day and the day number
    // are stored as separate 32-bit fields.
    TDateTime clock = EncodeDate(2026, 12, 9) + EncodeTime(10, 20, 30, 0);
    std::string name;
};

TEST_F(OstraFileTest, CreateThenCloseLeavesExactlyTheHeader) {
    // The new file records this value in its header byte 87, as the check below shows.
    NewFileAtomSizeAlign = 16;
    {
        auto file = OpenOstra(name, TOpenMode::Create);
        EXPECT_TRUE(file->IsNew());
        // A new file's data is its header alone: 128 bytes.
        EXPECT_EQ(file->DataSize(), 128u);
    }
    auto bytes = TTempDir::ReadBytes(name);
    ASSERT_EQ(bytes.size(), 128u);
    const uint8_t signature[16] = {'K', 'V', 'Z', '-', 'S', 'T', 'O', 'R', 'A', 'G', 'E', 0, 0, 0, 0, 0};
    EXPECT_TRUE(std::equal(signature, signature + 16, bytes.begin()));
    EXPECT_EQ(FileLE(bytes, 16, 8), 0u); // no hole table
    EXPECT_EQ(FileLE(bytes, 24, 8), 0u); // no atom table
    auto cls = TestClassGuid.Bytes();
    EXPECT_TRUE(std::equal(cls.begin(), cls.end(), bytes.begin() + 32));
    // Bytes 48 to 63 hold the storage's own GUID, which must not be null for a new file.
    EXPECT_FALSE(TGUID::FromBytes(std::span<const uint8_t>(bytes.data() + 48, 16)).IsNull());
    // 10 * 3600 + 20 * 60 + 30 = 37230 seconds; created (64 and 68) and modified (72 and 76) carry
    // the same stamp because nothing has been written since creation.
    uint32_t seconds = 10 * 3600 + 20 * 60 + 30;
    uint32_t day = uint32_t(EncodeDate(2026, 12, 9));
    EXPECT_EQ(FileLE(bytes, 64, 4), seconds);
    EXPECT_EQ(FileLE(bytes, 68, 4), day);
    EXPECT_EQ(FileLE(bytes, 72, 4), seconds);
    EXPECT_EQ(FileLE(bytes, 76, 4), day);
    // The mark field at 80: the read-only-mark test shows that 1 refuses writers and 2 does not.
    EXPECT_EQ(FileLE(bytes, 80, 2), 0u);
    // The two 16-bit version fields at 82 and 84 are both 516; the version test shows 515 at 82 or
    // 517 at 84 is refused.
    EXPECT_EQ(FileLE(bytes, 82, 2), 516u);
    EXPECT_EQ(FileLE(bytes, 84, 2), 516u);
    EXPECT_EQ(bytes[86], 0);
    EXPECT_EQ(bytes[87], 16);
    // The data size field repeats DataSize(), 128 here.
    EXPECT_EQ(FileLE(bytes, 88, 8), 128u);
    for (size_t i = 96; i < 124; ++i) EXPECT_EQ(bytes[i], 0) << i;
    // The CRC at 124 covers bytes 0 to 123, so it also covers the reserved zeros at 96 to 123.
    EXPECT_EQ(FileLE(bytes, 124, 4), CRC32Of(std::span<const uint8_t>(bytes.data(), 124)));
}

TEST_F(OstraFileTest, CloseAfterWriteRestampsModifiedOnly) {
    auto file = OpenOstra(name, TOpenMode::Create);
    TGUID id = file->StorageID();
    clock += 1.5; // a day and twelve hours later
    // The close happens after the clock moved, so the modified stamp is taken at close time while
    // the created stamp keeps the creation time.
    file.reset();
    auto reopened = OpenOstra(name, TOpenMode::ReadOnly);
    EXPECT_EQ(reopened->StorageID(), id);
    EXPECT_DOUBLE_EQ(reopened->GetCreated(), EncodeDate(2026, 12, 9) + EncodeTime(10, 20, 30, 0));
    // 10:20:30 on 9 December plus 1.5 days (36 hours) is 22:20:30 on 10 December.
    EXPECT_DOUBLE_EQ(reopened->GetModified(), EncodeDate(2026, 12, 10) + EncodeTime(22, 20, 30, 0));
    EXPECT_FALSE(reopened->IsNew());
}

TEST_F(OstraFileTest, OpenWithoutWritingLeavesTheFileAlone) {
    CreateEmpty();
    auto before = TTempDir::ReadBytes(name);
    // Even three days later, an open with no write must not restamp the header: the bytes compare
    // equal.
    clock += 3;
    OpenOstra(name, TOpenMode::Open).reset();
    EXPECT_EQ(TTempDir::ReadBytes(name), before);
}

TEST_F(OstraFileTest, OpenOrCreateCreatesOrInitialisesAnEmptyFileAndOpensAFullOne) {
    {
        auto file = OpenOstra(name, TOpenMode::OpenOrCreate);
        EXPECT_TRUE(file->IsNew());
    }
    {
        auto file = OpenOstra(name, TOpenMode::OpenOrCreate);
        EXPECT_FALSE(file->IsNew());
    }
    std::string empty = Temp.File("empty.ostra");
    // A zero-length file counts as new for OpenOrCreate and gets a full 128-byte header, while an
    // Open of it fails with 202 (see below).
    TTempDir::WriteBytes(empty, {});
    {
        auto file = OpenOstra(empty, TOpenMode::OpenOrCreate);
        EXPECT_TRUE(file->IsNew());
    }
    EXPECT_EQ(TTempDir::ReadBytes(empty).size(), 128u);
}

// Errors the system reports while opening map to 201, and the message ends with the system's own
// text for the error.
TEST_F(OstraFileTest, OpenFailuresOfTheSystemAre201WithItsText) {
    EKVZError missing = OpenError(TOpenMode::Open);
    EXPECT_EQ(missing.Code, 201);
    EXPECT_STREQ(missing.what(), ("Error opening file \"" + name + "\": No such file or directory").c_str());
    EXPECT_EQ(OpenError(TOpenMode::ReadOnly).Code, 201);
    // OpenOstra reports the failure as an EOstraOpenError, not only through an error code.
    EXPECT_THROW(OpenOstra(name, TOpenMode::Open), EOstraOpenError);
    CreateEmpty();
    EKVZError exists = OpenError(TOpenMode::Create);
    EXPECT_EQ(exists.Code, 201);
    EXPECT_STREQ(exists.what(), ("Error opening file \"" + name + "\": File exists").c_str());
}

TEST_F(OstraFileTest, MessagesNameTheFileAsPassedNotItsFullPath) {
    auto previous = std::filesystem::current_path();
    // The relative name is resolved against the temporary folder; the working folder is restored
    // before the checks, so later tests run in the folder they started in.
    std::filesystem::current_path(Temp.Path());
    EKVZError error = CatchKVZ([] { OpenOstra("db.ostra", TOpenMode::Open); });
    std::filesystem::current_path(previous);
    EXPECT_STREQ(error.what(), "Error opening file \"db.ostra\": No such file or directory");
}

// Zero classes or two classes are both refused with 203, and for Create and OpenOrCreate alike no
// file is left on disk.
TEST_F(OstraFileTest, CreatingWithoutExactlyOneClassIs203BeforeTouchingTheFile) {
    for (TOpenMode mode : {TOpenMode::Create, TOpenMode::OpenOrCreate}) {
        EKVZError none = OpenError(mode, {});
        EXPECT_EQ(none.Code, 203);
        EXPECT_STREQ(none.what(), (name + ": Unmatched file data class").c_str());
        EXPECT_EQ(OpenError(mode, {TestClassGuid, OtherDataClass}).Code, 203);
        EXPECT_FALSE(std::filesystem::exists(name));
    }
}

TEST_F(OstraFileTest, DataClassDecidesWhoMayOpen) {
    CreateEmpty();
    EXPECT_EQ(OpenError(TOpenMode::Open, {OtherDataClass}).Code, 203);
    EXPECT_EQ(OpenError(TOpenMode::Open, {}).Code, 203);
    // A list holding the file's class among others may open for writing.
    EXPECT_EQ(OpenError(TOpenMode::Open, {OtherDataClass, TestClassGuid}).Code, -1);
    // A reader with no classes may open, but a reader that names only another class is refused.
    EXPECT_EQ(OpenError(TOpenMode::ReadOnly, {}).Code, -1);
    EXPECT_EQ(OpenError(TOpenMode::ReadOnly, {OtherDataClass}).Code, 203);
}

TEST_F(OstraFileTest, ShortOrForeignFilesAre202) {
    TTempDir::WriteBytes(name, {});
    EKVZError empty = OpenError(TOpenMode::Open);
    EXPECT_EQ(empty.Code, 202);
    EXPECT_STREQ(empty.what(), ("Invalid file format: \"" + name + "\" is not a valid Ostra file").c_str());
    // 127 bytes is one short of the header, so it fails as a foreign file before any field is
    // read.
    TTempDir::WriteBytes(name, std::vector<uint8_t>(127, 0));
    EXPECT_EQ(OpenError(TOpenMode::ReadOnly).Code, 202);
    std::filesystem::remove(name);
    CreateEmpty();
    // Lowering the first signature byte from 'K' to 'k' is enough to refuse the file.
    PatchFile(name, 0, {'k'}); // the signature compares case-sensitively
    EXPECT_EQ(OpenError(TOpenMode::Open).Code, 202);
}

TEST_F(OstraFileTest, VersionsOutsideTheReaderAre204) {
    CreateEmpty();
    // Lowering the version at 82 to 515 without fixing the CRC still gives 204, so the version is
    // checked before the CRC.
    PatchFile(name, 82, LE(515, 2));
    EKVZError old = OpenError(TOpenMode::Open);
    EXPECT_EQ(old.Code, 204);
    EXPECT_STREQ(old.what(), (name + ": Unsupported version of Ostra file format").c_str());
    PatchFile(name, 82, LE(516, 2));
    // Field 82 is restored first, so this case fails on field 84 alone.
    PatchFile(name, 84, LE(517, 2));
    EXPECT_EQ(OpenError(TOpenMode::Open).Code, 204);
    // 0x8000 would be negative as a signed 16-bit value; the field is read unsigned, so it is far
    // above 516 and refused.
    PatchFile(name, 84, LE(0x8000, 2)); // unsigned: far above 516
    EXPECT_EQ(OpenError(TOpenMode::Open).Code, 204);
}

TEST_F(OstraFileTest, AnyChangedByteUnderTheCrcIs206) {
    CreateEmpty();
    auto original = TTempDir::ReadBytes(name);
    for (uint64_t offset : {16, 40, 48, 64, 80, 86, 87, 88, 100, 123, 124}) {
        TTempDir::WriteBytes(name, original);
        // Flips the low bit of one byte; the file is rewritten from the original first so each
        // case has a single changed byte.
        PatchFile(name, offset, {uint8_t(original[offset] ^ 0x01)});
        EKVZError error = OpenError(TOpenMode::Open);
        // Offset 40 lies in the class GUID (32 to 47), so the open fails on the class with 203;
        // every other flip, including the versions, the mark and the data size, fails as 206, so
        // those fields' own checks come after the CRC.
        EXPECT_EQ(error.Code, offset == 40 ? 203 : 206) << offset;
        if (offset == 100) {
            EXPECT_STREQ(error.what(), (name + ": File header CRC check has failed").c_str());
        }
    }
}

TEST_F(OstraFileTest, DataSizeOutsideTheFileIs207) {
    {
        auto file = OpenOstra(name, TOpenMode::Create);
        // A data size of 5000 gives a physical length of 8192.
        file->SetDataSize(5000);
    }
    // One byte short of the data size is damage (207), while any extra length past it is accepted.
    std::filesystem::resize_file(name, 4999);
    EKVZError shorter = OpenError(TOpenMode::Open);
    EXPECT_EQ(shorter.Code, 207);
    EXPECT_STREQ(shorter.what(), (name + ": File damaged").c_str());
    std::filesystem::resize_file(name, 20000); // longer does not matter
    EXPECT_EQ(OpenError(TOpenMode::Open).Code, -1);
    // Zero, 127 (below the header) and the largest 64-bit value are all out of range; FixHeaderCRC
    // recomputes the CRC after each patch so the size check, not the CRC check, is what fails.
    for (uint64_t size : {uint64_t(0), uint64_t(127), ~uint64_t(0)}) {
        PatchFile(name, 88, LE(size, 8));
        FixHeaderCRC(name);
        EXPECT_EQ(OpenError(TOpenMode::ReadOnly).Code, 207) << size;
    }
}

TEST_F(OstraFileTest, ReadOnlyMarkRefusesWritersAndDamagedMarkOpens) {
    CreateEmpty();
    // Mark 1 with a fixed CRC: writers get 205, readers open.
    PatchFile(name, 80, LE(1, 2));
    FixHeaderCRC(name);
    EKVZError error = OpenError(TOpenMode::Open);
    EXPECT_EQ(error.Code, 205);
    EXPECT_STREQ(error.what(), ("\"" + name + "\" is marked for read access only").c_str());
    EXPECT_EQ(OpenError(TOpenMode::ReadOnly).Code, -1);
    PatchFile(name, 80, LE(2, 2));
    FixHeaderCRC(name);
    EXPECT_EQ(OpenError(TOpenMode::Open).Code, -1);
}

// A writer excludes every other open in the process, readers included, and open readers exclude a
// writer; all refusals are 201.
TEST_F(OstraFileTest, OneWriterOrManyReadersWithinOneProcess) {
    CreateEmpty();
    {
        auto writer = OpenOstra(name, TOpenMode::Open);
        EXPECT_EQ(OpenError(TOpenMode::Open).Code, 201);
        EXPECT_EQ(OpenError(TOpenMode::OpenOrCreate).Code, 201);
        EXPECT_EQ(OpenError(TOpenMode::ReadOnly).Code, 201);
    }
    auto reader1 = OpenOstra(name, TOpenMode::ReadOnly);
    auto reader2 = OpenOstra(name, TOpenMode::ReadOnly);
    EXPECT_EQ(OpenError(TOpenMode::Open).Code, 201);
}

// The child's exit status: 0 opened, 1 refused with 201, 2 anything else.
int OpenInChild(const std::string& name, TOpenMode mode) {
    // The child tries the open in a copy of this process, so the lock is tested across processes.
    pid_t pid = fork();
    if (pid == 0) {
        // Stays 2 if an exception other than EKVZError escapes, since catch (...) leaves it
        // unchanged.
        int status = 2;
        try {
            OpenOstra(name, mode);
            status = 0;
        } catch (const EKVZError& error) {
            status = error.Code == 201 ? 1 : 2;
        } catch (...) {}
        // _exit leaves the child without running exit handlers or static destructors of the copied
        // test process.
        _exit(status);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // -1 when the child did not exit normally, for example when a signal ended it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(OstraFileTest, OneWriterOrManyReadersAcrossProcesses) {
    CreateEmpty();
    {
        auto writer = OpenOstra(name, TOpenMode::Open);
        EXPECT_EQ(OpenInChild(name, TOpenMode::Open), 1);
        EXPECT_EQ(OpenInChild(name, TOpenMode::ReadOnly), 1);
    }
    // Once the writer is closed, a writer in another process may open.
    EXPECT_EQ(OpenInChild(name, TOpenMode::Open), 0);
    auto reader = OpenOstra(name, TOpenMode::ReadOnly);
    EXPECT_EQ(OpenInChild(name, TOpenMode::ReadOnly), 0);
    // A reader held here keeps a writer in another process out.
    EXPECT_EQ(OpenInChild(name, TOpenMode::Open), 1);
}

TEST_F(OstraFileTest, DataSizeSetsThePhysicalLengthInWholeSteps) {
    auto file = OpenOstra(name, TOpenMode::Create);
    file->SetDataSize(4097);
    // The physical length is a whole number of 4096-byte steps: 4097 rounds up to 8192, 4096 stays
    // 4096, and 200 also gives 4096.
    EXPECT_EQ(file->GetFileSize(), 8192u);
    file->SetDataSize(4096);
    EXPECT_EQ(file->GetFileSize(), 4096u);
    file->SetDataSize(200);
    EXPECT_EQ(file->GetFileSize(), 4096u);
    file.reset();
    EXPECT_EQ(OpenOstra(name, TOpenMode::ReadOnly)->DataSize(), 200u);
}

TEST_F(OstraFileTest, PositionedTransfers) {
    auto file = OpenOstra(name, TOpenMode::Create);
    file->SetDataSize(4000);
    std::vector<uint8_t> pattern(3000, 0xAB);
    file->Pager().WriteAt(pattern, 200);
    // FillAt takes the count, the byte and then the offset: 2500 bytes of 0x5A from 300, so within
    // the read from 200 the indices 100 to 2599 are 0x5A and the rest are 0xAB.
    file->Pager().FillAt(2500, 0x5A, 300);
    std::vector<uint8_t> read(3000);
    file->Pager().ReadAt(read, 200);
    for (size_t i = 0; i < read.size(); ++i) ASSERT_EQ(read[i], (i >= 100 && i < 2600) ? 0x5A : 0xAB) << i;
    std::vector<uint8_t> beyond(10);
    // 4090 + 10 passes the data size of 4000, so the read fails with 9 even though the physical
    // file reaches 4096.
    EKVZError error = CatchKVZ([&] { file->Pager().ReadAt(beyond, 4090); });
    EXPECT_EQ(error.Code, 9);
    EXPECT_STREQ(error.what(), "File read error");
}

// Writes wait in memory: reads see them at once, the disk at a flush or the close.
TEST_F(OstraFileTest, WrittenBytesReachTheDiskAtFlushAndReadsSeeThemBefore) {
    auto file = OpenOstra(name, TOpenMode::Create);
    file->SetDataSize(20000);
    std::vector<uint8_t> pattern(9000);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = uint8_t(i * 7 + 1);
    file->Pager().WriteAt(pattern, 3000); // across three page borders
    std::vector<uint8_t> read(9000);
    file->Pager().ReadAt(read, 3000);
    EXPECT_EQ(read, pattern);
    std::vector<uint8_t> small(10);
    // 4090 - 3000 = 1090, so this read straddling the first page border must match the pattern
    // from index 1090.
    file->Pager().ReadAt(small, 4090);
    EXPECT_TRUE(std::equal(small.begin(), small.end(), pattern.begin() + 1090));
    file->Flush();
    auto bytes = TTempDir::ReadBytes(name);
    // 20000 rounded up to whole 4096-byte steps is 20480.
    ASSERT_EQ(bytes.size(), 20480u);
    EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), bytes.begin() + 3000));
    EXPECT_EQ(FileLE(bytes, OstraHeader::DataSizeOffset, 8), 20000u);
    uint8_t late[3] = {9, 8, 7};
    // Written after the flush, so these bytes reach the disk only because the close writes them.
    file->Pager().WriteAt(late, 19990);
    file.reset();
    bytes = TTempDir::ReadBytes(name);
    EXPECT_EQ(bytes[19990], 9);
    EXPECT_EQ(bytes[19992], 7);
}

// A write across two pages whose second page fails to read in raises and changes nothing: the
// first page's bytes must not reach the disk at a later commit.
TEST_F(OstraFileTest, AWriteWhoseSecondPageFailsToReadInChangesNothing) {
    TSimulatedDisk disk(1);
    TOsFileLayerScope scope(disk);
    const std::string simName = "/sim/torn.ostra";
    constexpr size_t PageSize = TOstraFile::PageSize;
    {
        auto file = OpenOstra(simName, TOpenMode::Create);
        file->SetDataSize(20000);
        // 19800 bytes of 0x11 from 200 up to the end of the data, 20000.
        file->Pager().FillAt(20000 - 200, 0x11, 200);
        file->Flush();
    }
    auto file = OpenOstra(simName, TOpenMode::Open);
    std::vector<uint8_t> first(10);
    // Offset 2000 lies in the first page, so only that page is read in and buffered.
    file->Pager().ReadAt(first, 2000); // the first page is in the buffer, the second not
    // Makes the next disk read fail; that read is the second page being loaded for the write
    // below.
    disk.FailReadAt(disk.Reads() + 1, EIO);
    std::vector<uint8_t> bytes(32, 0x22);
    // The 32 bytes run from 16 before the page border to 16 after it, so they need the buffered
    // first page and the failing second one.
    EXPECT_EQ(CatchKVZ([&] { file->Pager().WriteAt(bytes, PageSize - 16); }).Code, 9);
    std::vector<uint8_t> back(32);
    // This read loads the second page again and succeeds; neither half of the failed write is
    // seen.
    file->Pager().ReadAt(back, PageSize - 16);
    EXPECT_EQ(back, std::vector<uint8_t>(32, 0x11));
    file->Flush();
    file.reset();
    std::vector<uint8_t> stored = disk.Contents(simName);
    EXPECT_TRUE(std::all_of(stored.begin() + PageSize - 16, stored.begin() + PageSize + 16,
                            [](uint8_t b) { return b == 0x11; }));
}

// Many megabytes of writes go out along the way and still read back, before and after reopening.
TEST_F(OstraFileTest, LargeWritesAndReadsBeyondTheBufferLimits) {
    // 12 MiB, far more than the page buffer holds, so writes must leave memory before the flush.
    constexpr uint32_t Size = 12u << 20;
    auto file = OpenOstra(name, TOpenMode::Create);
    file->SetDataSize(Size);
    auto value = [](uint64_t at) { return uint8_t(at * 13 / 4096 + at); };
    std::vector<uint8_t> block(4000);
    // 4000-byte blocks from 128 are never aligned with pages; the last whole block ends at 128 +
    // 3145 * 4000 = 12580128, and the bytes after it stay unwritten.
    for (uint64_t at = 128; at + block.size() <= Size; at += block.size()) {
        for (size_t i = 0; i < block.size(); ++i) block[i] = value(at + i);
        file->Pager().WriteAt(block, at);
    }
    auto check = [&](TOstraFile& f) {
        std::vector<uint8_t> read(100);
        // A stride of 40961 moves each read to a new position within its page; the last read
        // starts at 12575155, below 12580128, so every read lands on written bytes.
        for (uint64_t at = 128; at + read.size() <= Size; at += 40961) {
            f.Pager().ReadAt(read, at);
            for (size_t i = 0; i < read.size(); ++i) ASSERT_EQ(read[i], value(at + i)) << at + i;
        }
        std::vector<uint8_t> large(1 << 20);
        f.Pager().ReadAt(large, 5000);
        for (size_t i = 0; i < large.size(); ++i) ASSERT_EQ(large[i], value(5000 + i)) << i;
    };
    check(*file);
    file.reset();
    check(*OpenOstra(name, TOpenMode::ReadOnly));
}

// The header naming the shorter data is on the disk before the file is cut, so the file on
// disk is never shorter than its header says; the cut part reads as zeros when it grows again.
TEST_F(OstraFileTest, ShrinkingCutsTheFileAtTheCommitAndThePastReadsZeros) {
    // A data size of 10000 gives 12288 physical bytes, and the ones fill 500 to 9499.
    auto file = OpenOstra(name, TOpenMode::Create);
    file->SetDataSize(10000);
    std::vector<uint8_t> ones(9000, 1);
    file->Pager().WriteAt(ones, 500);
    file->Flush();
    file->SetDataSize(5000);
    // Before the flush the smaller size is in memory only, so the file on disk keeps its old
    // length.
    EXPECT_EQ(TTempDir::ReadBytes(name).size(), 12288u);
    file->Flush();
    auto bytes = TTempDir::ReadBytes(name);
    // 5000 rounded up to whole steps is 8192.
    ASSERT_EQ(bytes.size(), 8192u);
    EXPECT_EQ(FileLE(bytes, OstraHeader::DataSizeOffset, 8), 5000u);
    EXPECT_EQ(bytes[4999], 1);
    // Not flushed: the cut to 3000 is in memory only, yet it already bounds reads.
    file->SetDataSize(3000);
    EXPECT_EQ(CatchKVZ([&] {
                  std::vector<uint8_t> b(10);
                  file->Pager().ReadAt(b, 4095);
              }).Code,
              9);
    file->SetDataSize(10000);
    std::vector<uint8_t> read(200);
    file->Pager().ReadAt(read, 4000);
    // Read index 95 is byte 4095, inside the page that holds the end at 3000, so it keeps its 1;
    // from 4096 on the pages past the cut were dropped and read as zeros.
    EXPECT_EQ(read[95], 1);
    EXPECT_EQ(read[96], 0); // 4096 and on were cut
    EXPECT_EQ(read[199], 0);
}

// A session that has read many pages reads through a mapping of the file: a model of the
// bytes must still see every waiting write, every cut and growth, across commits and reopening.
TEST_F(OstraFileTest, MappedReadsSeeWritesCutsAndCommits) {
    // A fixed seed, so every run makes the same writes, reads and cuts.
    std::mt19937 random(7);
    auto file = OpenOstra(name, TOpenMode::Create);
    std::vector<uint8_t> model(1 << 20);
    file->SetDataSize(model.size());
    auto write = [&] {
        // Offsets start at 128 so the random writes never touch the header, and lengths are
        // clipped at the end of the model.
        uint64_t at = 128 + random() % (model.size() - 128);
        std::vector<uint8_t> bytes(std::min<uint64_t>(1 + random() % 3000, model.size() - at));
        for (uint8_t& b : bytes) b = uint8_t(random());
        file->Pager().WriteAt(bytes, at);
        std::copy(bytes.begin(), bytes.end(), model.begin() + std::ptrdiff_t(at));
    };
    auto check = [&](TOstraFile& f) {
        std::vector<uint8_t> read;
        for (int i = 0; i < 400; ++i) {
            uint64_t at = 128 + random() % (model.size() - 128);
            read.resize(std::min<uint64_t>(1 + random() % 1500, model.size() - at));
            f.Pager().ReadAt(read, at);
            ASSERT_TRUE(std::equal(read.begin(), read.end(), model.begin() + std::ptrdiff_t(at))) << at;
        }
    };
    for (int round = 0; round < 8; ++round) {
        for (int i = 0; i < 60; ++i) write();
        check(*file);
        // Flushes after odd rounds only, so checks run on pages that are waiting as well as on
        // committed ones.
        if (round % 2) file->Flush();
        // A cut in whole pages, committed or not, then growth back: the cut part reads zeros.
        uint64_t cut = (16 + random() % 200) * OstraFileGranule;
        file->SetDataSize(cut);
        std::fill(model.begin() + std::ptrdiff_t(cut), model.end(), 0);
        // Rounds 0, 3 and 6 commit the cut before growing back; the other rounds grow back with
        // the cut still only in memory.
        if (round % 3 == 0) file->Flush();
        file->SetDataSize(model.size());
        check(*file);
    }
    file->Flush();
    file.reset();
    check(*OpenOstra(name, TOpenMode::ReadOnly));
}

// Another program cuts the file while a session reads it through its mapping: the reads past the
// new end fail as reads (9), through the mapping and through the system alike, and the process
// lives on to read what is left.
TEST_F(OstraFileTest, AFileCutShortUnderAReaderFailsItsReadsNotTheProcess) {
    // Writes 1 MiB of data, then another program leaves the first 256 KiB of it.
    constexpr uint64_t Length = 1 << 20, Left = 256 << 10;
    auto byteAt = [](uint64_t at) { return uint8_t(at * 7 + at / 4096); };
    {
        auto file = OpenOstra(name, TOpenMode::Create);
        file->SetDataSize(Length);
        std::vector<uint8_t> bytes(Length - OstraHeader::Size);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = byteAt(OstraHeader::Size + i);
        file->Pager().WriteAt(bytes, OstraHeader::Size);
        file->Flush();
    }
    auto file = OpenOstra(name, TOpenMode::ReadOnly);
    std::vector<uint8_t> read(3000);
    // Reads from 4096 at every 8192 bytes until the session reads through a mapping.
    for (uint64_t at = 4096; at + read.size() < Length; at += 8192) file->Pager().ReadAt(read, at);
    {
        // ViewOfHeld is called with the view lock held; the guard's scope releases it before the
        // file is cut.
        TGuardIfThreads views(file->Pager().ViewLock());
        ASSERT_NE(file->Pager().ViewOfHeld(4096, 16), nullptr) << "the session reads through the mapping";
    }
    // Cut behind the session's back, through the filesystem and not through TOstraFile.
    std::filesystem::resize_file(name, Left);
    // 600 KiB and 700 KiB both lie past the new end of 256 KiB but inside the old mapped length.
    EXPECT_EQ(CatchKVZ([&] { file->Pager().ReadAt(read, 600 << 10); }).Code, 9);
    EXPECT_EQ(CatchKVZ([&] { file->Pager().ReadAt(read, 700 << 10); }).Code, 9);
    // Reads the last 3000 bytes that remain, ending at byte 256 KiB - 1.
    file->Pager().ReadAt(read, Left - read.size());
    EXPECT_EQ(read.back(), byteAt(Left - 1));
}

// A file opened read-only answers every write path with 3, "Access is denied".
TEST_F(OstraFileTest, ReadOnlyFilesRefuseWrites) {
    CreateEmpty();
    auto file = OpenOstra(name, TOpenMode::ReadOnly);
    uint8_t byte[1] = {1};
    EKVZError error = CatchKVZ([&] { file->Pager().WriteAt(byte, 0); });
    EXPECT_EQ(error.Code, 3);
    EXPECT_STREQ(error.what(), "Access is denied");
    // A single byte at offset 0 is refused too: FillAt takes the count first, then the byte, then
    // the offset.
    EXPECT_EQ(CatchKVZ([&] { file->Pager().FillAt(1, 0, 0); }).Code, 3);
    EXPECT_EQ(CatchKVZ([&] { file->CheckWritable(); }).Code, 3);
    // The space allocator checks the mode as well, so no space is handed out in a read-only file.
    EXPECT_EQ(CatchKVZ([&] { file->SpaceAllocator()->Allocate(10); }).Code, 3);
}

// The managers are held by TRef apart from the file.
TEST_F(OstraFileTest, ManagersOutlivingTheirFileRaiseInsteadOfTouchingIt) {
    auto file = OpenOstra(name, TOpenMode::Create);
    TRef<IAtomManager> atoms(file->AtomManager());
    TRef<ISpaceAllocator> space(file->SpaceAllocator());
    // After the file is destroyed, each manager call raises 3 instead of using the file.
    file.reset();
    EXPECT_EQ(CatchKVZ([&] { atoms->NewHandle(); }).Code, 3);
    EXPECT_EQ(CatchKVZ([&] { space->Allocate(10); }).Code, 3);
}

} // namespace
