// Entry point and run sequence of the media conversion tool: start-up,
// the command-line stage, the supervised run, the final clean-up and the exit
// status. The run state and the run-control helpers it drives are in
// corvel_run_state.cpp and corvel_run_control.cpp.
#include "cvtools/corvel_main.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/time.h>
}

#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "cvtools/cmdutils.h"
#include "cvtools/compat/compat.h"
#include "cvtools/corvel_dec.h"
#include "cvtools/corvel_demux.h"
#include "cvtools/corvel_enc.h"
#include "cvtools/corvel_filter.h"
#include "cvtools/corvel_hw.h"
#include "cvtools/corvel_mux.h"
#include "cvtools/corvel_mux_init.h"
#include "cvtools/corvel_opt.h"
#include "cvtools/corvel_progress.h"
#include "cvtools/graph/graph_print.h"
#include "cvtools/opt_common.h"

namespace {

// Starts at 0, so in practice the first pass of the loop in run_transcoding reads the keyboard at
// once.
int64_t last_key_check = 0;  // main thread only; µs of the monotonic clock

constexpr const char key_help_text[] =
    "key    function\n"
    "?      show this help\n"
    "+      increase verbosity\n"
    "-      decrease verbosity\n"
    "c      Send command to first matching filter supporting it\n"
    "C      Send/Queue command to all matching filters\n"
    "h      dump packets/hex press to cycle through the 3 states\n"
    "q      quit\n"
    "s      Show QP histogram\n";
// sizeof counts the terminating zero, which handle_key leaves out when it writes the text. The
// assertion stops the build if an edit changes the length unnoticed.
static_assert(sizeof(key_help_text) - 1 == 296);

// The order of the fields matches the sscanf format in read_and_send_command; change both
// together.
constexpr const char command_prompt[] = "\nEnter command: <target>|all <time>|-1 <command>[ <argument>]\n";
static_assert(sizeof(command_prompt) - 1 == 62);

}  // namespace

// ---------------------------------------------------------------------------
// Results

int exit_status_of_run(int ret) {
    // A signal outranks whatever the run returned, because stopping early can also make ret an
    // error or a success. The order of these tests is therefore part of the result.
    if (signal_count.load())
        return 255;
    if (ret == ERROR_RATE_EXCEEDED)
        return 69;
    if (ret == AVERROR_EXIT)
        return 0;
    return ret;
}

// ---------------------------------------------------------------------------
// Command-line stage

namespace {

using FileOpener = int (*)(FileOptions* o, const char* arg, cv::Scheduler* sch);

// Handles the groups in command-line order and stops at the first failure. Files opened before
// that are not closed here. kind is used only in messages.
int open_file_groups(const ArgGroupList* list, const char* kind, cv::Scheduler* sch, FileOpener open) {
    const CmdOption* options = corvel_option_table();
    for (int i = 0; i < list->nb_groups; i++) {
        ArgGroup* group = &list->groups[i];
        int ret;
        {
            // A fresh record for each group keeps the options of one file from reaching the next.
            FileOptionsOwner o(group);
            ret = apply_group(o.get(), group, options);
            if (ret < 0) {
                av_log(nullptr, AV_LOG_ERROR, "Error parsing options for %s file %s.\n", kind, group->arg);
                return ret;
            }
            av_log(nullptr, AV_LOG_DEBUG, "Opening an %s file: %s.\n", kind, group->arg);
            ret = open(o.get(), group->arg, sch);
        }  // the record is released before the result is looked at
        if (ret < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Error opening %s file %s.\n", kind, group->arg);
            return ret;
        }
        av_log(nullptr, AV_LOG_DEBUG, "Successfully opened the file.\n");
    }
    return 0;
}

// Releases the global option context (descriptions not handed over yet).
using GlobalOptionsOwner = cv::Scoped<GlobalOptions, global_options_release>;

// Each step depends on the ones before it, so the order is fixed. *context names the current step
// for the message in parse_command_line; it points to string literals and thus outlives this
// function.
int run_command_line_steps(int argc, char** argv, cv::Scheduler* sch, const char** context) {
    const CmdOption* options = corvel_option_table();
    // Destroyed in reverse order: the global options, then the split.
    SplitOwner split;
    GlobalOptionsOwner global;
    // Set before the options are applied, so that an option handler working on the global record
    // can already reach the scheduler.
    global->sch = sch;

    *context = "splitting the argument list";
    int ret = split_command_line(split.get(), argc, argv, options, corvel_group_kinds, 3);
    if (ret < 0)
        return ret;

    *context = "parsing global options";
    ret = apply_group(global.get(), &split->global_opts, options);
    if (ret < 0)
        return ret;

    // A failure in splitting or in the global options returns before this point, with the terminal
    // settings untouched.
    terminal_setup();

    *context = "";
    for (int i = 0; i < global->nb_filtergraphs; i++) {
        char* desc = global->filtergraphs[i];
        // The slot is cleared before the call, so the global options owner cannot free the
        // description a second time, even when creating the graph fails.
        global->filtergraphs[i] = nullptr;  // handed over
        ret = filtergraph_create(nullptr, desc, sch);
        if (ret < 0)
            return ret;
    }

    // The three group lists are indexed below; a split with fewer would be read past its end.
    if (split->nb_groups < 3)
        return AVERROR_BUG;

    *context = "opening input files";
    ret = open_file_groups(&split->groups[GROUP_INFILE], "input", sch, open_input_file);
    if (ret < 0)
        return ret;

    *context = "opening output files";
    ret = open_file_groups(&split->groups[GROUP_OUTFILE], "output", sch, setup_output_file);
    if (ret < 0)
        return ret;

    *context = "creating loopback decoders";
    ret = open_file_groups(&split->groups[GROUP_DECODER], "decoder", sch, decoder_create_loopback);
    if (ret < 0)
        return ret;

    *context = "binding filtergraph inputs/outputs";
    ret = filtergraph_bind_all();
    if (ret < 0)
        return ret;

    // Must come before apply_input_sync, which reads start_time_effective and adds to ts_offset.
    // In the other order the assignments to ts_offset here would wipe out the sync adjustment.
    correct_start_times();

    *context = "";
    return apply_input_sync();
}

}  // namespace

int parse_command_line(int argc, char** argv, cv::Scheduler* sch) {
    const char* context = "";
    const int ret = run_command_line_steps(argc, argv, sch, &context);
    // AVERROR_EXIT means an option asked for a normal end, so it is passed up without an error
    // message.
    if (ret < 0 && ret != AVERROR_EXIT) {
        char text[64];
        av_strerror(ret, text, sizeof(text));
        av_log(nullptr, AV_LOG_FATAL, "Error %s: %s\n", context, text);
    }
    return ret;
}

// Recomputes the start of inputs whose timestamps may jump, using only streams that are not
// discarded, and replaces ts_offset when that start differs from the container's. Inputs without
// such a difference keep the offset they were opened with.
void correct_start_times() {
    for (int i = 0; i < nb_input_files; i++) {
        InputFile* ifile = input_file_list[i];
        AVFormatContext* is = ifile->ctx.get();

        // Set before any skip, so each input has a value for apply_input_sync; it may be
        // AV_NOPTS_VALUE.
        ifile->start_time_effective = is->start_time;
        if (is->start_time == AV_NOPTS_VALUE || !is->iformat || !(is->iformat->flags & AVFMT_TS_DISCONT))
            continue;

        int64_t new_start_time = INT64_MAX;
        for (unsigned j = 0; j < is->nb_streams; j++) {
            const AVStream* st = is->streams[j];
            if (st->discard == AVDISCARD_ALL || st->start_time == AV_NOPTS_VALUE)
                continue;
            // Stream times are brought to microseconds before comparing: 90000 in units of 1/90000
            // s becomes 1000000.
            new_start_time = FFMIN(new_start_time, av_rescale_q(st->start_time, st->time_base, AV_TIME_BASE_Q));
        }
        // No stream gives a start time: nothing to correct it with (taking
        // the placeholder maximum would shift every timestamp to the end of
        // the int64 range).
        if (new_start_time == INT64_MAX)
            continue;

        const int64_t diff = new_start_time - is->start_time;
        if (!diff)
            continue;
        av_log(nullptr, AV_LOG_VERBOSE, "Correcting start time of Input #%d by %lld us.\n", i,
               static_cast<long long>(diff));
        ifile->start_time_effective = new_start_time;
        // With both flags the timestamps are shifted so that the corrected start lands on zero;
        // any seek position plays no part.
        if (copyts && start_at_zero) {
            ifile->ts_offset = -new_start_time;
        } else if (copyts) {
            ifile->ts_offset = 0;
        } else {
            // Without copyts the later of the real start and the seek target becomes zero. With a
            // container start of 1000000 and a kept stream starting at 1400000, the offset is
            // -1400000. A seek of 2000000 makes the target 3000000 and the offset -3000000.
            const int64_t seek = ifile->start_time == AV_NOPTS_VALUE ? 0 : ifile->start_time;
            const int64_t abs_start_seek = is->start_time + seek;
            ifile->ts_offset = -FFMAX(new_start_time, abs_start_seek);
        }
        // The branches above overwrite ts_offset, so the user's own offset has to be added again.
        ifile->ts_offset += ifile->input_ts_offset;
    }
}

// Shifts each input with a sync reference so that it lines up with that reference. A bad index or
// flag combination ends the command line with EINVAL; a chained reference or missing start times
// only skip the input with a message.
int apply_input_sync() {
    for (int i = 0; i < nb_input_files; i++) {
        InputFile* self = input_file_list[i];
        const int r = self->input_sync_ref;
        // -1 means no reference, and an input that refers to itself needs no shift.
        if (r == -1 || r == i)
            continue;
        if (r >= nb_input_files || r < -1) {
            av_log(nullptr, AV_LOG_FATAL, "-isync for input %d references non-existent input %d.\n", i, r);
            return AVERROR(EINVAL);
        }
        if (copyts && !start_at_zero) {
            av_log(nullptr, AV_LOG_FATAL, "Use of -isync requires that start_at_zero be set if copyts is set.\n");
            return AVERROR(EINVAL);
        }
        const InputFile* ref = input_file_list[r];
        // Chains are not followed. If input 0 refers to 1 and 1 refers to 2, input 0 is left alone
        // and only input 1 is shifted. A reference that names itself counts as unsynced and is
        // accepted.
        if (ref->input_sync_ref != -1 && ref->input_sync_ref != r) {
            av_log(nullptr, AV_LOG_ERROR, "-isync for input %d references a resynced input %d. Sync not set.\n", i, r);
            continue;
        }

        int64_t self_start, ref_start;
        // Both starts must come from the same kind of clock, as a wall-clock time minus a stream
        // time would mean nothing. Wall-clock times are preferred, and a value missing on one side
        // rules out that pair.
        if (self->ctx->start_time_realtime != AV_NOPTS_VALUE && ref->ctx->start_time_realtime != AV_NOPTS_VALUE) {
            self_start = self->ctx->start_time_realtime;
            ref_start = ref->ctx->start_time_realtime;
        } else if (self->start_time_effective != AV_NOPTS_VALUE && ref->start_time_effective != AV_NOPTS_VALUE) {
            self_start = self->start_time_effective;
            ref_start = ref->start_time_effective;
        } else {
            av_log(nullptr, AV_LOG_INFO,
                   "Unable to identify start times for Inputs #%d and %d both. No sync adjustment made.\n", i, r);
            continue;
        }

        int64_t adjustment = self_start - ref_start;
        // Without copyts each input is moved to zero at its seek point, so the difference between
        // the seeks counts as well. Starts of 12 s and 10 s with seeks of 5 s and 3 s give 2 + 2 =
        // 4 s.
        if (!copyts) {
            const int64_t self_seek = self->start_time == AV_NOPTS_VALUE ? 0 : self->start_time;
            const int64_t ref_seek = ref->start_time == AV_NOPTS_VALUE ? 0 : ref->start_time;
            adjustment += self_seek - ref_seek;
        }
        // If the reference was itself moved by a user offset, this input has to follow it.
        adjustment += ref->input_ts_offset;
        self->ts_offset += adjustment;
        av_log(nullptr, AV_LOG_INFO, "Adjusted ts offset for Input #%d by %lld us to sync with Input #%d.\n", i,
               static_cast<long long>(adjustment), r);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Stream mapping

namespace {

// The codec descriptor's name for the codec, and the implementation's name
// or "native" when it is the same.
void codec_names(const AVCodec* codec, const char** codec_name, const char** impl_name) {
    if (!codec) {
        *codec_name = "?";
        *impl_name = "?";
        return;
    }
    // For an encoder named libx264 the pair is "h264" and "libx264"; for the built-in h264 decoder
    // it is "h264" and "native".
    const AVCodecDescriptor* desc = avcodec_descriptor_get(codec->id);
    *codec_name = desc ? desc->name : "?";
    *impl_name = std::strcmp(codec->name, *codec_name) == 0 ? "native" : codec->name;
}

// Null for a stream without an encoder and for an encoder without a context; callers print "?" in
// that case.
const AVCodec* encoder_codec(const OutputStream* ost) {
    return ost->encoder && ost->encoder->enc_ctx ? ost->encoder->enc_ctx->codec : nullptr;
}

}  // namespace

void print_stream_mapping() {
    av_log(nullptr, AV_LOG_INFO, "Stream mapping:\n");

    for (InputStream* ist = next_input_stream(nullptr); ist; ist = next_input_stream(ist)) {
        for (int j = 0; j < ist->nb_filters; j++) {
            const FilterInput* fi = ist->filters[j];
            // Simple graphs are left out because the second loop shows their streams as a direct
            // input-to-output line.
            if (fi->graph->is_simple)
                continue;
            av_log(nullptr, AV_LOG_INFO, "  Stream #%d:%d (%s) -> %s", ist->file->index, ist->index,
                   ist->dec ? ist->dec->name : "?", fi->name);
            if (nb_filtergraphs > 1)
                av_log(nullptr, AV_LOG_INFO, " (graph %d)", fi->graph->index);
            av_log(nullptr, AV_LOG_INFO, "\n");
        }
    }

    for (OutputStream* ost = next_output_stream(nullptr); ost; ost = next_output_stream(ost)) {
        const int of_idx = ost->owner_file->index;
        // An attachment comes from a file and has no input stream or filter to show, so it is
        // handled before anything else.
        if (ost->attach_path) {
            av_log(nullptr, AV_LOG_INFO, "  File %s -> Stream #%d:%d\n", ost->attach_path, of_idx, ost->index);
            continue;
        }

        const AVCodec* enc = encoder_codec(ost);
        if (ost->filter_output && !ost->filter_output->graph->is_simple) {
            av_log(nullptr, AV_LOG_INFO, "  %s", ost->filter_output->name);
            if (nb_filtergraphs > 1)
                av_log(nullptr, AV_LOG_INFO, " (graph %d)", ost->filter_output->graph->index);
            av_log(nullptr, AV_LOG_INFO, " -> Stream #%d:%d (%s)\n", of_idx, ost->index, enc ? enc->name : "?");
            continue;
        }

        // May be null even for a stream that is listed, hence the "?" forms here and below.
        const InputStream* ist = ost->source_stream;
        if (ist)
            av_log(nullptr, AV_LOG_INFO, "  Stream #%d:%d -> #%d:%d", ist->file->index, ist->index, of_idx, ost->index);
        else
            av_log(nullptr, AV_LOG_INFO, "  Stream #?:? -> #%d:%d", of_idx, ost->index);
        if (ost->encoder) {
            const char *in_codec_name, *decoder_name, *out_codec_name, *encoder_name;
            codec_names(ist ? ist->dec : nullptr, &in_codec_name, &decoder_name);
            codec_names(enc, &out_codec_name, &encoder_name);
            av_log(nullptr, AV_LOG_INFO, " (%s (%s) -> %s (%s))", in_codec_name, decoder_name, out_codec_name,
                   encoder_name);
        } else {
            av_log(nullptr, AV_LOG_INFO, " (copy)");
        }
        av_log(nullptr, AV_LOG_INFO, "\n");
    }
}

// ---------------------------------------------------------------------------
// Keyboard

namespace {

// Waits up to 100 ms for a byte, so that typing a command does not spin.
// -1 while nothing has come; 0 at end of file and also when descriptor 0 is
// ready but its read fails (a directory, a terminal the process may no
// longer read): that error repeats on every try, so the line has to end.
int wait_key() {
    fd_set rfds;
    FD_ZERO(&rfds);
    FD_SET(0, &rfds);
    // Built anew on each call, since select may change the timeout and the descriptor set.
    struct timeval tv {
        0, 100000
    };
    if (select(1, &rfds, nullptr, nullptr, &tv) <= 0)
        return -1;
    // poll_key returns a negative value both for no key and for a failed read. Clearing errno
    // first makes a value left by an earlier call impossible to mistake for a new failure; the
    // transient errors in the test still count as no key.
    errno = 0;
    const int k = poll_key();
    if (k < 0 && errno != 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        return 0;
    return k;
}

// Reads one line in the foreground, parses it and offers the command to the graphs. The loop in
// run_transcoding waits meanwhile, so progress reports pause, while key 'C' rather than 'c' widens
// the command to all matching filters.
void read_and_send_command(int key) {
    char buf[4096] = {};
    std::fputs(command_prompt, stderr);
    set_terminal_echo(true);
    int i = 0;
    int k = -1;
    for (;;) {
        // A result of -1 just means 100 ms passed without input, and the loop tries again after
        // checking for a signal.
        k = wait_key();
        if (k == '\n' || k == '\r')
            break;
        // End of file or a lasting read error (0) ends the line; so does a
        // signal, which would otherwise leave the run waiting for input
        // nobody types.
        if (k == 0 || (k < 0 && signal_count.load()))
            break;
        if (k > 0)
            buf[i++] = static_cast<char>(k);
        // Stops at 4095 bytes, which leaves the last element for the terminating zero. The text so
        // far is still parsed, because k holds the last byte read.
        if (i >= static_cast<int>(sizeof(buf)) - 1)
            break;
    }
    buf[i] = 0;
    set_terminal_echo(false);
    std::fputc('\n', stderr);

    char target[64] = {}, command[256] = {}, arg[256] = {};
    double time = 0;
    int n = 0;
    // k is not positive when the line was cut short by end of file or a signal, and a half-typed
    // command is then not run: n stays 0. The widths are one less than the arrays. "all -1 volume
    // 0.5" gives 4 fields, and without the last word 3, leaving arg empty.
    if (k > 0)
        n = std::sscanf(buf, "%63[^ ] %lf %255[^ ] %255[^\n]", target, &time, command, arg);
    if (n < 3) {
        // sscanf returns -1 for an empty line, which is reported as 0 arguments.
        av_log(nullptr, AV_LOG_ERROR, "Parse error, at least 3 arguments were expected, only %d given in string '%s'\n",
               n < 0 ? 0 : n, buf);
        return;
    }
    av_log(nullptr, AV_LOG_DEBUG, "Processing command target:%s time:%f command:%s arg:%s", target, time, command, arg);
    const int all_filters = key == 'C';
    // Graphs owned by an output stream are reached through their streams, the others through the
    // global list below.
    for (OutputStream* ost = next_output_stream(nullptr); ost; ost = next_output_stream(ost)) {
        if (ost->own_graph)
            filtergraph_send_command(ost->own_graph, time, target, command, arg, all_filters);
    }
    for (int g = 0; g < nb_filtergraphs; g++)
        filtergraph_send_command(filtergraph_list[g], time, target, command, arg, all_filters);
}

}  // namespace

// Returns 1 when the run should stop and 0 otherwise; a negative key, meaning nothing was typed,
// falls to the default.
int handle_key(int key) {
    switch (key) {
    case 'q': av_log(nullptr, AV_LOG_INFO, "\n\n[q] command received. Exiting.\n\n"); return 1;
    // From the info level, 32, one press gives 42, which lets verbose messages (40) through.
    case '+': av_log_set_level(av_log_get_level() + 10); break;
    case '-': av_log_set_level(av_log_get_level() - 10); break;
    case '?': std::fwrite(key_help_text, 1, sizeof(key_help_text) - 1, stderr); break;
    case 'c':
    case 'C': read_and_send_command(key); break;
    default: break;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The run

int run_transcoding(cv::Scheduler* sch) {
    const CpuTimes start = take_cpu_times();
    set_benchmark_reference(start);

    print_stream_mapping();

    // Set before launch, so a failed launch already counts as a started run and final_cleanup
    // reports "Conversion failed!".
    run_started.exchange(1);
    int ret = launch(sch);
    if (ret < 0)
        return ret;

    if (stdin_interaction)
        av_log(nullptr, AV_LOG_INFO, "Press [q] to stop, [?] for help\n");

    const int64_t run_start_us = av_gettime_relative();
    int64_t progress_pts = AV_NOPTS_VALUE;
    // The loop ends when wait_for_end reports the end, when a signal has arrived or when the quit
    // key is pressed. All three go through the same shut-down below.
    for (;;) {
        if (wait_for_end(sch, stats_period, &progress_pts))
            break;
        const int64_t now = av_gettime_relative();
        if (signal_count.load())
            break;
        // Keys are read at most once every 100000 µs, however often wait_for_end returns.
        if (stdin_interaction && now - last_key_check >= 100000) {
            last_key_check = now;
            if (handle_key(poll_key()))
                break;
        }
        print_progress_report(0, run_start_us, now, progress_pts);
    }

    ret = shut_down(sch, &progress_pts);
    // Trailers come after the shut-down and are attempted for every output even when ret is
    // already an error. prefer_real_error folds each result into ret, so one failure does not skip
    // the remaining files.
    for (int i = 0; i < nb_output_files; i++) ret = prefer_real_error(ret, write_output_trailer(output_file_list[i]));

    terminal_restore();
    print_progress_report(1, run_start_us, av_gettime_relative(), progress_pts);

    // Times are printed only for a successful run, as differences from the snapshot taken at the
    // top: 1500000 µs shows as 1.500s.
    if (ret >= 0 && do_benchmark) {
        const CpuTimes end = take_cpu_times();
        set_benchmark_reference(end);
        av_log(nullptr, AV_LOG_INFO, "bench: utime=%0.3fs stime=%0.3fs rtime=%0.3fs\n",
               (end.user_us - start.user_us) / 1000000.0, (end.sys_us - start.sys_us) / 1000000.0,
               (end.real_us - start.real_us) / 1000000.0);
    }
    return ret;
}

namespace {

// free_one gets the address of each slot. The list pointer and the count are reset together, so
// later loops over the list find it empty.
template <typename T>
void free_all(T*** list, int* nb, void (*free_one)(T**)) {
    for (int i = 0; i < *nb; i++) free_one(&(*list)[i]);
    av_freep(list);
    *nb = 0;
}

// Every way out of corvel_main ends here, including a failed parse, so each step has to cope with
// empty lists and a null scheduler. ret is returned unchanged.
int final_cleanup(int ret, cv::SchedulerPtr sch) {
    // The printout reads the graph and file lists, so it has to come before they are freed. Its
    // result is dropped and does not affect the exit status.
    if ((print_graphs || print_graphs_file) && nb_output_files > 0)
        (void)graph_print_all(filtergraph_list, nb_filtergraphs, input_file_list, nb_input_files, output_file_list,
                              nb_output_files);

    if (do_benchmark) {
        struct rusage usage {};
        getrusage(RUSAGE_SELF, &usage);
        av_log(nullptr, AV_LOG_INFO, "bench: maxrss=%lldKiB\n", static_cast<long long>(usage.ru_maxrss));
    }

    free_all(&filtergraph_list, &nb_filtergraphs, filtergraph_free);
    free_all(&output_file_list, &nb_output_files, free_output_file);
    free_all(&input_file_list, &nb_input_files, close_input_file);
    free_all(&loopback_decoders, &nb_loopback_decoders, decoder_free);

    if (vstats_file) {
        // Closing flushes buffered data, so a write error may show up only here; it is logged
        // without changing ret.
        if (std::fclose(vstats_file) != 0)
            av_log(nullptr, AV_LOG_ERROR, "Error closing vstats file, loss of information possible: %s\n",
                   cv_err2str(AVERROR(errno)));
        vstats_file = nullptr;
    }

    close_stats_files();
    hw_device_release_all();

    // The string settings (the vstats file name among them) and the four
    // library option dictionaries of the command line.
    release_global_settings();
    release_library_option_dicts();

    // A received signal takes precedence over the failure message. Errors from before the run,
    // such as a missing output file, do not print "Conversion failed!", as run_started is still 0.
    if (const int sig = last_signal.load())
        av_log(nullptr, AV_LOG_INFO, "Exiting normally, received signal %d.\n", sig);
    else if (ret != 0 && run_started.load() == 1)
        av_log(nullptr, AV_LOG_INFO, "Conversion failed!\n");

    terminal_restore();
    // Graphs, files and decoders were created with this scheduler's pointer, so it is destroyed
    // only after they have been freed.
    sch.reset();

    av_log(nullptr, AV_LOG_VERBOSE, "\n");
    av_log(nullptr, AV_LOG_VERBOSE, "Exiting with exit code %d\n", ret);
    // Closed after the last log call of the program.
    report_close();
    return ret;
}

}  // namespace

int corvel_main(int argc, char** argv) {
    // Unbuffered, so prompts and progress text without a newline appear at once.
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    av_log_set_flags(AV_LOG_SKIP_REPEATED);

    const CmdOption* options = corvel_option_table();
    prescan_command_line(argc, argv, options);
    show_banner(argc, argv, options);

    // The result may be null; that case still runs the full clean-up and ends with ENOMEM.
    cv::SchedulerPtr sch = cv::scheduler_create();
    // The writer is installed before the command line is parsed, because output files are opened
    // during parsing.
    if (sch)
        cv::set_sdp_writer(sch.get(), write_sdp);
    int ret;
    if (!sch) {
        ret = AVERROR(ENOMEM);
    } else if ((ret = parse_command_line(argc, argv, sch.get())) < 0) {
        // An option that asked for a normal end gives status 0. This path bypasses
        // exit_status_of_run, which handles only the result of a run.
        if (ret == AVERROR_EXIT)
            ret = 0;
    } else if (nb_output_files <= 0 && nb_input_files == 0) {
        show_usage();
        av_log(nullptr, AV_LOG_WARNING, "Use -h to get full help or, even better, run 'man %s'\n", CORVEL_PROGRAM_NAME);
        ret = 1;
    } else if (nb_output_files <= 0) {
        av_log(nullptr, AV_LOG_FATAL, "At least one output file must be specified\n");
        ret = 1;
    } else {
        ret = exit_status_of_run(run_transcoding(sch.get()));
    }
    // The scheduler is moved in, so final_cleanup decides when it is destroyed and not the end of
    // this scope.
    return final_cleanup(ret, std::move(sch));
}
