/* qsv_fixture.h -- the data-session tests' fixture: a store written by the
 * daemon's writer under the alias "main", and the session under test (d_),
 * closed after each test. */
#ifndef TESTS_LIBQSVD_QSV_FIXTURE_H
#define TESTS_LIBQSVD_QSV_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libqsvd/qsv.h"
#include "libvlist/vlist_fixture.h"

/* text split at every sep (an empty text is one empty piece). */
inline std::vector<std::string> split(const std::string &text, char sep)
{
    std::vector<std::string> out;
    size_t start = 0, pos;
    while ((pos = text.find(sep, start)) != std::string::npos) {
        out.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
    out.push_back(text.substr(start));
    return out;
}

class qsv_fixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(db_.ok());
        qsv_init();
        qsv_add_file("main", db_.path().c_str());
    }
    void TearDown() override
    {
        qsv_close(d_);
        d_ = NULL;
        qsv_exit();
    }
    /* A session on path, or NULL with the reason in *why. */
    qsv_data *open_session(const std::string &path, std::string *why = NULL)
    {
        verr_info err = {};
        qsv_data *d = qsv_open(path.c_str(), &err);
        if (why)
            *why = d ? "" : verr_msg(&err);
        return d;
    }

    vlist_db db_;
    qsv_data *d_ = NULL;
};

#endif
