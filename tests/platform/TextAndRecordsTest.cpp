// The counter's framework pieces: strict integer parsing, ASCII text helpers, the windows-1252
// reading of stored text, typed-value records byte for byte, string lists and no-replace renames.
#include "TempDir.h"

#include "platform/FileUtils.h"
#include "platform/OsFile.h"
#include "platform/StrUtils.h"
#include "platform/StringList.h"
#include "platform/TypedStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <numeric>
#include <random>

namespace {

// Each value is cut to its low eight bits, so expected records can be written as short lists of
// tags and bytes; 0x80 and -128 give the same byte.
std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
    std::vector<uint8_t> bytes;
    for (int v : values) bytes.push_back(uint8_t(v));
    return bytes;
}

// TryStrToInt accepts only an optional sign followed by decimal digits that fill the whole text
// and fit in int32. Leading zeros are allowed. Spaces, hex, a currency sign, fractions, a doubled
// sign and any value one past either end give an empty optional.
TEST(StrictIntegerTest, AcceptsOnlyWholeSignedDecimalTexts) {
    EXPECT_EQ(TryStrToInt("0"), 0);
    EXPECT_EQ(TryStrToInt("720"), 720);
    EXPECT_EQ(TryStrToInt("+15"), 15);
    EXPECT_EQ(TryStrToInt("-15"), -15);
    EXPECT_EQ(TryStrToInt("007"), 7);
    EXPECT_EQ(TryStrToInt("2147483647"), INT32_MAX);
    EXPECT_EQ(TryStrToInt("-2147483648"), INT32_MIN);
    for (const char* bad : {"", "-", "+", " 1", "1 ", "1x", "0x10", "$10", "2147483648", "-2147483649",
                            "99999999999999999999", "1.0", "--1"})
        EXPECT_FALSE(TryStrToInt(bad).has_value()) << bad;
    // A zero byte after valid digits still fails, because the whole string_view length counts and
    // not where a C string would end.
    EXPECT_FALSE(TryStrToInt(std::string_view("12\0", 3)).has_value());
}

// StrToInt throws EConvertError with a message that quotes the text, while StrToIntDef returns the
// given default instead of throwing.
TEST(StrictIntegerTest, StrToIntRaisesAndDefaults) {
    EXPECT_THROW(StrToInt("abc"), EConvertError);
    EXPECT_EQ(StrToIntDef("abc", -1), -1);
    EXPECT_EQ(StrToIntDef("42", -1), 42);
    try {
        StrToInt("x1");
        FAIL();
    } catch (const EConvertError& e) {
        EXPECT_STREQ(e.what(), "'x1' is not a valid integer value");
    }
    // The lowest int32 value, passed as a long long, prints in full with its sign.
    EXPECT_EQ(IntToStr(-2147483648LL), "-2147483648");
}

// UpperCase, LowerCase and SameText change only ASCII letters. Trim strips whitespace and control
// bytes such as 0x01 from both ends and keeps inner spaces. CompareStr orders by unsigned byte, so
// 0xFF sorts after 'a', and it compares embedded zero bytes too.
TEST(AsciiTextTest, UpperCaseTrimAndCompare) {
    EXPECT_EQ(UpperCase("http://www.Example.com/a"), "HTTP://WWW.EXAMPLE.COM/A");
    // Bytes above 127 (UTF-8 Cyrillic here) are never touched.
    EXPECT_EQ(UpperCase("\xD0\xB0z"), "\xD0\xB0Z");
    EXPECT_EQ(LowerCase("ABC\xC0"), "abc\xC0");
    EXPECT_EQ(Trim(" \t\r\nab c\x01 "), "ab c");
    EXPECT_EQ(Trim("   "), "");
    EXPECT_TRUE(SameText("Word", "wORD"));
    EXPECT_FALSE(SameText("Word", "Words"));
    EXPECT_LT(CompareStr("ab", "abc"), 0);
    EXPECT_GT(CompareStr("\xFF", "a"), 0);
    EXPECT_EQ(CompareStr(std::string_view("a\0b", 3), std::string_view("a\0b", 3)), 0);
}

// Stored text is shown as it is when it is UTF-8, else as windows-1252; a name sent back from a
// page in UTF-8 finds its windows-1252 bytes again.
TEST(StoredTextTest, Windows1252IsReadAndFoundAgain) {
    // A lone high byte is not valid UTF-8, so the text is read as windows-1252. Bytes 0x80 to 0x9F
    // map to the code page's own characters where it defines one, and an undefined byte such as
    // 0x81 keeps its own code point.
    EXPECT_EQ(TextAsUtf8("Caf\xE9"), "Caf\xC3\xA9");
    EXPECT_EQ(TextAsUtf8("\x80uro \x81\x9F"), "\xE2\x82\xACuro \xC2\x81\xC5\xB8");
    const std::string typed = "\xC5\x81\xC3\xB3"
                              "d\xC5\xBA B\xC3\xA4"
                              "ckerei \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x90\xA6";
    // Valid UTF-8 with two-, three- and four-byte forms comes back unchanged, and empty text
    // counts as UTF-8.
    EXPECT_TRUE(IsUtf8(typed));
    EXPECT_EQ(TextAsUtf8(typed), typed);
    EXPECT_TRUE(IsUtf8(""));
    // One bad sequence makes the whole text windows-1252, as the admin utility reads it.
    for (auto [stored, shown] : std::vector<std::pair<std::string, std::string>>{
             {"\xC3\xA9\xC3", "\xC3\x83\xC2\xA9\xC3\x83"},                     // cut at the end
             {"\xE6\x97", "\xC3\xA6\xE2\x80\x94"},                             // cut three-byte form
             {"\xC0\xAF", "\xC3\x80\xC2\xAF"},                                 // overlong "/"
             {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},                 // surrogate
             {"\xF4\x90\x80\x80", "\xC3\xB4\xC2\x90\xE2\x82\xAC\xE2\x82\xAC"}, // beyond U+10FFFF
             {"\x80\xBFx\xFF", "\xE2\x82\xAC\xC2\xBFx\xC3\xBF"},               // lone continuation bytes
         }) {
        // For each malformed text, every byte is shown as its windows-1252 character, and
        // Utf8ToWindows1252 refuses it with an empty optional.
        EXPECT_FALSE(IsUtf8(stored)) << stored;
        EXPECT_EQ(TextAsUtf8(stored), shown) << stored;
        EXPECT_FALSE(Utf8ToWindows1252(stored)) << stored;
    }

    // Every byte reads as one character and is found again from it, alone and in a text.
    std::string all;
    // Each of the 256 bytes maps to one valid UTF-8 character that maps back to the same byte, and
    // the run of all 256 bytes round-trips as one text.
    for (int b = 0; b < 256; ++b) {
        std::string byte(1, char(b));
        std::string shown = Windows1252ToUtf8(byte);
        EXPECT_TRUE(IsUtf8(shown)) << b;
        EXPECT_EQ(Utf8ToWindows1252(shown), byte) << b;
        all += byte;
    }
    EXPECT_EQ(Utf8ToWindows1252(Windows1252ToUtf8(all)), all);
    // And no other character has bytes: the code page holds 256 characters.
    int found = 0;
    // Builds the standard one- to four-byte UTF-8 form of every scalar value, skipping surrogates
    // because UTF-8 cannot carry them. It counts the forms the converter accepts, and each
    // accepted form must map back to the same text. Exactly 256 acceptances means no character
    // outside the code page gets bytes.
    for (char32_t point = 0; point <= 0x10FFFF; ++point) {
        if (point >= 0xD800 && point <= 0xDFFF) continue;
        std::string text;
        if (point < 0x80) {
            text = {char(point)};
        } else if (point < 0x800) {
            text = {char(0xC0 | (point >> 6)), char(0x80 | (point & 0x3F))};
        } else if (point < 0x10000) {
            text = {char(0xE0 | (point >> 12)), char(0x80 | ((point >> 6) & 0x3F)), char(0x80 | (point & 0x3F))};
        } else {
            text = {char(0xF0 | (point >> 18)), char(0x80 | ((point >> 12) & 0x3F)), char(0x80 | ((point >> 6) & 0x3F)),
                    char(0x80 | (point & 0x3F))};
        }
        if (std::optional<std::string> bytes = Utf8ToWindows1252(text)) {
            ++found;
            EXPECT_EQ(Windows1252ToUtf8(*bytes), text) << uint32_t(point);
        }
    }
    EXPECT_EQ(found, 256);
    // One character outside the code page refuses the whole text rather than dropping that
    // character.
    EXPECT_FALSE(Utf8ToWindows1252("Caf\xC3\xA9 \xE6\x97\xA5")); // U+65E5 is not in the code page
}

// An integer is written as a tag byte followed by little-endian two's complement in the narrowest
// width that holds it: tag 2 for one byte (-128 to 127), tag 3 for two bytes, tag 4 for four. For
// example, 128 exceeds 127 and becomes {3, 0x80, 0}, and -129 is 0xFF7F, stored low byte first as
// {3, 0x7F, 0xFF}.
TEST(TypedRecordTest, IntegersTakeTheShortestForm) {
    struct Case {
        int32_t value;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases = {
        {0, Bytes({2, 0})},
        {127, Bytes({2, 0x7F})},
        {-128, Bytes({2, 0x80})},
        {128, Bytes({3, 0x80, 0})},
        {-129, Bytes({3, 0x7F, 0xFF})},
        {32767, Bytes({3, 0xFF, 0x7F})},
        {-32768, Bytes({3, 0x00, 0x80})},
        {32768, Bytes({4, 0x00, 0x80, 0, 0})},
        {INT32_MIN, Bytes({4, 0, 0, 0, 0x80})},
    };
    // Each value is written, compared byte for byte, and read back, and the reader must have
    // consumed the whole record.
    for (const Case& c : cases) {
        TWriter writer;
        writer.WriteInteger(c.value);
        EXPECT_EQ(writer.Bytes(), c.bytes) << c.value;
        TReader reader(writer.Bytes());
        EXPECT_EQ(reader.ReadInteger(), c.value);
        EXPECT_FALSE(reader.HasMore());
    }
}

// A date is written as tag 0x11 followed by eight bytes, and the integer 1 follows in its one-byte
// form {2, 1}. The eleven expected bytes pin both layouts exactly.
TEST(TypedRecordTest, PageRecordOfNewYear2001) {
    TWriter writer;
    writer.WriteDate(36892.0);
    writer.WriteInteger(1);
    EXPECT_EQ(writer.Bytes(), Bytes({0x11, 0, 0, 0, 0, 0x80, 0x03, 0xE2, 0x40, 0x02, 0x01}));
}

// Strings up to 255 bytes use tag 6 and a one-byte length. Strings of 256 bytes or more use tag 12
// and a four-byte little-endian length, so 256 becomes {12, 0, 1, 0, 0}.
TEST(TypedRecordTest, StringsSwitchToLongFormAbove255) {
    TWriter writer;
    writer.WriteString("ab");
    writer.WriteString(std::string(255, 'x'));
    writer.WriteString(std::string(256, 'y'));
    const auto& b = writer.Bytes();
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 4), Bytes({6, 2, 'a', 'b'}));
    EXPECT_EQ(b[4], 6);
    EXPECT_EQ(b[5], 255);
    // The long string starts after "ab" (four bytes) and the 255-byte string (two header bytes
    // plus 255), which puts it at offset 261.
    size_t longAt = 4 + 2 + 255;
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + long(longAt), b.begin() + long(longAt) + 5), Bytes({12, 0, 1, 0, 0}));
    TReader reader(b);
    EXPECT_EQ(reader.ReadString(), "ab");
    EXPECT_EQ(reader.ReadString(), std::string(255, 'x'));
    EXPECT_EQ(reader.ReadString(), std::string(256, 'y'));
    EXPECT_FALSE(reader.HasMore());
}

// Each read checks the tag first, so a text tag is refused as an integer and an integer tag is
// refused as a string. It then checks that the declared size fits in the bytes left. A nine-byte
// string with one byte present, a four-byte integer with two, an empty buffer and a length near 4
// GiB all raise EReadError.
TEST(TypedRecordTest, ReaderRefusesWrongTagsAndShortData) {
    std::vector<uint8_t> text = Bytes({6, 3, 'a', 'b', 'c'});
    EXPECT_THROW(TReader(text).ReadInteger(), EReadError);
    std::vector<uint8_t> number = Bytes({2, 5});
    EXPECT_THROW(TReader(number).ReadString(), EReadError);
    std::vector<uint8_t> shortText = Bytes({6, 9, 'a'});
    EXPECT_THROW(TReader(shortText).ReadString(), EReadError);
    std::vector<uint8_t> shortInt = Bytes({4, 1, 2});
    EXPECT_THROW(TReader(shortInt).ReadInteger(), EReadError);
    std::vector<uint8_t> empty;
    EXPECT_THROW(TReader(empty).ReadDate(), EReadError);
    std::vector<uint8_t> hugeLength = Bytes({12, 0xFF, 0xFF, 0xFF, 0xFF, 'a'});
    EXPECT_THROW(TReader(hugeLength).ReadString(), EReadError);
}

TEST(TypedRecordTest, DateAcceptsAnIntegerAsWholeDays) {
    // The bytes 0x1C, 0x90 read little-endian are 0x901C, which is 36892 whole days.
    std::vector<uint8_t> bytes = Bytes({4, 0x1C, 0x90, 0, 0}); // 36892
    EXPECT_EQ(TReader(bytes).ReadDate(), 36892.0);
    TWriter writer;
    // A fractional date survives a write and a read exactly.
    writer.WriteDate(36892.5);
    EXPECT_EQ(TReader(writer.Bytes()).ReadDate(), 36892.5);
}

// Counts live instances through a shared int, so a test can see exactly when the list destroys the
// objects it owns.
class TTracked : public TObject {
public:
    explicit TTracked(int& alive) : Alive(alive) { ++Alive; }
    ~TTracked() override { --Alive; }
    int& Alive;
};

// AddObject gives the list ownership: Delete destroys that entry's object at once, and the list's
// destructor destroys the rest, bringing alive back to zero. ObjectAs gives nullptr for an entry
// without an object, AddInteger stores a number with no object, and an index out of range throws.
TEST(StringListTest, OwnsItsObjectsAndFindsTextsIgnoringCase) {
    int alive = 0;
    {
        TStringList list;
        list.AddObject("a", std::make_unique<TTracked>(alive));
        list.AddObject("b", std::make_unique<TTracked>(alive));
        list.AddInteger("c", 7);
        EXPECT_EQ(alive, 2);
        EXPECT_NE(list.ObjectAs<TTracked>(0), nullptr);
        EXPECT_EQ(list.ObjectAs<TTracked>(2), nullptr);
        EXPECT_EQ(list.Integers(2), 7);
        list.Delete(0);
        EXPECT_EQ(alive, 1);
        // After index 0 is deleted, "c" has moved from index 2 to index 1.
        EXPECT_EQ(list.IndexOf("C"), 1) << "lookup ignores ASCII case";
        EXPECT_THROW(list.Strings(2), Exception);
        EXPECT_THROW(list.Strings(-1), Exception);
    }
    EXPECT_EQ(alive, 0);
}

// Random orders of lists of every length up to 40 against the list built afresh in that order:
// each entry, its object and its number move together, and an order that is no permutation is
// refused before anything moves.
TEST(StringListTest, ReorderMovesEachEntryWithItsObjectOnce) {
    // The fixed seed keeps the shuffles the same on every run.
    std::mt19937 random(7);
    int alive = 0;
    for (size_t length = 0; length <= 40; ++length) {
        TStringList list;
        for (size_t i = 0; i < length; ++i) {
            list.AddObject(std::to_string(i), std::make_unique<TTracked>(alive));
            list.SetInteger(int(i), int32_t(i));
        }
        // Records the object pointers before the move, to check that each object travels with its
        // string and is not recreated.
        std::vector<TObject*> objects;
        for (size_t i = 0; i < length; ++i) objects.push_back(list.Objects(int(i)));
        std::vector<uint32_t> order(length);
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), random);
        // A duplicated index and an order one entry short must both throw. The checks after the
        // valid Reorder compare against the list as it was built, so they also prove that the
        // refused orders moved nothing.
        if (length >= 2) {
            std::vector<uint32_t> twice = order;
            twice[0] = twice[1];
            EXPECT_THROW(list.Reorder(twice), Exception);
            EXPECT_THROW(list.Reorder(std::vector<uint32_t>(length - 1)), Exception);
        }
        // Reorder puts old entry order[i] at position i; for example, order {2, 0, 1} makes the
        // strings "2", "0", "1".
        list.Reorder(order);
        ASSERT_EQ(list.Count(), int(length));
        for (size_t i = 0; i < length; ++i) {
            EXPECT_EQ(list.Strings(int(i)), std::to_string(order[i]));
            EXPECT_EQ(list.Objects(int(i)), objects[order[i]]);
            EXPECT_EQ(list.Integers(int(i)), int32_t(order[i]));
        }
        // Reordering destroys no objects; they die with the list at the end of each length's step.
        EXPECT_EQ(alive, int(length));
    }
    EXPECT_EQ(alive, 0);
}

class FileNameTest : public TempDirTest {};

TEST_F(FileNameTest, RenameNeverReplacesAnExistingFile) {
    std::string a = Temp.File("a"), b = Temp.File("b"), c = Temp.File("c");
    TTempDir::WriteBytes(a, Bytes({1}));
    TTempDir::WriteBytes(b, Bytes({2}));
    // When the target exists, the rename returns false and both files keep their contents.
    EXPECT_FALSE(OsFileLayer().RenameNoReplace(a, b));
    EXPECT_EQ(TTempDir::ReadBytes(b), Bytes({2}));
    EXPECT_TRUE(FileExists(a));
    EXPECT_TRUE(OsFileLayer().RenameNoReplace(a, c));
    EXPECT_FALSE(FileExists(a));
    EXPECT_EQ(TTempDir::ReadBytes(c), Bytes({1}));
    // Each call to ScratchNameBeside for the same file gives a different name.
    EXPECT_NE(ScratchNameBeside(c), ScratchNameBeside(c));
    EXPECT_TRUE(DeleteFileName(c));
    // Deleting a name that is already gone still returns true.
    EXPECT_TRUE(DeleteFileName(c));
    EXPECT_FALSE(FileExists(c));
}

// A name containing a slash is returned as given. A bare name, here the test binary's own, is
// resolved to an absolute path of an existing file, as when the program was found through the PATH
// search.
TEST(FileName, ProgramPathIsFoundWhenStartedThroughPath) {
    EXPECT_EQ(ProgramFilePath("./cgi-bin/counter"), "./cgi-bin/counter");
    std::string self = ProgramFilePath("platform_tests");
    EXPECT_EQ(self.front(), '/');
    EXPECT_TRUE(FileExists(self));
}

} // namespace
