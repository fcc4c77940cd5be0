/* The client configuration: defaults without a file, the time-out
 * parameters, session records read and written, the walk, the URLs made
 * from sessions and the expansion of indirect URLs. Each test points the
 * configuration at its own temporary directory. */
#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/log_capture.h"
#include "common/tmp_dir.h"
#include "libkrcli/client.h"
#include "libpal/string/str_url.h"

namespace {

/* Points the configuration at a fresh directory; forgets it afterwards. */
struct conf_dir {
    tmp_dir t;
    conf_dir()
    {
        unsetenv("KR_ENV_CONF_DIR");
        kr_conf_set_path(t.c_str());
    }
    ~conf_dir()
    {
        g_kr_conf_path[0] = '\0';
        g_kr_proxy_path[0] = '\0';
    }
};

std::string add_timeouts(const char *url)
{
    char buf[URL_BUF_SIZE];
    snprintf(buf, sizeof(buf), "%s", url);
    kr_conf_add_timeouts(buf);
    return buf;
}

conf_client_info krp(const char *name, const char *ip, const char *port)
{
    conf_client_info r = {};
    r.prot = KR_PROT_KRP;
    snprintf(r.name, sizeof(r.name), "%s", name);
    snprintf(r.ip, sizeof(r.ip), "%s", ip);
    snprintf(r.port, sizeof(r.port), "%s", port);
    return r;
}

std::string to_url(const conf_client_info &r)
{
    char out[URL_BUF_SIZE] = "unchanged";
    conf_client_info_to_url(&r, out, sizeof(out));
    return out;
}

} // namespace

TEST(KrConf, DefaultsWithoutAFile)
{
    g_kr_conf_path[0] = '\0';
    EXPECT_EQ(kr_conf_get_int("connect_timeout"), 6);
    EXPECT_EQ(kr_conf_get_int("read_timeout"), 15);
    EXPECT_EQ(kr_conf_get_int("write_timeout"), 8);
    EXPECT_EQ(kr_conf_get_int("other"), 0);
    EXPECT_EQ(add_timeouts("db?read_timeout=3"), "db?read_timeout=3&connect_timeout=6&write_timeout=8");
    EXPECT_EQ(add_timeouts("d"), "d?connect_timeout=6&read_timeout=15&write_timeout=8");
    char out[URL_BUF_SIZE];
    EXPECT_EQ(url_conf_2_real("///x/y", out), -1);
    EXPECT_EQ(conf_client_get_url("", out), 0);
    EXPECT_STREQ(out, "");
}

TEST(KrConf, SetPathAndConfValues)
{
    conf_dir d;
    EXPECT_EQ(std::string(g_kr_conf_path), d.t.path("kr_client.ini"));
    EXPECT_EQ(std::string(g_kr_proxy_path), d.t.path("kr_proxy.ini"));
    EXPECT_STREQ(getenv("KR_PROXY_FILE"), g_kr_proxy_path);
    EXPECT_NE(std::string(getenv("KR_CACHE")).find("var/cache"), std::string::npos);

    EXPECT_EQ(kr_conf_set_int("read_timeout", 3), 0);
    EXPECT_EQ(kr_conf_get_int("read_timeout"), 3);
    EXPECT_EQ(add_timeouts("d"), "d?connect_timeout=6&read_timeout=3&write_timeout=8");

    EXPECT_EQ(kr_conf_set_str("cache_dir", "/tmp//c\\d"), 0);
    EXPECT_STREQ(getenv("KR_CACHE"), "/tmp//c\\d");
    char out[256];
    kr_conf_get_str("cache_dir", out, sizeof(out));
    EXPECT_STREQ(out, "/tmp/c/d");
    /* The cache directory of the file wins at the next start. */
    kr_conf_set_path(d.t.c_str());
    EXPECT_STREQ(getenv("KR_CACHE"), "/tmp/c/d");

    /* rado-gui-user.ini is preferred when it exists. */
    d.t.write("rado-gui-user.ini", "[conf]\n");
    kr_conf_set_path(d.t.c_str());
    EXPECT_EQ(std::string(g_kr_conf_path), d.t.path("rado-gui-user.ini"));
}

TEST(KrConf, EnvironmentDirectoryWins)
{
    tmp_dir env;
    conf_dir d;
    setenv("KR_ENV_CONF_DIR", env.c_str(), 1);
    kr_conf_set_path(d.t.c_str());
    unsetenv("KR_ENV_CONF_DIR");
    EXPECT_EQ(std::string(g_kr_conf_path), env.path("kr_client.ini"));
}

TEST(KrSession, WriteReadDeleteRename)
{
    conf_dir d;
    conf_client_info r = krp("box", "10.0.0.5", "7000");
    snprintf(r.user, sizeof(r.user), "u");
    r.use_ssl = 1;
    EXPECT_EQ(conf_client_set_info(&r), 0);
    EXPECT_EQ(conf_client_is_exist("box"), 1);
    EXPECT_EQ(conf_client_is_exist("nope"), 0);

    conf_client_info got;
    ASSERT_EQ(conf_client_get_info("box", &got), 0);
    EXPECT_EQ(got.prot, (uint32_t)KR_PROT_KRP);
    EXPECT_STREQ(got.name, "box");
    EXPECT_STREQ(got.ip, "10.0.0.5");
    EXPECT_STREQ(got.port, "7000");
    EXPECT_STREQ(got.user, "u");
    EXPECT_EQ(got.use_ssl, 1);
    EXPECT_STREQ(got.bs, "");  /* written as the record held it */

    EXPECT_EQ(conf_client_copy_move("box", "crate"), 0);
    EXPECT_EQ(conf_client_is_exist("box"), 0);
    EXPECT_EQ(conf_client_get_info("crate", &got), 0);
    EXPECT_EQ(conf_client_delete("crate"), 0);
    EXPECT_EQ(conf_client_is_exist("crate"), 0);
    EXPECT_EQ(conf_client_delete("crate"), -1);

    conf_client_info loc = {};
    loc.prot = KR_PROT_LOC;
    snprintf(loc.name, sizeof(loc.name), "here");
    log_capture cap;
    EXPECT_EQ(conf_client_set_info(&loc), -1);
    EXPECT_TRUE(cap.has("cc->prot=2 error\n"));
}

TEST(KrSession, ReadDefaultsAndFaults)
{
    conf_dir d;
    d.t.write("kr_client.ini",
              "[session/a]\nprot=krp\nip=h\n"
              "[session/b]\nprot=smb\n"
              "[session/c]\nprot=krp\n"
              "[session/d]\nport=1\n"
              "[session/e]\nprot=krp\nip=h\nbs=123456789\n");
    conf_client_info r;
    ASSERT_EQ(conf_client_get_info("a", &r), 0);
    EXPECT_STREQ(r.bs, "2M");
    EXPECT_STREQ(r.fmod, "644");
    EXPECT_STREQ(r.dmod, "755");
    EXPECT_STREQ(r.port, "");

    log_capture cap;
    EXPECT_EQ(conf_client_get_info("b", &r), -1);
    EXPECT_TRUE(cap.has("error prot [smb]\n"));
    EXPECT_EQ(conf_client_get_info("c", &r), -1);
    EXPECT_TRUE(cap.has("conf_get_string [session/c][prot] type fail\n"));
    EXPECT_EQ(conf_client_get_info("d", &r), -1);
    EXPECT_TRUE(cap.has("conf_get_string [session/d][prot] val=error_val!!! type fail\n"));
    /* A value too long for its field leaves the field empty. */
    ASSERT_EQ(conf_client_get_info("e", &r), 0);
    EXPECT_STREQ(r.bs, "");
}

TEST(KrSession, WalkMakesDefaultSessions)
{
    conf_dir d;
    std::vector<std::pair<std::string, uint32_t>> seen;
    auto cb = [](void *arg, const char *name, uint32_t prot) {
        static_cast<std::vector<std::pair<std::string, uint32_t>> *>(arg)->emplace_back(name, prot);
    };
    ASSERT_EQ(conf_walk_item(cb, &seen), 0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, "localhost");
    EXPECT_EQ(seen[0].second, (uint32_t)KR_PROT_LOC);
    EXPECT_NE(d.t.read("kr_client.ini").find("[session/network]"), std::string::npos);

    conf_client_info r = krp("box", "h", "");
    conf_client_set_info(&r);
    d.t.write("x", "");
    seen.clear();
    conf_walk_item(cb, &seen);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].first, "box");
    EXPECT_EQ(seen[1].second, (uint32_t)KR_PROT_KRP);
}

TEST(KrUrl, SessionRecordToUrl)
{
    conf_client_info r = krp("s", "fe80__1", "7000");
    snprintf(r.user, sizeof(r.user), "u");
    EXPECT_EQ(to_url(r), "krp://u@[fe80::1]:7000");
    snprintf(r.pwd, sizeof(r.pwd), "p");
    EXPECT_EQ(to_url(r), "krp://u:p@[fe80::1]:7000");

    struct {
        uint8_t ssl;
        const char *port;
        const char *proxy;
        const char *want;
    } rows[] = {
        {0, "KRP_DEF_PORT", "", "krp://h"},
        {1, "KRPS_DEF_PORT", "", "krps://h"},
        {1, "KRP_DEF_PORT", "", "krps://h:KRP_DEF_PORT"},
        {0, "KRPS_DEF_PORT", "", "krp://h:KRPS_DEF_PORT"},
        {2, "KRP_DEF_PORT", "", "krps://h:KRP_DEF_PORT"},
        {0, "", "p1", "krp://h?proxy=p1"},
        {0, "9", "a b", "krp://h:9?proxy=a%20b"},
    };
    for (const auto &row : rows) {
        conf_client_info k = krp("s", "h", row.port);
        k.use_ssl = row.ssl;
        snprintf(k.proxy, sizeof(k.proxy), "%s", row.proxy);
        /* a password without a user is left out */
        snprintf(k.pwd, sizeof(k.pwd), "secret");
        EXPECT_EQ(to_url(k), row.want) << row.port << " " << (int)row.ssl;
    }

    conf_client_info other = {};
    other.prot = KR_PROT_LOC;
    EXPECT_EQ(to_url(other), "loc://");
    other.prot = KR_PROT_NET;
    snprintf(other.name, sizeof(other.name), "sh");
    EXPECT_EQ(to_url(other), "net://sh");
    other.prot = 9;
    EXPECT_EQ(to_url(other), "unchanged");
}

TEST(KrUrl, SplitSession)
{
    struct {
        const char *url;
        int keep;
        const char *session;
        const char *path;
    } rows[] = {
        {"///box/data/a.db", 1, "box", "/data/a.db"},
        {"///box/data/a.db", 0, "box", "data/a.db"},
        {"///box", 1, "box", ""},
        {"///box", 0, "box", "/"},
        {" \\\\\\box\\d ", 1, "box", "/d"},
        {"/var/x", 1, "", "/var/x"},
    };
    for (const auto &row : rows) {
        char session[256], path[URL_BUF_SIZE];
        ASSERT_EQ(url_split_session(row.url, session, path, row.keep), 0) << row.url;
        EXPECT_STREQ(session, row.session) << row.url;
        EXPECT_STREQ(path, row.path) << row.url;
    }
}

TEST(KrUrl, ExpandIndirectUrls)
{
    conf_dir d;
    conf_client_info r = krp("box", "10.0.0.5", "7000");
    ASSERT_EQ(conf_client_set_info(&r), 0);
    d.t.write("kr_client.ini", d.t.read("kr_client.ini") + "[session/here]\nprot=loc\n");

    char out[URL_BUF_SIZE];
    ASSERT_EQ(url_conf_2_real("///box/data/a.db?key=x", out), 0);
    EXPECT_STREQ(out, "krp://10.0.0.5:7000/data/a.db?key=x");
    ASSERT_EQ(url_conf_2_real("///here/data/a.db?key=x", out), 0);
    EXPECT_STREQ(out, "/data/a.db?key=x");
    ASSERT_EQ(url_conf_2_real("  /plain/x.db?k=1 ", out), 0);
    EXPECT_STREQ(out, "/plain/x.db?k=1");
    log_capture cap;
    EXPECT_EQ(url_conf_2_real("///missing/a", out), -1);
    EXPECT_TRUE(cap.has("url [missing] get failed\n"));

    char in[URL_BUF_SIZE] = "///box/z";
    ASSERT_EQ(url_conf_2_real_inplace(in), 0);
    EXPECT_STREQ(in, "krp://10.0.0.5:7000/z");
}
