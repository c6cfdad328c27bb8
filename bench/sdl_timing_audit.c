/* A run-time linker audit module (LD_AUDIT) that times the program's way to
 * its first frame without touching the program: it notes when libSDL2 is
 * loaded and, for the SDL functions the program looks up with dlsym, hands
 * back wrappers that note when each call starts and ends.
 *
 *   LD_AUDIT=sdl_timing_audit.so SDL_TIMING_LOG=FILE quenvar IMAGE.png
 *
 * Each line of FILE is "<CLOCK_MONOTONIC ms> <process CPU ms> <event>", the
 * CPU time being user + system time of the whole process (its threads
 * included), which other load on the machine disturbs less. The program
 * calls SDL in a process it forks for the display, whose CPU clock starts at
 * 0: there the run's own CPU time so far (it waits, idle, from the fork on)
 * is added, so the times go on from the run's. The window benchmark
 * (window.sh) runs the program under first_frame with this module, takes the
 * times relative to the program's start, and reports the stages. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <link.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int log_fd = -1;
static pid_t run_pid = 0;

/* Appends `micro` microseconds as milliseconds with three decimals. Written
 * by hand: the audit module has a C library of its own, whose printf needs
 * thread-local data that threads of the program's C library do not have. */
static char *append_ms(char *out, long long micro)
{
    char digits[24];
    int count = 0;
    long long whole = micro / 1000;
    do {
        digits[count++] = (char)('0' + whole % 10);
        whole /= 10;
    } while (whole > 0);
    while (count > 0) {
        *out++ = digits[--count];
    }
    long long fraction = micro % 1000;
    *out++ = '.';
    *out++ = (char)('0' + fraction / 100);
    *out++ = (char)('0' + fraction / 10 % 10);
    *out++ = (char)('0' + fraction % 10);
    return out;
}

static long long micro_of(const struct timespec *t)
{
    return (long long)t->tv_sec * 1000000 + t->tv_nsec / 1000;
}

static void note(const char *event)
{
    if (log_fd < 0) {
        return;
    }
    struct timespec t;
    struct timespec cpu;
    clock_gettime(CLOCK_MONOTONIC, &t);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
    long long cpu_micro = micro_of(&cpu);
    clockid_t run_clock;
    struct timespec run_cpu;
    if (getpid() != run_pid && clock_getcpuclockid(run_pid, &run_clock) == 0 &&
        clock_gettime(run_clock, &run_cpu) == 0) {
        cpu_micro += micro_of(&run_cpu);
    }
    char line[160];
    char *end = append_ms(line, micro_of(&t));
    *end++ = ' ';
    end = append_ms(end, cpu_micro);
    *end++ = ' ';
    size_t length = strlen(event);
    if (length > sizeof line - (size_t)(end - line) - 1) {
        length = sizeof line - (size_t)(end - line) - 1;
    }
    memcpy(end, event, length);
    end += length;
    *end++ = '\n';
    ssize_t written = write(log_fd, line, (size_t)(end - line));
    (void)written;
}

unsigned int la_version(unsigned int version)
{
    const char *path = getenv("SDL_TIMING_LOG");
    run_pid = getpid();
    if (path != NULL) {
        log_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    note("loader_start");
    return version < LAV_CURRENT ? version : LAV_CURRENT;
}

static int loaded_sdl;

unsigned int la_objopen(struct link_map *map, Lmid_t lmid, uintptr_t *cookie)
{
    (void)lmid;
    (void)cookie;
    if (strstr(map->l_name, "libSDL2-2.0.so") != NULL) {
        loaded_sdl = 1;
        note("sdl_load_start");
        return LA_FLG_BINDTO; /* see the program's dlsym look-ups in it */
    }
    return 0;
}

void la_preinit(uintptr_t *cookie)
{
    (void)cookie;
    note("main_start");
}

/* The wrapped functions, with SDL's signatures in plain C types. */
typedef int (*init_function)(uint32_t);
typedef void *(*create_window_function)(const char *, int, int, int, int, uint32_t);
typedef void *(*create_renderer_function)(void *, int, uint32_t);
typedef void (*window_function)(void *);
typedef void (*renderer_function)(void *);

static init_function real_init;
static create_window_function real_create_window;
static create_renderer_function real_create_renderer;
static window_function real_show_window;
static renderer_function real_render_present;
static int presents;

static int timed_init(uint32_t flags)
{
    note("init_start");
    int result = real_init(flags);
    note("init_end");
    return result;
}

static void *timed_create_window(const char *title, int x, int y, int w, int h, uint32_t flags)
{
    note("create_window_start");
    void *window = real_create_window(title, x, y, w, h, flags);
    note("create_window_end");
    return window;
}

static void *timed_create_renderer(void *window, int index, uint32_t flags)
{
    note("create_renderer_start");
    void *renderer = real_create_renderer(window, index, flags);
    note("create_renderer_end");
    return renderer;
}

static void timed_show_window(void *window)
{
    note("show_window_start");
    real_show_window(window);
    note("show_window_end");
}

static void timed_render_present(void *renderer)
{
    int first = presents++ == 0;
    if (first) {
        note("first_present_start");
    }
    real_render_present(renderer);
    if (first) {
        note("first_present_end");
    }
}

static int symbind_count;

uintptr_t la_symbind64(Elf64_Sym *sym, unsigned int ndx, uintptr_t *refcook, uintptr_t *defcook, unsigned int *flags,
                       const char *symname)
{
    (void)ndx;
    (void)refcook;
    (void)defcook;
    (void)flags;
    if (loaded_sdl && symbind_count++ == 0) {
        note("sdl_load_end"); /* dlopen has returned: the look-ups have begun */
    }
    if (strcmp(symname, "SDL_Init") == 0) {
        real_init = (init_function)sym->st_value;
        return (uintptr_t)timed_init;
    }
    if (strcmp(symname, "SDL_CreateWindow") == 0) {
        real_create_window = (create_window_function)sym->st_value;
        return (uintptr_t)timed_create_window;
    }
    if (strcmp(symname, "SDL_CreateRenderer") == 0) {
        real_create_renderer = (create_renderer_function)sym->st_value;
        return (uintptr_t)timed_create_renderer;
    }
    if (strcmp(symname, "SDL_ShowWindow") == 0) {
        real_show_window = (window_function)sym->st_value;
        return (uintptr_t)timed_show_window;
    }
    if (strcmp(symname, "SDL_RenderPresent") == 0) {
        real_render_present = (renderer_function)sym->st_value;
        return (uintptr_t)timed_render_present;
    }
    return sym->st_value;
}
