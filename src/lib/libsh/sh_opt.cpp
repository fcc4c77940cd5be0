/* sh_opt.cpp -- the shell's per-session option parser. */
#include "libsh/sh_opt.h"

#include <stdio.h>
#include <string.h>

// Hands out a command's options one letter per call, with the whole position kept in the caller's
// record: pos is the offset inside a cluster, and 0 makes the next call start at a new word. The
// two helpers loop on sh_getopt until -1. They don't reset the record, so sh_opt_reset has to run
// before each new argument list.
void sh_opt_reset(sh_opt *st)
{
    st->optind = 1;
    st->opterr = 1;
    st->optopt = '?';
    st->optarg = NULL;
    st->pos = 0;
}

int sh_getopt(sh_opt *st, int argc, char *const *argv, const char *optstring)
{
    const char *word, *spec;
    int c;

    st->optarg = NULL;
    if (st->pos == 0) {
        if (st->optind >= argc || argv[st->optind] == NULL)
            return -1;
        word = argv[st->optind];
        if (word[0] != '-' || word[1] == '\0')
            return -1;
        if (strcmp(word, "--") == 0) {
            st->optind++;
            return -1;
        }
        st->pos = 1;
    }
    word = argv[st->optind];
    c = (unsigned char)word[st->pos++];
    st->optopt = c;
    spec = c != ':' ? strchr(optstring, c) : NULL;
    // For "-ab", 'a' leaves pos at 2; 'b' reaches the NUL, so optind moves on, even when the
    // letter is unknown.
    if (word[st->pos] == '\0') {
        st->optind++;
        st->pos = 0;
    }
    if (spec == NULL) {
        if (st->opterr)
            fprintf(stderr, "%s: invalid option -- '%c'\n", argv[0], c);
        return '?';
    }
    if (spec[1] == ':') {
        // With "o:", "-ofile" still has pos at 2 and yields "file"; after a bare "-o", optind
        // already names the next word.
        if (st->pos != 0) {
            st->optarg = (char *)word + st->pos;
            st->optind++;
            st->pos = 0;
        } else if (st->optind < argc && argv[st->optind]) {
            st->optarg = argv[st->optind++];
        } else {
            if (st->opterr)
                fprintf(stderr, "%s: option requires an argument -- '%c'\n", argv[0], c);
            return '?';
        }
    }
    return c;
}

uint32_t sh_opt_letters(sh_opt *st, int argc, char *const *argv, const char *optstring)
{
    uint32_t set = 0;
    int c;

    while ((c = sh_getopt(st, argc, argv, optstring)) != -1)
        if (c >= 'a' && c <= 'z')
            set |= SH_OPT_BIT(c);
    return set;
}

int sh_opt_help(sh_opt *st, int argc, char *const *argv)
{
    return (sh_opt_letters(st, argc, argv, "h") & SH_OPT_BIT('h')) != 0;
}
