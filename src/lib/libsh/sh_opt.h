/* sh_opt.h -- a reentrant command-line option parser for shell commands.
 *
 * It follows the usual getopt rules (clustered letters, "x:" takes an
 * argument attached or in the next word, "--" ends the options, the first
 * word that is not an option ends them) but keeps every bit of state in a
 * caller's sh_opt record, so sessions on different threads never share
 * it. Words are never reordered. A letter the option string does not know
 * gives '?' and, with opterr set, a complaint on standard error.
 */
#ifndef LIBSH_SH_OPT_H
#define LIBSH_SH_OPT_H

#include <stdint.h>

typedef struct sh_opt {
    int optind;   /* next word to look at; the first operand afterwards */
    int opterr;   /* 1: complain on standard error */
    int optopt;   /* the last option letter looked at */
    char *optarg; /* the current option's argument */
    int pos;      /* position inside a cluster of letters */
} sh_opt;

/* optind 1, opterr 1, optopt '?', no argument. */
void sh_opt_reset(sh_opt *st);

/* The next option letter, '?' for an unknown letter or a missing
 * argument, -1 when the options have ended (st->optind is then the first
 * operand). */
int sh_getopt(sh_opt *st, int argc, char *const *argv, const char *optstring);

/* The bit of a lower-case option letter in the set sh_opt_letters gives. */
#define SH_OPT_BIT(c) (1u << ((c) - 'a'))

/* Parses every option of optstring (letters without arguments) with the
 * session's parser state: the set of the lower-case letters given, as
 * SH_OPT_BIT bits. Commands whose only options are such switches ("-h",
 * "-a") read them with it. */
uint32_t sh_opt_letters(sh_opt *st, int argc, char *const *argv, const char *optstring);

/* The options of a command whose only option is "-h": 1 when it was
 * given, else 0 (st->optind is then the first operand). */
int sh_opt_help(sh_opt *st, int argc, char *const *argv);

#endif
