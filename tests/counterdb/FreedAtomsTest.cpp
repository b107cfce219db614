// Deletes free what they owned: after days of administration (pages with their per-day tables
// added and deleted, addresses, skip entries, skins, tagged and paired values, referring sites,
// and the lists cleared now and then) every atom of the file is reachable from the root atoms,
// and the counter still holds what a model of the same days holds.
#include "AdminSimulation.h"
#include "AtomCensus.h"
#include "CounterTestSupport.h"

#include "index/KVZIndex.h"

namespace {

class FreedAtomsTest : public CounterTest {};

TEST_F(FreedAtomsTest, AdministrationAndChurnLeaveNoAtomUnreachable) {
    TAdminSimulation site(DbFile(), 45);
    for (int day = 0; day < 6; ++day) site.Day(false);
    for (int day = 0; day < 4; ++day) site.Day(true);
    ASSERT_NO_THROW(site.Check());
    TAtomCensus census = TakeAtomCensus(DbFile(), CounterDataClass);
    EXPECT_GT(census.Atoms, 500u);
    EXPECT_EQ(census.Unreachable(), 0u) << "of " << census.Atoms << " atoms";
}

// Clearing an index (a trie or a B-tree) frees its nodes as well as its values, whether the
// index works in a transaction or on the storage itself; the emptied index takes keys again.
TEST_F(FreedAtomsTest, ClearingAnIndexFreesItsNodes) {
    for (bool btree : {false, true})
        for (bool inTransaction : {false, true}) {
            SCOPED_TRACE(std::string(btree ? "B-tree" : "trie") + (inTransaction ? " in a transaction" : ""));
            std::string file = Temp.File(std::to_string(btree) + std::to_string(inTransaction) + ".ostra");
            {
                if (!StorageFactory()) StartStorageEngine();
                TRef<IVirtualStorage> storage =
                    CreateStorage(file, "Mode:CREATE; Class:" + CounterDataClass.ToString());
                TRef<IStorageTransaction> transaction = inTransaction ? storage->StartTransaction() : nullptr;
                IVirtualStorage* maker = inTransaction ? transaction.get() : storage.get();
                TRef<IIndexerFactory> factory = btree ? NewBTreeIndexFactory() : NewTrieIndexFactory();
                TRef<IVirtualAtom> header;
                TRef<IIndexer> index = factory->CreateIndex(maker, header, "", "");
                maker->OpenRoot()->SetLink(3, header.get());
                header = nullptr;
                for (int i = 0; i < 300; ++i) index->AddKey("key-" + std::to_string(i * 7919 % 1000));
                index->AddKey(btree ? "k" : "");
                index->Clear();
                EXPECT_FALSE(index->GetCursor()->First());
                index->AddKey("again");
                TRef<IVirtualAtom> value;
                EXPECT_TRUE(index->FindKey("again", value));
                value = nullptr;
                index = nullptr;
                if (transaction) transaction->Commit();
            }
            TAtomCensus census = TakeAtomCensus(file, CounterDataClass);
            EXPECT_EQ(census.Unreachable(), 0u);
            // The two predefined atoms, the header, the root, the node of "again" and its value.
            EXPECT_LE(census.Atoms, 6u);
        }
}

} // namespace
