// A site's administration simulated through ICounter, one session per request kind and day:
// pages added and deleted, hits on every page, addresses, skip entries, skins, tagged and paired
// values, referring sites. With the atom census it shows what deletes leave behind. Header-only,
// without GoogleTest, so that a benchmark can run the long version. Tests and benchmarks only.
#pragma once

#include "counterdb/UCounter.h"
#include "platform/Bitmap.h"
#include "storage/Corvane.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

// The administration of one site, day by day, with a model of what it should hold. Each day
// runs a handful of sessions (each one request's worth: open, change, commit); a day of churn
// deletes as much as it adds.
class TAdminSimulation {
public:
    TAdminSimulation(std::string file, uint32_t seed) : File(std::move(file)), Random(seed) {}

    void Day(bool churn) {
        TDateTime date = FirstDay + Days++;
        Session([&](ICounter& counter) {
            for (int i = 0; i < PageAdds; ++i) {
                std::string page = "/site/" + std::to_string(Days) + "/page-" + std::to_string(i) + ".html";
                counter.AddNode(page);
                Pages.insert(page);
            }
            // Now and then a page's record is made anew, which drops its per-day table.
            if (!Pages.empty() && Pick(3) == 0) counter.AddNode(Any(Pages));
        });
        Session([&](ICounter& counter) {
            for (const std::string& page : Pages)
                for (int hit = 0; hit < HitsPerPage; ++hit) counter.AddHitByDate(Booker, page, date);
            counter.AddHostByDate(Booker, date);
        });
        Session([&](ICounter& counter) {
            for (int i = 0; i < (churn ? PageAdds : PageDeletes) && !Pages.empty(); ++i) {
                std::string page = Any(Pages);
                counter.DeleteNode(page);
                Pages.erase(page);
            }
        });
        Session([&](ICounter& counter) {
            for (int i = 0; i < AddressAdds; ++i) {
                std::string ip = Address("10");
                counter.RegisterVisit(ip, "", date, false, true, true);
                Hosts.insert(ip);
            }
            for (int i = 0; i < (churn ? AddressAdds : AddressDeletes) && !Hosts.empty(); ++i) {
                std::string ip = Any(Hosts);
                counter.DeleteHost(ip);
                Hosts.erase(ip);
            }
        });
        Session([&](ICounter& counter) {
            for (int i = 0; i < 2; ++i) {
                std::string ip = Address("172.16");
                counter.AddSkipIP(ip);
                Skips.insert(ip);
            }
            if (!Skips.empty() && (churn || Pick(2) == 0)) {
                std::string ip = Any(Skips);
                counter.DeleteSkipIP(ip);
                Skips.erase(ip);
            }
            if (Days % 10 == 0) {
                counter.ClearSkipList();
                Skips.clear();
            }
        });
        Session([&](ICounter& counter) {
            if (Days % 3 == 0 && counter.GetSkinCount() < 32) counter.AddSkin(Skin());
            if (Days % 3 == 1 && counter.GetSkinCount() > 1)
                counter.DeleteSkin(1 + int32_t(Pick(uint32_t(counter.GetSkinCount() - 1))));
            if (Days % 17 == 0) counter.ClearSkins();
        });
        Session([&](ICounter& counter) {
            for (int i = 0; i < 3; ++i) {
                std::string key = "tag-" + std::to_string(Pick(40));
                counter.SetTaggedValue(key, "value-" + std::to_string(Pick(5)));
                counter.AddPairedValue(key, "first-" + std::to_string(Pick(5)));
                counter.AppendPairedValue(key, "second-" + std::to_string(Pick(5)));
                counter.RegisterReferer("http://ref" + std::to_string(Pick(30)) + ".example/", date);
            }
            counter.DeleteReferer("ref" + std::to_string(Pick(30)) + ".example");
            if (Days % 5 == 0) counter.ClearTaggedValues();
            if (Days % 6 == 0) counter.ClearPairedValues();
            if (Days % 9 == 0) counter.ClearReferers();
        });
    }

    // What the counter holds agrees with the model; raises where it does not.
    void Check() {
        Session([&](ICounter& counter) {
            TStringList names = counter.GetNodeNames();
            std::set<std::string> held;
            for (int i = 0; i < names.Count(); ++i) held.insert(names[i]);
            if (held != Pages) throw std::runtime_error("the pages differ from the model");
            if (counter.GetHostCount() != int32_t(Hosts.size())) throw std::runtime_error("the host count differs");
            if (counter.GetSkipCount() != int32_t(Skips.size())) throw std::runtime_error("the skip count differs");
            for (const std::string& page : Pages)
                if (counter.GetHitsByDate(page, FirstDay + Days - 1) != HitsPerPage)
                    throw std::runtime_error("page " + page + " lost its hits");
        });
    }

    const std::string File;
    std::set<std::string> Pages, Hosts, Skips;
    int Days = 0;

    static constexpr int PageAdds = 8;
    static constexpr int PageDeletes = 6;
    static constexpr int HitsPerPage = 3;
    static constexpr int AddressAdds = 10;
    static constexpr int AddressDeletes = 6;

private:
    template <class Body> void Session(Body&& body) {
        TRef<ICounter> counter = OpenCounter(File);
        if (!counter) throw std::runtime_error("OpenCounter gave nil");
        body(*counter);
        CloseCounter(counter);
    }

    uint32_t Pick(uint32_t n) { return uint32_t(Random() % n); }
    std::string Any(const std::set<std::string>& items) {
        auto it = items.begin();
        std::advance(it, Pick(uint32_t(items.size())));
        return *it;
    }
    std::string Address(const std::string& net) {
        std::string ip = net;
        while (std::count(ip.begin(), ip.end(), '.') < 3) {
            ip += '.';
            ip += std::to_string(Pick(256));
        }
        return ip;
    }
    TSkinStreams Skin() {
        for (int i = 0; i < SkinImageCount; ++i) {
            TBitmap bitmap(i == 0 ? 40 : 8, 12, pf24bit);
            bitmap.FillRect(TRect{0, 0, i == 0 ? 40 : 8, 12}, RGBColor(uint8_t(Days), uint8_t(i * 20), 7));
            SkinImages[size_t(i)] = TMemoryStream();
            SkinImages[size_t(i)].Write(bitmap.SaveToBMP());
            SkinImages[size_t(i)].Seek(0);
        }
        TSkinStreams streams;
        for (int i = 0; i < SkinImageCount; ++i) streams[size_t(i)] = &SkinImages[size_t(i)];
        return streams;
    }

    // The pseudo address the admin utility books its corrections under; never skipped here.
    static constexpr const char* Booker = "BBB";
    static constexpr TDateTime FirstDay = 36892.0; // 1 January 2001

    std::mt19937 Random;
    std::array<TMemoryStream, SkinImageCount> SkinImages;
};
