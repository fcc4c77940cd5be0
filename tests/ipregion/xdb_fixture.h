/* xdb_fixture.h -- test helper: writes a small "xdb" region file.
 *
 * The segments (sorted, not overlapping; gaps get an empty region) are cut
 * at every boundary of the first two address bytes, as the vector index
 * needs, so every prefix has at least one record:
 *
 *   std::string p = t.path("ipregion.xdb");
 *   xdb_fixture_write(p, {{0x7F000000, 0x7FFFFFFF, "loopback|lan"}});
 *
 * Layout: header (256) | vector index (0x80000) | region texts | records.
 */
#ifndef TESTS_IPREGION_XDB_FIXTURE_H
#define TESTS_IPREGION_XDB_FIXTURE_H

#include <stdint.h>
#include <stdio.h>

#include <map>
#include <string>
#include <vector>

struct xdb_fixture_segment {
    uint32_t first, last;
    std::string region;
};

inline void xdb_fixture_put32(std::vector<uint8_t> &b, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[off + (size_t)i] = (uint8_t)(v >> (8 * i));
}

/* The file's bytes. */
inline std::vector<uint8_t> xdb_fixture_bytes(const std::vector<xdb_fixture_segment> &in)
{
    /* the whole space, gaps filled with empty regions */
    std::vector<xdb_fixture_segment> segs;
    uint64_t next = 0;
    for (const auto &s : in) {
        if (s.first > next)
            segs.push_back({(uint32_t)next, s.first - 1, ""});
        segs.push_back(s);
        next = (uint64_t)s.last + 1;
    }
    if (next <= 0xFFFFFFFFull)
        segs.push_back({(uint32_t)next, 0xFFFFFFFFu, ""});

    const size_t index_end = 256 + 0x80000;
    std::vector<uint8_t> b(index_end, 0);
    b[0] = 3; /* version */
    b[2] = 1; /* index policy */
    std::map<std::string, std::pair<uint32_t, uint16_t>> texts;
    for (const auto &s : segs) {
        if (s.region.empty() || texts.count(s.region))
            continue;
        texts[s.region] = {(uint32_t)b.size(), (uint16_t)s.region.size()};
        b.insert(b.end(), s.region.begin(), s.region.end());
    }
    const uint32_t rec_start = (uint32_t)b.size();
    std::vector<uint32_t> first_of(65536, 0), last_of(65536, 0);
    for (const auto &s : segs) {
        uint64_t lo = s.first;
        while (lo <= s.last) {
            uint32_t prefix = (uint32_t)(lo >> 16);
            uint64_t hi = std::min<uint64_t>(s.last, ((uint64_t)prefix << 16) | 0xFFFF);
            uint32_t off = (uint32_t)b.size();
            if (first_of[prefix] == 0)
                first_of[prefix] = off;
            last_of[prefix] = off;
            b.resize(b.size() + 14);
            xdb_fixture_put32(b, off, (uint32_t)lo);
            xdb_fixture_put32(b, off + 4, (uint32_t)hi);
            auto t = s.region.empty() ? std::pair<uint32_t, uint16_t>{0, 0} : texts[s.region];
            b[off + 8] = (uint8_t)t.second;
            b[off + 9] = (uint8_t)(t.second >> 8);
            xdb_fixture_put32(b, off + 10, t.first);
            lo = hi + 1;
        }
    }
    for (uint32_t p = 0; p < 65536; p++) {
        xdb_fixture_put32(b, 256 + (size_t)p * 8, first_of[p]);
        xdb_fixture_put32(b, 256 + (size_t)p * 8 + 4, last_of[p]);
    }
    xdb_fixture_put32(b, 8, rec_start);
    xdb_fixture_put32(b, 12, (uint32_t)b.size() - 14);
    return b;
}

inline bool xdb_fixture_save(const std::string &path, const std::vector<uint8_t> &b)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(b.data(), 1, b.size(), f) == b.size();
    return fclose(f) == 0 && ok;
}

inline bool xdb_fixture_write(const std::string &path, const std::vector<xdb_fixture_segment> &s)
{
    return xdb_fixture_save(path, xdb_fixture_bytes(s));
}

#endif
