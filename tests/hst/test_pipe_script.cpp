// GL scripts a guest sends to the renderer over the graphics pipe: replayed into the renderer's model,
// answered with the first refused line, and never allowed to read host files.
#include "hst_fixture.h"

namespace hsttest {
namespace {

class PipeScript : public ::testing::Test {
 protected:
  void SetUp() override {
    renderer_ = &loadRenderer();
    ASSERT_NE(renderer_->waitIdle, nullptr);
    renderer_->setReady(1);
    renderer_->setAccept(1);
    static Xlib lib("KV-Opengl-Native.dll");
    readTexture_ = reinterpret_cast<RndReadTextureFn>(lib.resolve("rndReadTexture"));
    ASSERT_NE(readTexture_, nullptr);
    sim_ = std::make_unique<SimMachine>(false);
    ASSERT_EQ(hstLibInit(sim_.get()), 0);
    sim_->start();
    ASSERT_EQ(runGuest(*sim_, [this](MachineVcpu& v) { return guestPipeInit(v, pipe_, GuestPipeMapping::Registers); }), 0);
  }
  void TearDown() override {
    sim_->stop();
    EXPECT_EQ(renderer_->waitIdle(20000), 0);
    sim_.reset();
  }
  // Sends the scripts in order on one channel: each answer as (bad line, lines run), or the error.
  std::vector<std::pair<int32_t, uint32_t>> send(const std::vector<std::string>& scripts) {
    std::vector<std::pair<int32_t, uint32_t>> answers;
    const int rc = runGuest(*sim_, [&](MachineVcpu& v) {
      if (int r = guestPipeOpen(v, pipe_, 3); r != 0) return r;
      if (int r = guestPipeHandshake(v, pipe_, 3, guestPipeInfoText("gl", 5, 6, 1, false), false); r != 0) return r;
      for (const std::string& script : scripts) {
        int32_t bad = -1;
        uint32_t lines = 0;
        if (int r = guestPipeSendScript(v, pipe_, 3, script, &bad, &lines); r != 0) return r;
        answers.emplace_back(bad, lines);
      }
      return guestPipeClose(v, pipe_, 3);
    });
    EXPECT_EQ(rc, 0);
    return answers;
  }

  Renderer* renderer_ = nullptr;
  RndReadTextureFn readTexture_ = nullptr;
  std::unique_ptr<SimMachine> sim_;
  GuestPipe pipe_;
};

TEST_F(PipeScript, ScriptsBuildTheModelAndBadLinesAreAnsweredByNumber) {
  const auto answers = send({
      "context 7001 com.example.game\nbind 2\nimage 0 2 1 rgba ubyte hex:0102030405060708\n",
      "current 7001\nsubimage 0 1 0 1 1 rgba ubyte fill:a0b0c0d0\nbind 3\nimage 0 1 1 rgba ubyte file:/etc/hostname\n",
      "destroy 7001\n",
  });
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0], (std::pair<int32_t, uint32_t>{0, 3}));
  // The guest may not name host files: the line is refused, the lines before it stay.
  EXPECT_EQ(answers[1], (std::pair<int32_t, uint32_t>{4, 3}));
  EXPECT_EQ(answers[2], (std::pair<int32_t, uint32_t>{0, 1}));
  EXPECT_EQ(readTexture_(7001, 2, 0, nullptr, 0), -1);
}

TEST_F(PipeScript, TextureStaysInTheModelBetweenScripts) {
  const auto answers = send({"context 7002 -\nbind 2\nimage 0 2 1 rgba ubyte hex:0102030405060708\n",
                             "current 7002\nsubimage 0 1 0 1 1 rgba ubyte fill:a0b0c0d0\n"});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].first, 0);
  std::vector<uint8_t> bytes(8);
  ASSERT_EQ(readTexture_(7002, 2, 0, bytes.data(), 8), 8);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2, 3, 4, 0xa0, 0xb0, 0xc0, 0xd0}));
}

}  // namespace
}  // namespace hsttest
