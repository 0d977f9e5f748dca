// Library option helpers (per-stream codec options, leftovers, unused codec
// options) and small utilities (growable arrays, whole-file reads, display
// rotation).
#include "cvtools/cmdutils.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/avassert.h>
#include <libavutil/bprint.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
}

#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "cvtools/compat/compat.h"

// Picks from opts what applies to st and stores it under the bare option name. A key is "name" or
// "name:specifier"; "b:v:0" is checked with "v:0" and stored as "b". With a null codec any name is
// taken as long as its specifier matches. On success *dst receives a new dictionary, null if
// nothing was taken, which the caller frees. On failure *dst is not written, though used may
// already have gained entries.
int codec_options_for_stream(const AVDictionary* opts, enum AVCodecID /*codec_id*/, const AVFormatContext* s,
                             const AVStream* st, const AVCodec* codec, AVDictionary** dst, AVDictionary** used) {
    AVDictionary* out = nullptr;
    // A context with an output format is being written, so encoder options are wanted. av_opt_find
    // accepts an option only if it has all the flags given, including the media flag added below.
    int flags = s->oformat ? AV_OPT_FLAG_ENCODING_PARAM : AV_OPT_FLAG_DECODING_PARAM;
    char prefix = 0;
    const AVClass* cc = avcodec_get_class();

    switch (st->codecpar->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
        prefix = 'v';
        flags |= AV_OPT_FLAG_VIDEO_PARAM;
        break;
    case AVMEDIA_TYPE_AUDIO:
        prefix = 'a';
        flags |= AV_OPT_FLAG_AUDIO_PARAM;
        break;
    case AVMEDIA_TYPE_SUBTITLE:
        prefix = 's';
        flags |= AV_OPT_FLAG_SUBTITLE_PARAM;
        break;
    default: break;
    }

    const AVDictionaryEntry* t = nullptr;
    std::string key;
    while ((t = cv_dict_iterate(opts, t))) {
        key = t->key;
        size_t colon = key.find(':');
        if (colon != std::string::npos) {
            // The specifier is read from the dictionary's own key, while the name is cut in the
            // copy, because entries of opts must stay as they are.
            int ret = stream_spec_check(s, st, t->key + colon + 1);
            if (ret < 0) {
                av_dict_free(&out);
                return ret;
            }
            if (!ret)
                continue;
            key.resize(colon);
        }

        const AVClass* priv = codec ? codec->priv_class : nullptr;
        // Points into key, so key must not change until av_dict_set has copied the name. The full
        // name is tried first; only then is a leading media letter dropped, which turns "vb" into
        // "b" for a video encoder.
        const char* taken_as = nullptr;
        if (av_opt_find(&cc, key.c_str(), nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ) || !codec ||
            (priv && av_opt_find(&priv, key.c_str(), nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ)))
            taken_as = key.c_str();
        else if (prefix && key[0] == prefix &&
                 av_opt_find(&cc, key.c_str() + 1, nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ))
            taken_as = key.c_str() + 1;

        if (!taken_as)
            continue;
        // A later entry replaces an earlier one of the same bare name, so with "b" followed by
        // "b:v" a video stream gets the value of "b:v".
        int ret = av_dict_set(&out, taken_as, t->value, 0);
        // Records the key with its specifier, which is the form warn_unused_codec_options looks
        // up.
        if (ret >= 0 && used)
            ret = av_dict_set(used, t->key, "", 0);
        if (ret < 0) {
            av_dict_free(&out);
            return ret;
        }
    }
    *dst = out;
    return 0;
}

// Slots that are still null are fine, which the failure path of probe_options_per_stream relies
// on.
void free_probe_options(AVDictionary** dicts, unsigned nb) {
    if (!dicts)
        return;
    for (unsigned i = 0; i < nb; i++) av_dict_free(&dicts[i]);
    av_free(dicts);
}

// Gives one dictionary per stream, in stream order. The count to pass to free_probe_options is
// s->nb_streams as it was during this call. Without streams the result is 0 with *dst null, so a
// null array is not an error.
int probe_options_per_stream(const AVFormatContext* s, const AVDictionary* opts, AVDictionary*** dst) {
    *dst = nullptr;
    if (!s->nb_streams)
        return 0;
    auto** dicts = static_cast<AVDictionary**>(av_calloc(s->nb_streams, sizeof(AVDictionary*)));
    if (!dicts)
        return AVERROR(ENOMEM);
    for (unsigned i = 0; i < s->nb_streams; i++) {
        const AVStream* st = s->streams[i];
        int ret = codec_options_for_stream(opts, st->codecpar->codec_id, s, st, nullptr, &dicts[i], nullptr);
        if (ret < 0) {
            free_probe_options(dicts, s->nb_streams);
            return ret;
        }
    }
    *dst = dicts;
    return 0;
}

// Setting a null value deletes the entry. Keys must agree in case, and a must not be the
// dictionary b that is being iterated.
void drop_dictionary_keys(AVDictionary** a, const AVDictionary* b) {
    const AVDictionaryEntry* t = nullptr;
    while ((t = cv_dict_iterate(b, t))) av_dict_set(a, t->key, nullptr, AV_DICT_MATCH_CASE);
}

// Names only the first entry left; an empty or null dictionary gives 0.
int reject_leftover_options(const AVDictionary* m) {
    const AVDictionaryEntry* t = cv_dict_iterate(m, nullptr);
    if (t) {
        av_log(nullptr, AV_LOG_FATAL, "Option %s not found.\n", t->key);
        return AVERROR_OPTION_NOT_FOUND;
    }
    return 0;
}

// Looks at entries whose full key is missing from used. One that exists only for the other
// direction ends the check with an error, while one of the right direction just gets a warning and
// the loop goes on.
int warn_unused_codec_options(const AVDictionary* opts, const AVDictionary* used, void* logctx, int decode) {
    const AVClass* cc = avcodec_get_class();
    const AVClass* fc = avformat_get_class();
    const int flag = decode ? AV_OPT_FLAG_DECODING_PARAM : AV_OPT_FLAG_ENCODING_PARAM;
    const AVDictionaryEntry* e = nullptr;
    std::string key;

    while ((e = cv_dict_iterate(opts, e))) {
        if (av_dict_get(used, e->key, nullptr, 0))
            continue;
        key = e->key;
        size_t colon = key.find(':');
        if (colon != std::string::npos)
            key.resize(colon);

        const AVOption* option =
            av_opt_find(&cc, key.c_str(), nullptr, 0, AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ);
        const AVOption* foption =
            av_opt_find(&fc, key.c_str(), nullptr, 0, AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ);
        // Names unknown to libavcodec are not judged here, nor are names that libavformat has too,
        // since those may be meant for the container.
        if (!option || foption)
            continue;

        if (!(option->flags & flag)) {
            av_log(logctx, AV_LOG_ERROR, "Codec AVOption %s (%s) is not a %s option.\n", e->key,
                   option->help ? option->help : "", decode ? "decoding" : "encoding");
            return AVERROR(EINVAL);
        }
        av_log(logctx, AV_LOG_WARNING,
               "Codec AVOption %s (%s) has not been used for any stream. The most likely reason "
               "is either wrong type (e.g. a video option with no video streams) or that it is a "
               "private option of some decoder which was not actually used for any stream.\n",
               e->key, option->help ? option->help : "");
    }
    return 0;
}

// array is the address of the caller's pointer, whatever its element type; memcpy moves the
// pointer in and out so that no wrong-typed access occurs. The array never shrinks, and on failure
// both it and *nb are unchanged. With 8-byte elements the largest count accepted is 268435454.
int array_grow(void* array, size_t elem_size, int* nb, int new_nb) {
    if (new_nb < 0 || static_cast<size_t>(new_nb) >= INT_MAX / elem_size) {
        av_log(nullptr, AV_LOG_ERROR, "Array too big.\n");
        return AVERROR(ERANGE);
    }
    if (*nb < new_nb) {
        void* cur;
        memcpy(&cur, array, sizeof(cur));
        void* tmp = av_realloc_array(cur, new_nb, elem_size);
        if (!tmp)
            return AVERROR(ENOMEM);
        // Zeroes only the new tail: growing from 3 to 5 elements of 8 bytes clears bytes 24 to 39.
        memset(static_cast<char*>(tmp) + static_cast<size_t>(*nb) * elem_size, 0,
               static_cast<size_t>(new_nb - *nb) * elem_size);
        memcpy(array, &tmp, sizeof(tmp));
        *nb = new_nb;
    }
    return 0;
}

// Appends to an array of pointers. The element is allocated before the array grows, so a failure
// cannot leave a counted null slot behind.
void* array_append_new(void* array, size_t elem_size, int* nb) {
    void* elem = av_mallocz(elem_size);
    if (!elem)
        return nullptr;
    int ret = array_grow(array, sizeof(void*), nb, *nb + 1);
    if (ret < 0) {
        av_free(elem);
        return nullptr;
    }
    void** arr;
    memcpy(&arr, array, sizeof(arr));
    arr[*nb - 1] = elem;
    return elem;
}

cv::AvMallocPtr<char> read_whole_file(const char* path) {
    AVIOContext* io = nullptr;
    int ret = avio_open2(&io, path, AVIO_FLAG_READ, nullptr, nullptr);
    if (ret < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Error opening file %s.\n", path);
        return nullptr;
    }
    AVBPrint bp;
    av_bprint_init(&bp, 0, AV_BPRINT_SIZE_UNLIMITED);
    ret = avio_read_to_bprint(io, &bp, SIZE_MAX);
    avio_closep(&io);
    // An allocation failure inside the print buffer only truncates the text, so completeness is
    // checked separately from the read result.
    if (ret < 0 || !av_bprint_is_complete(&bp)) {
        av_bprint_finalize(&bp, nullptr);
        return nullptr;
    }
    char* str = nullptr;
    if (av_bprint_finalize(&bp, &str) < 0)
        return nullptr;
    return cv::AvMallocPtr<char>(str);
}

// libavutil reports the angle counterclockwise; the sign is flipped to get the clockwise one.
double display_rotation_degrees(const int32_t* display_matrix) {
    double theta = 0;
    if (display_matrix)
        theta = -std::round(av_display_rotation_get(display_matrix));
    // A degenerate matrix has no angle; treat it as no rotation.
    if (std::isnan(theta))
        theta = 0;
    // Brings the angle into the range from -0.9 up to 359.1, so -90 becomes 270. The 0.9 keeps a
    // value just below zero from turning into almost 360.
    theta -= 360 * std::floor(theta / 360 + 0.9 / 360);
    // Up to 2 degrees off a multiple of 90 is tolerated: 92 passes quietly, 93 warns. The angle is
    // returned unchanged either way.
    if (std::fabs(theta - 90 * std::round(theta / 90)) > 2)
        av_log(nullptr, AV_LOG_WARNING,
               "Odd rotation angle.\n"
               "Only multiples of 90 degrees are rotated exactly; the picture is rotated by "
               "%f degrees as given.\n",
               theta);
    return theta;
}
