/* thread_sched.h -- test helper: how the system schedules a thread, read
 * back from /proc/<pid>/task/<tid>/stat (its nice value, field 19, and its
 * policy, field 41), and the thread ids of a process.
 *
 *   thread_sched s = thread_sched_of(pid, tid);
 *   EXPECT_EQ(s.policy, SCHED_BATCH);
 */
#ifndef TESTS_COMMON_THREAD_SCHED_H
#define TESTS_COMMON_THREAD_SCHED_H

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

struct thread_sched {
    bool read = false; /* false: no such thread (the fields are not set) */
    int nice = 0;
    int policy = -1;
};

/* The nice value and policy of thread tid of process pid. */
inline thread_sched thread_sched_of(long pid, long tid)
{
    thread_sched s;
    std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat";
    char stat[1024] = "";
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return s;
    if (!fgets(stat, sizeof(stat), f))
        stat[0] = 0;
    fclose(f);
    /* the name (field 2) may hold spaces: count from its closing ")" */
    const char *p = strrchr(stat, ')');
    int field = 2;
    for (; p && *p && field < 41; p++) {
        if (*p != ' ')
            continue;
        field++;
        if (field == 19)
            s.nice = atoi(p + 1);
        if (field == 41) {
            s.policy = atoi(p + 1);
            s.read = true;
        }
    }
    return s;
}

/* The thread ids of process pid (none when it cannot be read). */
inline std::vector<long> thread_ids(long pid)
{
    std::vector<long> out;
    std::string path = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = opendir(path.c_str());
    for (struct dirent *e = dir ? readdir(dir) : NULL; e; e = readdir(dir))
        if (e->d_name[0] != '.')
            out.push_back(atol(e->d_name));
    if (dir)
        closedir(dir);
    return out;
}

#endif
