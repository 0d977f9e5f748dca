#include <gtest/gtest.h>

#include "cvtools/thread_queue.h"

namespace {

TEST(StageQueue, CreateRejectsOversizedQueue) {
    EXPECT_EQ(cv::StageQueue::create(0x10000, 0x10000, cv::TQ_PACKETS), nullptr);
}

}  // namespace
