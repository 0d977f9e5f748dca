// Unit tests of the entry point's run-state helpers: result combination,
// exit statuses, the signal handler's counting, the interrupt check, stream
// iteration, start-time correction, -isync, the stream mapping lines, the
// benchmark checkpoint and the keyboard commands. The file and stream
// records are built by hand and put into the global lists for one test.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "cvtools/corvel_demux.h"
#include "cvtools/corvel_enc.h"
#include "cvtools/corvel_filter.h"
#include "cvtools/corvel_main.h"
#include "cvtools/corvel_mux_init.h"
#include "cvtools/corvel_opt.h"
#include "cvtools/corvel_sched.h"
#include "cvtools/compat/av_owners.h"
#include "harness/harness.h"

namespace {

// ---------------------------------------------------------------------------
// Captured log lines

// Node threads of the scheduler log too.
std::mutex g_log_lock;
std::string g_log;                              // guarded by g_log_lock (read after the threads ended)
// Upper limit of what capture_log keeps, separate from the libavutil level. Larger numbers mean
// more detail, so a message is dropped when its level is above this value.
std::atomic<int> g_log_max_level{AV_LOG_INFO};  // atomic

// Stands in for libavutil's default log callback. av_log hands its callback messages of every
// level and leaves the filtering to it, so the level test here decides what reaches g_log. It can
// run on several node threads at once: formatting uses a local buffer, and just the append takes
// the lock.
void capture_log(void*, int level, const char* fmt, va_list vl) {
    if (level > g_log_max_level.load())
        return;
    char buf[2048];
    const int n = vsnprintf(buf, sizeof(buf), fmt, vl);
    // Zero is an empty message and a negative value a formatting error; neither leaves text to
    // append.
    if (n <= 0)
        return;
    // vsnprintf returns the length the full text would have had, not what it stored. A
    // 3000-character message returns 3000 but leaves 2047 characters and the terminator in buf, so
    // the length is clamped before the string is built.
    const std::string line(buf, std::min<size_t>(static_cast<size_t>(n), sizeof(buf) - 1));
    std::lock_guard<std::mutex> lock(g_log_lock);
    g_log += line;
}

// Redirects the libav log into g_log for one scope. The destructor installs the default callback,
// not whatever was there before, and the constructor empties g_log, so captures must not be
// nested. Text needed after the scope has to be copied out first if another capture may follow.
struct LogCapture {
    // Member initializers run before the constructor body, so this holds the caller's level and
    // not the AV_LOG_TRACE set below.
    int saved_level = av_log_get_level();
    explicit LogCapture(int max_level = AV_LOG_INFO) {
        // Done without g_log_lock, so a capture has to be created before threads that log are
        // started.
        g_log.clear();
        g_log_max_level = max_level;
        // Code that asks av_log_get_level() before it logs must not hold lines back; the limit
        // given to the constructor does the filtering instead.
        av_log_set_level(AV_LOG_TRACE);
        av_log_set_callback(capture_log);
    }
    ~LogCapture() {
        av_log_set_callback(av_log_default_callback);
        av_log_set_level(saved_level);
    }
};

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// ---------------------------------------------------------------------------
// Result codes and exit statuses

TEST(MainResult, ErrorRateExceededIsTheTagValue) { EXPECT_EQ(ERROR_RATE_EXCEEDED, -1145393733); }

struct PreferCase {
    int cur, next, want;
};

// Pins how a running result and the next one combine. A real error already held stays, so EINVAL
// followed by ENOMEM gives EINVAL. End of file gives way to a real error but not to 0. Positive
// values count as success and come out as 0, as in {0, 5} and {3, 0}.
TEST(MainResult, PreferRealError) {
    const int EINV = AVERROR(EINVAL), NOMEM = AVERROR(ENOMEM), EOF_ = AVERROR_EOF;
    const PreferCase cases[] = {
        {0, 0, 0},          {0, 5, 0},           {3, 0, 0},          {3, -1, -1},
        {0, EINV, EINV},    {0, EOF_, EOF_},     {EOF_, EINV, EINV}, {EOF_, 0, EOF_},
        {EOF_, EOF_, EOF_}, {EINV, NOMEM, EINV}, {EINV, EOF_, EINV}, {EINV, 0, EINV},
    };
    for (const PreferCase& c : cases)
        EXPECT_EQ(prefer_real_error(c.cur, c.next), c.want) << "cur " << c.cur << " next " << c.next;
}

struct StatusCase {
    int signals, result, want;
};

// Signals take precedence over the result: one signal turns success, and two turn EIO, into 255.
// Without signals AVERROR_EXIT counts as success, the error-rate code becomes 69, and another
// error such as EINVAL is passed on unchanged.
TEST(MainResult, ExitStatusOfRun) {
    const StatusCase cases[] = {
        {0, 0, 0},   {0, AVERROR_EXIT, 0},          {0, ERROR_RATE_EXCEEDED, 69}, {0, AVERROR(EINVAL), AVERROR(EINVAL)},
        {1, 0, 255}, {1, ERROR_RATE_EXCEEDED, 255}, {2, AVERROR(EIO), 255},
    };
    for (const StatusCase& c : cases) {
        signal_count = c.signals;
        EXPECT_EQ(exit_status_of_run(c.result), c.want) << "signals " << c.signals << " result " << c.result;
    }
    // The counter is a process-wide global; left at 2 it would be seen by later tests that do not
    // reset it themselves.
    signal_count = 0;
}

// ---------------------------------------------------------------------------
// Signals

struct SignalState {
    // Cleared on entry against leftovers of earlier tests and on exit for later ones. The
    // destructor also runs when a fatal assertion leaves the test early.
    SignalState() { reset(); }
    ~SignalState() { reset(); }
    static void reset() {
        signal_count = 0;
        last_signal = 0;
        run_started = 0;
    }
};

// The handler is called as a plain function, so no signal is really delivered and the counts are
// exact. Three calls are the most it takes before it ends the process.
TEST(MainSignal, HandlerCountsAndRemembersTheLast) {
    SignalState state;
    handle_stop_signal(SIGINT);
    EXPECT_EQ(signal_count.load(), 1);
    EXPECT_EQ(last_signal.load(), SIGINT);
    handle_stop_signal(SIGTERM);
    handle_stop_signal(SIGXCPU);
    EXPECT_EQ(signal_count.load(), 3);
    EXPECT_EQ(last_signal.load(), SIGXCPU);
}

TEST(MainSignalDeathTest, FourthSignalExitsAtOnce) {
    // Selects how gtest starts the child process of the death test; the value comes from the
    // harness.
    GTEST_FLAG_SET(death_test_style, th::death_test_style());
    SignalState state;
    // The statement runs in a child process, so its four counted signals do not show up in this
    // process. The pattern is anchored at both ends: if the fourth call returned, the extra "still
    // running" line would break the match as well as the exit status.
    EXPECT_EXIT(
        {
            for (int i = 0; i < 4; i++) handle_stop_signal(SIGINT);
            std::fputs("still running\n", stderr);  // never reached
        },
        testing::ExitedWithCode(123), "^Received > 3 system signals, hard exiting\n$");
}

struct InterruptCase {
    int signals, started;
    bool want;
};

TEST(MainSignal, InterruptRequested) {
    SignalState state;
    // Before the run one signal aborts blocking I/O; during the run the
    // first only ends the main loop and the second aborts I/O.
    const InterruptCase cases[] = {{0, 0, false}, {1, 0, true}, {0, 1, false},
                                   {1, 1, false}, {2, 1, true}, {3, 1, true}};
    // In each row the wanted value equals signals > started: a started run tolerates one signal, a
    // run not yet started tolerates none.
    for (const InterruptCase& c : cases) {
        signal_count = c.signals;
        run_started = c.started;
        EXPECT_EQ(interrupt_requested(), c.want) << c.signals << " signals, started " << c.started;
        // The same decision seen through the callback structure handed to libavformat, which
        // expects a C int: nonzero aborts the blocking call.
        EXPECT_EQ(int_cb.callback(int_cb.opaque), c.want ? 1 : 0);
    }
}

// ---------------------------------------------------------------------------
// Hand-built files and streams in the global lists

// Files of hand-built records with the given stream counts; the records'
// own fields are filled by init_file(file) and init_stream(file, stream).
template <typename File, typename Stream>
struct FakeFiles {
    // Owns the records. They are heap objects, so the raw pointers kept in stream_ptrs and
    // file_ptrs stay valid when these vectors grow.
    std::vector<std::unique_ptr<File>> files;
    std::vector<std::unique_ptr<Stream>> streams;
    // One pointer array per file; each file's streams field points into its entry, so an entry
    // must not change size once the constructor has finished.
    std::vector<std::vector<Stream*>> stream_ptrs;
    std::vector<File*> file_ptrs;

    // For each file, init_file runs before its streams are made, so init_stream may use what it
    // set up. FakeInputs depends on this: its stream callback adds an AVStream to the container
    // allocated by the file callback. Counts {2, 0} give file 0 with streams 0 and 1, and file 1
    // with none.
    template <typename InitFile, typename InitStream>
    FakeFiles(const std::vector<int>& counts, InitFile init_file, InitStream init_stream) {
        stream_ptrs.resize(counts.size());
        for (size_t i = 0; i < counts.size(); i++) {
            auto f = std::make_unique<File>();
            f->index = static_cast<int>(i);
            init_file(f.get());
            for (int j = 0; j < counts[i]; j++) {
                auto s = std::make_unique<Stream>();
                s->index = j;
                init_stream(f.get(), s.get());
                stream_ptrs[i].push_back(s.get());
                streams.push_back(std::move(s));
            }
            // Taken after the inner loop because push_back may move the array. For a file without
            // streams the pointer may be null or not; nb_streams = 0 keeps it from being read.
            f->streams = stream_ptrs[i].data();
            f->nb_streams = counts[i];
            // Must come before the move below, which empties f. The record itself does not move,
            // so the pointer remains good.
            file_ptrs.push_back(f.get());
            files.push_back(std::move(f));
        }
    }
    // A copy would share raw pointers into the vectors of the original, and the derived classes
    // also publish those vectors in global lists.
    FakeFiles(const FakeFiles&) = delete;
    FakeFiles& operator=(const FakeFiles&) = delete;
};

// Input files in input_file_list, each with a container of as many streams
// (time base 1/1000) and the given input format.
struct FakeInputs : FakeFiles<InputFile, InputStream> {
    explicit FakeInputs(const std::vector<int>& counts, const char* format = nullptr)
        : FakeFiles(
              counts,
              [format](InputFile* f) {
                  // -1 means no -isync reference. 0 would name input 0, so the field has to be set
                  // explicitly.
                  f->input_sync_ref = -1;
                  f->start_time = AV_NOPTS_VALUE;
                  f->start_time_effective = AV_NOPTS_VALUE;
                  f->ctx.reset(avformat_alloc_context());
                  if (format)
                      f->ctx->iformat = av_find_input_format(format);
              },
              [](InputFile* f, InputStream* s) {
                  s->file = f;
                  s->st = avformat_new_stream(f->ctx.get(), nullptr);
                  // Millisecond ticks: a stream start_time of 400 stands for 400000 µs, the unit
                  // of the container's start time.
                  s->st->time_base = AVRational{1, 1000};
              }) {
        // The global list borrows this object's pointer array. It is therefore valid just as long
        // as the fake lives, and a second FakeInputs in the same scope would replace the first.
        input_file_list = file_ptrs.data();
        nb_input_files = static_cast<int>(file_ptrs.size());
    }
    ~FakeInputs() {
        // The records do not own what the fake made: the container was never
        // opened and the streams belong to the fake.
        for (auto& f : files) {
            // release() takes the container away from its smart pointer before it is freed, so the
            // pointer's own deleter does not run on it later.
            avformat_free_context(f->ctx.release());
            f->streams = nullptr;
            f->nb_streams = 0;
        }
        input_file_list = nullptr;
        nb_input_files = 0;
    }
    InputFile* file(int i) { return files[i].get(); }
};

// Output files in output_file_list.
struct FakeOutputs : FakeFiles<OutputFile, OutputStream> {
    // Output records need no container here; the link back to the file is enough for iteration and
    // for the mapping lines.
    explicit FakeOutputs(const std::vector<int>& counts)
        : FakeFiles(
              counts, [](OutputFile*) {}, [](OutputFile* f, OutputStream* s) { s->owner_file = f; }) {
        output_file_list = file_ptrs.data();
        nb_output_files = static_cast<int>(file_ptrs.size());
    }
    ~FakeOutputs() {
        // The list would otherwise keep pointing into file_ptrs, which is destroyed right after
        // this body.
        output_file_list = nullptr;
        nb_output_files = 0;
    }
    OutputStream* stream(int file, int idx) { return stream_ptrs[file][idx]; }
};

// nullptr starts the walk and also ends it. The counts put an empty file in the middle and one at
// the end, so the iterator has to step over both instead of stopping at the first.
TEST(MainIteration, InputStreamsInFileThenStreamOrder) {
    FakeInputs in({2, 0, 3, 0});
    std::vector<std::pair<int, int>> seen;
    for (InputStream* s = next_input_stream(nullptr); s; s = next_input_stream(s))
        seen.emplace_back(s->file->index, s->index);
    const std::vector<std::pair<int, int>> want = {{0, 0}, {0, 1}, {2, 0}, {2, 1}, {2, 2}};
    EXPECT_EQ(seen, want);
}

// Here the empty file comes first, so even the initial call has to move on to file 1.
TEST(MainIteration, OutputStreamsInFileThenStreamOrder) {
    FakeOutputs out({0, 1, 2});
    std::vector<std::pair<int, int>> seen;
    for (OutputStream* s = next_output_stream(nullptr); s; s = next_output_stream(s))
        seen.emplace_back(s->owner_file->index, s->index);
    const std::vector<std::pair<int, int>> want = {{1, 0}, {2, 0}, {2, 1}};
    EXPECT_EQ(seen, want);
}

// Relies on the fakes of the other tests having put the lists back to null and 0.
TEST(MainIteration, NoFilesGivesNothing) {
    EXPECT_EQ(next_input_stream(nullptr), nullptr);
    EXPECT_EQ(next_output_stream(nullptr), nullptr);
}

// ---------------------------------------------------------------------------
// Start-time correction

struct GlobalFlags {
    // Saved by the member initializers, before the constructor body overwrites the globals.
    int saved_copyts = copyts, saved_start_at_zero = start_at_zero;
    GlobalFlags(int c, int z) {
        copyts = c;
        start_at_zero = z;
    }
    ~GlobalFlags() {
        copyts = saved_copyts;
        start_at_zero = saved_start_at_zero;
    }
};

// One input file with its flags and the expected outcome. All times are in µs except stream_ms.
struct StartCase {
    const char* name;
    const char* format;
    int64_t container_start;         // µs
    std::vector<int64_t> stream_ms;  // stream start times in 1/1000 (INT64_MIN: none)
    int discard_first;               // first stream discarded completely
    int copyts, start_at_zero;
    int64_t ss, itsoffset;  // ss AV_NOPTS_VALUE: not given
    int64_t want_effective, want_offset;
    int64_t want_logged_diff;  // the difference in the correction line (0: no line)
};

// Covers how the earliest usable stream start replaces the container's start. In "earlier_stream"
// the streams start at 700 and 400 ms, so the effective start is 400000 and the logged difference
// 400000 - 1000000 = -600000. The offset cancels the later of container start plus -ss and the new
// start: -1000000 here, -3000000 with an -ss of 2000000, and -300000 in "later_stream_start". With
// copyts and start_at_zero it is -400000 plus the itsoffset of 5, thus -399995.
TEST(MainStartTimes, CorrectStartTimes) {
    const int64_t N = AV_NOPTS_VALUE;
    const StartCase cases[] = {
        // A format without discontinuous timestamps keeps the container's start.
        {"no_ts_discont", "wav", 1000000, {500}, 0, 0, 0, N, 0, 1000000, 77, 0},
        {"no_start", "mpegts", N, {500}, 0, 0, 0, N, 0, N, 77, 0},
        {"same_start", "mpegts", 500000, {500, 700}, 0, 0, 0, N, 0, 500000, 77, 0},
        {"earlier_stream", "mpegts", 1000000, {700, 400}, 0, 0, 0, N, 0, 400000, -1000000, -600000},
        {"earlier_stream_with_ss", "mpegts", 1000000, {400}, 0, 0, 0, 2000000, 0, 400000, -3000000, -600000},
        {"itsoffset_added", "mpegts", 1000000, {400}, 0, 0, 0, N, 250000, 400000, -750000, -600000},
        {"copyts", "mpegts", 1000000, {400}, 0, 1, 0, N, 5, 400000, 5, -600000},
        {"copyts_start_at_zero", "mpegts", 1000000, {400}, 0, 1, 1, N, 5, 400000, -399995, -600000},
        {"later_stream_start", "mpegts", 100000, {300}, 0, 0, 0, N, 0, 300000, -300000, 200000},
        // Discarded streams and streams without a start take no part.
        {"discarded_ignored", "mpegts", 1000000, {100, 600}, 1, 0, 0, N, 0, 600000, -1000000, -400000},
        {"no_stream_start", "mpegts", 1000000, {INT64_MIN}, 0, 0, 0, N, 0, 1000000, 77, 0},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.name);
        GlobalFlags flags(c.copyts, c.start_at_zero);
        FakeInputs in({static_cast<int>(c.stream_ms.size())}, c.format);
        InputFile* f = in.file(0);
        // The lookup gives null when the linked libavformat lacks the demuxer; stop here with a
        // clear failure instead of reading flags through a null format later.
        ASSERT_NE(f->ctx->iformat, nullptr);
        f->ctx->start_time = c.container_start;
        for (size_t j = 0; j < c.stream_ms.size(); j++)
            f->ctx->streams[j]->start_time = c.stream_ms[j] == INT64_MIN ? AV_NOPTS_VALUE : c.stream_ms[j];
        if (c.discard_first)
            f->ctx->streams[0]->discard = AVDISCARD_ALL;
        // This field holds the user's -ss value, not the start of the file; that one is in
        // ctx->start_time.
        f->start_time = c.ss;
        f->input_ts_offset = c.itsoffset;
        f->ts_offset = 77;  // untouched unless corrected

        // The limit is raised from the default INFO to verbose. The whole log is compared below,
        // so a row without a correction also proves that nothing was printed up to that level.
        LogCapture log(AV_LOG_VERBOSE);
        correct_start_times();
        EXPECT_EQ(f->start_time_effective, c.want_effective);
        EXPECT_EQ(f->ts_offset, c.want_offset);
        const std::string want_log =
            c.want_logged_diff ? "Correcting start time of Input #0 by " + std::to_string(c.want_logged_diff) + " us.\n"
                               : "";
        EXPECT_EQ(g_log, want_log);
    }
}

// ---------------------------------------------------------------------------
// -isync

struct SyncCase {
    const char* name;
    std::vector<int> refs;  // sync reference of each input
    int copyts, start_at_zero;
    std::vector<int64_t> effective;  // effective start times
    std::vector<int64_t> ss;
    std::vector<int64_t> itsoffset;
    // When this is an error, want_offsets is not compared; just the return value and the log are.
    int want_ret;
    std::vector<int64_t> want_offsets;
    const char* want_log;  // a line expected in the log ("" none)
};

// Covers how one input's offset is derived from another's start. In "to_first" input 1 starts at
// 4000 and its reference at 1000, which gives 3000; its own -ss adds 500 and the itsoffset of the
// reference adds 70, so 3570. With copyts and start_at_zero the -ss is left out and 3000 remains.
// In "resynced_reference" input 0 follows input 2 (0 - 300 = -300), so input 1, which refers to
// input 0, is left at 0.
TEST(MainInputSync, ApplyInputSync) {
    const int64_t N = AV_NOPTS_VALUE;
    const int EINV = AVERROR(EINVAL);
    const SyncCase cases[] = {
        {"none", {-1, -1}, 0, 0, {0, 0}, {N, N}, {0, 0}, 0, {0, 0}, ""},
        {"self", {0, 1}, 0, 0, {0, 5}, {N, N}, {0, 0}, 0, {0, 0}, ""},
        {"to_first",
         {-1, 0},
         0,
         0,
         {1000, 4000},
         {N, 500},
         {70, 0},
         0,
         {0, 3000 + 500 + 70},
         "Adjusted ts offset for Input #1 by 3570 us to sync with Input #0.\n"},
        {"copyts_ignores_ss",
         {-1, 0},
         1,
         1,
         {1000, 4000},
         {N, 500},
         {0, 0},
         0,
         {0, 3000},
         "Adjusted ts offset for Input #1 by 3000 us to sync with Input #0.\n"},
        {"missing_input",
         {-1, 2},
         0,
         0,
         {0, 0},
         {N, N},
         {0, 0},
         EINV,
         {0, 0},
         "-isync for input 1 references non-existent input 2.\n"},
        {"negative_input",
         {-2, -1},
         0,
         0,
         {0, 0},
         {N, N},
         {0, 0},
         EINV,
         {0, 0},
         "-isync for input 0 references non-existent input -2.\n"},
        {"copyts_without_start_at_zero",
         {-1, 0},
         1,
         0,
         {0, 0},
         {N, N},
         {0, 0},
         EINV,
         {0, 0},
         "Use of -isync requires that start_at_zero be set if copyts is set.\n"},
        {"resynced_reference",
         {2, 0, -1},
         0,
         0,
         {0, 100, 300},
         {N, N, N},
         {0, 0, 0},
         0,
         {-300, 0, 0},
         "-isync for input 1 references a resynced input 0. Sync not set.\n"},
        {"unknown_start",
         {-1, 0},
         0,
         0,
         {N, 100},
         {N, N},
         {0, 0},
         0,
         {0, 0},
         "Unable to identify start times for Inputs #1 and 0 both. No sync adjustment made.\n"},
    };
    for (const SyncCase& c : cases) {
        SCOPED_TRACE(c.name);
        GlobalFlags flags(c.copyts, c.start_at_zero);
        std::vector<int> counts;
        // One stream per input; the sync cases set values on the files and none on the streams.
        for (size_t i = 0; i < c.refs.size(); i++) counts.push_back(1);
        FakeInputs in(counts);
        for (size_t i = 0; i < c.refs.size(); i++) {
            InputFile* f = in.file(static_cast<int>(i));
            f->input_sync_ref = c.refs[i];
            f->start_time_effective = c.effective[i];
            f->start_time = c.ss[i];
            f->input_ts_offset = c.itsoffset[i];
            // Starting from 0 makes an untouched input show up as 0 in want_offsets.
            f->ts_offset = 0;
        }
        LogCapture log;
        EXPECT_EQ(apply_input_sync(), c.want_ret);
        if (c.want_ret == 0) {
            for (size_t i = 0; i < c.refs.size(); i++)
                EXPECT_EQ(in.file(static_cast<int>(i))->ts_offset, c.want_offsets[i]);
        }
        // An expected line may stand among others, but an empty want_log demands complete silence.
        if (*c.want_log)
            EXPECT_TRUE(contains(g_log, c.want_log)) << g_log;
        else
            EXPECT_EQ(g_log, "");
    }
}

// The two kinds of start time are made to disagree: real time gives 12500 - 10000 = 2500, the
// effective starts would give 999999. The result shows which pair was used.
TEST(MainInputSync, RealTimeStartsWinOverEffectiveStarts) {
    GlobalFlags flags(0, 0);
    FakeInputs in({1, 1});
    in.file(1)->input_sync_ref = 0;
    in.file(0)->ctx->start_time_realtime = 10000;
    in.file(1)->ctx->start_time_realtime = 12500;
    in.file(0)->start_time_effective = 0;
    in.file(1)->start_time_effective = 999999;
    LogCapture log;
    ASSERT_EQ(apply_input_sync(), 0);
    EXPECT_EQ(in.file(1)->ts_offset, 2500);
}

// ---------------------------------------------------------------------------
// Stream mapping

struct MappingFixture {
    // Input #0: stream 0 (wmav2) feeds a complex graph input, stream 1
    // (wmav2) is encoded to pcm_s16le, stream 2 (no decoder) is copied.
    FakeInputs in{{3}};
    // Output #0: attachment, complex-graph output, encoded, copied.
    FakeOutputs out{{4}};
    // simple stands for the per-stream graph of the encoded output. It is not put into graphs,
    // since the global list is meant to hold the complex ones.
    FilterGraph simple{}, complex0{}, complex1{};
    FilterInput complex_in{};
    OutputFilter complex_out{};
    OutputFilter simple_out{};
    // Points at a member of this same object, as graphs does below, so a fixture has to stay where
    // it was built.
    FilterInput* ist0_filters[1] = {&complex_in};
    FilterGraph* graphs[2] = {&complex0, &complex1};
    Encoder enc_complex{}, enc_simple{};
    char in_name[16] = "in0";
    char out_name[16] = "out0";
    char attach[16] = "cover.png";

    // nb_graphs is 1 or 2. The graphs array has two entries in both cases and nb_filtergraphs
    // limits how many are visible. With two, the output belongs to graph 1 while the input stays
    // in graph 0, so a mapping line that printed the wrong graph would be noticed.
    explicit MappingFixture(int nb_graphs) {
        simple.is_simple = 1;
        simple.index = -1;
        complex0.index = 0;
        complex1.index = 1;
        complex_in.graph = &complex0;
        complex_in.name = in_name;
        complex_out.graph = nb_graphs > 1 ? &complex1 : &complex0;
        complex_out.name = out_name;
        simple_out.graph = &simple;
        filtergraph_list = graphs;
        nb_filtergraphs = nb_graphs;

        // Decoder and encoder are looked up by id, so the names in the expected text (wmav2,
        // pcm_s16le) come from the linked libavcodec.
        const AVCodec* wma = avcodec_find_decoder(AV_CODEC_ID_WMAV2);
        InputFile* f = in.file(0);
        f->streams[0]->dec = wma;
        f->streams[0]->filters = ist0_filters;
        f->streams[0]->nb_filters = 1;
        f->streams[1]->dec = wma;

        const AVCodec* pcm = avcodec_find_encoder(AV_CODEC_ID_PCM_S16LE);
        enc_complex.enc_ctx.reset(avcodec_alloc_context3(pcm));
        enc_simple.enc_ctx.reset(avcodec_alloc_context3(pcm));
        // The four outputs differ in which links are set: an attachment path; a complex-graph
        // output with an encoder but no source stream; a source stream with a simple graph and an
        // encoder; and a source stream alone, which is shown as a copy.
        out.stream(0, 0)->attach_path = attach;
        out.stream(0, 1)->filter_output = &complex_out;
        out.stream(0, 1)->encoder = &enc_complex;
        out.stream(0, 2)->source_stream = f->streams[1];
        out.stream(0, 2)->filter_output = &simple_out;
        out.stream(0, 2)->encoder = &enc_simple;
        out.stream(0, 3)->source_stream = f->streams[2];
    }
    ~MappingFixture() {
        // Runs before the members are destroyed, so the input record no longer refers to
        // ist0_filters when it goes away itself.
        in.file(0)->streams[0]->filters = nullptr;  // the fixture's array
        in.file(0)->streams[0]->nb_filters = 0;
        filtergraph_list = nullptr;
        nb_filtergraphs = 0;
    }
};

// The complete text is compared, so the order counts too: first the inputs of complex graphs, then
// one line per output stream. With a single graph no graph number is printed.
TEST(MainStreamMapping, OneComplexGraph) {
    MappingFixture fx(1);
    LogCapture log;
    print_stream_mapping();
    EXPECT_EQ(g_log,
              "Stream mapping:\n"
              "  Stream #0:0 (wmav2) -> in0\n"
              "  File cover.png -> Stream #0:0\n"
              "  out0 -> Stream #0:1 (pcm_s16le)\n"
              "  Stream #0:1 -> #0:2 (wmav2 (native) -> pcm_s16le (native))\n"
              "  Stream #0:2 -> #0:3 (copy)\n");
}

TEST(MainStreamMapping, TwoGraphsNameTheGraph) {
    MappingFixture fx(2);
    LogCapture log;
    print_stream_mapping();
    EXPECT_EQ(g_log,
              "Stream mapping:\n"
              "  Stream #0:0 (wmav2) -> in0 (graph 0)\n"
              "  File cover.png -> Stream #0:0\n"
              "  out0 (graph 1) -> Stream #0:1 (pcm_s16le)\n"
              "  Stream #0:1 -> #0:2 (wmav2 (native) -> pcm_s16le (native))\n"
              "  Stream #0:2 -> #0:3 (copy)\n");
}

// A missing decoder on a stream that is encoded must not be dereferenced; both its codec name and
// its implementation appear as question marks.
TEST(MainStreamMapping, EncodedStreamWithoutDecoderShowsQuestionMarks) {
    MappingFixture fx(1);
    fx.in.file(0)->streams[1]->dec = nullptr;
    LogCapture log;
    print_stream_mapping();
    EXPECT_TRUE(contains(g_log, "  Stream #0:1 -> #0:2 (? (?) -> pcm_s16le (native))\n")) << g_log;
}

// ---------------------------------------------------------------------------
// Benchmark checkpoints

struct BenchFlag {
    int saved = do_benchmark_all;
    explicit BenchFlag(int v) { do_benchmark_all = v; }
    ~BenchFlag() { do_benchmark_all = saved; }
};

// Checks that checkpoints are silent without the flag and that the printed line has the expected
// shape. The times themselves vary from run to run, so the fixed head, the fixed tail and the
// three numbers are tested separately.
TEST(MainBenchmark, CheckpointOnlyWithBenchmarkAll) {
    {
        BenchFlag flag(0);
        LogCapture log;
        benchmark_checkpoint("decode_audio %d.%d", 0, 1);
        EXPECT_EQ(g_log, "");
    }
    BenchFlag flag(1);
    LogCapture log;
    benchmark_checkpoint(nullptr);  // resets the reference, prints nothing
    EXPECT_EQ(g_log, "");
    benchmark_checkpoint("decode_audio %d.%d", 0, 1);
    // rfind with position 0 can match at the very start and nowhere else, so this is a prefix
    // test.
    ASSERT_EQ(g_log.rfind("bench: ", 0), 0u) << g_log;
    const std::string tail = " real decode_audio 0.1 \n";
    ASSERT_GE(g_log.size(), tail.size());
    EXPECT_EQ(g_log.substr(g_log.size() - tail.size()), tail) << g_log;
    // sscanf counts converted numbers, not literal text after the last one; that "real" follows
    // the third number is covered by the tail check above.
    unsigned long long user = 0, sys = 0, real = 0;
    EXPECT_EQ(std::sscanf(g_log.c_str(), "bench: %llu user %llu sys %llu real", &user, &sys, &real), 3) << g_log;
}

TEST(MainBenchmark, CpuTimesAdvance) {
    const CpuTimes a = take_cpu_times();
    // volatile makes the compiler keep the loop, so some CPU time is really spent. The comparisons
    // still allow equality, as the clocks may be too coarse to show it.
    volatile double x = 0;
    for (int i = 0; i < 2000000; i++) x = x + i * 0.5;
    const CpuTimes b = take_cpu_times();
    EXPECT_GE(b.real_us, a.real_us);
    EXPECT_GE(b.user_us + b.sys_us, a.user_us + a.sys_us);
    EXPECT_GE(a.user_us, 0);
}

// ---------------------------------------------------------------------------
// Keyboard commands

TEST(MainKeys, QuitAndVerbosity) {
    const int saved = av_log_get_level();
    {
        LogCapture log;
        EXPECT_EQ(handle_key('q'), 1);
        EXPECT_EQ(g_log, "\n\n[q] command received. Exiting.\n\n");
    }
    // Outside a LogCapture on purpose, since the capture sets the level itself. From 32 one '+'
    // gives 42 and two '-' then give 22, that is INFO - 10.
    av_log_set_level(AV_LOG_INFO);
    EXPECT_EQ(handle_key('+'), 0);
    EXPECT_EQ(av_log_get_level(), AV_LOG_INFO + 10);
    EXPECT_EQ(handle_key('-'), 0);
    EXPECT_EQ(handle_key('-'), 0);
    EXPECT_EQ(av_log_get_level(), AV_LOG_INFO - 10);
    // Listed in the help but without effect; nothing else either.
    for (int key : {int('h'), int('s'), int('x'), -1, 0}) EXPECT_EQ(handle_key(key), 0);
    EXPECT_EQ(av_log_get_level(), AV_LOG_INFO - 10);
    av_log_set_level(saved);
}

// The help goes to stderr directly and not through av_log, hence the gtest capture. The size fixes
// the length of the whole text while the two comparisons name just parts of it, so each change to
// the help needs a new number here.
TEST(MainKeys, HelpText) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(handle_key('?'), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.size(), 296u);
    EXPECT_EQ(err.rfind("key    function\n?      show this help\n", 0), 0u) << err;
    EXPECT_TRUE(contains(err, "q      quit\ns      Show QP histogram\n")) << err;
}

// Standard input replaced by the given descriptor (taken over) for one scope.
struct StdinFrom {
    // A duplicate keeps the original standard input open while descriptor 0 refers to something
    // else; it is taken before the constructor body replaces it.
    int saved = dup(0);
    explicit StdinFrom(int fd) {
        // A failed pipe or open arrives here as a negative value; standard input then stays as it
        // was.
        if (fd < 0)
            return;
        dup2(fd, 0);
        // Descriptor 0 now refers to the same open file, so the extra number is not needed. For a
        // pipe this also leaves 0 as its single read end.
        close(fd);
    }
    StdinFrom(const StdinFrom&) = delete;
    StdinFrom& operator=(const StdinFrom&) = delete;
    ~StdinFrom() {
        // dup2 closes the substituted file while it puts the original back.
        dup2(saved, 0);
        close(saved);
    }
};

// The read end of a pipe holding the given bytes (closed after them, so a
// read past them sees end of file).
int pipe_holding(const std::string& bytes) {
    // The bytes are written before anyone reads, so they must fit into the pipe's buffer or the
    // write would block for good. The inputs used here are a few bytes long.
    int p[2];
    if (pipe(p) != 0)
        return -1;
    ssize_t n = write(p[1], bytes.data(), bytes.size());
    (void)n;
    close(p[1]);
    return p[0];
}

// A descriptor that is always ready but whose every read fails (EISDIR).
int unreadable_descriptor() { return open("/", O_RDONLY | O_DIRECTORY); }

struct CommandCase {
    const char* name;
    const char* typed;     // null: standard input ready but unreadable
    const char* want_log;  // expected log text (debug level and below)
};

// Covers reading one line and splitting it into target, time, command and optional argument. Both
// line ends are accepted: in "atrim 2.5 reset\rrest" the carriage return ends the line and "rest"
// takes no part. An argument that is not given is logged as empty.
TEST(MainKeys, TypedFilterCommands) {
    const CommandCase cases[] = {
        {"four_fields", "all -1 volume 0.5\n", "Processing command target:all time:-1.000000 command:volume arg:0.5"},
        {"three_fields_carriage_return", "atrim 2.5 reset\rrest",
         "Processing command target:atrim time:2.500000 command:reset arg:"},
        {"one_field", "volume\n", "Parse error, at least 3 arguments were expected, only 1 given in string 'volume'\n"},
        {"empty_line", "\n", "Parse error, at least 3 arguments were expected, only 0 given in string ''\n"},
        // End of file in the middle of the line ends it; it counts as no fields.
        {"end_of_file", "all -1 vol",
         "Parse error, at least 3 arguments were expected, only 0 given in string 'all -1 vol'\n"},
        // A read error that repeats on every try ends the line as well
        // (instead of waiting for a byte that can never come).
        {"read_error", nullptr, "Parse error, at least 3 arguments were expected, only 0 given in string ''\n"},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Both keys must act alike. The descriptor is opened anew for each, because the first pass
        // uses up the typed bytes.
        for (int key : {int('c'), int('C')}) {
            StdinFrom in(c.typed ? pipe_holding(c.typed) : unreadable_descriptor());
            testing::internal::CaptureStderr();
            std::string log_text;
            {
                // While this capture is active log lines go to g_log, so the text caught on stderr
                // is the prompt alone and can be compared exactly.
                LogCapture log(AV_LOG_DEBUG);
                EXPECT_EQ(handle_key(key), 0);
                log_text = g_log;
            }
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(log_text, c.want_log);
            EXPECT_EQ(err, "\nEnter command: <target>|all <time>|-1 <command>[ <argument>]\n\n");
        }
    }
}

TEST(MainKeys, PollKey) {
    {
        // The length is given explicitly, and the second byte is 0xff: read as a signed char it
        // would become -1 and look the same as "nothing ready".
        StdinFrom in(pipe_holding(std::string("a\xff", 2)));
        EXPECT_EQ(poll_key(), 'a');
        EXPECT_EQ(poll_key(), 0xff);  // unsigned
        EXPECT_EQ(poll_key(), 0);     // end of file
    }
    {
        // Ready but the read fails: the read's own result.
        StdinFrom in(unreadable_descriptor());
        EXPECT_EQ(poll_key(), -1);
    }
    // Nothing ready: -1 at once.
    int p[2];
    // The write end stays open during the check. Without a writer the pipe would count as ready
    // with end of file, and poll_key would return 0 instead of -1.
    ASSERT_EQ(pipe(p), 0);
    {
        StdinFrom in(p[0]);
        EXPECT_EQ(poll_key(), -1);
    }
    // The read end was handed to StdinFrom, which has closed it; just the write end is left to
    // close.
    close(p[1]);
}

// ---------------------------------------------------------------------------
// The supervised run, with a real scheduler: one demuxer stream copied to
// one muxer stream. The demuxer sends `packets` packets (endless when -1)
// and ends with `demux_result`; the muxer takes until its stream ends.

struct RunNodes {
    // Must remain the first member: av_log reads the first pointer of a logging context as its
    // AVClass. Null means the context has no class.
    const AVClass* av_class = nullptr;  // task contexts are logging contexts
    cv::Scheduler* sch = nullptr;
    int packets = -1;
    int demux_result = 0;       // returned after the packets
    // Incremented on the muxer's thread and read by the test once the run is over.
    std::atomic<int> taken{0};  // atomic

    // Demuxer task, run on a scheduler thread. It numbers the packets 0, 1, 2 and so on in 1/1000
    // ticks. With a negative packet count the loop has no end of its own, and the task returns
    // when demuxer_put reports a stop or an error.
    static int demux(void* ctx) {
        auto* n = static_cast<RunNodes*>(ctx);
        cv::PacketPtr pkt = cv::make_packet();
        for (int i = 0; n->packets < 0 || i < n->packets; i++) {
            // Allocating a payload also resets the packet's fields, so the stream index and the
            // timestamps have to be set after this call in each round.
            if (av_new_packet(pkt.get(), 16) < 0)
                return AVERROR(ENOMEM);
            pkt->stream_index = 0;
            pkt->pts = pkt->dts = i;
            pkt->duration = 1;
            pkt->time_base = AVRational{1, 1000};
            const int ret = cv::demuxer_put(n->sch, 0, pkt.get(), 0);
            // Being told to stop is a normal end for the endless demuxer. Passing the code on
            // would turn a requested stop into a failed run.
            if (ret == AVERROR_EXIT || ret == AVERROR_EOF)
                return 0;  // stopping / no consumer
            if (ret < 0)
                return ret;
        }
        // Reached just when all packets were delivered, so a configured error comes after good
        // data, as with a file that breaks off in the middle.
        return n->demux_result;
    }
    // Muxer task: takes packets and counts them until the stream ends, which is success. Other
    // errors end the task and are returned.
    static int mux(void* ctx) {
        auto* n = static_cast<RunNodes*>(ctx);
        cv::PacketPtr pkt = cv::make_packet();
        for (;;) {
            const int ret = cv::muxer_take(n->sch, 0, pkt.get());
            if (ret == AVERROR_EOF)
                return 0;
            if (ret < 0)
                return ret;
            n->taken++;
            // Drops the payload so that the same packet can receive the next one without leaking.
            av_packet_unref(pkt.get());
        }
    }
    static int mux_init(void*) { return 0; }
};

// Sets the globals that steer a run and restores them afterwards. The signal counters and
// run_started are cleared at both ends, as a run leaves run_started at 1 and a table row may leave
// signal_count at 1.
struct RunSettings {
    int saved_stdin = stdin_interaction, saved_bench = do_benchmark;
    int64_t saved_period = stats_period;
    RunSettings(int stdin_on, int bench) {
        stdin_interaction = stdin_on;
        do_benchmark = bench;
        stats_period = 10000;
        signal_count = 0;
        last_signal = 0;
        run_started = 0;
    }
    ~RunSettings() {
        stdin_interaction = saved_stdin;
        do_benchmark = saved_bench;
        stats_period = saved_period;
        signal_count = 0;
        last_signal = 0;
        run_started = 0;
    }
};

struct RunCase {
    const char* name;
    int packets;       // -1: the demuxer never ends by itself
    int demux_result;  // the demuxer's result after its packets
    int stdin_on;
    const char* typed;  // standard input bytes
    int signals;        // termination signals before the run
    int bench;
    int want_status;
    std::vector<std::string> log_has;
    std::vector<std::string> log_lacks;
};

// Runs the supervising loop on a real scheduler for each way it can end: the pipeline finishes,
// the q key, a signal, or a failing component. The endless rows (-1) would hang if their key or
// signal did not stop the loop, so returning at all is part of the check.
TEST(MainRun, MainLoopEndsAndStatus) {
    const RunCase cases[] = {
        {"pipeline_finishes", 20, 0, 0, "", 0, 0, 0, {"Stream mapping:\n"}, {"Press [q]", "[q] command", "bench:"}},
        {"pipeline_finishes_bench",
         20,
         0,
         1,
         "",
         0,
         1,
         0,
         {"Press [q] to stop, [?] for help\n", "bench: utime="},
         {"[q] command"}},
        {"key_q_stops",
         -1,
         0,
         1,
         "q",
         0,
         0,
         0,
         {"Press [q] to stop, [?] for help\n", "\n\n[q] command received. Exiting.\n\n"},
         {}},
        {"keys_ignored_without_stdin", 20, 0, 0, "q", 0, 0, 0, {}, {"[q] command"}},
        // A signal ends the loop at its next wake-up; the status is 255 (the
        // run itself succeeded, so the -benchmark line is printed).
        {"signal_stops", -1, 0, 0, "", 1, 1, 255, {"bench: utime="}, {"[q] command"}},
        // A failed run ends the loop too; its error is the status and the
        // -benchmark line is left out.
        {"component_fails_bench", 5, AVERROR(EIO), 0, "", 0, 1, AVERROR(EIO), {"Stream mapping:\n"}, {"bench: utime="}},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        RunSettings settings(c.stdin_on, c.bench);
        // An empty string gives a pipe at end of file, which poll_key reports as 0, a key without
        // effect. The run then goes on to its normal end even with stdin interaction on.
        StdinFrom in(pipe_holding(c.typed));
        cv::SchedulerPtr sch = cv::scheduler_create();
        ASSERT_TRUE(sch);
        // Both tasks hold a pointer to this object, and it is destroyed before sch. The tasks must
        // therefore have ended by the end of the iteration, which the run takes care of by
        // stopping the scheduler.
        RunNodes nodes;
        nodes.sch = sch.get();
        nodes.packets = c.packets;
        nodes.demux_result = c.demux_result;
        // The first demuxer, muxer and streams have index 0, the number that the two tasks and the
        // link below use to address them.
        ASSERT_EQ(cv::register_demuxer(sch.get(), RunNodes::demux, &nodes), 0);
        ASSERT_EQ(cv::register_demuxer_stream(sch.get(), 0), 0);
        ASSERT_EQ(cv::register_muxer(sch.get(), RunNodes::mux, RunNodes::mux_init, &nodes, 0, 0), 0);
        ASSERT_EQ(cv::register_muxer_stream(sch.get(), 0), 0);
        ASSERT_EQ(cv::link(sch.get(), cv::node_demux_stream(0, 0), cv::node_mux_stream(0, 0)), 0);
        ASSERT_EQ(cv::muxer_stream_ready(sch.get(), 0, 0), 0);

        // Set after RunSettings, which clears the counter. It stands for a signal that has already
        // arrived when the loop starts.
        signal_count = c.signals;
        std::string log_text;
        int ret;
        {
            LogCapture log;
            ret = run_transcoding(sch.get());
            std::lock_guard<std::mutex> lock(g_log_lock);
            log_text = g_log;
        }
        EXPECT_EQ(run_started.load(), 1);
        // Has to be evaluated while signal_count still holds the row's value: in "signal_stops"
        // the run's result alone would not give 255.
        EXPECT_EQ(exit_status_of_run(ret), c.want_status) << ret << "\n" << log_text;
        // The exact count is checked for finite, successful runs. An endless demuxer has no fixed
        // number, and a failing run may stop before the muxer has taken everything.
        if (c.packets >= 0 && c.demux_result == 0) {
            EXPECT_EQ(nodes.taken.load(), c.packets);
        }
        for (const std::string& s : c.log_has)
            EXPECT_TRUE(contains(log_text, s)) << "missing: " << s << "\n" << log_text;
        for (const std::string& s : c.log_lacks)
            EXPECT_FALSE(contains(log_text, s)) << "unexpected: " << s << "\n" << log_text;
        // The run stopped the scheduler: a second stop does nothing.
        EXPECT_EQ(cv::shut_down(sch.get(), nullptr), 0);
    }
}

// Stdin interaction and -benchmark are both on, so the missing "Press [q]" and "bench: utime="
// lines are due to the failed launch and not to disabled options. The mapping is printed before
// the launch and therefore still appears.
TEST(MainRun, LaunchFailureSkipsTheLoop) {
    RunSettings settings(1, 1);
    cv::SchedulerPtr sch = cv::scheduler_create();
    ASSERT_TRUE(sch);
    RunNodes nodes;
    nodes.sch = sch.get();
    // A demuxer stream that nobody consumes: launch refuses the graph.
    ASSERT_EQ(cv::register_demuxer(sch.get(), RunNodes::demux, &nodes), 0);
    ASSERT_EQ(cv::register_demuxer_stream(sch.get(), 0), 0);
    std::string log_text;
    int ret;
    {
        LogCapture log;
        ret = run_transcoding(sch.get());
        log_text = g_log;
    }
    EXPECT_EQ(ret, AVERROR(EINVAL));
    EXPECT_TRUE(contains(log_text, "Stream mapping:\n")) << log_text;
    EXPECT_FALSE(contains(log_text, "Press [q]")) << log_text;
    EXPECT_FALSE(contains(log_text, "bench: utime=")) << log_text;
}

}  // namespace
