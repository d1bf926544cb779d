// Where the receiver keeps each file of a batch offer: paths that clean to the same text, or to a
// path another file needs as a folder, are numbered, the same way for the same offer every time.
#include <gtest/gtest.h>

#include "app/batch_table.h"

namespace {

std::vector<std::string> kept_as(const std::vector<std::string>& offered) {
    app::BatchTable table;
    for (const std::string& rel : offered) {
        core::json entry{{"rel", rel}, {"size", 1}};
        table.add(entry);
    }
    std::vector<std::string> out;
    for (const auto& f : table.files()) out.push_back(f.rel);
    return out;
}

TEST(BatchTable, FilesThatCollideWithFilesOrFoldersAreNumbered) {
    const struct Case {
        std::vector<std::string> offered, kept;
    } cases[] = {
        {{"10:30.txt", "10_30.txt"}, {"10_30.txt", "10_30 (1).txt"}},
        // a file where another file's folder is, in either order
        {{"a:b", "a_b/c.txt"}, {"a_b (1)", "a_b/c.txt"}},
        {{"a_b/c.txt", "a:b"}, {"a_b/c.txt", "a_b (1)"}},
        {{"x\\y", "x/"}, {"x/y", "x (1)"}},
        {{"x/", "x\\y"}, {"x (1)", "x/y"}},
        // deeper down, with an extension, and a numbered name that a later folder takes in turn
        {{"d/a.txt", "d/a.txt/e", "d/f"}, {"d/a (1).txt", "d/a.txt/e", "d/f"}},
        {{"a", "a/b", "a (1)/c"}, {"a (1) (1)", "a/b", "a (1)/c"}},
    };
    for (const auto& c : cases) EXPECT_EQ(kept_as(c.offered), c.kept) << c.offered.front() << ", " << c.offered.back();
}

}  // namespace
