// The system file layer's view of a file against a model of the file's bytes: a read through it
// shows the file as it is, after any writes through the handle; a hint's look (ViewIfIn) sees
// only what was read through the view before. Views made by many threads at once each catch the
// faults of their own cut file.
#include "platform/OsFile.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <random>
#include <thread>
#include <vector>

namespace {

class OsFileViewTest : public TempDirTest {
protected:
    // Random writes and views within the file's first Window bytes; the file is length long,
    // zeros past the window.
    void WriteAndViewAtRandom(uint64_t length) {
        std::mt19937 random(17);
        auto randomBytes = [&](size_t count) {
            std::vector<uint8_t> bytes(count);
            for (uint8_t& byte : bytes) byte = uint8_t(random());
            return bytes;
        };
        // Several granules, the last one part-filled.
        std::vector<uint8_t> model = randomBytes(Window);
        std::string name = Temp.File("viewed");
        TTempDir::WriteBytes(name, model);
        TOsFile file;
        ASSERT_EQ(file.Open(name, true, TOsDisposition::OpenExisting, false), 0);
        if (length > model.size()) file.SetEnd(length);

        EXPECT_EQ(file.ViewIfIn(0, 1), nullptr) << "nothing was read through the view yet";
        auto expectView = [&](uint64_t position, size_t size) {
            const uint8_t* bytes = file.ViewAt(position, size);
            ASSERT_NE(bytes, nullptr) << position << "+" << size;
            ASSERT_EQ(std::memcmp(bytes, model.data() + position, size), 0) << position << "+" << size;
        };
        for (int step = 0; step < 400; ++step) {
            size_t size = random() % 3 == 0 ? random() % 150'000 : random() % 300;
            uint64_t position = random() % (model.size() - size + 1);
            if (random() % 3 == 0) {
                std::vector<uint8_t> bytes = randomBytes(size);
                ASSERT_EQ(file.WriteAt(bytes, position), size);
                std::copy(bytes.begin(), bytes.end(), model.begin() + std::ptrdiff_t(position));
            } else {
                expectView(position, size);
            }
        }
        expectView(0, model.size());
        ASSERT_NE(file.ViewIfIn(Window - 1, 1), nullptr);
        EXPECT_EQ(*file.ViewIfIn(Window - 1, 1), model.back());
        EXPECT_EQ(file.ViewAt(length - 10, 11), nullptr);
        EXPECT_EQ(file.ViewAt(length + 1, 0), nullptr);

        // A new length is seen by the next view.
        file.SetEnd(Window + 5000);
        model.resize(Window + 5000, 0);
        expectView(Window - 6000, 6000);
        EXPECT_EQ(file.ViewAt(Window + 4999, 2), nullptr);
    }

    static constexpr size_t Window = 300'000;
};

TEST_F(OsFileViewTest, ReadsThroughTheViewSeeEveryWriteBeforeThem) {
    WriteAndViewAtRandom(Window);
    WriteAndViewAtRandom(uint64_t(257) << 20); // sparse past the window
}

// An open that finds the file held waits for it within the patience its caller gave, and has it
// once the holder lets go; a holder that keeps it past the patience gets the open refused, as
// does any held file when no patience was given. Another open of this process holds the file as
// another process would (flock locks belong to the open file).
TEST_F(TempDirTest, AHeldFileIsWaitedForWithinThePatience) {
    std::string name = Temp.File("held");
    TTempDir::WriteBytes(name, std::vector<uint8_t>(100, 7));
    for (bool writable : {true, false}) {
        std::promise<void> holding, waiterDone;
        std::thread holder([&] {
            TOsFile held;
            EXPECT_EQ(held.Open(name, true, TOsDisposition::OpenExisting, false), 0);
            holding.set_value();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        });
        holding.get_future().wait();
        TOsFile waiter;
        EXPECT_EQ(waiter.Open(name, writable, TOsDisposition::OpenExisting, false), EWOULDBLOCK) << "no patience";
        {
            TOsLockPatience patience(std::chrono::seconds(20));
            EXPECT_EQ(TOsLockPatience::Current(), std::chrono::seconds(20));
            EXPECT_EQ(waiter.Open(name, writable, TOsDisposition::OpenExisting, false), 0) << writable;
            EXPECT_TRUE(waiter.IsOpen());
        }
        EXPECT_EQ(TOsLockPatience::Current(), std::chrono::milliseconds(0));
        holder.join();

        // Held past the patience: refused, and nothing stays open.
        std::promise<void> holdingLong;
        std::future<void> released = waiterDone.get_future();
        waiter.Close();
        std::thread keeper([&] {
            TOsFile held;
            EXPECT_EQ(held.Open(name, true, TOsDisposition::OpenExisting, false), 0);
            holdingLong.set_value();
            released.wait();
        });
        holdingLong.get_future().wait();
        {
            TOsLockPatience patience(std::chrono::milliseconds(150));
            EXPECT_EQ(waiter.Open(name, writable, TOsDisposition::OpenExisting, false), EWOULDBLOCK) << writable;
            EXPECT_FALSE(waiter.IsOpen());
        }
        waiterDone.set_value();
        keeper.join();
    }
}

// Threads make and drop views of their own files at once, each then reading through its views
// past the end its file was just cut to: every such read takes zeros and counts a fault. A view
// whose slot another thread's took would end the process instead.
TEST_F(OsFileViewTest, ViewsMadeAtOnceByManyThreadsEachCatchTheirOwnFaults) {
    constexpr int Threads = 8, ViewsEach = 4, Rounds = 150;
    constexpr size_t Length = 8192, Past = 100;
    std::atomic<int> arrived{0};
    std::atomic<int> wrong{0};
    uint64_t faultsBefore = ViewFaults();
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&, t] {
            std::vector<std::string> names;
            for (int v = 0; v < ViewsEach; ++v) names.push_back(Temp.File("view" + std::to_string(t * ViewsEach + v)));
            for (int round = 0; round < Rounds; ++round) {
                TOsFile files[ViewsEach];
                for (int v = 0; v < ViewsEach; ++v) {
                    TTempDir::WriteBytes(names[v], std::vector<uint8_t>(Length, 0xA5));
                    if (files[v].Open(names[v], false, TOsDisposition::OpenExisting, false) != 0) ++wrong;
                }
                // All threads make their views at the same moment.
                arrived.fetch_add(1);
                while (arrived.load() < (round + 1) * Threads) std::this_thread::yield();
                const uint8_t* views[ViewsEach];
                for (int v = 0; v < ViewsEach; ++v) views[v] = files[v].ViewAt(0, Length);
                for (int v = 0; v < ViewsEach; ++v) {
                    if (!views[v]) {
                        ++wrong;
                        continue;
                    }
                    std::filesystem::resize_file(names[v], 0);
                    if (*static_cast<const volatile uint8_t*>(views[v] + Past) != 0) ++wrong;
                }
            }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(ViewFaults() - faultsBefore, uint64_t(Threads) * ViewsEach * Rounds);
}

} // namespace
