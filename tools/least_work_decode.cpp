// least_work_decode: the least work that turns a WMA (or any audio) file into
// a 16-bit PCM WAV file, in one thread: demux, decode, convert, write. The
// benchmark measures corvel against it; it links the same media libraries so
// that start-up costs are alike.
//
//   least_work_decode INPUT OUTPUT.wav
//
// Exit status: 0 written, 2 bad usage, 1 any library or file error.
#include <cstdio>

#include "reference_decode.h"

extern "C" {
#include <libavutil/error.h>
}

namespace {

struct Out {
    FILE* f = nullptr;
    uint64_t bytes = 0;
    bool failed = false;
};

void write_block(void* opaque, const uint8_t* data, int64_t bytes) {
    auto* o = static_cast<Out*>(opaque);
    if (std::fwrite(data, 1, static_cast<size_t>(bytes), o->f) != static_cast<size_t>(bytes))
        o->failed = true;
    o->bytes += static_cast<uint64_t>(bytes);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: least_work_decode INPUT OUTPUT.wav\n");
        return 2;
    }
    Out out;
    out.f = std::fopen(argv[2], "wb");
    if (!out.f) {
        std::perror(argv[2]);
        return 1;
    }
    std::string header = refdec::wav_header(0, 0, 0);
    std::fwrite(header.data(), 1, header.size(), out.f);
    refdec::Pcm pcm;
    int ret = refdec::decode_to_s16(argv[1], refdec::Options{}, &pcm, write_block, &out);
    if (ret < 0) {
        char buf[AV_ERROR_MAX_STRING_SIZE];
        av_strerror(ret, buf, sizeof(buf));
        std::fprintf(stderr, "%s: %s\n", argv[1], buf);
        std::fclose(out.f);
        std::remove(argv[2]);
        return 1;
    }
    header = refdec::wav_header(pcm.rate, pcm.channels, static_cast<uint32_t>(out.bytes));
    bool ok = !out.failed && std::fseek(out.f, 0, SEEK_SET) == 0 &&
              std::fwrite(header.data(), 1, header.size(), out.f) == header.size();
    ok = (std::fclose(out.f) == 0) && ok;
    if (!ok) {
        std::perror(argv[2]);
        return 1;
    }
    return 0;
}
