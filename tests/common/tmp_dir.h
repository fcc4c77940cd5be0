/* tmp_dir.h -- test helper: a fresh temporary directory (mkdtemp) that is
 * removed with everything in it when the object goes away.
 *
 *   tmp_dir t;
 *   std::string f = t.path("a/b.txt");   // "<dir>/a/b.txt"
 *   t.write("x.ini", "k=v\n");
 */
#ifndef TESTS_COMMON_TMP_DIR_H
#define TESTS_COMMON_TMP_DIR_H

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

class tmp_dir {
public:
    tmp_dir()
    {
        char tpl[] = "/tmp/zlx_test_XXXXXX";
        const char *d = mkdtemp(tpl);
        dir_ = d ? d : "";
    }
    ~tmp_dir()
    {
        std::error_code ec;
        if (!dir_.empty())
            std::filesystem::remove_all(dir_, ec);
    }
    tmp_dir(const tmp_dir &) = delete;
    tmp_dir &operator=(const tmp_dir &) = delete;

    const std::string &str() const { return dir_; }
    const char *c_str() const { return dir_.c_str(); }
    std::string path(const std::string &rel) const { return dir_ + "/" + rel; }

    /* Writes text to the file rel (its directory must exist). */
    bool write(const std::string &rel, const std::string &text) const
    {
        FILE *f = fopen(path(rel).c_str(), "w");
        if (!f)
            return false;
        bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
        return fclose(f) == 0 && ok;
    }
    /* The whole content of the file rel ("" when it cannot be read). */
    std::string read(const std::string &rel) const
    {
        std::string s;
        FILE *f = fopen(path(rel).c_str(), "r");
        if (!f)
            return s;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
            s.append(buf, n);
        fclose(f);
        return s;
    }

private:
    std::string dir_;
};

#endif
