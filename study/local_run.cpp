// The study's scheduler: starts slices up to `jobs` at a time, steps each when its program
// ends, shows progress, and on an interrupt stops the running programs and says how far it got.
#include "local_run.h"
#include "slice_folder.h"
#include "slice_run.h"
#include "study.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

static const auto clock_start = std::chrono::steady_clock::now();

double study_clock()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - clock_start).count();
}

static std::string clock_text(double seconds)
{
    const long s = long(seconds + 0.5);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

// On a terminal, one status line rewritten in place; otherwise a line per finished slice.
struct progress {
    bool terminal = isatty(2) == 1;
    int total = 0, finished = 0, to_run = 0, ran = 0;
    double begun = 0;
    bool shown = false;

    void line()
    {
        if (!terminal)
            return;
        const double elapsed = study_clock() - begun;
        std::string left = "estimating";
        if (ran > 0)
            left = "about " + clock_text(elapsed / ran * (to_run - ran)) + " left";
        std::fprintf(stderr, "\r\033[K[%d/%d] slices done, %s elapsed, %s", finished, total,
                     clock_text(elapsed).c_str(), left.c_str());
        std::fflush(stderr);
        shown = true;
    }
    void clear()
    {
        if (terminal && shown)
            std::fprintf(stderr, "\r\033[K");
        shown = false;
    }
    void message(const std::string &text)
    {
        clear();
        std::fprintf(stderr, "%s\n", text.c_str());
        line();
    }
};

run_summary run_slices(const std::vector<int> &slices)
{
    run_summary sum;
    std::vector<int> pending;
    for (int s : slices) {
        if (slice_is_done(s))
            ++sum.done_before;
        else
            pending.push_back(s);
    }
    progress show;
    show.total = int(slices.size());
    show.finished = sum.done_before;
    show.to_run = int(pending.size());
    show.begun = study_clock();

    // Signals are taken synchronously in the loop below; the programs get them unblocked.
    sigset_t wanted;
    sigemptyset(&wanted);
    for (int sig : {SIGCHLD, SIGINT, SIGTERM, SIGHUP})
        sigaddset(&wanted, sig);
    sigset_t before;
    sigprocmask(SIG_BLOCK, &wanted, &before);

    std::vector<slice_job> running;
    size_t next = 0;
    double stop_sent = -1;
    show.line();
    while (next < pending.size() || !running.empty()) {
        while (!sum.interrupted && next < pending.size() && int(running.size()) < setup.jobs) {
            slice_job job;
            job.slice = pending[next++];
            job.started = study_clock();
            std::string error;
            if (start_slice(&job, &error)) {
                running.push_back(job);
            } else {
                release_slice(&job);
                sum.failed.push_back(job.slice);
                show.message("slice " + std::to_string(job.slice) + " failed: " + error);
            }
        }
        if (running.empty())
            break;

        const timespec tick{0, 250 * 1000 * 1000};
        siginfo_t info;
        const int sig = sigtimedwait(&wanted, &info, &tick);
        if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) {
            if (!sum.interrupted) {
                sum.interrupted = true;
                sum.stop_signal = sig;
                for (const slice_job &j : running)
                    sum.stopped.push_back(j.slice);
                stop_sent = study_clock();
                show.message("interrupted: stopping " + std::to_string(running.size()) +
                             " running slice" + (running.size() == 1 ? "" : "s"));
                for (const slice_job &j : running)
                    if (j.pid > 0)
                        kill(j.pid, SIGTERM);
            }
        }
        // A program that ignores SIGTERM is killed a few seconds later.
        if (sum.interrupted && stop_sent >= 0 && study_clock() - stop_sent > 5) {
            for (const slice_job &j : running)
                if (j.pid > 0)
                    kill(j.pid, SIGKILL);
            stop_sent = -1;
        }
        for (size_t i = 0; i < running.size();) {
            slice_job &job = running[i];
            int status = 0;
            const pid_t got = job.pid > 0 ? waitpid(job.pid, &status, WNOHANG) : 0;
            if (got != job.pid) {
                ++i;
                continue;
            }
            if (sum.interrupted) {
                // Stopped by us: neither done nor failed, it is redone by the next run.
                release_slice(&job);
                running.erase(running.begin() + long(i));
                continue;
            }
            std::string error;
            const slice_outcome outcome = slice_program_ended(&job, status, &error);
            if (outcome == slice_outcome::running) {
                ++i;
                continue;
            }
            release_slice(&job);
            ++show.finished;
            ++show.ran;
            char took[32];
            std::snprintf(took, sizeof took, "%.1f s", study_clock() - job.started);
            if (outcome == slice_outcome::done) {
                ++sum.done_now;
                if (!show.terminal)
                    show.message("slice " + std::to_string(job.slice) + " done (" +
                                 std::to_string(show.finished) + " of " +
                                 std::to_string(show.total) + ", " + took + ")");
            } else {
                --show.finished;
                sum.failed.push_back(job.slice);
                show.message("slice " + std::to_string(job.slice) + " failed: " + error);
            }
            running.erase(running.begin() + long(i));
        }
        show.line();
    }
    show.clear();
    sigprocmask(SIG_SETMASK, &before, nullptr);
    sum.seconds = study_clock() - show.begun;
    return sum;
}
