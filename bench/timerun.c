/* Times whole runs of one or more commands, interleaved so that a slow spell
 * of the machine hits all of them alike, and prints per command the median
 * and minimum wall time and the peak RSS of its runs.
 *
 *   timerun [--remove PATH] RUNS WARMUP PROGRAM ARG [PROGRAM ARG]...
 *
 * With --remove, PATH (the file the commands write) is removed before every
 * run, outside the timed part, so that each run makes a new file.
 * Each command is one program with one argument, started with posix_spawn
 * (stdout and stderr to /dev/null) in the current directory and environment.
 * Round r runs the commands in order, round r + 1 in reverse order. Output,
 * one line per command in the order given:
 *
 *   median_ms min_ms median_cpu_ms peak_rss_kib exit_status
 *
 * median_cpu_ms is the median of user + system time: less disturbed than the
 * wall time when other work shares the cores.
 * peak_rss_kib is the largest ru_maxrss seen over the timed runs; exit_status
 * is that of the last run (-1 if it did not exit normally). */
#define _DEFAULT_SOURCE /* wait4 */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

#define max_commands 8
#define max_runs 10000

struct command {
    char *argv[3];
    double ms[max_runs];
    double cpu_ms[max_runs];
    long peak_kib;
    int status;
};

static struct command commands[max_commands];
static const char *removed_before_each_run;

static double now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

/* One whole run; returns its wall time in ms, or a negative value if the
 * program could not be started. */
static double run_once(struct command *cmd, double *cpu_ms, long *rss_kib, int *status)
{
    if (removed_before_each_run != NULL) {
        unlink(removed_before_each_run);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    double start = now_ms();
    pid_t pid;
    int failed = posix_spawn(&pid, cmd->argv[0], &actions, NULL, cmd->argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed) {
        return -1.0;
    }
    int wait_status = 0;
    struct rusage usage;
    if (wait4(pid, &wait_status, 0, &usage) != pid) {
        return -1.0;
    }
    double elapsed = now_ms() - start;
    *cpu_ms = (double)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
              (double)(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    *rss_kib = usage.ru_maxrss;
    *status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    return elapsed;
}

static int compare_doubles(const void *a, const void *b)
{
    double x = *(const double *)a;
    double y = *(const double *)b;
    return (x > y) - (x < y);
}

/* Sorts the values in place. */
static double median_of(double *values, int count)
{
    qsort(values, (size_t)count, sizeof values[0], compare_doubles);
    return count % 2 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

static int run_round(int count, int round, int timed_index)
{
    for (int k = 0; k < count; ++k) {
        struct command *cmd = &commands[round % 2 == 0 ? k : count - 1 - k];
        long rss = 0;
        int status = 0;
        double cpu_ms = 0;
        double ms = run_once(cmd, &cpu_ms, &rss, &status);
        if (ms < 0) {
            fprintf(stderr, "timerun: cannot start %s\n", cmd->argv[0]);
            return -1;
        }
        cmd->status = status;
        if (timed_index >= 0) {
            cmd->ms[timed_index] = ms;
            cmd->cpu_ms[timed_index] = cpu_ms;
            if (rss > cmd->peak_kib) {
                cmd->peak_kib = rss;
            }
        }
    }
    return 0;
}

int main(int argc, char **argv)
{
    if (argc > 2 && strcmp(argv[1], "--remove") == 0) {
        removed_before_each_run = argv[2];
        argv[2] = argv[0];
        argv += 2;
        argc -= 2;
    }
    if (argc < 5 || (argc - 3) % 2 != 0 || (argc - 3) / 2 > max_commands) {
        fprintf(stderr, "usage: timerun [--remove PATH] RUNS WARMUP PROGRAM ARG [PROGRAM ARG]...\n");
        return 2;
    }
    int runs = atoi(argv[1]);
    int warmup = atoi(argv[2]);
    if (runs < 1 || runs > max_runs || warmup < 0) {
        fprintf(stderr, "timerun: RUNS must be 1..%d, WARMUP >= 0\n", max_runs);
        return 2;
    }
    int count = (argc - 3) / 2;
    for (int k = 0; k < count; ++k) {
        commands[k].argv[0] = argv[3 + 2 * k];
        commands[k].argv[1] = argv[4 + 2 * k];
        commands[k].argv[2] = NULL;
    }
    for (int r = 0; r < warmup + runs; ++r) {
        if (run_round(count, r, r - warmup) != 0) {
            return 1;
        }
    }
    for (int k = 0; k < count; ++k) {
        struct command *cmd = &commands[k];
        double median_ms = median_of(cmd->ms, runs);
        double median_cpu_ms = median_of(cmd->cpu_ms, runs);
        printf("%.3f %.3f %.3f %ld %d\n", median_ms, cmd->ms[0], median_cpu_ms, cmd->peak_kib, cmd->status);
    }
    return 0;
}
