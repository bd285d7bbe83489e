// A save survives a power loss: the new file is synced before its rename,
// and the directory after it. The process's fsync is wrapped (this file
// defines it, so the engine's calls come here) to see what was synced.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "engine.h"

namespace {

struct Synced {
    bool directory;
    ino_t inode;
};
std::vector<Synced> g_synced;

} // namespace

extern "C" int fsync(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) == 0) g_synced.push_back({S_ISDIR(st.st_mode), st.st_ino});
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

using namespace quadrel;

TEST(Save, TheFileAndThenItsDirectoryAreSynced) {
    char dir_template[] = "/tmp/quadrel-save-test-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    const std::string path = dir + "/ai.qdat";
    AIData ai;
    init_zobrist_from_seed(ai, 3);
    ai.tt.store(7, 0.5, FLAG_EXACT, 2, static_cast<const Square *>(nullptr), 0);

    g_synced.clear();
    ASSERT_TRUE(save_bin(ai, path));
    struct stat file{}, folder{};
    ASSERT_EQ(::stat(path.c_str(), &file), 0);
    ASSERT_EQ(::stat(dir.c_str(), &folder), 0);
    ASSERT_EQ(g_synced.size(), 2u);
    EXPECT_FALSE(g_synced[0].directory);
    EXPECT_EQ(g_synced[0].inode, file.st_ino); // the file that was renamed into place
    EXPECT_TRUE(g_synced[1].directory);
    EXPECT_EQ(g_synced[1].inode, folder.st_ino);

    // A passing copy is the same file, left to the page cache.
    const std::string passing = dir + "/passing.qdat";
    g_synced.clear();
    ASSERT_TRUE(save_bin(ai, passing, Durability::passing));
    EXPECT_TRUE(g_synced.empty());
    AIData loaded;
    ASSERT_TRUE(load_bin(loaded, passing));
    EXPECT_TRUE(loaded.keys == ai.keys);
    EXPECT_EQ(loaded.tt.get(7).val, 0.5);
    EXPECT_EQ(loaded.tt.size(), 1u);

    for (const std::string &p : {path, passing}) std::remove(p.c_str());
    ::rmdir(dir.c_str());
}
