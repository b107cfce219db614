// The query fields of the pages: what each route declares is what its body reads over a sweep
// of requests that takes every branch, and what the comment above the page function names.
#include "WebFixture.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

namespace {

using TNames = std::set<std::string>;

TNames Words(std::string_view text, std::string_view separators) {
    TNames words;
    size_t at = 0;
    while ((at = text.find_first_not_of(separators, at)) != std::string_view::npos) {
        size_t end = text.find_first_of(separators, at);
        words.emplace(text.substr(at, end - at));
        at = end;
    }
    return words;
}

// Requests that between them take every branch of every page body.
const std::vector<std::string> Sweep = {
    "",
    "sort=1&col=5",
    "ed=add&val=10.0.0.1",
    "ed=add&val=/a.htm",
    "ed=del&val=10.0.0.1",
    "ed=del&val=/a.htm",
    "ed=delpg&val=1",
    "ed=addpg",
    "ed=30",
    "seltype=1",
    "type=lmd&nodes=all&nname=",
    "type=lwd&nodes=cus&nname=/a.htm",
    "type=cus&mon=feb&year=2004",
};

class PageFields : public WebTest {
protected:
    // The query fields Route's body reads for Query.
    TNames FieldsRead(const TPageRoute& route, const std::string& query) {
        TWebRequest request(
            [&](std::string_view name) -> std::optional<std::string> {
                if (name == "QUERY_STRING") return query;
                if (name == "SCRIPT_NAME") return "/cgi-bin/counter";
                if (name == "REQUEST_METHOD") return "GET";
                return std::nullopt;
            },
            [](char*, size_t) { return size_t(0); });
        TCounterSession session(*Module);
        EXPECT_TRUE(session.IsOpen());
        route.Body(*Module, request, session);
        const std::vector<std::string>& asked = request.QueryFieldsAsked();
        return TNames(asked.begin(), asked.end());
    }
};

TEST_F(PageFields, EachRouteDeclaresWhatItsBodyReads) {
    for (const TPageRoute& route : PageRoutes()) {
        TNames read;
        for (const std::string& query : Sweep) read.merge(FieldsRead(route, query));
        TNames declared = Words(route.Fields, " ");
        EXPECT_EQ(read, declared) << route.Name;
        if (route.Edits) {
            EXPECT_TRUE(declared.contains("ed")) << route.Name << " takes changes from \"ed\"";
        }
    }
}

// Each page function's comment names the fields of its route, and every route's body has one.
TEST(PageFieldComments, NameTheFieldsOfTheRouteTable) {
    namespace fs = std::filesystem;
    auto text = [](const fs::path& file) {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const fs::path folder = fs::path(KESTROW_SOURCE_DIR) / "webadmin";
    std::map<std::string, TNames> commented; // page function -> fields named above it
    const std::regex comment(R"(// Query fields: ([a-z, ]+)\.\n\S+ (\w+)\()");
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() != ".cpp") continue;
        std::string source = text(entry.path());
        for (std::sregex_iterator it(source.begin(), source.end(), comment), end; it != end; ++it) {
            std::string fields = (*it)[1];
            commented[(*it)[2]] = fields == "none" ? TNames() : Words(fields, ", ");
        }
    }
    std::string table = text(folder / "UWMAdm.cpp");
    const std::regex row(R"re(\{"(\w+)", "[^"]*", \w+, \w+, (\w+), "([a-z ]*)"\},)re");
    size_t rows = 0;
    for (std::sregex_iterator it(table.begin(), table.end(), row), end; it != end; ++it, ++rows) {
        std::string body = (*it)[2];
        ASSERT_TRUE(commented.contains(body)) << body << " has no comment naming its query fields";
        EXPECT_EQ(commented[body], Words((*it)[3].str(), " ")) << body;
    }
    EXPECT_EQ(rows, PageRoutes().size());
}

} // namespace
