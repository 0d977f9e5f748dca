// Owners for the media libraries' objects: each alias is an Owner (a
// unique_ptr whose deleter is the library's own free function), so an early
// return never leaks and a record holding one is move-only. Allocators
// wrapped here return an owner that is null on failure. Every module that
// keeps a library object holds it through one of these.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/buffer.h>
#include <libavutil/dict.h>
#include <libavutil/fifo.h>
#include <libavutil/frame.h>
#include <libavutil/threadmessage.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "cvtools/compat/owner.h"

namespace cv {

using PacketPtr = Owner<AVPacket, av_packet_free>;
using FramePtr = Owner<AVFrame, av_frame_free>;
using CodecContextPtr = Owner<AVCodecContext, avcodec_free_context>;
using InputFormatContextPtr = Owner<AVFormatContext, avformat_close_input>;
// The I/O context of an output is closed by its owner before this frees the
// format context.
using OutputFormatContextPtr = Owner<AVFormatContext, avformat_free_context>;
using FilterGraphPtr = Owner<AVFilterGraph, avfilter_graph_free>;
using FilterInOutPtr = Owner<AVFilterInOut, avfilter_inout_free>;
using DictPtr = Owner<AVDictionary, av_dict_free>;
using BufferRefPtr = Owner<AVBufferRef, av_buffer_unref>;
using BufferPoolPtr = Owner<AVBufferPool, av_buffer_pool_uninit>;
using FifoPtr = Owner<AVFifo, av_fifo_freep2>;
using ThreadMessageQueuePtr = Owner<AVThreadMessageQueue, av_thread_message_queue_free>;
using SwrPtr = Owner<SwrContext, swr_free>;
using SwsPtr = Owner<SwsContext, sws_freeContext>;
using BsfPtr = Owner<AVBSFContext, av_bsf_free>;
using CodecParametersPtr = Owner<AVCodecParameters, avcodec_parameters_free>;
template <typename T>
using AvMallocPtr = Owner<T, av_free>;

inline PacketPtr make_packet() { return PacketPtr(av_packet_alloc()); }
inline FramePtr make_frame() { return FramePtr(av_frame_alloc()); }

}  // namespace cv
