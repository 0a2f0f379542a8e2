// A streamed report file: the text goes to the disk piece by piece, the
// target changes only on commit, and a stream dropped without a commit
// leaves no trace beside the target.

#include "vorn/driver/report_file.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vorn::driver {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

class ReportStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vorn-tests-stream-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        target_ = (dir_ / "out.txt").string();
        std::ofstream(target_) << "old";
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::set<std::string> names() const {
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            found.insert(entry.path().filename().string());
        }
        return found;
    }

    fs::path dir_;
    std::string target_;
};

TEST_F(ReportStreamTest, CommitPutsEveryPieceInPlaceAndOnlyThen) {
    const auto file = ReportFile::prepare(target_, "");
    ASSERT_TRUE(file);
    auto stream = file->open_stream();
    ASSERT_TRUE(stream);
    // Far more than the buffer holds, in pieces of every size, some
    // formatted straight into the buffer.
    std::string expected;
    for (int i = 0; i < 20000; ++i) {
        const std::string piece = fmt::format("line {} {}\n", i, std::string(static_cast<std::size_t>(i % 97), 'x'));
        if (i % 2 == 0) {
            stream->write(piece);
        } else {
            stream->buffer() += piece;
            stream->flush_if_full();
        }
        expected += piece;
    }
    stream->write(std::string(300000, 'y'));
    expected += std::string(300000, 'y');
    EXPECT_EQ(read_file(target_), "old");
    EXPECT_EQ(names().size(), 2U);  // the target and the temporary beside it
    ASSERT_TRUE(std::move(*stream).commit());
    EXPECT_EQ(read_file(target_), expected);
    EXPECT_EQ(names(), std::set<std::string>{"out.txt"});
}

TEST_F(ReportStreamTest, DroppedStreamLeavesTheTargetAlone) {
    const auto file = ReportFile::prepare(target_, "");
    ASSERT_TRUE(file);
    {
        auto stream = file->open_stream();
        ASSERT_TRUE(stream);
        stream->write(std::string(200000, 'z'));
        auto moved = std::move(*stream);  // the moved-from stream owns nothing
        moved.write("more");
    }
    EXPECT_EQ(read_file(target_), "old");
    EXPECT_EQ(names(), std::set<std::string>{"out.txt"});
}

TEST_F(ReportStreamTest, DirectoryIsMadeWhenMissingAndMustBeOne) {
    const std::string made = (dir_ / "pictures").string();
    ASSERT_TRUE(prepare_directory(made));
    EXPECT_TRUE(fs::is_directory(made));
    EXPECT_TRUE(fs::is_empty(made));
    EXPECT_TRUE(prepare_directory(made));  // an existing one is fine
    const auto file = prepare_directory(target_);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().render(), "create " + target_ + "\n\nCaused by:\n    not a directory");
}

}  // namespace
}  // namespace vorn::driver
