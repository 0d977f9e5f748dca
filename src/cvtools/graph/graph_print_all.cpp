// The execution graph after the run: the recorded filter graphs replayed,
// then the input files and streams, decoders, encoders, output files and
// streams and the links between streams; the text goes to the log and/or the
// -print_graphs_file file.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
}

#include "cvtools/compat/compat.h"
#include "cvtools/corvel_dec.h"
#include "cvtools/corvel_demux.h"
#include "cvtools/corvel_enc.h"
#include "cvtools/corvel_filter.h"
#include "cvtools/corvel_mux_init.h"
#include "cvtools/corvel_opt.h"
#include "cvtools/graph/graph_print.h"
#include "cvtools/graph/graph_print_internal.h"

namespace {

// format must hold exactly two %d. The longest one used here, "r_out__%d_%d", needs at most 7 + 11
// + 1 + 11 characters and the final zero, 31 bytes, so the buffer has room for any pair of ints.
std::string fmt2(const char* format, int a, int b) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), format, a, b);
    return buf;
}

// The extension of the last path component of url: the text after its last
// '.', ignoring anything from the first '?' or '#'; empty when the dot is
// first in the component or last.
std::string file_extension(const char* url) {
    if (!url)
        return {};
    std::string s(url);
    // The query is cut before the path is split, so a slash or dot inside it cannot be mistaken
    // for part of the name: "dir/clip.mp4?x=/b.c" gives "mp4".
    const size_t cut = s.find_first_of("?#");
    if (cut != std::string::npos)
        s.resize(cut);
    const size_t slash = s.find_last_of("/\\");
    const std::string name = slash == std::string::npos ? s : s.substr(slash + 1);
    const size_t dot = name.rfind('.');
    // "clip", ".profile" and "clip." all give nothing, while "a.tar.gz" gives "gz".
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size())
        return {};
    return name.substr(dot + 1);
}

// A graph with an empty record adds nothing to the output. A malformed record is logged by
// gp_replay and its result dropped, so the remaining graphs and files are still printed.
void replay_graph(GraphPrintState* gps, const FilterGraph* fg) {
    const std::string record = gp_take_record(fg);
    if (!record.empty())
        (void)gp_replay(gps, record);
}

// Tries the codec's long name first, then the decoder's name in capitals ("h264" becomes "H264"),
// then a word for attachments and data. An empty result is possible and is printed as an empty
// name. The caller must have checked st and codecpar.
std::string input_stream_name(const InputStream* ist) {
    const AVCodecParameters* par = ist->st->codecpar;
    const AVCodecDescriptor* desc = avcodec_descriptor_get(par->codec_id);
    if (desc && desc->long_name)
        return desc->long_name;
    if (ist->dec) {
        std::string up;
        // toupper needs a value in the unsigned char range, hence the cast; the name is cut at 255
        // characters.
        for (const char* c = ist->dec->name; *c && up.size() < 255; c++)
            up += static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
        return up;
    }
    if (par->codec_type == AVMEDIA_TYPE_ATTACHMENT)
        return "Attachment";
    if (par->codec_type == AVMEDIA_TYPE_DATA)
        return "Data";
    return {};
}

// Nests four levels: all files, one file, its stream list, one stream. The stream ids written here
// are the nodes that decoder sections and stream-copy links refer to by text alone, so the id
// formats must stay the same in all these functions.
void print_input_files(GraphPrintState* gps, InputFile** ifiles, int nb_ifiles) {
    const std::string id = gp_prefixed_id(gps, "Inputs");
    // TextSectionData only borrows its strings. Each id is therefore a named local that outlives
    // the header call, never a temporary.
    TextSectionData data{id.c_str(), nullptr, 0};
    gp_section_header(gps, &data, SECTION_ID_INPUTFILES);
    // Files go out from last to first, while their streams keep ascending order: with two files,
    // Input_1 comes before Input_0.
    for (int n = nb_ifiles - 1; n >= 0; n--) {
        const InputFile* ifile = ifiles[n];
        const std::string file_id = "Input_" + std::to_string(n);
        data = TextSectionData{file_id.c_str(), nullptr, 0};
        gp_section_header(gps, &data, SECTION_ID_INPUTFILE);
        gp_print_int(gps, "index", ifile->index);
        // A file without a format context still gets its index and its stream list, only without
        // the demuxer and url fields.
        if (const AVFormatContext* ctx = ifile->ctx.get()) {
            gp_print_str(gps, "demuxer_name", ctx->iformat ? ctx->iformat->name : "");
            const std::string ext = file_extension(ctx->url);
            if (!ext.empty())
                gp_print_str(gps, "file_extension", ext.c_str());
            gp_print_str(gps, "url", ctx->url ? ctx->url : "");
        }
        const std::string streams_id = "InputStreams_" + std::to_string(n);
        data = TextSectionData{streams_id.c_str(), nullptr, 0};
        gp_section_header(gps, &data, SECTION_ID_INPUTSTREAMS);
        for (int j = 0; j < ifile->nb_streams; j++) {
            const InputStream* ist = ifile->streams[j];
            // The name and media type below are read from codecpar, so a stream without it gets no
            // section.
            if (!ist->st || !ist->st->codecpar)
                continue;
            // Built from ifile->index, whereas print_decoders uses the file's position n in the
            // array. The two ids meet only as long as a file's index equals its position.
            const std::string sid = fmt2("r_in_%d_%d", ifile->index, ist->index);
            const char* type = av_get_media_type_string(ist->st->codecpar->codec_type);
            data = TextSectionData{sid.c_str(), type, 0};
            gp_section_header(gps, &data, SECTION_ID_INPUTSTREAM);
            gp_print_str(gps, "id", sid.c_str());
            gp_print_str(gps, "name", input_stream_name(ist).c_str());
            gp_print_int(gps, "index", ist->index);
            if (ist->decoder && type)
                gp_print_str(gps, "media_type", type, gps->opt_flags);
            gp_section_footer(gps);
        }
        // The first footer closes the stream list, the second the file; the one after the loop
        // closes the list of files.
        gp_section_footer(gps);
        gp_section_footer(gps);
    }
    gp_section_footer(gps);
}

// Each decoder is both a node and a link: the section table takes source_id as the start and id as
// the end. For stream 1 of file 0 the link runs from "r_in_0_1", the file's stream, to "in_0_1",
// the decoder.
void print_decoders(GraphPrintState* gps, InputFile** ifiles, int nb_ifiles) {
    const std::string id = gp_prefixed_id(gps, "Decoders");
    TextSectionData data{id.c_str(), nullptr, 0};
    gp_section_header(gps, &data, SECTION_ID_DECODERS);
    for (int n = 0; n < nb_ifiles; n++) {
        for (int j = 0; j < ifiles[n]->nb_streams; j++) {
            const InputStream* ist = ifiles[n]->streams[j];
            // Streams without a decoder, such as those only copied, get no node;
            // print_stream_links joins copied ones directly to their output.
            if (!ist->decoder)
                continue;
            const std::string did = fmt2("in_%d_%d", n, ist->index);
            const std::string src = fmt2("r_in_%d_%d", n, ist->index);
            // The type stays null when the stream has no st, and the media_type field is then left
            // out.
            const char* type = ist->st ? av_get_media_type_string(ist->st->codecpar->codec_type) : nullptr;
            data = TextSectionData{did.c_str(), type, 2};
            gp_section_header(gps, &data, SECTION_ID_DECODER);
            gp_print_str(gps, "source_id", src.c_str());
            gp_print_str(gps, "id", did.c_str());
            gp_print_str(gps, "name", ist->dec ? ist->dec->name : "");
            if (type)
                gp_print_str(gps, "media_type", type, gps->opt_flags);
            gp_section_footer(gps);
        }
    }
    gp_section_footer(gps);
}

// Mirrors print_decoders, but the link starts at the encoder: for stream 1 of file 0 it runs from
// "out__0_1" to "r_out__0_1", the id print_output_files gives that stream.
void print_encoders(GraphPrintState* gps, OutputFile** ofiles, int nb_ofiles) {
    const std::string id = gp_prefixed_id(gps, "Encoders");
    TextSectionData data{id.c_str(), nullptr, 0};
    gp_section_header(gps, &data, SECTION_ID_ENCODERS);
    for (int n = 0; n < nb_ofiles; n++) {
        for (int j = 0; j < ofiles[n]->nb_streams; j++) {
            const OutputStream* ost = ofiles[n]->streams[j];
            if (!ost->encoder)
                continue;
            const std::string eid = fmt2("out__%d_%d", n, ost->index);
            const std::string dst = fmt2("r_out__%d_%d", n, ost->index);
            data = TextSectionData{eid.c_str(), nullptr, 2};
            gp_section_header(gps, &data, SECTION_ID_ENCODER);
            gp_print_str(gps, "id", eid.c_str());
            gp_print_str(gps, "dest_id", dst.c_str());
            const AVCodecContext* ctx = ost->encoder->enc_ctx.get();
            // The name is empty when there is no codec context or it has no codec set.
            gp_print_str(gps, "name", ctx && ctx->codec ? ctx->codec->name : "");
            if (const char* type = av_get_media_type_string(ost->type))
                gp_print_str(gps, "media_type", type, gps->opt_flags);
            gp_section_footer(gps);
        }
    }
    gp_section_footer(gps);
}

// Same four levels and last-to-first file order as the input side. Stream ids use the position n,
// as do those in print_encoders and print_stream_links, so the links find their targets.
void print_output_files(GraphPrintState* gps, OutputFile** ofiles, int nb_ofiles) {
    const std::string id = gp_prefixed_id(gps, "Outputs");
    TextSectionData data{id.c_str(), nullptr, 0};
    gp_section_header(gps, &data, SECTION_ID_OUTPUTFILES);
    for (int n = nb_ofiles - 1; n >= 0; n--) {
        const OutputFile* of = ofiles[n];
        const AVFormatContext* ctx = of->format_ctx;
        // Without a format context the whole file is left out, streams included, before any header
        // is written, so the sections stay balanced.
        if (!ctx)
            continue;
        const std::string file_id = "Output_" + std::to_string(n);
        data = TextSectionData{file_id.c_str(), nullptr, 0};
        gp_section_header(gps, &data, SECTION_ID_OUTPUTFILE);
        gp_print_int(gps, "index", of->index);
        gp_print_str(gps, "muxer_name", ctx->oformat ? ctx->oformat->name : "");
        // The output file's own url wins over the context's. If both are null, the url is printed
        // empty and there is no extension.
        const char* url = of->url ? of->url : ctx->url;
        const std::string ext = file_extension(url);
        if (!ext.empty())
            gp_print_str(gps, "file_extension", ext.c_str());
        gp_print_str(gps, "url", url ? url : "");
        const std::string streams_id = "OutputStreams_" + std::to_string(n);
        data = TextSectionData{streams_id.c_str(), nullptr, 0};
        gp_section_header(gps, &data, SECTION_ID_OUTPUTSTREAMS);
        for (int j = 0; j < of->nb_streams; j++) {
            const OutputStream* ost = of->streams[j];
            const std::string sid = fmt2("r_out__%d_%d", n, ost->index);
            const char* type = av_get_media_type_string(ost->type);
            data = TextSectionData{sid.c_str(), type, 0};
            gp_section_header(gps, &data, SECTION_ID_OUTPUTSTREAM);
            gp_print_str(gps, "id", sid.c_str());
            // Here the name comes from the codec id in the container stream, not from the encoder,
            // so copied streams are named too. With no container stream, no descriptor or no long
            // name it is "unknown".
            const AVCodecDescriptor* desc =
                ost->container_stream ? avcodec_descriptor_get(ost->container_stream->codecpar->codec_id) : nullptr;
            gp_print_str(gps, "name", desc && desc->long_name ? desc->long_name : "unknown");
            gp_print_int(gps, "index", ost->index);
            if (type)
                gp_print_str(gps, "media_type", type, gps->opt_flags);
            gp_section_footer(gps);
        }
        gp_section_footer(gps);
        gp_section_footer(gps);
    }
    gp_section_footer(gps);
}

// Writes the direct input-to-output connections. A transcoded stream is linked from decoder to
// encoder, "in_0_1" to "out__0_1", and the decoder and encoder sections add the outer two links. A
// copied stream is linked straight from "r_in_0_1" to "r_out__0_1".
void print_stream_links(GraphPrintState* gps, OutputFile** ofiles, int nb_ofiles) {
    gp_section_header(gps, nullptr, SECTION_ID_STREAMLINKS);
    for (int n = 0; n < nb_ofiles; n++) {
        for (int j = 0; j < ofiles[n]->nb_streams; j++) {
            const OutputStream* ost = ofiles[n]->streams[j];
            const InputStream* ist = ost->source_stream;
            // Streams without an input stream have nothing to link from, and those fed by a filter
            // output are connected through the filter graph rather than directly.
            if (!ist || ost->filter_output)
                continue;
            const char* type = av_get_media_type_string(ost->type);
            const TextSectionData data{nullptr, type, 0};
            const bool encoded = ost->encoder != nullptr;
            gp_section_header(gps, &data, SECTION_ID_STREAMLINK);
            // The string returned by fmt2 lives until the end of the whole call, so passing its
            // c_str() here is valid.
            gp_print_str(gps, "dest_stream_id", fmt2(encoded ? "out__%d_%d" : "r_out__%d_%d", n, ost->index).c_str());
            gp_print_str(gps, "source_stream_id",
                         fmt2(encoded ? "in_%d_%d" : "r_in_%d_%d", ist->file->index, ist->index).c_str());
            gp_print_str(gps, "operation", encoded ? "Transcode" : "Stream Copy");
            if (type)
                gp_print_str(gps, "media_type", type, gps->opt_flags);
            gp_section_footer(gps);
        }
    }
    gp_section_footer(gps);
}

// The file option and the log option are independent, and both may apply. "-" selects standard
// output. A failure to open or close the file returns before the log is written.
int emit(const std::string& text) {
    if (print_graphs_file && !std::strcmp(print_graphs_file, "-")) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    } else if (print_graphs_file) {
        AVIOContext* io = nullptr;
        int ret = avio_open(&io, print_graphs_file, AVIO_FLAG_WRITE);
        if (ret < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Failed to open graph output file, \"%s\": %s\n", print_graphs_file,
                   cv_err2str(ret));
            return ret;
        }
        avio_write(io, reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
        // avio_write reports nothing itself: data may still be buffered, and the I/O context
        // remembers errors. Closing flushes the rest and returns the error, so this is where a
        // failed write shows up.
        ret = avio_closep(&io);
        if (ret < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Error closing graph output file, loss of information possible: %s\n",
                   cv_err2str(ret));
            return ret;
        }
    }
    if (print_graphs)
        av_log(nullptr, AV_LOG_INFO, "%s    %c", text.c_str(), '\n');
    return 0;
}

}  // namespace

int graph_print_all(FilterGraph** graphs, int nb_graphs, InputFile** ifiles, int nb_ifiles, OutputFile** ofiles,
                    int nb_ofiles) {
    // Declared before state so that it is destroyed after it: the state's writer works on this
    // string, also on an early return.
    std::string text;
    std::unique_ptr<GraphPrintState> state;
    int ret = graph_print_init(&text, &state, 0);
    if (ret < 0)
        return ret;
    GraphPrintState* gps = state.get();

    // The root and graphs sections stay open while the records are replayed, since each record
    // holds only the sections of its own graph and needs this nesting around it.
    gp_section_header(gps, nullptr, SECTION_ID_ROOT);
    gp_section_header(gps, nullptr, SECTION_ID_FILTERGRAPHS);
    for (int i = 0; i < nb_graphs; i++) replay_graph(gps, graphs[i]);
    // An output stream with a graph of its own has that graph's record replayed here, after those
    // of the graphs array; other streams have a null own_graph and are passed over.
    for (int n = 0; n < nb_ofiles; n++)
        for (int j = 0; j < ofiles[n]->nb_streams; j++)
            if (const FilterGraph* fg = ofiles[n]->streams[j]->own_graph)
                replay_graph(gps, fg);
    gp_section_footer(gps);

    print_input_files(gps, ifiles, nb_ifiles);
    print_decoders(gps, ifiles, nb_ifiles);
    print_encoders(gps, ofiles, nb_ofiles);
    print_output_files(gps, ofiles, nb_ofiles);
    print_stream_links(gps, ofiles, nb_ofiles);
    gp_section_footer(gps);

    // The context flushes nothing of its own; close it before the text goes out.
    state.reset();
    // The text is complete only now that the context and writer are closed.
    ret = emit(text);
    // The store is emptied only after state is gone, because the diagram config held pointers to
    // its texts. The result of emit is kept, so this also runs when writing the file failed.
    free_resources();
    return ret;
}
