// Least-work audio decode: see reference_decode.h.
#include "reference_decode.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <vector>

#include "cvtools/compat/av_owners.h"

namespace refdec {
namespace {

// Converts one decoded frame (or, with frame null, flushes the resampler) and
// hands the result on. 0 or a negative error code.
int convert(SwrContext* swr, const AVFrame* frame, int out_rate, int in_rate, int channels, std::vector<uint8_t>& buf,
            Pcm* out, Sink sink, void* opaque) {
    const int in_samples = frame ? frame->nb_samples : 0;
    // The output can hold what the resampler still buffers plus this frame, converted to out_rate
    // and rounded up, with 16 samples to spare. For 1024 samples going from 44100 to 48000 with no
    // delay, that is 1115 + 16 = 1131 samples, or 4524 bytes in stereo.
    const int64_t room = av_rescale_rnd(swr_get_delay(swr, in_rate) + in_samples, out_rate, in_rate, AV_ROUND_UP) + 16;
    const size_t need = static_cast<size_t>(room) * channels * 2;
    // buf belongs to the caller and only grows, so its size can exceed the valid data; n below
    // tells how much to use.
    if (buf.size() < need)
        buf.resize(need);
    uint8_t* dst[1] = {buf.data()};
    int n = swr_convert(swr, dst, static_cast<int>(room),
                        frame ? const_cast<const uint8_t**>(frame->extended_data) : nullptr, in_samples);
    if (n < 0)
        return n;
    const int64_t bytes = static_cast<int64_t>(n) * channels * 2;
    if (sink) {
        sink(opaque, buf.data(), bytes);
        return 0;
    }
    out->s16.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(bytes));
    // A frame gets an entry even when the resampler held back all its samples, while a flush adds
    // one only if something came out. The entries therefore sum to the samples in s16.
    if (frame || n > 0)
        out->frame_samples.push_back(n);
    return 0;
}

// Replaces frame by count of its samples from skip on, copied into a buffer
// of its own (scratch holds the copy until the frame is moved back).
int keep_range(AVFrame* frame, int skip, int count, AVFrame* scratch) {
    av_frame_unref(scratch);
    scratch->format = frame->format;
    scratch->sample_rate = frame->sample_rate;
    scratch->nb_samples = count;
    int ret = av_channel_layout_copy(&scratch->ch_layout, &frame->ch_layout);
    // The format, sample count and layout must be set first, since the buffer is sized from them.
    if (ret < 0 || (ret = av_frame_get_buffer(scratch, 0)) < 0)
        return ret;
    ret = av_samples_copy(scratch->extended_data, frame->extended_data, 0, skip, scratch->nb_samples,
                          frame->ch_layout.nb_channels, static_cast<AVSampleFormat>(frame->format));
    if (ret < 0)
        return ret;
    // Moving a reference does not free what the target held, so the frame is released first. No
    // timestamp is carried over; the caller has already worked out pts.
    av_frame_unref(frame);
    av_frame_move_ref(frame, scratch);
    return 0;
}

}  // namespace

int decode_to_s16(const char* path, const Options& opt, Pcm* out, Sink sink, void* opaque) {
    *out = Pcm{};
    AVFormatContext* raw = nullptr;
    int ret = avformat_open_input(&raw, path, nullptr, nullptr);
    if (ret < 0)
        return ret;
    // Ownership passes here, so the returns below need no explicit close. A failed open leaves
    // nothing to free.
    cv::InputFormatContextPtr fmt(raw);
    if ((ret = avformat_find_stream_info(fmt.get(), nullptr)) < 0)
        return ret;
    int si = opt.stream;
    if (si < 0) {
        for (unsigned i = 0; i < fmt->nb_streams && si < 0; i++)
            if (fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
                si = static_cast<int>(i);
    }
    // Covers a file with no audio stream, where si is still -1, as well as a requested index that
    // is out of range or not audio.
    if (si < 0 || si >= static_cast<int>(fmt->nb_streams) ||
        fmt->streams[si]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
        return AVERROR_STREAM_NOT_FOUND;
    const AVStream* st = fmt->streams[si];
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec)
        return AVERROR_DECODER_NOT_FOUND;
    cv::CodecContextPtr dec(avcodec_alloc_context3(codec));
    if (!dec)
        return AVERROR(ENOMEM);
    if ((ret = avcodec_parameters_to_context(dec.get(), st->codecpar)) < 0)
        return ret;
    dec->pkt_timebase = st->time_base;
    if ((ret = avcodec_open2(dec.get(), codec, nullptr)) < 0)
        return ret;

    const int in_rate = dec->sample_rate;
    out->rate = opt.out_rate ? opt.out_rate : in_rate;
    out->channels = opt.out_channels ? opt.out_channels : dec->ch_layout.nb_channels;
    AVChannelLayout out_layout{};
    if (opt.out_channels)
        av_channel_layout_default(&out_layout, opt.out_channels);
    else if ((ret = av_channel_layout_copy(&out_layout, &dec->ch_layout)) < 0)
        return ret;
    SwrContext* swr_raw = nullptr;
    ret = swr_alloc_set_opts2(&swr_raw, &out_layout, AV_SAMPLE_FMT_S16, out->rate, &dec->ch_layout, dec->sample_fmt,
                              in_rate, 0, nullptr);
    // The resampler context holds its own copy of the layout, so this one is released before ret
    // is checked, on success and failure alike.
    av_channel_layout_uninit(&out_layout);
    cv::SwrPtr swr(swr_raw);
    if (ret < 0)
        return ret;
    if ((ret = swr_init(swr.get())) < 0)
        return ret;

    if (opt.seek_us != INT64_MIN) {
        // The file's timeline may not begin at zero: with a start_time of 1400000, a seek to
        // 2000000 asks for 3400000. Passing ts as the upper bound too keeps the seek from landing
        // after the target.
        int64_t ts = opt.seek_us + (fmt->start_time != AV_NOPTS_VALUE ? fmt->start_time : 0);
        if ((ret = avformat_seek_file(fmt.get(), -1, INT64_MIN, ts, ts, 0)) < 0)
            return ret;
    }

    cv::PacketPtr pkt = cv::make_packet();
    cv::FramePtr frame = cv::make_frame();
    if (!pkt || !frame)
        return AVERROR(ENOMEM);
    std::vector<uint8_t> buf;
    bool draining = false;
    int64_t delta_last = AV_NOPTS_VALUE;
    // INT64_MAX means the end is not fixed yet; the first frame with a kept sample sets it.
    int64_t trim_end = INT64_MAX;
    cv::FramePtr part = cv::make_frame();
    if (!part)
        return AVERROR(ENOMEM);
    while (true) {
        if (!draining) {
            ret = av_read_frame(fmt.get(), pkt.get());
            if (ret < 0) {
                // Any read failure, not just the end of the file, leads here. The null packet
                // makes the decoder hand out the frames it still holds.
                draining = true;
                ret = avcodec_send_packet(dec.get(), nullptr);
            } else if (pkt->stream_index != si) {
                av_packet_unref(pkt.get());
                continue;
            } else {
                ret = avcodec_send_packet(dec.get(), pkt.get());
                av_packet_unref(pkt.get());
                if (ret < 0 && ret != AVERROR(EAGAIN)) {
                    out->decode_errors++;
                    continue;
                }
            }
        }
        while ((ret = avcodec_receive_frame(dec.get(), frame.get())) >= 0) {
            out->frames_decoded++;
            // With a sink this block is skipped, trimming included. Here pts counts samples at
            // in_rate, before conversion.
            if (!sink && (frame->best_effort_timestamp != AV_NOPTS_VALUE || delta_last != AV_NOPTS_VALUE)) {
                // A frame without a timestamp continues the previous one.
                const AVRational tb{1, in_rate};
                int64_t pts = delta_last;
                // delta_last carries the expected next position, which hides coarse time bases.
                // With 1024-sample frames at 48000 and millisecond stamps 0, 21, 43, the results
                // are 0, 1024, 2048 rather than 0, 1008, 2064.
                if (frame->best_effort_timestamp != AV_NOPTS_VALUE)
                    pts = av_rescale_delta(st->time_base, frame->best_effort_timestamp, tb, frame->nb_samples,
                                           &delta_last, tb);
                else
                    delta_last += frame->nb_samples;
                if (opt.trim_before != INT64_MIN) {
                    // Take trim_before 1500, trim_duration 1000 and frames of 1024. At pts 1024,
                    // skip is 476, trim_end 2500 and keep 548; at pts 2048, keep is 452, which
                    // makes 1000 in total.
                    const int64_t skip = std::max<int64_t>(0, opt.trim_before - pts);
                    if (skip < frame->nb_samples && trim_end == INT64_MAX && opt.trim_duration != INT64_MAX)
                        trim_end = pts + skip + opt.trim_duration;
                    const int64_t keep = std::min<int64_t>(frame->nb_samples, trim_end - pts) - skip;
                    // The frame lies wholly outside the range. It still counts in frames_decoded,
                    // and decoding goes on to the end of the file.
                    if (keep <= 0) {
                        av_frame_unref(frame.get());
                        continue;
                    }
                    if ((skip > 0 || keep < frame->nb_samples) &&
                        (ret = keep_range(frame.get(), static_cast<int>(skip), static_cast<int>(keep), part.get())) < 0)
                        return ret;
                    // The recorded timestamp is that of the first kept sample.
                    pts += skip;
                }
                if (out->first_pts == INT64_MIN)
                    out->first_pts = pts;
                out->frame_pts.push_back(pts);
            }
            ret = convert(swr.get(), frame.get(), out->rate, in_rate, out->channels, buf, out, sink, opaque);
            av_frame_unref(frame.get());
            if (ret < 0)
                return ret;
        }
        // The decoder reports the end only after the null packet, once its last frame is out;
        // EAGAIN just asks for another packet.
        if (ret == AVERROR_EOF)
            break;
        if (ret != AVERROR(EAGAIN)) {
            // A frame the decoder could not make: skip it as a player would.
            out->decode_errors++;
        }
    }
    // The resampler may still hold a tail of samples; without this flush the output would end
    // short.
    return convert(swr.get(), nullptr, out->rate, in_rate, out->channels, buf, out, sink, opaque);
}

std::string wav_header(int rate, int channels, uint32_t data_bytes) {
    std::string h;
    auto u32 = [&h](uint32_t v) {
        // Shifting out the lowest byte first gives little-endian fields on any host.
        for (int i = 0; i < 4; i++) h.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    auto u16 = [&h](uint32_t v) {
        h.push_back(static_cast<char>(v & 0xff));
        h.push_back(static_cast<char>((v >> 8) & 0xff));
    };
    h += "RIFF";
    // The RIFF size leaves out its own 8 bytes: 44 - 8 = 36, so 1000 data bytes give 1036.
    // data_bytes can be at most 4294967259 for the sum to fit.
    u32(36 + data_bytes);
    h += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(static_cast<uint32_t>(channels));
    u32(static_cast<uint32_t>(rate));
    // Bytes per second, then bytes per sample frame: 48000 Hz stereo gives 192000 and 4. parse_wav
    // checks that both agree with the other fields.
    u32(static_cast<uint32_t>(rate * channels * 2));
    u16(static_cast<uint32_t>(channels * 2));
    u16(16);
    h += "data";
    u32(data_bytes);
    return h;
}

}  // namespace refdec
