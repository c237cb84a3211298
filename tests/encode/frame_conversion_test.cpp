// pixelBuffer with the buffers a started writer hands out: layout, alpha per format, tags and
// its refusals.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/run_state.h"
#include "encode/frame_conversion.h"
#include "encode/writer_session.h"
#include "tests/graphics/graphics_test_util.h"
#include "tests/support/png_maker.h"
#include "tests/support/process.h"

using namespace run;

namespace {

using namespace platform;

// A 13 × 3 picture: its rows of 52 bytes lie 64 bytes apart in the pool's buffers.
constexpr int kW = 13, kH = 3;

graphics::ImageRef uniform(std::vector<uint8_t> rgba, int width = kW) {
  test::PngRecipe recipe;
  recipe.width = uint32_t(width);
  recipe.height = kH;
  for (int i = 0; i < width * kH; ++i)
    recipe.samples.insert(recipe.samples.end(), rgba.begin(), rgba.end());
  return test::decodePng(test::makePng(recipe));
}

// The BGRA bytes expected for a uniform picture with row padding removed: 13 × 3 pixels, 156
// bytes.
std::vector<uint8_t> repeated(std::vector<uint8_t> bgra) {
  std::vector<uint8_t> out;
  for (int i = 0; i < kW * kH; ++i) out.insert(out.end(), bgra.begin(), bgra.end());
  return out;
}

class PixelBufferTest : public testing::TestWithParam<std::string> {
 protected:
  // pixelBuffer is passed only the image and its size; the rest is global state of namespace run,
  // which outlives a fixture and so is set again before each test.
  void SetUp() override {
    format = GetParam();
    outPath = (dir / "out").string();
    rounded = 24;
    colour = {};
    srgb = graphics::ColorSpace::createWithName(graphics::ColorSpaceName::sRGB);
    // Last, because start is handed only the size: format and path must already be in the globals.
    start(kW, kH);
  }
  void TearDown() override {
    // The globals are released while `dir` still exists, the adaptor before the input it was
    // created on.
    adaptor.reset();
    input.reset();
    writer.reset();
  }
  test::ScratchDir dir;
};

TEST_P(PixelBufferTest, GivesStraightAlphaForProResOnlyAndTagsEveryBuffer) {
  video::PixelBufferRef buffer = pixelBuffer(*uniform({200, 100, 50, 128}), kW, kH);
  ASSERT_TRUE(buffer);
  // Padded rows are a premise here: at exactly 52 bytes a row, code that ignored the stride would
  // pass too.
  EXPECT_GT(buffer->bytesPerRow(), size_t{kW} * 4);
  // 200 × 128 / 255 rounds to 100; straight again, (100 × 255 + 64) / 128 = 199.
  EXPECT_EQ(test::packedRows(*buffer),
            repeated(format == "prores4444" ? std::vector<uint8_t>{50, 100, 199, 128}
                                            : std::vector<uint8_t>{25, 50, 100, 128}));
  video::Attachments tags = buffer->attachments(video::AttachmentMode::shouldPropagate);
  EXPECT_EQ(tags.colorPrimaries, video::ColorPrimaries::ITU_R_709_2);
  EXPECT_EQ(tags.transferFunction, video::TransferFunction::ITU_R_709_2);
  EXPECT_EQ(tags.yCbCrMatrix, video::YCbCrMatrix::ITU_R_709_2);
  // The address is null while the buffer is unlocked, so a non-null one means a lock was not
  // paired.
  EXPECT_EQ(buffer->baseAddress(), nullptr) << "left locked";
}

TEST_P(PixelBufferTest, ShowsNothingOfTheBufferBefore) {
  // Released buffers come back from the pool with the last frame still in them.
  void* memory = nullptr;
  {
    // The inner scope drops the only reference held here, which lets the pool hand the same memory
    // out again.
    video::PixelBufferRef opaque = pixelBuffer(*uniform({200, 100, 50, 255}), kW, kH);
    EXPECT_EQ(test::packedRows(*opaque), repeated({50, 100, 200, 255}));
    opaque->lockBaseAddress(video::LockFlags::readOnly);
    memory = opaque->baseAddress();
    opaque->unlockBaseAddress(video::LockFlags::readOnly);
  }
  video::PixelBufferRef clear = pixelBuffer(*uniform({200, 100, 50, 0}), kW, kH);
  clear->lockBaseAddress(video::LockFlags::readOnly);
  // Without the same memory, the zeros below would prove nothing about old contents.
  EXPECT_EQ(clear->baseAddress(), memory) << "the pool did not reuse the buffer";
  clear->unlockBaseAddress(video::LockFlags::readOnly);
  // Blending a fully transparent picture over the old frame would leave 50, 100, 200, 255 in
  // place. For ProRes, alpha 0 must also give zeros rather than a division by it.
  EXPECT_EQ(test::packedRows(*clear), std::vector<uint8_t>(kW * kH * 4, 0));
}

TEST_P(PixelBufferTest, RefusesAFrameItCannotDraw) {
  // The row pool's threads are running: the child starts afresh rather than from a fork of them.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A frame wider than the pool's buffers does not fit their rows.
  EXPECT_EXIT(pixelBuffer(*uniform({1, 2, 3, 255}, 100), 100, kH), testing::ExitedWithCode(1),
              "^couldn't make a frame buffer\n$");
}

INSTANTIATE_TEST_SUITE_P(Formats, PixelBufferTest, testing::Values("prores4444", "h264"),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

// A plain TEST, because the fixture's SetUp would start a writer.
TEST(PixelBufferWithoutPool, IsOutOfMemory) {
  // An adaptor whose writer never started has no pool to give.
  media::VideoSettings settings;
  settings.width = kW;
  settings.height = kH;
  input = media::AssetWriterInput::create(media::MediaType::video, settings);
  adaptor = media::PixelBufferAdaptor::create(
      input, {video::kPixelFormatType_32BGRA, kW, kH, video::IOSurfaceProperties{}});
  EXPECT_EXIT(pixelBuffer(*uniform({1, 2, 3, 255}), kW, kH), testing::ExitedWithCode(1),
              "^out of memory for a frame\n$");
}

}  // namespace
