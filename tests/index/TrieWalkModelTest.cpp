// Ordered walks followed by lookups, steps and deletions on tries written by an earlier
// transaction: every operation must work on a sound file whatever the index object (or another
// one over the same trie) did before, compared with std::map.
#include "IndexFixture.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <random>

namespace {

constexpr uint32_t IndexLink = 1;

class TrieWalkModelTest : public IndexTest {
protected:
    void SetUp() override {
        IndexTest::SetUp();
        Storage = Create();
    }
    void TearDown() override {
        Storage = nullptr;
        IndexTest::TearDown();
    }

    // Adds keys to the trie at the root's link in one committed transaction.
    void Commit(std::initializer_list<std::string> keys) {
        TRef<IStorageTransaction> transaction = Storage->StartTransaction();
        {
            TRef<IVirtualAtom> root = transaction->OpenRoot();
            TRef<IIndexer> indexer = Trie()->OpenOrCreateIndex(root.get(), IndexLink, "", "");
            for (const auto& key : keys) indexer->AddKey(key);
        }
        transaction->Commit();
    }
    // An index object over the trie, opened in transaction.
    static TRef<IIndexer> OpenIn(IStorageTransaction* transaction) {
        TRef<IVirtualAtom> header = transaction->OpenRoot()->OpenLink(IndexLink);
        return NewTrieIndexFactory()->OpenIndex(header.get(), "", "");
    }

    TRef<IVirtualStorage> Storage;
};

std::string Long(size_t n) { return std::string(n, 'b'); }

// Two long keys, one a prefix of the other, walked in a transaction that did not write them:
// a lookup of the empty key after the walk (a delete of it here) answers as it does without one.
TEST_F(TrieWalkModelTest, DeleteOfTheEmptyKeyAfterAWalkOfLongKeys) {
    Commit({Long(300), Long(200)});
    for (bool forward : {true, false}) {
        TRef<IStorageTransaction> transaction = Storage->StartTransaction();
        TRef<IIndexer> indexer = OpenIn(transaction.get());
        TRef<IIndexerCursor> cursor = indexer->GetCursor();
        std::vector<std::string> walked;
        if (forward)
            for (bool on = cursor->First(); on; on = cursor->Next()) walked.push_back(cursor->GetKey());
        else
            for (bool on = cursor->Last(); on; on = cursor->Prior()) walked.insert(walked.begin(), cursor->GetKey());
        EXPECT_EQ(walked, (std::vector<std::string>{Long(200), Long(300)}));
        EXPECT_FALSE(indexer->DeleteKey("")) << (forward ? "after First/Next" : "after Last/Prior");
        EXPECT_FALSE(indexer->KeyExists(""));
        EXPECT_EQ(cursor->GetCount(), 2);
    }
}

// A cursor held on the empty key steps on after another cursor's walk over long keys.
TEST_F(TrieWalkModelTest, HeldCursorOnTheEmptyKeyStepsAfterAWalk) {
    Commit({"", Long(300), Long(200)});
    TRef<IStorageTransaction> transaction = Storage->StartTransaction();
    TRef<IIndexer> indexer = OpenIn(transaction.get());
    TRef<IIndexerCursor> held = indexer->GetCursor();
    ASSERT_TRUE(held->First());
    ASSERT_EQ(held->GetKey(), "");
    for (int round = 0; round < 3; ++round) {
        TRef<IIndexerCursor> walker = indexer->GetCursor();
        size_t keys = 0;
        for (bool on = walker->First(); on; on = walker->Next()) ++keys;
        EXPECT_EQ(keys, 3u);
        ASSERT_TRUE(held->Seek("", SeekExact));
        ASSERT_TRUE(held->Next()) << "round " << round;
        EXPECT_EQ(held->GetKey(), Long(200));
        ASSERT_TRUE(held->Prior());
        EXPECT_EQ(held->GetKey(), "");
    }
}

// The sweep: rounds on fresh files (so that the trie's nodes are most of what the file holds),
// each a random trie of long keys sharing long prefixes, the empty key among them, committed and
// then worked on in later transactions through one index object or two over the same trie:
// walks both ways (and back and forth with one cursor), then for every key a lookup, steps from
// it both ways and often its deletion, with walks and additions in between.
class TrieWalkSweepTest : public TrieWalkModelTest {
protected:
    using TModel = std::map<std::string, std::string>;

    uint32_t Pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(Random); }

    // Long runs of one byte, a few short keys, the empty key. Half the rounds have a few long
    // keys only: their nodes are nearly all the file holds.
    std::string RandomKey() {
        if (Pick(8) == 0) return {};
        static const char tails[] = {'\x00', 'a', 'b', 'c', '\xFF'};
        std::string key = Pick(4) == 0 ? "c" : "";
        key.append(!LongOnly && Pick(4) == 0 ? Pick(8) : 120 + Pick(200), 'b');
        for (uint32_t n = Pick(3); n > 0; --n) key += tails[Pick(5)];
        return key;
    }

    // Adds key through indexer with a short value text (or, now and then, the key as its text).
    void Add(IIndexer* indexer, TModel& model, const std::string& key) {
        if (Pick(4) == 0) {
            indexer->AddKey(key);
            model[key] = key;
            return;
        }
        std::string tag = "v" + std::to_string(++Serial);
        TRef<IVirtualAtom> value = indexer->GetStorage()->NewAtom();
        value->SetText(tag);
        indexer->InsertKey(key, value.get());
        model[key] = tag;
    }

    static std::vector<std::string> Keys(const TModel& model) {
        std::vector<std::string> keys;
        for (const auto& entry : model) keys.push_back(entry.first);
        return keys;
    }

    // A forward walk by one cursor, a backward walk by another, and one cursor going to the last
    // key and back to the first step by step, each as the model has it.
    void CheckWalks(IIndexer* forwardBy, IIndexer* backwardBy, const TModel& model) {
        std::vector<std::string> expected = Keys(model), forward, backward;
        TRef<IIndexerCursor> cursor = forwardBy->GetCursor();
        for (bool on = cursor->First(); on; on = cursor->Next()) {
            forward.push_back(cursor->GetKey());
            ASSERT_LE(forward.size(), model.size());
        }
        ASSERT_EQ(forward, expected);
        if (model.count("")) {
            // Past the end the cursor's empty key text names the empty key: it steps on after it.
            ASSERT_EQ(cursor->Next(), model.size() > 1);
            ASSERT_EQ(cursor->GetKey(), model.size() > 1 ? expected[1] : "");
        }
        cursor = backwardBy->GetCursor();
        for (bool on = cursor->Last(); on; on = cursor->Prior()) {
            backward.insert(backward.begin(), cursor->GetKey());
            ASSERT_LE(backward.size(), model.size());
        }
        ASSERT_EQ(backward, expected);
        if (model.empty()) return;
        cursor = forwardBy->GetCursor();
        ASSERT_TRUE(cursor->First());
        for (size_t i = 1; i < expected.size(); ++i) {
            ASSERT_TRUE(cursor->Next());
            ASSERT_EQ(cursor->GetKey(), expected[i]);
        }
        for (size_t i = expected.size() - 1; i-- > 0;) {
            ASSERT_TRUE(cursor->Prior());
            ASSERT_EQ(cursor->GetKey(), expected[i]);
        }
        ASSERT_FALSE(cursor->Prior());
    }

    // An index object over the trie with a cursor held on it for the whole transaction.
    struct TObject {
        TRef<IIndexer> Indexer;
        TRef<IIndexerCursor> Cursor;
    };

    // Looks key up, then deletes it through the indexer at once, or steps from it both ways with
    // the held cursor and now and then deletes it by a modifying cursor (which moves to the next
    // key).
    void Visit(TObject& object, TModel& model, const std::string& key) {
        IIndexer* indexer = object.Indexer.get();
        auto at = model.find(key);
        bool present = at != model.end();
        TRef<IVirtualAtom> value;
        ASSERT_EQ(indexer->FindKey(key, value), present);
        if (present) {
            ASSERT_EQ(value->GetText(), at->second);
        }
        value = nullptr;
        uint32_t choice = Pick(4);
        if (choice == 0) {
            ASSERT_EQ(indexer->DeleteKey(key), present);
            model.erase(key);
        } else if (present) {
            IIndexerCursor& cursor = *object.Cursor;
            std::string after = std::next(at) == model.end() ? "" : std::next(at)->first;
            std::string before = at == model.begin() ? "" : std::prev(at)->first;
            ASSERT_TRUE(cursor.Seek(key, SeekExact));
            ASSERT_EQ(cursor.Next(), std::next(at) != model.end());
            ASSERT_EQ(cursor.GetKey(), after);
            ASSERT_TRUE(cursor.Seek(key, SeekExact));
            ASSERT_EQ(cursor.Prior(), at != model.begin());
            ASSERT_EQ(cursor.GetKey(), before);
            if (choice == 1) {
                TRef<IModificatingCursor> deleter;
                ASSERT_TRUE(indexer->SeekModifyingCursor(key, deleter));
                deleter->Delete();
                model.erase(at);
                ASSERT_EQ(deleter->GetKey(), after);
            }
        } else {
            ASSERT_FALSE(object.Cursor->Seek(key, SeekExact));
        }
        ASSERT_EQ(indexer->KeyExists(key), model.count(key) == 1);
    }

    // One transaction over the committed trie; committed or, now and then, aborted.
    void Transaction(size_t objects, TModel& model) {
        TModel before = model;
        TRef<IStorageTransaction> transaction = Storage->StartTransaction();
        bool commit = Pick(5) != 0;
        {
            std::array<TObject, 2> held;
            for (size_t i = 0; i < objects; ++i) {
                held[i].Indexer = OpenIn(transaction.get());
                held[i].Cursor = held[i].Indexer->GetCursor();
            }
            auto object = [&]() -> TObject& { return held[Pick(uint32_t(objects))]; };
            auto any = [&] { return object().Indexer.get(); };
            // The empty key, whose node is where a walk ends, is visited after every walk.
            auto walks = [&] {
                Doing = "walks";
                ASSERT_NO_FATAL_FAILURE(CheckWalks(any(), any(), model));
                Doing = "visit of the empty key after walks";
                ASSERT_NO_FATAL_FAILURE(Visit(object(), model, ""));
            };
            ASSERT_NO_FATAL_FAILURE(walks());
            std::vector<std::string> keys = Keys(model);
            for (int i = 0; i < 6; ++i) keys.push_back(RandomKey());
            keys.push_back("");
            std::shuffle(keys.begin(), keys.end(), Random);
            for (const auto& key : keys) {
                if (Pick(6) == 0) {
                    ASSERT_NO_FATAL_FAILURE(walks());
                }
                Doing = "visit of a key of " + std::to_string(key.size()) + " bytes";
                ASSERT_NO_FATAL_FAILURE(Visit(object(), model, key)) << Doing;
                if (Pick(3) == 0) {
                    Doing = "addition";
                    Add(any(), model, RandomKey());
                }
            }
            ASSERT_NO_FATAL_FAILURE(walks());
            ASSERT_EQ(held[0].Cursor->GetCount(), int32_t(model.size()));
        }
        if (commit) {
            transaction->Commit();
        } else {
            transaction = nullptr;
            model = before;
        }
    }

    void Sweep(size_t objects) {
        for (int round = 0; round < 12; ++round) {
            Storage = nullptr;
            Storage = Create("sweep" + std::to_string(round) + ".ostra");
            LongOnly = round % 2 == 0;
            TModel model;
            {
                TRef<IStorageTransaction> transaction = Storage->StartTransaction();
                {
                    TRef<IVirtualAtom> root = transaction->OpenRoot();
                    TRef<IIndexer> indexer = Trie()->OpenOrCreateIndex(root.get(), IndexLink, "", "");
                    for (uint32_t n = LongOnly ? 2 + Pick(5) : 24; n > 0; --n) Add(indexer.get(), model, RandomKey());
                }
                transaction->Commit();
            }
            for (int t = 0; t < 6; ++t) {
                try {
                    ASSERT_NO_FATAL_FAILURE(Transaction(objects, model)) << "round " << round << " transaction " << t;
                } catch (const std::exception& error) {
                    FAIL() << error.what() << " in " << Doing << ", round " << round << " transaction " << t;
                }
            }
        }
    }

    std::mt19937 Random{20261212};
    uint64_t Serial = 0;
    bool LongOnly = false;
    std::string Doing; // for the message of an error raised
};

TEST_F(TrieWalkSweepTest, OneIndexObject) { Sweep(1); }
TEST_F(TrieWalkSweepTest, TwoIndexObjectsOverOneTrie) { Sweep(2); }

} // namespace
