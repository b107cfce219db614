// The utility's counter corrector without any window: switching files, the page list rows,
// and the four corrections with their rule, checked in the file after the corrector lets it go.
#include "AdminFixture.h"
#include "adminutil/CounterCorrector.h"

#include <stdexcept>

// Each test drives its own TCounterCorrector over the fixture database named by FileName; the
// corrector holds the file while open, so tests that check the stored result close it first or let
// a later Open commit it.
class CounterCorrectorTest : public AdminDatabaseTest {
protected:
    // Finds a row by linear search, comparing each row's name exactly, byte for byte. It returns
    // -1 when no row matches, which callers guard with ASSERT_GE before using the row.
    int RowOf(std::string_view page) const {
        for (int i = 0; i < Corrector.NodeCount(); ++i)
            if (Corrector.NodeName(i) == page) return i;
        return -1;
    }

    TCounterCorrector Corrector;
};

// Opening a second file must commit the first. OpenCounter creates the second file and frees it at
// once. Reopening the first file then shows the total raised by one.
TEST_F(CounterCorrectorTest, OpeningAnotherFileCommitsTheFirst) {
    std::string second = Temp.File("second.ostra");
    ASSERT_TRUE(OpenCounter(second));
    ASSERT_TRUE(Corrector.Open(FileName));
    Corrector.RaiseTotalHosts(FixtureTotalHosts + 1);
    ASSERT_TRUE(Corrector.Open(second));
    TRef<ICounter> first = Reopen();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->GetTotalHosts(), FixtureTotalHosts + 1);
}

// A stored entry with stars shows in the list as the text before the first star. Its hits text is
// what follows the last star: "three*middle*last" gives row "three" with text "last".
TEST_F(CounterCorrectorTest, SplitsEntriesThatCarryStars) {
    {
        // The scope releases the counter before the corrector opens the same file, since the file
        // can be held by only one opener.
        TRef<ICounter> counter = Reopen();
        ASSERT_TRUE(counter);
        counter->AddNode("three*middle*last");
        counter->AddNode("two*pieces");
    }
    ASSERT_TRUE(Corrector.Open(FileName));
    int three = RowOf("three"), two = RowOf("two");
    ASSERT_GE(three, 0);
    ASSERT_GE(two, 0);
    EXPECT_EQ(Corrector.NodeHitsText(three), "last");
    EXPECT_EQ(Corrector.NodeHitsText(two), "pieces");
}

TEST_F(CounterCorrectorTest, RefusesLowerValuesAndBooksNothingForEqualOnes) {
    ASSERT_TRUE(Corrector.Open(FileName));
    int row = RowOf(FixturePage);
    // Runs one correction and counts it a failure if it returns. When it throws, the message must
    // be exactly the refusal text.
    auto expectRefused = [](auto&& correction) {
        try {
            correction();
            ADD_FAILURE() << "a lower value was taken";
        } catch (const std::exception& error) {
            EXPECT_STREQ(error.what(), "You can't set new value of this parameter - below old value.");
        }
    };
    expectRefused([&] { Corrector.RaiseNodeHits(row, FixtureDay, 4, nullptr); });
    expectRefused([&] { Corrector.RaiseTotalHosts(FixtureTotalHosts - 1); });
    expectRefused([&] { Corrector.RaiseSiteHosts(FixtureDay, FixtureDayHosts - 1, nullptr); });
    expectRefused([&] { Corrector.RaiseSiteHits(FixtureDay, FixturePageHits - 1, nullptr); });

    bool isBooked = false;
    // The progress callback also returns true so a booking would go on. Because it is never
    // called, an equal value books nothing.
    auto noteBooking = [&](int64_t, int64_t) { return isBooked = true; };
    Corrector.RaiseNodeHits(row, FixtureDay, FixturePageHits, noteBooking);
    Corrector.RaiseTotalHosts(FixtureTotalHosts);
    Corrector.RaiseSiteHosts(FixtureDay, FixtureDayHosts, noteBooking);
    Corrector.RaiseSiteHits(FixtureDay, FixturePageHits, noteBooking);
    EXPECT_FALSE(isBooked);
    Corrector.Close();

    // After Close, the file still holds every original value: neither the refused nor the equal
    // corrections changed anything.
    TRef<ICounter> counter = Reopen();
    ASSERT_TRUE(counter);
    EXPECT_EQ(counter->GetHitsByDate(FixturePage, FixtureDay), FixturePageHits);
    EXPECT_EQ(PageCount(*counter, FixturePage), FixturePageHits);
    EXPECT_EQ(counter->GetTotalHosts(), FixtureTotalHosts);
    EXPECT_EQ(counter->GetHostsByDate(FixtureDay), FixtureDayHosts);
    EXPECT_EQ(counter->GetHitsByDate("", FixtureDay), FixturePageHits);
}

// Page names are stored as raw bytes. A lone 0xE9 is not valid UTF-8, yet the booking must land on
// the same row, so the count stays at 3: the fixture's two pages plus this one.
TEST_F(CounterCorrectorTest, BooksOnAPageNameExactlyAsStored) {
    // Not UTF-8: a name from an old Latin-1 site must not turn into another page.
    const std::string latinName = "caf\xE9.html";
    {
        TRef<ICounter> counter = Reopen();
        ASSERT_TRUE(counter);
        BookPageHits(*counter, latinName, FixtureDay, 1);
    }
    ASSERT_TRUE(Corrector.Open(FileName));
    int row = RowOf(latinName);
    ASSERT_GE(row, 0);
    Corrector.RaiseNodeHits(row, FixtureDay, 3, nullptr);
    EXPECT_EQ(Corrector.NodeCount(), 3);
    Corrector.Close();

    TRef<ICounter> counter = Reopen();
    ASSERT_TRUE(counter);
    EXPECT_EQ(counter->GetHitsByDate(latinName, FixtureDay), 3);
    EXPECT_EQ(PageCount(*counter, latinName), 3);
}

// A row with an empty name reads the site's hits for the day. Raising it by 4 adds 4 to the site's
// day and all-days totals once, not twice.
TEST_F(CounterCorrectorTest, ARowOfAnEmptyPageNameBooksTheSiteOncePerStep) {
    {
        TRef<ICounter> counter = Reopen();
        ASSERT_TRUE(counter);
        counter->AddNode(""); // as an empty "Add node" stored it
    }
    ASSERT_TRUE(Corrector.Open(FileName));
    int row = RowOf("");
    ASSERT_GE(row, 0);
    EXPECT_EQ(Corrector.GetNodeHits(row, FixtureDay), FixturePageHits);
    Corrector.RaiseNodeHits(row, FixtureDay, FixturePageHits + 4, nullptr);
    EXPECT_EQ(Corrector.GetNodeHits(row, FixtureDay), FixturePageHits + 4);
    EXPECT_EQ(Corrector.GetSiteHits(FixtureDay), FixturePageHits + 4);
    EXPECT_EQ(Corrector.GetAllDaysHits(), FixturePageHits + OtherPageHits + 4);
}

// A callback returning false stops the correction, but bookings already made stay. The site raise
// stops at done == 7 and the page raise at 3, so the file ends with FixturePageHits + 10 on that
// day.
TEST_F(CounterCorrectorTest, AStoppedCorrectionKeepsWhatWasBooked) {
    ASSERT_TRUE(Corrector.Open(FileName));
    int64_t told = 0;
    Corrector.RaiseSiteHits(FixtureDay, 2147483647, [&](int64_t done, int64_t total) {
        // The callback's total is the number of bookings to make, which is the target minus the
        // current value.
        EXPECT_EQ(total, 2147483647 - FixturePageHits);
        told = done;
        return done < 7;
    });
    EXPECT_EQ(told, 7);
    EXPECT_EQ(Corrector.GetSiteHits(FixtureDay), FixturePageHits + 7);
    int row = RowOf(FixturePage);
    Corrector.RaiseNodeHits(row, FixtureDay, 2147483647, [](int64_t done, int64_t) { return done < 3; });
    EXPECT_EQ(Corrector.GetNodeHits(row, FixtureDay), FixturePageHits + 3);
    EXPECT_EQ(Corrector.NodeHitsText(row), std::to_string(FixturePageHits + 3)) << "the list is loaded again";
    Corrector.Close();

    TRef<ICounter> counter = Reopen();
    ASSERT_TRUE(counter);
    EXPECT_EQ(counter->GetHitsByDate("", FixtureDay), FixturePageHits + 10);
}

// The count is new minus old, worked in 64 bits: from -1 to 2147483647 it is 2147483648, which
// does not fit in 32 bits. A lower new value throws.
TEST(BookingsToRaiseTest, CountsTheDifferenceOverTheWholeIntegerRange) {
    EXPECT_EQ(BookingsToRaise(5, 8), 3);
    EXPECT_EQ(BookingsToRaise(-1, -1), 0);
    EXPECT_EQ(BookingsToRaise(-1, 2147483647), int64_t(2147483648));
    EXPECT_THROW(BookingsToRaise(0, -1), std::exception);
}
