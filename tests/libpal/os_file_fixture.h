/* os_file_fixture.h -- test helper for the file layer: a temporary
 * directory per test, removed afterwards, with small file helpers. */
#ifndef TESTS_LIBPAL_OS_FILE_FIXTURE_H
#define TESTS_LIBPAL_OS_FILE_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

/* Of the helpers here p alone needs the test's directory; the rest are static and take full paths,
   so a bare name must go through p first. */
class tmp_tree : public ::testing::Test {
protected:
    void SetUp() override
    {
        /* mkdtemp writes the final name over the X characters, so this must be a writable array. */
        char tmpl[] = "/tmp/zlx_file_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        /* With an error_code, remove_all reports failure there instead of throwing. */
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    /* Absolute path of name inside the tree. */
    std::string p(const std::string &name) const { return dir_ + "/" + name; }

    static void put(const std::string &path, const std::string &data)
    {
        std::ofstream f(path, std::ios::binary);
        f << data;
    }
    static std::string get(const std::string &path)
    {
        std::ifstream f(path, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    static bool exists(const std::string &path)
    {
        struct stat st;
        /* lstat does not follow links, so a dangling link still exists. */
        return lstat(path.c_str(), &st) == 0;
    }
    static mode_t perm(const std::string &path)
    {
        struct stat st;
        if (stat(path.c_str(), &st) != 0)
            return 0;
        return st.st_mode & 07777;
    }
    static mode_t current_umask()
    {
        /* umask can be read only by setting it, hence the second call. */
        mode_t m = umask(022);
        umask(m);
        return m;
    }

    std::string dir_;
};

#endif
