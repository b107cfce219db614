// The files the program makes are its user's alone whatever the umask: the database, its
// journal, scratch files and the key; a journal or scratch file beside an existing database takes
// that database's mode. A link planted under a name it creates is refused, never followed. A key
// file others may read is made private, or, when another user owns it, changes are refused.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "WebFixture.h"
#include "platform/FileUtils.h"
#include "platform/OsFile.h"

namespace {

namespace fs = std::filesystem;

bool Has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

mode_t ModeOf(const std::string& file) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0) return 0;
    return info.st_mode & (S_IFMT | 07777);
}

std::string ReadText(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteText(const std::string& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

class PrivateFiles : public WebTest {
protected:
    void SetUp() override {
        WebTest::SetUp();
        previousMask_ = ::umask(022);
    }
    void TearDown() override {
        ::umask(previousMask_);
        WebTest::TearDown();
    }

    // The web module of a copy of the program in Folder (its database and key beside it).
    void ServeFrom(const std::string& folder) {
        FinalizeCounterBase();
        fs::create_directories(Temp.File(folder));
        Module = std::make_unique<TWM>(Temp.File(folder + "/counter"));
    }

    std::string SiteName() {
        std::string name;
        WithCounter([&](ICounter& c) { name = c.GetSiteName(); });
        return name;
    }

private:
    mode_t previousMask_ = 0;
};

TEST_F(PrivateFiles, AreTheOwnersAloneAndNeverFollowALink) {
    // The first change makes the database, its key and its journal: the owner's alone.
    EXPECT_TRUE(Has(Page("page=editsname&ed=First"), "Site name changed to"));
    const std::string db = DatabaseFile(), journal = db + "-journal", key = db + "-key";
    for (const std::string& file : {db, journal, key}) EXPECT_EQ(ModeOf(file), 0100600u) << file;

    // A journal or scratch file beside a database takes the database's mode, the umask aside;
    // one beside no file, or a scratch file's journal, is the owner's alone.
    ASSERT_EQ(::chmod(db.c_str(), 0660), 0);
    fs::remove(journal);
    EXPECT_TRUE(Has(Page("page=editsname&ed=Second"), "Site name changed to"));
    EXPECT_EQ(ModeOf(journal), 0100660u);
    const std::string scratch = ScratchNameBeside(db), lone = ScratchNameBeside(Temp.File("none.ostra"));
    for (const std::string& file : {scratch, scratch + "-journal", lone}) {
        TOsFile made;
        ASSERT_EQ(made.Open(file, true, TOsDisposition::CreateNew, false), 0) << file;
    }
    EXPECT_EQ(ModeOf(scratch), 0100660u);
    EXPECT_EQ(ModeOf(scratch + "-journal"), 0100660u);
    EXPECT_EQ(ModeOf(lone), 0100600u);
    ASSERT_EQ(::chmod(db.c_str(), 0600), 0);

    // A link planted under a name the program creates is refused and its target left alone:
    // the journal (a request finds it torn and removes it), a scratch file, the key's scratch file.
    const std::string victim = Temp.File("victim");
    WriteText(victim, "precious");
    fs::remove(journal);
    fs::create_symlink(victim, journal);
    for (TOsDisposition disposition :
         {TOsDisposition::OpenAlways, TOsDisposition::CreateAlways, TOsDisposition::CreateNew}) {
        TOsFile opened;
        EXPECT_EQ(opened.Open(journal, true, disposition, false),
                  disposition == TOsDisposition::CreateNew ? EEXIST : ELOOP)
            << int(disposition);
    }
    EXPECT_TRUE(Has(Page("page=editsname&ed=Third"), "Site name changed to"));
    EXPECT_EQ(ModeOf(journal), 0100600u);
    const std::string planted = ScratchNameBeside(Temp.File("other.ostra"));
    fs::create_symlink(victim, planted);
    TOsFile refused;
    EXPECT_EQ(refused.Open(planted, true, TOsDisposition::CreateNew, false), EEXIST);
    ServeFrom("linked");
    const std::string linkedKey = Temp.File("linked/counter.ostra-key");
    fs::create_symlink(victim, linkedKey + "-new-" + std::to_string(::getpid()));
    EXPECT_TRUE(Has(Page("page=editsname&ed=Linked"), "Site name changed to"));
    EXPECT_EQ(ModeOf(linkedKey), 0100600u);
    EXPECT_EQ(ReadText(victim), "precious");
    EXPECT_EQ(fs::status(victim).permissions(), fs::perms(0644));

    // A key file restored readable by others is made private, and its secret kept.
    ServeFrom("restored");
    const std::string restoredKey = Temp.File("restored/counter.ostra-key");
    const std::string secret = "0123456789ABCDEF0123456789ABCDEF";
    WriteText(restoredKey, secret);
    ASSERT_EQ(::chmod(restoredKey.c_str(), 0644), 0);
    EXPECT_TRUE(Has(Page("page=editsname"), "<input name=proof type=hidden value=" + secret + ">"));
    EXPECT_EQ(ModeOf(restoredKey), 0100600u);
    EXPECT_TRUE(Has(Page("page=editsname&ed=Restored"), "Site name changed to"));

    // One that another user owns cannot be made private: every change is refused, naming the
    // file (its folder only on stderr), and nothing is changed.
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    ServeFrom("foreign");
    const std::string foreignKey = Temp.File("foreign/counter.ostra-key");
    WriteText(foreignKey, secret);
    ASSERT_EQ(::chown(foreignKey.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(foreignKey.c_str(), 0640), 0);
    testing::internal::CaptureStderr();
    std::string answer = Request("page=editsname&ed=Taken&proof=" + secret).Body;
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(Has(answer, "Refused: the key file counter.ostra-key may be read by other users")) << answer;
    EXPECT_FALSE(Has(answer, Temp.Path().string())) << answer;
    EXPECT_FALSE(Has(answer, secret)) << answer;
    EXPECT_TRUE(Has(log, foreignKey)) << log;
    EXPECT_EQ(SiteName(), "Your Site");
    EXPECT_EQ(ModeOf(foreignKey), 0100640u);
}

} // namespace
