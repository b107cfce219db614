// Opening and creating a counter database: the defaults of a new file, exclusion of a second
// opener, files of another data class, commit on release and through CloseCounter.
#include "CounterTestSupport.h"

#include <filesystem>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Adds nothing to CounterTest; every test opens the database file through the Open helper or
// OpenCounter on DbFile().
class OpenCounterTest : public CounterTest {};

TEST_F(OpenCounterTest, NewDatabaseHasTheDefaults) {
    TRef<ICounter> counter = Open();
    ASSERT_TRUE(counter);
    EXPECT_EQ(counter->GetSkinCount(), 1);
    EXPECT_TRUE(counter->IsSkinComplete(0));
    EXPECT_EQ(counter->GetInterval(), 720);
    EXPECT_EQ(counter->GetHomePageURL(), "/default.htm");
    EXPECT_EQ(counter->GetSiteName(), "Your Site");
    EXPECT_EQ(counter->GetPassword(), "vakto");
    EXPECT_EQ(counter->GetTotalHosts(), 0);
    EXPECT_EQ(counter->GetHostCount(), 0);
    EXPECT_EQ(counter->GetSkipCount(), 0);
    EXPECT_EQ(counter->GetRefererCount(), 0);
    EXPECT_EQ(counter->GetReservedValue(), 0);
    EXPECT_FALSE(counter->GetOptionFlag());
    EXPECT_EQ(counter->GetExtraText(), "");
    EXPECT_TRUE(counter->GetNodeNames().Empty());
    TStringList names = counter->GetSkinNames();
    ASSERT_EQ(names.Count(), 1);
    EXPECT_EQ(names[0], "Assigned image # 0");
    TGUID id;
    counter->GetStorageID(id);
    EXPECT_FALSE(id.IsNull());
    // The tolerance is 1.0/24 in the units Now() returns, so a slow run still matches the creation
    // date written on first open.
    EXPECT_NEAR(counter->GetCreationDate(), Now(), 1.0 / 24);
}

TEST_F(OpenCounterTest, NewDatabaseDrawsTheDefaultSkin) {
    TRef<ICounter> counter = Open();
    ASSERT_TRUE(counter);
    TSkinImages images;
    counter->GetSkinImages(0, images);
    TBitmap logo;
    logo.LoadFromBMP(images[0]->Bytes());
    EXPECT_EQ(logo.Width(), 150);
    EXPECT_EQ(logo.Height(), 25);
    EXPECT_EQ(logo.Pixel(0, 0), clBlack);
    // Counts white pixels over the whole 150 by 25 logo, which is 3750 pixels; more than 50 shows
    // text was drawn on the black ground.
    int white = 0;
    for (int y = 0; y < logo.Height(); ++y)
        for (int x = 0; x < logo.Width(); ++x) white += logo.Pixel(x, y) == clWhite;
    EXPECT_GT(white, 50) << "the logo text is drawn in white";
    // Images 1 to 10 follow the logo. Each must be 15 by 25 and have its stream left at position
    // 0, so a reader starts at the first byte.
    for (int digit = 1; digit <= 10; ++digit) {
        TBitmap image;
        image.LoadFromBMP(images[size_t(digit)]->Bytes());
        EXPECT_EQ(image.Width(), 15);
        EXPECT_EQ(image.Height(), 25);
        EXPECT_EQ(images[size_t(digit)]->Position(), 0u);
    }
    TSkinInfo texts;
    // Starts at -1 so that the expected 0 proves GetSkinInfo wrote the colour.
    int32_t colour = -1;
    TSkinLayout header;
    counter->GetSkinInfo(0, texts, colour, header);
    EXPECT_EQ(texts.Name(), "DEfaULt");
    EXPECT_EQ(colour, 0);
    EXPECT_EQ(header, (TSkinLayout{2, 6, 25, 0, 0, 3, 25, 150}));
}

TEST_F(OpenCounterTest, GivenImagesBecomeSkinZero) {
    TSkinSet set = MakeSkinSet(99);
    TRef<ICounter> counter = OpenCounter(DbFile(), set.View());
    ASSERT_TRUE(counter);
    TSkinImages images;
    counter->GetSkinImages(0, images);
    // Every one of the SkinImageCount streams must come back byte for byte as given, with none
    // redrawn.
    for (int i = 0; i < SkinImageCount; ++i) EXPECT_EQ(images[size_t(i)]->Bytes(), set.Bytes(i)) << i;
    TSkinInfo texts;
    int32_t colour = 0;
    TSkinLayout header;
    counter->GetSkinInfo(0, texts, colour, header);
    EXPECT_EQ(texts.Name(), "Default Kestrow Skin");
    EXPECT_EQ(colour, 13611961);
    EXPECT_EQ(header, (TSkinLayout{2, 6, 8, 0, 0, 3, 0, 81}));
}

TEST_F(OpenCounterTest, BrokenDefaultImagesLeaveNoFile) {
    TSkinSet set = MakeSkinSet(1);
    // Stream 4 is replaced by five bytes that begin with a BMP signature but hold no image, so
    // creating skin zero fails.
    set.Streams[4].Clear();
    std::vector<uint8_t> junk = ByteList({'B', 'M', 1, 2, 3});
    set.Streams[4].Write(junk);
    EXPECT_FALSE(OpenCounter(DbFile(), set.View()));
    // A failed creation must remove both the half-made database and its scratch file.
    EXPECT_TRUE(std::filesystem::is_empty(Temp.Path())) << "no database and no scratch file remain";
    // A later open with the default images still succeeds, so the failure left nothing that blocks
    // the file.
    EXPECT_TRUE(OpenCounter(DbFile()));
}

// No scratch file nor its journal: the database, and the completed journal its commits reuse.
// Scratch files that creations killed half-way left go too, but never a living process's.
TEST_F(OpenCounterTest, CreationLeavesOnlyTheDatabaseAndItsJournal) {
    // The child exits at once, and waitpid reaps it, so its pid then names a process that no
    // longer runs.
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    ASSERT_GT(dead, 0);
    waitpid(dead, nullptr, 0);
    // A scratch name is the database name, "~", a pid and a number. This one belongs to the dead
    // child and must be removed.
    std::string deadScratch = "site.ostra.~" + std::to_string(dead) + ".1";
    // This scratch name carries this process's own pid, so it is a living creation's file and must
    // survive.
    std::string livingScratch = "site.ostra.~" + std::to_string(getpid()) + ".999";
    for (const std::string& name : {deadScratch, deadScratch + "-journal", livingScratch, livingScratch + "-journal"})
        TTempDir::WriteBytes(Temp.File(name), std::vector<uint8_t>(200, 1));
    ASSERT_TRUE(Open());
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(Temp.Path()))
        files.insert(entry.path().filename().string());
    EXPECT_EQ(files,
              (std::set<std::string>{"site.ostra", "site.ostra-journal", livingScratch, livingScratch + "-journal"}));
    std::vector<uint8_t> journal = TTempDir::ReadBytes(DbFile() + "-journal");
    // Only the first 512 bytes, or fewer if the journal is shorter, are checked. All zero means no
    // commit is pending in it.
    journal.resize(std::min<size_t>(journal.size(), 512));
    EXPECT_EQ(std::count(journal.begin(), journal.end(), 0), ptrdiff_t(journal.size())); // holds no commit
}

TEST_F(OpenCounterTest, SecondOpenInTheSameProcessIsRefused) {
    TRef<ICounter> first = Open();
    ASSERT_TRUE(first);
    EXPECT_FALSE(OpenCounter(DbFile()));
    // Releasing the only reference frees the file, so the next open is granted.
    first.reset();
    EXPECT_TRUE(OpenCounter(DbFile()));
}

TEST_F(OpenCounterTest, SecondOpenFromAnotherProcessIsRefused) {
    TRef<ICounter> first = Open();
    ASSERT_TRUE(first);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The forked child reports through its exit code: 1 if it got the database, 0 if it was
    // refused.
    if (child == 0) _exit(OpenCounter(DbFile()) ? 1 : 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal would leave WEXITSTATUS meaningless, so a normal exit is required
    // first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the other process got the database";
}

TEST_F(OpenCounterTest, FileOfAnotherDataClassGivesNil) {
    // The storage engine is started only if no factory exists yet, since CreateStorage needs one.
    if (!StorageFactory()) StartStorageEngine();
    // A valid storage file whose data class differs from the counter's.
    CreateStorage(DbFile(), "Mode:CREATE; Class:{11111111-2222-3333-4444-555555555555}");
    EXPECT_FALSE(OpenCounter(DbFile()));
    // 300 bytes of 0x5A make a file that is no storage at all.
    TTempDir::WriteBytes(Temp.File("junk.ostra"), std::vector<uint8_t>(300, 0x5A));
    EXPECT_FALSE(OpenCounter(Temp.File("junk.ostra")));
    EXPECT_FALSE(OpenCounter(Temp.File("no-such-folder/x.ostra")));
}

TEST_F(OpenCounterTest, ChangesReachTheFileOnRelease) {
    {
        // Leaving this scope releases the counter, and that release must commit both changes.
        TRef<ICounter> counter = Open();
        ASSERT_TRUE(counter);
        counter->SetSiteName("Kept");
        counter->SetTotalHosts(41);
    }
    TRef<ICounter> again = Open();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->GetSiteName(), "Kept");
    EXPECT_EQ(again->GetTotalHosts(), 41);
}

TEST_F(OpenCounterTest, CloseCounterCommitsAndLeavesOtherReferencesClosed) {
    TRef<ICounter> counter = Open();
    ASSERT_TRUE(counter);
    // A second reference to the same counter object, which CloseCounter does not clear.
    TRef<ICounter> other = counter;
    counter->SetPassword("secret");
    CloseCounter(counter);
    EXPECT_FALSE(counter);
    // After the close, GetPassword through the leftover reference throws, while GetReservedValue
    // still answers 0 without throwing.
    EXPECT_THROW(other->GetPassword(), EKVZError);
    EXPECT_EQ(other->GetReservedValue(), 0);
    // The file is free again although a reference is still held.
    TRef<ICounter> again = Open();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->GetPassword(), "secret");
}

TEST_F(OpenCounterTest, UnreadableIntervalGives720AndStaysAsWritten) {
    { ASSERT_TRUE(Open()); }
    {
        if (!StorageFactory()) StartStorageEngine();
        // Opens the file directly as a storage of the counter data class, bypassing the counter,
        // to write bad text.
        TRef<IVirtualStorage> storage = CreateStorage(DbFile(), "Mode:Open; Class:" + CounterDataClass.ToString());
        TRef<IVirtualAtom> root = storage->OpenRoot();
        root->OpenLink(4)->SetText("12x");
    }
    {
        TRef<ICounter> counter = Open();
        ASSERT_TRUE(counter);
        EXPECT_EQ(counter->GetInterval(), 720);
    }
    // Reading raw after the counter is released proves that opening did not rewrite the unreadable
    // value.
    TRawDatabase raw(DbFile());
    EXPECT_EQ(raw.Text(4), "12x");
}

TEST_F(OpenCounterTest, OpeningAddsMissingIndexesOnce) {
    { ASSERT_TRUE(Open()); }
    {
        TRawDatabase raw(DbFile());
        // Links 5, 7, 9, 13 and 15 must exist after creation, and the links listed next must not.
        for (uint32_t link : {5u, 7u, 9u, 13u, 15u}) EXPECT_TRUE(raw.HasLink(link)) << link;
        for (uint32_t link : {6u, 8u, 10u, 11u, 12u, 14u, 20u, 30u, 31u}) EXPECT_FALSE(raw.HasLink(link)) << link;
        EXPECT_EQ(raw.Text(0), "0");
        EXPECT_EQ(raw.Text(1), "vakto");
        EXPECT_EQ(raw.Text(4), "720");
    }
    // Counts every atom in the file, so a second open that created any index or atom would change
    // the total.
    auto atomCount = [&] {
        TRawDatabase raw(DbFile());
        TRef<IEnumVirtualAtoms> atoms = raw.Storage->EnumAtoms(AccessReadOnly);
        int count = 0;
        while (atoms->Next()) ++count;
        return count;
    };
    int before = atomCount();
    { ASSERT_TRUE(Open()); }
    EXPECT_EQ(atomCount(), before) << "a second opening adds nothing";
}

} // namespace
