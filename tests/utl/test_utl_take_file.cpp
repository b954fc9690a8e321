// Taking files from a folder an outside writer controls: where each format really ends, what is
// refused at the open, and names in the target folder that replace nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "test_support.h"
#include "utl/utl_take_file.h"

namespace fs = std::filesystem;

namespace {

std::string pngChunk(const std::string& type, const std::string& data) {
  const uint32_t n = uint32_t(data.size());
  std::string out{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  return out + type + data + "CRC!";
}

const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);
const std::string kPng = kPngSignature + pngChunk("IHDR", std::string(13, '\1')) + pngChunk("IDAT", "pixels") +
                         pngChunk("IEND", "");

std::string seg(unsigned char mark, const std::string& body) {
  const size_t n = body.size() + 2;
  return std::string{char(0xff), char(mark), char(n >> 8), char(n & 0xff)} + body;
}

// A JPEG whose EXIF block holds a whole thumbnail (with its own start and end marks), then the main
// image: tables, a frame, a scan whose coded data holds a stuffed FF 00 and a restart mark, the end.
const std::string kThumb = std::string("\xff\xd8", 2) + seg(0xdb, "q") + std::string("thumb\xff\xd9", 7);
const std::string kJpegHead = std::string("\xff\xd8", 2) + seg(0xe1, std::string("Exif\0\0", 6) + kThumb);
const std::string kJpegBody = seg(0xdb, "quant") + seg(0xc0, "frame") + seg(0xda, "scan") +
                              std::string("\x12\xff\x00\x34\xff\xd0\x56", 7);
const std::string kJpeg = kJpegHead + kJpegBody + std::string("\xff\xd9", 2);

int64_t endOf(const std::string& bytes, UtlFileFormat format) {
  const std::string path = lkvtest::makeTempDir("fmt") + "/f";
  lkvtest::writeFile(path, bytes);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const int64_t end = utlFormatEnd(fd, bytes.size(), format);
  ::close(fd);
  return end;
}

TEST(UtlTakeFile, FormatsAreWalkedToTheirRealEnd) {
  struct Case {
    const char* what;
    std::string bytes;
    UtlFileFormat format;
    int64_t end;
  } cases[] = {
      {"whole PNG", kPng, UtlFileFormat::Png, int64_t(kPng.size())},
      {"PNG with bytes after its end", kPng + "tail", UtlFileFormat::Png, int64_t(kPng.size())},
      {"PNG cut inside its end chunk", kPng.substr(0, kPng.size() - 3), UtlFileFormat::Png, -1},
      {"PNG cut before its end chunk, ending in the end chunk's bytes",
       kPngSignature + pngChunk("IHDR", std::string(13, '\1')) + pngChunk("tEXt", "IEND\xae\x42\x60\x82"),
       UtlFileFormat::Png, -1},
      {"not a PNG", "GIF89a", UtlFileFormat::Png, -1},
      {"whole JPEG with a thumbnail", kJpeg, UtlFileFormat::Jpeg, int64_t(kJpeg.size())},
      {"JPEG cut after its thumbnail's end mark", kJpegHead, UtlFileFormat::Jpeg, -1},
      {"JPEG cut inside its coded data", kJpegHead + kJpegBody, UtlFileFormat::Jpeg, -1},
      {"JPEG cut after a stuffed byte's FF", kJpegHead + kJpegBody.substr(0, kJpegBody.size() - 5),
       UtlFileFormat::Jpeg, -1},
      {"not a JPEG", kPng, UtlFileFormat::Jpeg, -1},
      {"any file is taken as it is", "x", UtlFileFormat::Any, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(endOf(c.bytes, c.format), c.end) << c.what;
  EXPECT_EQ(utlFileFormatOfName("a.PNG"), UtlFileFormat::Png);
  EXPECT_EQ(utlFileFormatOfName("a.b.Jpeg"), UtlFileFormat::Jpeg);
  EXPECT_EQ(utlFileFormatOfName("a.jpg.txt"), UtlFileFormat::Any);
}

struct Folders {
  std::string from = lkvtest::makeTempDir("from");
  std::string to = lkvtest::makeTempDir("to");
  int fromFd = ::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int toFd = ::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ~Folders() {
    ::close(fromFd);
    ::close(toFd);
  }
  UtlTakeRequest request(const std::string& name) const {
    UtlTakeRequest r;
    r.fromDir = fromFd;
    r.name = name;
    r.toDir = toFd;
    r.toName = name;
    r.settleUs = 0;
    r.waitUs = 0;
    return r;
  }
  std::set<std::string> taken() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(to)) names.insert(e.path().filename().string());
    return names;
  }
};

TEST(UtlTakeFile, OnlyARegularFileIsOpenedAndNothingWaits) {
  Folders f;
  const std::string outside = lkvtest::makeTempDir("outside") + "/secret";
  lkvtest::writeFile(outside, "secret");
  fs::create_symlink(outside, f.from + "/link");
  // A second name of a file of the user's that only they may read: its copy would be readable by all.
  fs::create_hard_link(outside, f.from + "/hardlink");
  ASSERT_EQ(::mkfifo((f.from + "/pipe").c_str(), 0600), 0);  // nobody writes it: a blocking open waits for ever
  fs::create_directory(f.from + "/dir");
  lkvtest::writeFile(f.from + "/big", "12345");
  struct Case {
    const char* name;
    uint64_t maxBytes;
    int err;
  } cases[] = {{"link", 10, ELOOP}, {"hardlink", 10, EMLINK}, {"pipe", 10, ENODEV}, {"dir", 10, EISDIR}, {"missing", 10, ENOENT},
               {"../to", 10, EINVAL}, {"..", 10, EINVAL},  {"big", 4, EFBIG}};
  for (const Case& c : cases) {
    UtlTakeRequest r = f.request(c.name);
    r.maxBytes = c.maxBytes;
    std::string placed;
    EXPECT_EQ(utlTakeFile(r, &placed), c.err) << c.name;
  }
  EXPECT_TRUE(f.taken().empty());
  EXPECT_TRUE(fs::exists(f.from + "/big"));
}

TEST(UtlTakeFile, ACopyReplacesNothingAndTheSourceGoesOnlyWhenStillTheFileCopied) {
  Folders f;
  lkvtest::writeFile(f.to + "/shot.png", "the user's own");
  fs::create_symlink(f.to + "/nowhere", f.to + "/shot_1.png");  // a dangling link holds its name too
  for (const char* content : {"first", "second"}) {
    lkvtest::writeFile(f.from + "/shot.png", kPng + content);
    UtlTakeRequest r = f.request("shot.png");
    r.format = UtlFileFormat::Png;
    std::string placed;
    ASSERT_EQ(utlTakeFile(r, &placed), 0);
    EXPECT_FALSE(fs::exists(f.from + "/shot.png"));
  }
  EXPECT_EQ(f.taken(), (std::set<std::string>{"shot.png", "shot_1.png", "shot_2.png", "shot_3.png"}));
  EXPECT_EQ(lkvtest::readFile(f.to + "/shot.png"), "the user's own");
  EXPECT_FALSE(fs::exists(f.to + "/nowhere"));
  EXPECT_EQ(lkvtest::readFile(f.to + "/shot_2.png"), kPng + "first");
  EXPECT_EQ(lkvtest::readFile(f.to + "/shot_3.png"), kPng + "second");

  // The name given to another file while the copy ran: that file keeps its name.
  lkvtest::writeFile(f.from + "/a.txt", "copied");
  UtlTakeRequest r = f.request("a.txt");
  r.toName = "b.txt";
  bool swapped = false;
  r.afterBlock = [&] {
    if (std::exchange(swapped, true)) return;
    lkvtest::writeFile(f.from + "/other", "the guest's next file");
    fs::rename(f.from + "/other", f.from + "/a.txt");
  };
  std::string placed;
  ASSERT_EQ(utlTakeFile(r, &placed), 0);
  EXPECT_EQ(placed, "b.txt");
  EXPECT_EQ(lkvtest::readFile(f.to + "/b.txt"), "copied");
  EXPECT_EQ(lkvtest::readFile(f.from + "/a.txt"), "the guest's next file");
  EXPECT_EQ(utlFreeNameCandidate("archive", 2), "archive_2");
}

// Files read in place from below a folder the guest writes: no link below the folder is followed,
// wherever it stands on the way, and nothing waits for a pipe's writer.
TEST(UtlTakeFile, FilesReadBelowAFolderAreReachedThroughNoLink) {
  const std::string root = lkvtest::makeTempDir("shared");
  const std::string outside = lkvtest::makeTempDir("outside");
  lkvtest::writeFile(outside + "/cfg", "secret");
  lkvtest::writeFile(root + "/Effects/pkg/cfg", "mine");
  fs::create_symlink(outside + "/cfg", root + "/Effects/pkg/linked");
  fs::create_hard_link(outside + "/cfg", root + "/Effects/pkg/hardlink");
  fs::create_directory_symlink(outside, root + "/Effects/dirlink");
  ASSERT_EQ(::mkfifo((root + "/Effects/pkg/pipe").c_str(), 0600), 0);
  // The root itself may be reached through a link of the program's own.
  const std::string viaLink = lkvtest::makeTempDir("alias") + "/shared";
  fs::create_directory_symlink(root, viaLink);
  struct Case {
    std::string root, path;
    uint64_t maxBytes;
    int err;
  } cases[] = {
      {root, root + "/Effects/pkg/cfg", 4, 0},
      {viaLink + "/", viaLink + "/Effects//pkg/cfg", 4, 0},
      {root, root + "/Effects/pkg/cfg", 3, EFBIG},
      {root, root + "/Effects/pkg/linked", 100, ELOOP},
      {root, root + "/Effects/pkg/hardlink", 100, EMLINK},
      {root, root + "/Effects/dirlink/cfg", 100, ELOOP},
      {root, root + "/Effects/pkg/pipe", 100, ENODEV},
      {root, root + "/Effects/pkg/../pkg/cfg", 100, EINVAL},
      {root, outside + "/cfg", 100, EINVAL},
      {root, root + "x/cfg", 100, EINVAL},
  };
  for (const Case& c : cases) {
    std::string text;
    EXPECT_EQ(utlReadBelow(c.root, c.path, c.maxBytes, &text), c.err) << c.path;
    EXPECT_EQ(text, c.err == 0 ? "mine" : "") << c.path;
  }
}

// A staging folder removed while its writer may have put links anywhere in it: the links go, never
// what they point to; folders nested past the bound stay.
TEST(UtlTakeFile, ATreeIsRemovedThroughItsDescriptorsOnly) {
  Folders f;
  const std::string outside = lkvtest::makeTempDir("outside");
  lkvtest::writeFile(outside + "/keep", "keep");
  lkvtest::writeFile(f.from + "/stage/a/b/c.txt", "c");
  fs::create_directory_symlink(outside, f.from + "/stage/a/dirlink");
  fs::create_symlink(outside + "/keep", f.from + "/stage/filelink");
  ASSERT_EQ(::mkfifo((f.from + "/stage/a/pipe").c_str(), 0600), 0);
  fs::create_directory_symlink(outside, f.from + "/linked");
  EXPECT_EQ(utlRemoveTree(f.fromFd, "stage"), 0);
  EXPECT_EQ(utlRemoveTree(f.fromFd, "linked"), 0);
  EXPECT_FALSE(fs::exists(f.from + "/stage"));
  EXPECT_FALSE(fs::is_symlink(f.from + "/linked"));
  EXPECT_EQ(lkvtest::readFile(outside + "/keep"), "keep");
  EXPECT_EQ(utlRemoveTree(f.fromFd, "stage"), ENOENT);
  EXPECT_EQ(utlRemoveTree(f.fromFd, ".."), EINVAL);

  lkvtest::writeFile(f.from + "/deep/1/2/3/x", "x");
  EXPECT_EQ(utlRemoveTree(f.fromFd, "deep", 2), ENOTEMPTY);
  EXPECT_TRUE(fs::exists(f.from + "/deep/1/2/3/x"));
}

// The writer names its JPEG while it still writes it and pauses after the EXIF thumbnail, whose end
// mark ends the file for now: nothing is taken until the main image is whole, then all of it is.
TEST(UtlTakeFile, AJpegPausedAfterItsThumbnailIsTakenOnlyWhole) {
  Folders f;
  lkvtest::writeFile(f.from + "/photo.jpg", kJpegHead);
  UtlTakeRequest r = f.request("photo.jpg");
  r.format = UtlFileFormat::Jpeg;
  r.settleUs = 1000;
  r.waitUs = 600000000;  // the writer resumes when the test says, however long that takes
  int notWhole = 0;
  r.afterNotWhole = [&] {
    ++notWhole;
    EXPECT_TRUE(f.taken().empty()) << "nothing partial in the target folder";
    std::ofstream(f.from + "/photo.jpg", std::ios::app | std::ios::binary) << kJpegBody << std::string("\xff\xd9", 2);
  };
  std::string placed;
  ASSERT_EQ(utlTakeFile(r, &placed), 0);
  EXPECT_EQ(notWhole, 1);
  EXPECT_EQ(lkvtest::readFile(f.to + "/" + placed), kJpeg);

  // One that is not whole and does not change is given up at once, not at the end of the wait, and
  // stays where it is with nothing of it taken.
  lkvtest::writeFile(f.from + "/cut.jpg", kJpegHead);
  r = f.request("cut.jpg");
  r.format = UtlFileFormat::Jpeg;
  r.waitUs = 600000000;
  notWhole = 0;
  r.afterNotWhole = [&] { ++notWhole; };
  EXPECT_EQ(utlTakeFile(r, &placed), EAGAIN);
  EXPECT_EQ(notWhole, 1);
  EXPECT_EQ(f.taken(), std::set<std::string>{"photo.jpg"});
  EXPECT_TRUE(fs::exists(f.from + "/cut.jpg"));
}

}  // namespace
