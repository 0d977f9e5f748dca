// Option framework: first-commit stubs, filled in below as the work lands.
#include "cvtools/cmdutils.h"

AVDictionary* codec_opts = nullptr;
AVDictionary* format_opts = nullptr;
AVDictionary* sws_dict = nullptr;
AVDictionary* swr_opts = nullptr;
const ArgGroupKind global_group_kind = {"global", nullptr, 0};

void release_library_option_dicts() {
    av_dict_free(&codec_opts);
    av_dict_free(&format_opts);
    av_dict_free(&sws_dict);
    av_dict_free(&swr_opts);
}
void check_option_table(const CmdOption*) {}
const CmdOption* lookup_option(const CmdOption* o, const char*) {
    while (o->name) o++;
    return o;
}
bool option_needs_value(const CmdOption*) { return true; }
int split_command_line(CmdLineSplit*, int, char**, const CmdOption*, const ArgGroupKind*, int) {
    return AVERROR(ENOSYS);
}
void release_split(CmdLineSplit*) { release_library_option_dicts(); }
int apply_group(void*, const ArgGroup*, const CmdOption*) { return AVERROR(ENOSYS); }
int store_option_value(void*, const CmdOption*, const char*, const char*, const CmdOption*) {
    return AVERROR(ENOSYS);
}
int parse_single_option(void*, const char*, const char*, const CmdOption*) { return AVERROR(ENOSYS); }
int route_library_option(const char*, const char*) { return AVERROR(ENOSYS); }
int find_option_position(int, char**, const CmdOption*, const char*) { return 0; }
void prescan_command_line(int, char**, const CmdOption*) {}
void write_quoted_command_line(FILE*, int, char**) {}
int parse_number_arg(const char*, const char*, CmdOptionType, double, double, double*) {
    return AVERROR(ENOSYS);
}
int stream_spec_parse(StreamSpec*, const char*, int, void*) { return AVERROR(ENOSYS); }
int stream_spec_match(const StreamSpec*, const AVFormatContext*, const AVStream*, void*) { return 0; }
void stream_spec_release(StreamSpec*) {}
int stream_spec_check(const AVFormatContext*, const AVStream*, const char*) { return AVERROR(ENOSYS); }
bool stream_group_spec_match(const StreamSpec*, const AVFormatContext*, const CvStreamGroup*, void*) {
    return false;
}
void spec_value_list_release(SpecValueList*) {}
void spec_value_for_stream(void*, const SpecValueList*, const AVFormatContext*, const AVStream*, const char**) {}
void spec_value_for_stream(void*, const SpecValueList*, const AVFormatContext*, const AVStream*, int*) {}
void spec_value_for_stream(void*, const SpecValueList*, const AVFormatContext*, const AVStream*, int64_t*) {}
void spec_value_for_stream(void*, const SpecValueList*, const AVFormatContext*, const AVStream*, double*) {}
void spec_value_for_group(void*, const SpecValueList*, const AVFormatContext*, const CvStreamGroup*, const char**) {}
void spec_value_for_group(void*, const SpecValueList*, const AVFormatContext*, const CvStreamGroup*, int*) {}
void spec_value_for_group(void*, const SpecValueList*, const AVFormatContext*, const CvStreamGroup*, int64_t*) {}
void spec_value_for_group(void*, const SpecValueList*, const AVFormatContext*, const CvStreamGroup*, double*) {}
const char* spec_value_for_type(const SpecValueList*, char) { return nullptr; }
int codec_options_for_stream(const AVDictionary*, enum AVCodecID, const AVFormatContext*, const AVStream*,
                             const AVCodec*, AVDictionary**, AVDictionary**) {
    return AVERROR(ENOSYS);
}
int probe_options_per_stream(const AVFormatContext*, const AVDictionary*, AVDictionary***) {
    return AVERROR(ENOSYS);
}
void free_probe_options(AVDictionary**, unsigned) {}
void drop_dictionary_keys(AVDictionary**, const AVDictionary*) {}
int reject_leftover_options(const AVDictionary*) { return AVERROR(ENOSYS); }
int warn_unused_codec_options(const AVDictionary*, const AVDictionary*, void*, int) { return AVERROR(ENOSYS); }
int array_grow(void*, size_t, int*, int) { return AVERROR(ENOSYS); }
void* array_append_new(void*, size_t, int*) { return nullptr; }
cv::AvMallocPtr<char> read_whole_file(const char*) { return nullptr; }
double display_rotation_degrees(const int32_t*) { return 0; }
void global_options_release(GlobalOptions*) {}
