// The main of every test program: GoogleTest, with a listener that fails any test that ends holding more of
// the portable platform's resources than it started with (heap blocks, heaps, global blocks, open files, GDI
// objects, device contexts). Every test is a leak test this way, without a check of its own.
#include <gtest/gtest.h>

#include "platform/portable/hooks.h"

namespace {

class LeakCheck : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo&) override { before_ = mora::platform::GetLiveCounts(); }

  void OnTestEnd(const testing::TestInfo&) override {
    const mora::platform::LiveCounts after = mora::platform::GetLiveCounts();
    struct Count {
      const char* what;
      size_t before;
      size_t after;
    };
    const Count counts[] = {
        {"heap blocks", before_.heapBlocks, after.heapBlocks},
        {"heap bytes", before_.heapBytes, after.heapBytes},
        {"private heaps", before_.heaps, after.heaps},
        {"global memory blocks", before_.globalBlocks, after.globalBlocks},
        {"open files", before_.openFiles, after.openFiles},
        {"GDI objects", before_.gdiObjects, after.gdiObjects},
        {"device contexts", before_.deviceContexts, after.deviceContexts},
    };
    for (const Count& count : counts) {
      EXPECT_LE(count.after, count.before) << "the test ended with " << (count.after - count.before) << " more "
                                           << count.what << " alive than it began with";
    }
  }

 private:
  mora::platform::LiveCounts before_{};
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new LeakCheck);  // the listener list owns it
  return RUN_ALL_TESTS();
}
