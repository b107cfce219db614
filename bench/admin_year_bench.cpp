// A year of a site's administration (tests/support/AdminSimulation.h: 8 pages added and 6
// deleted a day, 3 hits a page a day, addresses, skip entries, skins, values), then days of
// churn, and what the file holds after it: its atoms, how many no root atom reaches, its size.
// Then single requests on that file, one per process, for an instruction count under callgrind.
//
//   admin_year_bench make FILE DAYS CHURN   runs the simulation into a new FILE; the census of
//                                           every 30th day and of the end goes to stderr
//   admin_year_bench census FILE            the census of FILE
//   admin_year_bench address FILE           one session adding an address, as page editip does
//   admin_year_bench oldest FILE            the name of the page added first of those left
//   admin_year_bench delete FILE PAGE       one session deleting that page
//   admin_year_bench open FILE              one session changing nothing: the floor of both
//
// For the count of a request: valgrind --tool=callgrind on a copy of FILE for each run.
#include "tests/support/AdminSimulation.h"
#include "tests/support/AtomCensus.h"

#include "platform/Clock.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

namespace {

void Report(const std::string& file, const char* when) {
    TAtomCensus census = TakeAtomCensus(file, CounterDataClass);
    std::fprintf(stderr, "%s: %llu atoms, %llu unreachable (%.1f%%), data %lld bytes, file %lld bytes\n", when,
                 static_cast<unsigned long long>(census.Atoms), static_cast<unsigned long long>(census.Unreachable()),
                 100.0 * census.UnreachableShare(), static_cast<long long>(census.DataSize),
                 static_cast<long long>(census.FileSize));
}

template <class Body> void Session(const std::string& file, Body&& body) {
    TRef<ICounter> counter = OpenCounter(file);
    if (!counter) throw std::runtime_error("the counter does not open");
    body(*counter);
    CloseCounter(counter);
}

int Usage() {
    std::fprintf(stderr,
                 "usage: admin_year_bench make FILE DAYS CHURN | census|address|oldest|open FILE | delete FILE PAGE\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) return Usage();
    std::string mode = argv[1], file = argv[2];
    try {
        StartStorageEngine();
        if (mode == "make" && argc == 5) {
            std::filesystem::remove(file);
            int days = std::atoi(argv[3]), churn = std::atoi(argv[4]);
            TAdminSimulation site(file, 45);
            for (int day = 1; day <= days + churn; ++day) {
                site.Day(day > days);
                if (day % 30 == 0 && day != days + churn)
                    Report(file, ("day " + std::to_string(day) + (day > days ? " (churn)" : "")).c_str());
            }
            site.Check();
            Report(file, "end");
        } else if (mode == "census") {
            Report(file, "census");
        } else if (mode == "address") {
            Session(file, [](ICounter& c) { c.RegisterVisit("192.0.2.77", "", Now(), false, true, true); });
        } else if (mode == "oldest") {
            Session(file, [](ICounter& c) {
                TStringList pages = c.GetNodeNames();
                // Named "/site/DAY/page-N.html" by the day it was added.
                std::string oldest;
                int first = 0;
                for (int i = 0; i < pages.Count(); ++i) {
                    int day = std::atoi(pages[i].c_str() + 6);
                    if (oldest.empty() || day < first) {
                        first = day;
                        oldest = pages[i];
                    }
                }
                std::fprintf(stderr, "%s\n", oldest.c_str());
            });
        } else if (mode == "delete" && argc == 4) {
            std::string page = argv[3];
            Session(file, [&](ICounter& c) { c.DeleteNode(page); });
        } else if (mode == "open") {
            Session(file, [](ICounter& c) { c.GetTotalHosts(); });
        } else {
            return Usage();
        }
        StopStorageEngine();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "admin_year_bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
