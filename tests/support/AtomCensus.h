// A census of a storage file's atoms: how many exist, and how many the two predefined atoms
// reach through links; what deletes leave behind is the difference. Header-only, without
// GoogleTest, so that a benchmark can take it too. Tests and benchmarks only.
#pragma once

#include "storage/AtomPeek.h"
#include "storage/Corvane.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// The atoms of a storage file: those that exist, and those the two predefined atoms reach.
struct TAtomCensus {
    uint64_t Atoms = 0;
    uint64_t Reachable = 0;
    int64_t DataSize = 0;
    int64_t FileSize = 0;
    uint64_t Unreachable() const { return Atoms - Reachable; }
    double UnreachableShare() const { return Atoms ? double(Unreachable()) / double(Atoms) : 0.0; }
};

// Opens the file read-only (nothing else may hold it). A link to an atom that does not exist
// raises what following it raises.
inline TAtomCensus TakeAtomCensus(const std::string& file, const TGUID& dataClass) {
    if (!StorageFactory()) StartStorageEngine();
    TRef<IVirtualStorage> storage = CreateStorage(file, "Mode:READONLY; Class:" + dataClass.ToString());
    TAtomCensus census;
    Query<IStorageInfo>(storage)->GetSizes(census.DataSize, census.FileSize);
    std::vector<bool> exists;
    TRef<IEnumVirtualAtoms> atoms = storage->EnumAtoms(0);
    while (TRef<IVirtualAtom> atom = atoms->Next()) {
        TAtomHandle handle = Query<IAtomInfo>(atom)->GetAddress().Handle;
        if (exists.size() <= handle) exists.resize(size_t(handle) + 1);
        exists[handle] = true;
        ++census.Atoms;
    }
    atoms = nullptr;
    TRef<IAtomPeek> peek = Query<IAtomPeek>(storage);
    TGUID id = storage->GetStorageID();
    std::vector<bool> reached(exists.size());
    std::vector<TAtomHandle> pending{RootAtomHandle, SecondRootAtomHandle};
    TAtomContent content;
    while (!pending.empty()) {
        TAtomHandle handle = pending.back();
        pending.pop_back();
        if (handle >= exists.size() || !exists[handle])
            throw std::runtime_error("a link names atom " + std::to_string(handle) + ", which does not exist");
        if (reached[handle]) continue;
        reached[handle] = true;
        ++census.Reachable;
        if (!peek || !peek->PeekLinked(handle, content)) {
            TRef<IVirtualAtom> atom = storage->OpenAtomAccess(TAtomAddress{id, handle, 0}, AccessReadLinks);
            TRef<IAtomLinks> links = Query<IAtomLinks>(atom);
            content.Links.resize(atom->GetLinkCount());
            for (uint32_t i = 0; i < content.Links.size(); ++i) content.Links[i] = links->GetLinkHandle(i);
        }
        for (TAtomHandle link : content.Links)
            if (link) pending.push_back(link);
    }
    return census;
}
