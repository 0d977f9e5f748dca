#include "cvtools/sync_queue.h"

extern "C" {
#include <libavutil/error.h>
}

namespace cv {

StreamSyncQueue::StreamSyncQueue(int type, int64_t window_us, void* logctx)
    : type_(type), logctx_(logctx), window_us_(window_us) {}
StreamSyncQueue::~StreamSyncQueue() = default;
StreamSyncQueue* StreamSyncQueue::create(int, int64_t, void*) { return nullptr; }
void StreamSyncQueue::destroy(StreamSyncQueue** psq) { *psq = nullptr; }
int StreamSyncQueue::add_stream(int) { return AVERROR(ENOSYS); }
void StreamSyncQueue::limit_frames(unsigned, uint64_t) {}
void StreamSyncQueue::set_frame_samples(unsigned, int) {}
int StreamSyncQueue::submit(unsigned, SyncQueueItem) { return AVERROR(ENOSYS); }
int StreamSyncQueue::fetch(int, SyncQueueItem) { return AVERROR(ENOSYS); }

}  // namespace cv
