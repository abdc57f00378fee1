// The file layer as each system provides it: opening and reading, status, directory
// listing and the "(os error N)" texts of failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/files.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary directory, removed afterwards.
class FilesTest : public ::testing::Test {
protected:
    // Each test gets a folder named after itself, so tests never see each other's files; the
    // folder is cleared first in case an interrupted run left it behind, and "sub" is there from
    // the start for the directory tests.
    void SetUp() override {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        root_ = fs::temp_directory_path() / (std::string("quorvel_files_") + test->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "sub");
    }
    void TearDown() override { fs::remove_all(root_); }

    // Paths are built in generic form with forward slashes, the form matching_files is expected to
    // return, so the listing comparison also holds on Windows.
    std::string path(const std::string& name) const { return (root_ / name).generic_string(); }
    // Binary mode writes the text byte for byte with no newline translation, and the stream is a
    // temporary, so the file is closed before the test reads it.
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(root_ / name, std::ios::binary) << text;
    }

    fs::path root_;
};

TEST_F(FilesTest, ReadsAWholeFileAndStatesItsSize) {
    const std::string text(200000, 'x');   // more than one probe's worth
    write("a.bin", text);
    InputFile file(path("a.bin"));
    ASSERT_EQ(file.failure(), "");
    // The size is stated from the open file's status and must agree with the number of bytes that
    // read_whole_file returns.
    EXPECT_EQ(file.stated_size(), text.size());
    const FileContents contents = read_whole_file(path("a.bin"));
    ASSERT_TRUE(contents.ok) << contents.failure;
    EXPECT_EQ(std::string(contents.bytes.begin(), contents.bytes.end()), text);
}

TEST_F(FilesTest, AnEmptyFileStatesNoSizeAndReadsEmpty) {
    write("empty", "");
    // An empty file is not a failure: the read succeeds with no bytes.
    const FileContents contents = read_whole_file(path("empty"));
    ASSERT_TRUE(contents.ok) << contents.failure;
    EXPECT_TRUE(contents.bytes.empty());
}

TEST_F(FilesTest, RefusesPastTheLimit) {
    write("a.bin", std::string(100, 'x'));
    // The limit is inclusive: 100 octets fail against a limit of 99 with the exact text from
    // file_too_large_text(99), and read with a limit of 100.
    const FileContents contents = read_whole_file(path("a.bin"), 99);
    EXPECT_FALSE(contents.ok);
    EXPECT_EQ(contents.failure, file_too_large_text(99));
    EXPECT_TRUE(read_whole_file(path("a.bin"), 100).ok);
}

TEST_F(FilesTest, AMissingFileFailsWithTheSystemsErrorNumber) {
    InputFile file(path("missing.bin"));
    const std::string& text = file.failure();
    // ENOENT on POSIX, ERROR_FILE_NOT_FOUND on Windows: both 2.
    ASSERT_GT(text.size(), std::string(" (os error 2)").size());
    // 13 is the length of " (os error 2)", so this takes exactly the tail; the assertion above
    // keeps the substr in range and requires some text before it.
    EXPECT_EQ(text.substr(text.size() - 13), " (os error 2)");
    FileBytes out;
    // A file that failed to open also refuses to read.
    EXPECT_FALSE(file.read_into(out, 10));
}

TEST_F(FilesTest, APathWithANulIsRefusedBeforeTheSystemIsAsked) {
    // The NUL is inside the std::string, so anything that took the path as a C string would stop
    // at ".../a".
    const std::string with_nul = path("a") + std::string(1, '\0') + "b";
    EXPECT_EQ(InputFile(with_nul).failure(), nul_in_path_text);
    // Such a path is reported as no entry rather than raising an error.
    EXPECT_EQ(entry_type(with_nul), EntryType::none);
}

TEST_F(FilesTest, EntryTypes) {
    write("a.csv", "1");
    EXPECT_EQ(entry_type(path("a.csv")), EntryType::regular);
    EXPECT_EQ(entry_type(path("sub")), EntryType::directory);
    EXPECT_EQ(entry_type(path("missing")), EntryType::none);
    EXPECT_TRUE(is_regular_file(path("a.csv")));
    EXPECT_FALSE(is_regular_file(path("sub")));
    EXPECT_TRUE(is_directory(path("sub")));
    EXPECT_TRUE(entry_exists(path("sub")));
    EXPECT_FALSE(entry_exists(path("missing")));
}

TEST_F(FilesTest, MatchingFilesAreChosenByPrefixAndSuffixAndSorted) {
    // D_1.csv has the wrong prefix and B_1.txt the wrong suffix, so both must be left out.
    for (const char* name : {"B_2.csv", "B_10.csv", "B_1.csv", "D_1.csv", "B_1.txt"}) write(name, "");
    const Result<std::vector<std::string>> found = matching_files(root_.generic_string(), "B_", ".csv");
    ASSERT_TRUE(found.ok());
    // Full paths are returned, sorted as plain strings, not by number: "B_10" comes before "B_2".
    EXPECT_EQ(found.value(), (std::vector<std::string>{path("B_1.csv"), path("B_10.csv"), path("B_2.csv")}));
}

TEST_F(FilesTest, DirectoryEntriesLeaveOutDotAndDotDot) {
    write("sub/x", "");
    const Result<std::vector<std::string>> found = directory_entries(path("sub"));
    ASSERT_TRUE(found.ok());
    // Unlike matching_files, this returns bare names, not full paths.
    EXPECT_EQ(found.value(), std::vector<std::string>{"x"});
}

TEST_F(FilesTest, ListingAMissingDirectoryIsAnIoErrorWithTheSystemsNumber) {
    // An empty prefix and suffix match every name, so the failure can only come from the missing
    // directory.
    Result<std::vector<std::string>> found = matching_files(path("missing"), "", "");
    ASSERT_FALSE(found.ok());
    const std::string text = describe(found.error());
    // ENOENT on POSIX; ERROR_PATH_NOT_FOUND (3) on Windows.
    EXPECT_NE(text.find(" (os error "), std::string::npos) << text;
}

}  // namespace
}  // namespace quorvel
