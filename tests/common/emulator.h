/* emulator.h -- test helper: starts the build's own programs (zlxd,
 * zlx_send, the test program itself) through the emulator that runs the
 * build's programs on this machine, when there is one.
 *
 * A cross build (the arm64 one) runs its tests under qemu-user without a
 * binfmt handler, so a program of the build cannot be started directly:
 * CTest starts the test programs through the emulator and gives its
 * command in the environment variable ZLX_TEST_EMULATOR (words separated
 * by spaces), and every test that starts one of the build's programs does
 * so through these calls. Without the variable they start the program
 * directly.
 *
 *   exec_build_program(path, argv);                 // instead of execv
 *   std::string cmd = build_program_shell(path);    // in a shell command
 */
#ifndef TESTS_COMMON_EMULATOR_H
#define TESTS_COMMON_EMULATOR_H

#include <stdlib.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

/* The emulator's words; empty when the build's programs run directly. */
inline std::vector<std::string> build_emulator()
{
    std::vector<std::string> words;
    const char *e = getenv("ZLX_TEST_EMULATOR");
    std::istringstream in(e ? e : "");
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

/* true when the build's programs run under an emulator */
inline bool under_emulator()
{
    return !build_emulator().empty();
}

/* execv of one of the build's programs (argv[0] is passed on as the
 * program's own argv[0], also under the emulator); returns only when the
 * exec fails. */
inline int exec_build_program(const char *path, char *const argv[])
{
    std::vector<std::string> emu = build_emulator();
    if (emu.empty())
        return execv(path, argv);
    std::vector<std::string> all = emu;
    if (argv && argv[0]) {
        /* qemu-user: "-0" sets the program's argv[0] */
        all.push_back("-0");
        all.push_back(argv[0]);
    }
    all.push_back(path);
    for (int i = 1; argv && argv[0] && argv[i]; i++)
        all.push_back(argv[i]);
    std::vector<char *> v;
    for (auto &w : all)
        v.push_back(w.data());
    v.push_back(nullptr);
    return execvp(v[0], v.data());
}

/* The style for death tests that want a freshly started child: gtest's
 * "threadsafe" style starts the test program again, directly, which under
 * the emulator cannot work, so there the child is forked ("fast"), which
 * is as fresh when the test runs alone in its process (as under CTest). */
inline const char *fresh_child_death_test_style()
{
    return under_emulator() ? "fast" : "threadsafe";
}

/* The program path for a shell command line, after the emulator's words
 * (the path is quoted for the shell). */
inline std::string build_program_shell(const std::string &path)
{
    std::string q = "'";
    for (char c : path)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    q += "'";
    std::string cmd;
    for (const std::string &w : build_emulator())
        cmd += w + " ";
    return cmd + q;
}

#endif
